#pragma once

#include <cstdint>
#include <memory>

#include "tavrin/common/types.h"
#include "tavrin/tensors/rand.h"

namespace tavrin {

class Options;

/// The device context of one graph: the device identifier, the device's random generator and,
/// for the CPU, the settings that choose how matrix products run. Single-thread object; only its
/// shared-ownership count is atomic.
class Backend {
public:
  Backend(DeviceId deviceId, std::uint64_t seed)
      : deviceId_(deviceId), seed_(seed), randomGenerator_(createRandomGenerator(seed, deviceId)) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  virtual DeviceId getDeviceId() { return deviceId_; }
  virtual std::shared_ptr<RandomGenerator> getRandomGenerator() { return randomGenerator_; }

  virtual void setDevice() = 0;
  /// Reads "clip-gemm", "gemm-precision", "dump-quantmult" and "use-legacy-batching".
  virtual void configure(const std::shared_ptr<Options>& options) = 0;
  virtual void synchronize() = 0;

  virtual void setClip(float clipValue) { clipValue_ = clipValue; }
  float getClip() const { return clipValue_; }

  virtual void setInt16(bool optimize) = 0;
  virtual bool isInt16() = 0;
  virtual void setInt8(bool optimize) = 0;
  virtual bool isInt8() = 0;
  virtual void setShifted(bool shifted) = 0;
  virtual bool isShifted() = 0;
  virtual void setShiftedAll(bool shiftedAll) = 0;
  virtual bool isShiftedAll() = 0;
  virtual void setDumpQuantMult(bool dump) = 0;
  virtual bool isDumpQuantMult() = 0;
  virtual void setPrecomputedAlpha(bool precomputedAlpha) = 0;
  virtual bool isPrecomputedAlpha() = 0;
  virtual void setLegacyBatchedGemm(bool legacyBatch) = 0;
  virtual bool isLegacyBatchedGemm() = 0;

protected:
  DeviceId deviceId_;
  std::uint64_t seed_;
  std::shared_ptr<RandomGenerator> randomGenerator_;
  float clipValue_ = 0.f;
};

}  // namespace tavrin
