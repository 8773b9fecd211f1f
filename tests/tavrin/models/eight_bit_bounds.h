#pragma once

namespace qn::test {

// How far the committed models' 8-bit steps may sit from the emulation of the kernel's arithmetic
// that their references record. Sums in another float order can flip the rounding of a quantised
// activation, and some models' steps are that sensitive (en-de-tiny's emulation moved by 0.037 on
// average, 0.21 at most, on its longest sentence when the products' inputs were scaled by 1 + 3e-7
// noise). A broken path is off by whole units.
constexpr double kEightBitStepMean = 0.02;
constexpr double kEightBitStepMax = 0.3;

}  // namespace qn::test
