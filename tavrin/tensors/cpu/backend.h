#pragma once

#include <cstdint>
#include <memory>

#include "tavrin/tensors/backend.h"

namespace tavrin {
namespace cpu {

/// The CPU backend with its GEMM precision flags (all false until configured). Single-thread
/// object: the flags are plain booleans.
class Backend : public tavrin::Backend {
public:
  Backend(DeviceId deviceId, std::uint64_t seed) : tavrin::Backend(deviceId, seed) {}

  void setDevice() override {}
  void configure(const std::shared_ptr<Options>& options) override;
  void synchronize() override {}

  /// Maps "gemm-precision" (or a true "dump-quantmult") onto the flags; only ever sets flags.
  /// Fatal check "Unsupported GEMM precision type: {}" for an unknown precision.
  void setGemmPrecision(const std::shared_ptr<Options>& options);

  void setInt16(bool optimize) override { int16_ = optimize; }
  bool isInt16() override { return int16_; }
  void setInt8(bool optimize) override { int8_ = optimize; }
  bool isInt8() override { return int8_; }
  void setShifted(bool shifted) override { shifted_ = shifted; }
  bool isShifted() override { return shifted_; }
  // Shifting all products implies shifting; clearing it keeps the shifted flag.
  void setShiftedAll(bool shiftedAll) override {
    shiftedAll_ = shiftedAll;
    if(shiftedAll)
      shifted_ = true;
  }
  bool isShiftedAll() override { return shiftedAll_; }
  void setDumpQuantMult(bool dump) override { dumpQuantMult_ = dump; }
  bool isDumpQuantMult() override { return dumpQuantMult_; }
  void setPrecomputedAlpha(bool precomputedAlpha) override { precomputedAlpha_ = precomputedAlpha; }
  bool isPrecomputedAlpha() override { return precomputedAlpha_; }
  void setLegacyBatchedGemm(bool legacyBatch) override { legacyBatchedGemm_ = legacyBatch; }
  bool isLegacyBatchedGemm() override { return legacyBatchedGemm_; }

private:
  bool int16_ = false;
  bool int8_ = false;
  bool shifted_ = false;
  bool shiftedAll_ = false;
  bool dumpQuantMult_ = false;
  bool precomputedAlpha_ = false;
  bool legacyBatchedGemm_ = false;
};

}  // namespace cpu
}  // namespace tavrin
