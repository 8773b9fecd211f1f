#pragma once

// The kernels of each instruction-set family and the table bound for a level. Internal to the
// library and its benchmark: callers use the entry points of ridgemul.h.

#include <cstdint>

#include "ridgemul/ridgemul.h"

namespace ridgemul::detail {

/// One function pointer per entry point (and per callback record of the products). A family
/// leaves null what it has no kernel for.
struct Kernels {
  void (*quantize16)(const float*, std::int16_t*, float, std::uint32_t) = nullptr;
  void (*pack16)(const float*, std::int16_t*, float, std::uint32_t, std::uint32_t) = nullptr;
  void (*packQuantizedTransposed16)(const std::int16_t*, std::int16_t*, std::uint32_t, std::uint32_t) = nullptr;
  void (*packTransposed16)(const float*, std::int16_t*, float, std::uint32_t, std::uint32_t) = nullptr;
  void (*selectColumns16)(const std::int16_t*, std::int16_t*, std::uint32_t, const std::uint32_t*,
                          const std::uint32_t*) = nullptr;
  float (*largestMagnitude)(const float*, const float*) = nullptr;
  MeanStd (*meanAndDeviation)(const float*, const float*, bool) = nullptr;
  void (*multiply16Scale)(const std::int16_t*, const std::int16_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                          OutputScale) = nullptr;
  void (*multiply16Bias)(const std::int16_t*, const std::int16_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                         OutputScaleBias) = nullptr;
  void (*quantize8)(const float*, std::int8_t*, float, std::uint32_t) = nullptr;
  void (*quantizeOffset8)(const float*, std::uint8_t*, float, std::uint32_t) = nullptr;
  void (*pack8)(const float*, std::int8_t*, float, std::uint32_t, std::uint32_t) = nullptr;
  void (*packQuantizedTransposed8)(const std::int8_t*, std::int8_t*, std::uint32_t, std::uint32_t) = nullptr;
  void (*packTransposed8)(const float*, std::int8_t*, float, std::uint32_t, std::uint32_t) = nullptr;
  void (*selectColumns8)(const std::int8_t*, std::int8_t*, std::uint32_t, const std::uint32_t*,
                         const std::uint32_t*) = nullptr;
  void (*multiply8Scale)(const std::int8_t*, const std::int8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                         OutputScale) = nullptr;
  void (*multiply8Bias)(const std::int8_t*, const std::int8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                        OutputScaleBias) = nullptr;
  void (*multiplyOffset8Bias)(const std::uint8_t*, const std::int8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                              OutputScaleBias) = nullptr;
  void (*offsetBias8Scale)(const std::int8_t*, std::uint32_t, std::uint32_t, OutputScale) = nullptr;
  void (*offsetBias8Bias)(const std::int8_t*, std::uint32_t, std::uint32_t, OutputScaleBias) = nullptr;
};

// Each family's kernels, defined in the translation unit built with that family's flags.
const Kernels& sse2Kernels();
const Kernels& ssse3Kernels();
const Kernels& avx2Kernels();
const Kernels& avx512bwKernels();
const Kernels& avx512vnniKernels();

/// The complete table a process at `level` binds: every entry a kernel or its unsupported stub.
/// Calling a kernel of a level above the processor's is an illegal instruction.
Kernels kernelsForLevel(CpuLevel level);

/// Elements per register of the 8-bit and 16-bit kernels bound at `level` (0: none).
std::uint32_t registerElements8(CpuLevel level);
std::uint32_t registerElements16(CpuLevel level);

}  // namespace ridgemul::detail
