/*
 * Translates the run's options into the flags that select how matrix products are computed. The
 * clip value is applied first, then the precision, then the batching choice. The precision step
 * checks the name, clears its six flags and raises those of the chosen mode, so the result depends
 * on the latest options alone.
 */
#include "tavrin/tensors/cpu/backend.h"

#include <algorithm>
#include <iterator>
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
  const bool dump = options->get<bool>("dump-quantmult");
  static const char* const known[] = {"float32",   "int16",          "int8",         "int8Alpha",
                                      "int8shift", "int8shiftAlpha", "int8shiftAll", "int8shiftAlphaAll"};
  // Checked before the first flag is cleared, so a rejected name leaves the earlier flags
  // standing. With dumping on, the name is ignored.
  ABORT_IF(!dump && std::find(std::begin(known), std::end(known), precision) == std::end(known),
           "Unsupported GEMM precision type: {}", precision);
  // Configuring anew replaces the precision: flags kept from an earlier call would leave, say,
  // 8-bit products on after switching to 16-bit ones.
  setInt16(false);
  setInt8(false);
  setShifted(false);
  // Clearing this one does not clear the shifted flag, hence the separate call above.
  setShiftedAll(false);
  setDumpQuantMult(false);
  setPrecomputedAlpha(false);
  if(dump) {
    setInt8(true);
    setShifted(true);
    setShiftedAll(true);
    setDumpQuantMult(true);
    return;
  }
  // Plain float products are the state with all six flags down.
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
  }
}

}  // namespace cpu
}  // namespace tavrin
