/*
 * Computes quantisation, packing order, matrix products and statistics in scalar code, reproducing
 * the rounding, saturation and lane grouping of a given instruction-set level. The level is a
 * parameter, so any processor can work out the results of another. The totals functions take B
 * with each column contiguous, not the register order that prepareLayout8 and prepareLayout16
 * produce. Their 32-bit totals go to writeBack, which scales them to floats. Nothing is shared
 * between calls; callers supply the output buffers and valid sizes.
 */
#include "ridgemul/reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ridgemul::reference {
namespace {

// Zero below SSSE3, so totals8, which divides by it, needs at least that level.
std::uint32_t elements8(CpuLevel level) {
  return pickKernel<std::uint32_t>(level, 64, 64, 32, 16, 0, 0);
}

std::uint32_t floatLanes(CpuLevel level) {
  return pickKernel<std::uint32_t>(level, 16, 16, 8, 4, 4, 4);
}

std::int32_t roundToInt32(float x, float quantMult) {
  const float p = x * quantMult;
  // NaN and everything outside the int32 range convert to the "integer indefinite" value.
  if(!(p >= -2147483648.0f && p < 2147483648.0f))
    return INT32_MIN;
  // Rounds in the current mode, by default to nearest with ties to even: 2.5 gives 2 and 3.5 gives
  // 4. The range test has to come first, as casting an out-of-range float is undefined.
  return static_cast<std::int32_t>(std::nearbyint(p));
}

std::int32_t saturate(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::int32_t>(std::min(std::max(v, lo), hi));
}

std::int32_t saturate16(std::int64_t v) {
  return saturate(v, INT16_MIN, INT16_MAX);
}

std::int32_t saturate32(std::int64_t v) {
  return saturate(v, INT32_MIN, INT32_MAX);
}

// Keeps the low 32 bits, as a wrapping register addition does: 2147483648 becomes -2147483648.
std::int32_t wrap32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// The sign transfer of the signed 8-bit product: |a| as an unsigned byte, b with a's sign.
struct SignTransfer {
  bool maskForm;  // AVX-512: negate where a's sign bit is set, keep elsewhere (also where a = 0).
  // Widened before negating, so -128 gives 128.
  std::int32_t unsignedPart(std::int8_t a) const { return a < 0 ? -static_cast<std::int32_t>(a) : a; }
  std::int32_t signedPart(std::int8_t b, std::int8_t a) const {
    // Negating -128 in a byte gives -128 again, and the narrowing cast reproduces that.
    const auto negated = static_cast<std::int8_t>(-static_cast<std::int32_t>(b));
    if(a < 0)
      return negated;
    // Both forms give a zero product when a is 0, since unsignedPart is 0 too.
    return (a == 0 && !maskForm) ? 0 : b;
  }
};

}  // namespace

// A product of 40000 saturates to 32767, but 3e9 exceeds int32, becomes INT32_MIN first and ends
// as -32768.
std::int16_t quantize16Value(float x, float quantMult) {
  return static_cast<std::int16_t>(saturate16(roundToInt32(x, quantMult)));
}

std::int8_t quantize8Value(float x, float quantMult) {
  return static_cast<std::int8_t>(saturate(roundToInt32(x, quantMult), -127, 127));
}

// The lower limit of -127 keeps the sum in 0..254; an input of 0 maps to 127.
std::uint8_t quantizeOffset8Value(float x, float quantMult) {
  return static_cast<std::uint8_t>(quantize8Value(x, quantMult) + 127);
}

template <typename T>
static void prepareLayout(const T* transposed, T* output, std::uint32_t depth, std::uint32_t colsB,
                          std::uint32_t elements) {
  const std::uint32_t steps = depth / elements;
  for(std::uint32_t c = 0; c < colsB; ++c)
    for(std::uint32_t s = 0; s < steps; ++s) {
      // Eight columns are interleaved register by register. With 32 elements and depth 64 there
      // are 2 steps, so column 9, step 1 lands in register (1 * 2 + 1) * 8 + 1 = 25.
      const std::size_t reg = (static_cast<std::size_t>(c / 8) * steps + s) * 8 + c % 8;
      for(std::uint32_t t = 0; t < elements; ++t)
        output[reg * elements + t] = transposed[static_cast<std::size_t>(c) * depth + s * elements + t];
    }
}

void prepareLayout8(const std::int8_t* transposed, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB,
                    std::uint32_t elements) {
  prepareLayout(transposed, output, depth, colsB, elements);
}

void prepareLayout16(const std::int16_t* transposed, std::int16_t* output, std::uint32_t depth, std::uint32_t colsB,
                     std::uint32_t elements) {
  prepareLayout(transposed, output, depth, colsB, elements);
}

void totals16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
              std::uint32_t colsB, std::int32_t* totals) {
  // Every addition wraps in 32 bits, so the order does not matter.
  for(std::uint32_t r = 0; r < rowsA; ++r)
    for(std::uint32_t c = 0; c < colsB; ++c) {
      // A product is at most 2^30 in magnitude and depth is below 2^32, so 64 bits cannot
      // overflow.
      std::int64_t sum = 0;
      for(std::uint32_t k = 0; k < depth; ++k)
        sum += std::int64_t{A[std::size_t(r) * depth + k]} * B[std::size_t(c) * depth + k];
      totals[std::size_t(r) * colsB + c] = wrap32(sum);
    }
}

void totals8(CpuLevel level, const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
             std::uint32_t colsB, std::int32_t* totals) {
  const std::uint32_t R = elements8(level);
  const bool vnni = level == CpuLevel::AVX512VNNI;
  const SignTransfer sign{level >= CpuLevel::AVX512BW};
  for(std::uint32_t r = 0; r < rowsA; ++r)
    for(std::uint32_t c = 0; c < colsB; ++c) {
      const std::int8_t* a = A + std::size_t(r) * depth;
      const std::int8_t* b = B + std::size_t(c) * depth;
      auto product = [&](std::uint32_t k) { return sign.unsignedPart(a[k]) * sign.signedPart(b[k], a[k]); };
      // Non-VNNI: R/2 lanes of 16 bits, lane l collecting positions 2l, 2l+1 of every step.
      // VNNI: 16 lanes of 32 bits, lane m collecting positions 4m .. 4m+3 of every step.
      const std::uint32_t lanes = vnni ? 16 : R / 2, width = vnni ? 4 : 2;
      std::vector<std::int32_t> lane(lanes, 0);
      // Saturation makes the order of additions matter, so steps run in sequence. Elements beyond
      // the last whole register are not counted.
      for(std::uint32_t s = 0; s < depth / R; ++s)
        for(std::uint32_t l = 0; l < lanes; ++l) {
          std::int64_t group = 0;
          for(std::uint32_t i = 0; i < width; ++i)
            group += product(s * R + l * width + i);
          // Without VNNI a lane fills fast: pairs of 127 * 127 give 32258, and a second such step
          // stops at 32767 instead of 64516.
          lane[l] = vnni ? saturate32(std::int64_t{lane[l]} + group) : saturate16(lane[l] + saturate16(group));
        }
      std::int64_t total = 0;
      for(std::int32_t v : lane)
        total += v;
      // The lanes are added without saturation and only the final total wraps.
      totals[std::size_t(r) * colsB + c] = wrap32(total);
    }
}

void totalsOffset8(CpuLevel level, const std::uint8_t* A, const std::int8_t* B, std::uint32_t rowsA,
                   std::uint32_t depth, std::uint32_t colsB, std::int32_t* totals) {
  const bool vnni = level == CpuLevel::AVX512VNNI;
  for(std::uint32_t r = 0; r < rowsA; ++r)
    for(std::uint32_t c = 0; c < colsB; ++c) {
      const std::uint8_t* a = A + std::size_t(r) * depth;
      const std::int8_t* b = B + std::size_t(c) * depth;
      std::int64_t total = 0;
      if(vnni) {
        std::int32_t lane[16] = {};
        for(std::uint32_t s = 0; s < depth / 64; ++s)
          for(std::uint32_t m = 0; m < 16; ++m) {
            // Four products are summed exactly: 4 * 254 * 127 = 129032 is kept here, while the
            // other branch cuts each pair of 64516 to 32767.
            std::int64_t quad = 0;
            for(std::uint32_t i = 0; i < 4; ++i)
              quad += std::int32_t{a[s * 64 + 4 * m + i]} * b[s * 64 + 4 * m + i];
            lane[m] = saturate32(lane[m] + quad);
          }
        for(std::int32_t v : lane)
          total += v;
      } else {
        // Pairs of adjacent products saturate to 16 bits; the rest wraps in 32 bits.
        for(std::uint32_t k = 0; k + 1 < depth; k += 2)
          total += saturate16(std::int32_t{a[k]} * b[k] + std::int32_t{a[k + 1]} * b[k + 1]);
      }
      totals[std::size_t(r) * colsB + c] = wrap32(total);
    }
}

// A byte adds at most 128 in magnitude, so the sum fits for any depth below 2^24.
void columnSums8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, std::int32_t* totals) {
  for(std::uint32_t c = 0; c < colsB; ++c) {
    std::int32_t sum = 0;
    for(std::uint32_t k = 0; k < depth; ++k)
      sum += B[std::size_t(c) * depth + k];
    totals[c] = sum;
  }
}

void writeBack(const std::int32_t* totals, std::uint32_t rows, std::uint32_t colsB, OutputScale record) {
  // Totals beyond 2^24 in magnitude may be rounded by the conversion to float.
  for(std::size_t i = 0; i < std::size_t(rows) * colsB; ++i)
    record.output[i] = static_cast<float>(totals[i]) * record.multiplier;
}

void writeBack(const std::int32_t* totals, std::uint32_t rows, std::uint32_t colsB, OutputScaleBias record) {
  for(std::size_t i = 0; i < std::size_t(rows) * colsB; ++i) {
    const float scaled = static_cast<float>(totals[i]) * record.multiplier;
    // The bias has one entry per column, reused for each row: with 8 columns, i = 10 uses entry 2.
    record.output[i] = scaled + record.bias[i % colsB];
  }
}

float largestMagnitude(const float* begin, const float* end) {
  float best = 0.0f;
  // Comparisons with NaN are false, so NaN is skipped; an empty range gives 0.
  for(const float* p = begin; p != end; ++p)
    if(std::fabs(*p) > best)
      best = std::fabs(*p);
  return best;
}

// Keeps one partial sum per register lane so that rounding follows the level. An empty range gives
// NaN for both results.
MeanStd meanAndDeviation(CpuLevel level, const float* begin, const float* end, bool absolute) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  const std::uint32_t lanes = floatLanes(level);
  std::vector<float> sum(lanes, 0.0f), squares(lanes, 0.0f);
  std::size_t i = 0;
  for(; i + lanes <= n; i += lanes)
    for(std::uint32_t l = 0; l < lanes; ++l) {
      const float x = absolute ? std::fabs(begin[i + l]) : begin[i + l];
      const float square = x * x;
      squares[l] = squares[l] + square;
      sum[l] = sum[l] + x;
    }
  // Folds the upper half onto the lower until lane 0 holds the sum.
  for(std::uint32_t half = lanes / 2; half >= 1; half /= 2)
    for(std::uint32_t l = 0; l < half; ++l) {
      sum[l] = sum[l] + sum[l + half];
      squares[l] = squares[l] + squares[l + half];
    }
  float s = sum[0], q = squares[0];
  // Leftovers join after the folding: of 11 values with 4 lanes, 8 go through lanes and 3 are
  // added singly.
  for(; i < n; ++i) {
    const float x = absolute ? std::fabs(begin[i]) : begin[i];
    const float square = x * x;
    q = q + square;
    s = s + x;
  }
  const float count = static_cast<float>(n);
  const float mean = s / count;
  const float meanSquare = mean * mean;
  // Rounding can push the difference slightly below zero, where the square root would be NaN.
  const float variance = std::max(q / count - meanSquare, 0.0f);
  return {mean, std::sqrt(variance)};
}

}  // namespace ridgemul::reference
