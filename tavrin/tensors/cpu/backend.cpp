#include "tavrin/tensors/cpu/backend.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

namespace tavrin {
namespace cpu {

void Backend::configure(const std::shared_ptr<Options>& options) {
  setClip(options->get<float>("clip-gemm"));
  setGemmPrecision(options);
  setLegacyBatchedGemm(options->get<bool>("use-legacy-batching"));
}

void Backend::setGemmPrecision(const std::shared_ptr<Options>& options) {
  const std::string precision = options->get<std::string>("gemm-precision");
  if(options->get<bool>("dump-quantmult")) {
    setInt8(true);
    setShifted(true);
    setShiftedAll(true);
    setDumpQuantMult(true);
    return;
  }
  if(precision == "float32") {
  } else if(precision == "int16") {
    setInt16(true);
  } else if(precision == "int8") {
    setInt8(true);
  } else if(precision == "int8Alpha") {
    setInt8(true);
    setPrecomputedAlpha(true);
  } else if(precision == "int8shift") {
    setInt8(true);
    setShifted(true);
  } else if(precision == "int8shiftAlpha") {
    setInt8(true);
    setShifted(true);
    setPrecomputedAlpha(true);
  } else if(precision == "int8shiftAll") {
    setInt8(true);
    setShifted(true);
    setShiftedAll(true);
  } else if(precision == "int8shiftAlphaAll") {
    setInt8(true);
    setShifted(true);
    setShiftedAll(true);
    setPrecomputedAlpha(true);
  } else {
    ABORT("Unsupported GEMM precision type: {}", precision);
  }
}

}  // namespace cpu
}  // namespace tavrin
