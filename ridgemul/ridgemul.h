#pragma once

// Integer matrix products for inference: 8-bit and 16-bit quantisation, weight packing, column
// selection, products with an unquantise-and-bias write-back, and float statistics. Every entry
// point runs the kernel of the instruction-set level detected once at start-up (capped by the
// environment variable RIDGEMUL_CPUID). All entry points are reentrant and keep no state.

#include <cstdint>
#include <stdexcept>

namespace platform {
class CpuidSource;
}

namespace ridgemul {

/// Instruction-set levels, ordered: a higher level allows more instructions.
enum class CpuLevel : int { NONE = 0, SSE2 = 1, SSSE3 = 2, AVX2 = 3, AVX512BW = 4, AVX512VNNI = 5 };

/// The level's name as RIDGEMUL_CPUID spells it ("NONE" for level 0).
const char* cpuLevelName(CpuLevel level);

/// Thrown by an entry point that has no kernel at the detected level, before it touches anything.
class UnsupportedCPU : public std::runtime_error {
public:
  UnsupportedCPU();
};

[[noreturn]] void throwUnsupportedCPU();

/// Thrown by an entry point whose depth, column count or column indices its kernels cannot take,
/// before it touches anything. Sizes and indices come from model and shortlist files.
class InvalidArgument : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The level every entry point runs at: the smaller of the environment cap and the processor's
/// level, computed on the first call and fixed for the life of the process. Thread-safe.
CpuLevel detectCpuLevel();

/// The cap RIDGEMUL_CPUID gives (AVX512VNNI when it is absent, too long or unrecognised; an
/// unrecognised value is reported on standard error). Reads the environment on every call.
CpuLevel cpuLevelFromEnvironment();

/// The processor's own level, including the check that the OS saves the wide register state.
CpuLevel cpuLevelFromCpuid();
CpuLevel cpuLevelFromCpuid(const platform::CpuidSource& source);

/// Chooses among six kernels of one signature by level: the first for AVX512VNNI down to the
/// last for NONE.
template <typename Kernel>
Kernel pickKernel(CpuLevel level, Kernel avx512vnni, Kernel avx512bw, Kernel avx2, Kernel ssse3, Kernel sse2,
                  Kernel unsupported) {
  switch(level) {
    case CpuLevel::AVX512VNNI:
      return avx512vnni;
    case CpuLevel::AVX512BW:
      return avx512bw;
    case CpuLevel::AVX2:
      return avx2;
    case CpuLevel::SSSE3:
      return ssse3;
    case CpuLevel::SSE2:
      return sse2;
    default:
      return unsupported;
  }
}

template <typename Kernel>
Kernel pickKernel(Kernel avx512vnni, Kernel avx512bw, Kernel avx2, Kernel ssse3, Kernel sse2, Kernel unsupported) {
  return pickKernel(detectCpuLevel(), avx512vnni, avx512bw, avx2, ssse3, sse2, unsupported);
}

/// Elements per register of the bound 8-bit and 16-bit kernels: the block that depth must be a
/// multiple of, and that fixes the packed layout. 0 where the level has no such kernels.
std::uint32_t registerElements8();
std::uint32_t registerElements16();

/// Write-back record: output[r * colsB + c] = float(total) * multiplier.
struct OutputScale {
  float multiplier;
  float* output;
};

/// Write-back record: output[r * colsB + c] = float(total) * multiplier + bias[c], rounding the
/// product and the sum separately.
struct OutputScaleBias {
  float multiplier;
  const float* bias;
  float* output;
};

/// The other names the engine's element-wise layer knows the same records by.
namespace callbacks {
using ScaleWrite = OutputScale;
using ScaleAddBiasWrite = OutputScaleBias;
}  // namespace callbacks

struct MeanStd {
  float mean;
  float stddev;
};

// 16-bit operands. Quantised value: round-to-even of input * quantMult, saturated to int16
// (NaN and values beyond the int32 range become -32768).

void quantize16(const float* input, std::int16_t* output, float quantMult, std::uint32_t count);
void prepareA16(const float* input, std::int16_t* output, float quantMult, std::uint32_t rowsA, std::uint32_t depth);
/// Packs a row-major depth x colsB float matrix. depth must be a multiple of registerElements16().
void pack16(const float* input, std::int16_t* output, float quantMult, std::uint32_t depth, std::uint32_t colsB);
/// Packs a transposed float matrix (each column of B contiguous).
void packTransposed16(const float* input, std::int16_t* output, float quantMult, std::uint32_t depth,
                      std::uint32_t colsB);
/// Packs an already quantised transposed matrix, values unchanged.
void packQuantizedTransposed16(const std::int16_t* input, std::int16_t* output, std::uint32_t depth,
                               std::uint32_t colsB);
/// Copies the packed columns [indicesBegin, indicesEnd) of a packed depth x colsB matrix.
void selectColumns16(const std::int16_t* input, std::int16_t* output, std::uint32_t depth, std::uint32_t colsB,
                     const std::uint32_t* indicesBegin, const std::uint32_t* indicesEnd);
void multiply16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
                std::uint32_t colsB, OutputScale callback);
void multiply16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
                std::uint32_t colsB, OutputScaleBias callback);

// 8-bit operands. Quantised value as for 16 bits, saturated to -127..127 (-128 never occurs);
// the offset form adds 127 and is unsigned (0..254).

void quantize8(const float* input, std::int8_t* output, float quantMult, std::uint32_t count);
void quantizeOffset8(const float* input, std::uint8_t* output, float quantMult, std::uint32_t count);
void prepareA8(const float* input, std::int8_t* output, float quantMult, std::uint32_t rowsA, std::uint32_t depth);
void prepareOffsetA8(const float* input, std::uint8_t* output, float quantMult, std::uint32_t rowsA,
                     std::uint32_t depth);
void pack8(const float* input, std::int8_t* output, float quantMult, std::uint32_t depth, std::uint32_t colsB);
void packTransposed8(const float* input, std::int8_t* output, float quantMult, std::uint32_t depth,
                     std::uint32_t colsB);
/// Packs stored quantised weights; a stored -128 becomes -127, which the products need.
void packQuantizedTransposed8(const std::int8_t* input, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB);
void selectColumns8(const std::int8_t* input, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB,
                    const std::uint32_t* indicesBegin, const std::uint32_t* indicesEnd);
/// Signed product; its 16-bit lanes saturate as the level's lane grouping dictates.
void multiply8(const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
               std::uint32_t colsB, OutputScale callback);
void multiply8(const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
               std::uint32_t colsB, OutputScaleBias callback);
/// Product of offset activations (signed value + 127) with signed weights.
void multiplyOffset8(const std::uint8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
                     std::uint32_t colsB, OutputScaleBias callback);
/// One row: output[c] = float(column sum c of B) * multiplier (+ bias[c]).
void offsetBias8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, OutputScale callback);
void offsetBias8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, OutputScaleBias callback);

// Statistics for choosing multipliers. NaN elements are ignored by largestMagnitude.

/// The largest absolute value in [begin, end); 0 for an empty range.
float largestMagnitude(const float* begin, const float* end);
/// Mean and standard deviation of [begin, end) (of absolute values when `absolute`).
MeanStd meanAndDeviation(const float* begin, const float* end, bool absolute);

}  // namespace ridgemul
