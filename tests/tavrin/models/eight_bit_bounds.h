#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace qn::test {

// How far the committed models' 8-bit steps may sit from the emulation of the kernel's arithmetic
// that their references record. Sums in another float order can flip the rounding of a quantised
// activation, and some models' steps are that sensitive (en-de-tiny's emulation moved by 0.037 on
// average, 0.21 at most, on its longest sentence when the products' inputs were scaled by 1 + 3e-7
// noise). A broken path is off by whole units.
constexpr double kEightBitStepMean = 0.02;
constexpr double kEightBitStepMax = 0.3;

// How far an 8-bit model's steps may sit from its float32 parameters' on average: the spread of the
// quantisation itself, which the reference's emulation records per variant ("shortlist_saturating",
// …), plus the engine's own distance from that emulation. A reference that records none keeps the
// earlier fixed bound. A broken path is off by whole units.
constexpr double kEightBitFromFloatMeanUnrecorded = 0.05;

inline double eightBitFromFloatMean(const YAML::Node& reference, const std::string& variant) {
  const YAML::Node metrics = reference["metrics"];
  if(!metrics || !metrics.IsMap())
    return kEightBitFromFloatMeanUnrecorded;
  const YAML::Node spreads = metrics["float_int8_log_prob_spread"];
  if(!spreads || !spreads.IsMap() || !spreads[variant] || !spreads[variant]["mean_abs_diff"])
    return kEightBitFromFloatMeanUnrecorded;
  return spreads[variant]["mean_abs_diff"].as<double>() + kEightBitStepMean;
}

}  // namespace qn::test
