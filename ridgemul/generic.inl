// Kernel bodies shared by every instruction-set family, written against an ISA struct `I` that
// each family's translation unit defines (registers, loads, the arithmetic of one step). Included
// only by those units, after their ISA struct: everything here is a template over a type of that
// unit's anonymous namespace, so no instantiation is ever shared between families.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ridgemul/kernel_table.h"

namespace ridgemul {
namespace {

// ---------------------------------------------------------------------------------------------
// Quantisation blocks. A register of 8-bit values is quantised from four pieces of a quarter
// register of floats, a register of 16-bit values from two; pieces may come from anywhere.

template <class I, class T>
struct Quant;

template <class I>
struct Quant<I, std::int8_t> {
  static constexpr std::uint32_t kElements = I::kBytes;
  static constexpr std::uint32_t kPieces = 4;
  static typename I::V block(const float* const* pieces, typename I::F q) {
    return I::quant8(pieces[0], pieces[1], pieces[2], pieces[3], q);
  }
};

template <class I>
struct Quant<I, std::int16_t> {
  static constexpr std::uint32_t kElements = I::kBytes / 2;
  static constexpr std::uint32_t kPieces = 2;
  static typename I::V block(const float* const* pieces, typename I::F q) {
    return I::quant16(pieces[0], pieces[1], q);
  }
};

template <class I, class T>
typename I::V quantBlock(const float* base, typename I::F q) {
  constexpr std::uint32_t kPiece = I::kBytes / 4;
  const float* pieces[4] = {};
  for(std::uint32_t k = 0; k < Quant<I, T>::kPieces; ++k)
    pieces[k] = base + k * kPiece;
  return Quant<I, T>::block(pieces, q);
}

struct Identity {
  template <class V>
  V operator()(V v) const {
    return v;
  }
};

// Whole registers, then the tail through a zeroed scratch block: exactly `count` values are read
// and written.
template <class I, class T, class Out, class Post>
void quantize(const float* input, Out* output, float quantMult, std::uint32_t count, Post post) {
  constexpr std::uint32_t R = Quant<I, T>::kElements;
  const typename I::F q = I::setf(quantMult);
  std::uint32_t i = 0;
  for(; i + R <= count; i += R)
    I::storeu(output + i, post(quantBlock<I, T>(input + i, q)));
  if(i == count)
    return;
  const std::uint32_t rest = count - i;
  alignas(64) float scratch[R] = {};
  std::memcpy(scratch, input + i, rest * sizeof(float));
  alignas(64) Out block[R];
  I::storeu(block, post(quantBlock<I, T>(scratch, q)));
  std::memcpy(output + i, block, rest * sizeof(Out));
}

// ---------------------------------------------------------------------------------------------
// Packing into the prepared layout: per group of 8 columns, per step of R rows, 8 registers, the
// register j holding column c0 + j at rows k0 .. k0 + R - 1.

template <class I, class T>
void packRowMajor(const float* input, T* output, float quantMult, std::uint32_t depth, std::uint32_t colsB) {
  constexpr std::uint32_t R = Quant<I, T>::kElements;
  const typename I::F q = I::setf(quantMult);
  alignas(64) float column[R];
  for(std::uint32_t c0 = 0; c0 < colsB; c0 += 8)
    for(std::uint32_t k0 = 0; k0 < depth; k0 += R)
      for(std::uint32_t j = 0; j < 8; ++j) {
        for(std::uint32_t t = 0; t < R; ++t)
          column[t] = input[static_cast<std::size_t>(k0 + t) * colsB + c0 + j];
        I::storeu(output, quantBlock<I, T>(column, q));
        output += R;
      }
}

// Lane i reads the stream of columns i, 8 + i, 16 + i, ... laid end to end, so a depth that is
// a multiple of the piece but not of R still stays inside the input.
template <class I, class T>
void packTransposed(const float* input, T* output, float quantMult, std::uint32_t depth, std::uint32_t colsB) {
  if(depth == 0)
    return;
  constexpr std::uint32_t R = Quant<I, T>::kElements;
  constexpr std::uint32_t kPiece = I::kBytes / 4;
  const typename I::F q = I::setf(quantMult);
  std::uint32_t p = 0, c0 = 0;
  while(c0 < colsB) {
    for(std::uint32_t i = 0; i < 8; ++i) {
      const float* pieces[4];
      for(std::uint32_t k = 0; k < Quant<I, T>::kPieces; ++k) {
        std::uint32_t offset = p + k * kPiece, row = c0 + i;
        while(offset >= depth) {
          offset -= depth;
          row += 8;
        }
        pieces[k] = input + static_cast<std::size_t>(row) * depth + offset;
      }
      I::storeu(output, Quant<I, T>::block(pieces, q));
      output += R;
    }
    p += R;
    while(p >= depth) {
      p -= depth;
      c0 += 8;
    }
  }
}

template <class I, class T, class Post>
void packQuantizedTransposed(const T* input, T* output, std::uint32_t depth, std::uint32_t colsB, Post post) {
  constexpr std::uint32_t R = I::kBytes / sizeof(T);
  for(std::uint32_t c0 = 0; c0 < colsB; c0 += 8)
    for(std::uint32_t k0 = 0; k0 < depth; k0 += R)
      for(std::uint32_t j = 0; j < 8; ++j) {
        I::storeu(output, post(I::loadu(input + static_cast<std::size_t>(c0 + j) * depth + k0)));
        output += R;
      }
}

template <class I, class T>
void selectColumns(const T* input, T* output, std::uint32_t depth, const std::uint32_t* begin,
                   const std::uint32_t* end) {
  constexpr std::size_t kBytes = I::kBytes;
  const std::size_t steps = depth / (kBytes / sizeof(T));
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  auto* out = reinterpret_cast<unsigned char*>(output);
  for(; end - begin >= 8; begin += 8) {
    const unsigned char* sources[8];
    for(int j = 0; j < 8; ++j)
      sources[j] = in + ((begin[j] / 8) * steps * 8 + begin[j] % 8) * kBytes;
    for(std::size_t s = 0; s < steps; ++s)
      for(int j = 0; j < 8; ++j) {
        I::storeu(out, I::loadu(sources[j] + s * 8 * kBytes));
        out += kBytes;
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Write-back of 8 totals: float(total) * multiplier (+ bias), product and sum rounded apart.

namespace callbacks {

template <class I, class Record>
struct WriteBack;

template <class I>
struct WriteBack<I, OutputScale> {
  typename I::Lanes multiplierLanes;
  OutputScale record;

  explicit WriteBack(const OutputScale& r) : multiplierLanes(I::broadcast(r.multiplier)), record(r) {}

  void writeBlock(typename I::Totals sums, std::uint32_t row, std::uint32_t column, std::uint32_t /*rows*/,
                  std::uint32_t columnCount) const {
    I::writeScale(sums, multiplierLanes, record.output + (row * columnCount + column));
  }
};

template <class I>
struct WriteBack<I, OutputScaleBias> {
  typename I::Lanes multiplierLanes;
  OutputScaleBias record;

  explicit WriteBack(const OutputScaleBias& r) : multiplierLanes(I::broadcast(r.multiplier)), record(r) {}

  void writeBlock(typename I::Totals sums, std::uint32_t row, std::uint32_t column, std::uint32_t /*rows*/,
                  std::uint32_t columnCount) const {
    I::writeScaleBias(sums, multiplierLanes, record.bias + column, record.output + (row * columnCount + column));
  }
};

}  // namespace callbacks

// ---------------------------------------------------------------------------------------------
// Products. An Op gives the arithmetic of one register of a row of A against one register of B:
// `prepare` once per A register, `accumulate` per B register. The loop is column groups
// outermost, rows inside, I::kRows rows of A at a time sharing each load of B.

template <class I>
struct Multiply16Op {
  using A = std::int16_t;
  using B = std::int16_t;
  using V = typename I::V;
  static V prepare(V a) { return a; }
  static V accumulate(V acc, V, V a, V b) { return I::add32(acc, I::madd16(a, b)); }
  static typename I::Totals finish(V* acc) { return I::reduce8(acc); }
};

// Signed 8-bit: |a| times b with a's sign, pairs into 16-bit lanes that saturate over the row.
template <class I>
struct Multiply8Op {
  using A = std::int8_t;
  using B = std::int8_t;
  using V = typename I::V;
  static V prepare(V a) { return I::abs8(a); }
  static V accumulate(V acc, V a, V magnitude, V b) {
    return I::adds16(acc, I::maddubs(magnitude, I::signTransfer(b, a)));
  }
  static typename I::Totals finish(V* acc) {
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j)
      acc[j] = I::madd16(acc[j], I::ones16());
    return I::reduce8(acc);
  }
};

// Unsigned a times signed b: pairs saturate to 16 bits, then widen and add in 32 bits.
template <class I>
struct MultiplyOffset8Op {
  using A = std::uint8_t;
  using B = std::int8_t;
  using V = typename I::V;
  static V prepare(V a) { return a; }
  static V accumulate(V acc, V, V a, V b) { return I::add32(acc, I::madd16(I::maddubs(a, b), I::ones16())); }
  static typename I::Totals finish(V* acc) { return I::reduce8(acc); }
};

// Bytes of A rows per block: half of a 32 KiB first-level data cache, leaving room for B.
constexpr std::size_t kCachedRowBytes = 16384;

// kRows consecutive rows against one column group. Accumulators start at zero (equal to letting
// the first step set them: adding to zero never saturates).
template <class I, class Op, std::uint32_t kRows, class Writer>
void productRows(const unsigned char* row, std::size_t rowBytes, const unsigned char* group, std::size_t steps,
                 const Writer& writer, std::uint32_t r, std::uint32_t c, std::uint32_t rowsA, std::uint32_t colsB) {
  using V = typename I::V;
  constexpr std::size_t kBytes = I::kBytes;
  V acc[kRows][8];
  for(std::uint32_t i = 0; i < kRows; ++i)
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j)
      acc[i][j] = I::zero();
      // Two steps per iteration let the compiler keep the accumulators in fixed registers.
#pragma GCC unroll 2
  for(std::size_t s = 0; s < steps; ++s) {
    V a[kRows], prepared[kRows];
    for(std::uint32_t i = 0; i < kRows; ++i) {
      a[i] = I::loadu(row + i * rowBytes + s * kBytes);
      prepared[i] = Op::prepare(a[i]);
    }
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j) {
      const V b = I::loadu(group + (s * 8 + j) * kBytes);
      for(std::uint32_t i = 0; i < kRows; ++i)
        acc[i][j] = Op::accumulate(acc[i][j], a[i], prepared[i], b);
    }
  }
  for(std::uint32_t i = 0; i < kRows; ++i)
    writer.writeBlock(Op::finish(acc[i]), r + i, c, rowsA, colsB);
}

template <class I, class Op, class Record>
void product(const typename Op::A* A, const typename Op::B* B, std::uint32_t rowsA, std::uint32_t depth,
             std::uint32_t colsB, Record record) {
  const callbacks::WriteBack<I, Record> writer(record);
  const std::size_t rowBytes = static_cast<std::size_t>(depth) * sizeof(typename Op::A);
  const std::size_t steps = rowBytes / I::kBytes;
  const auto* bytesA = reinterpret_cast<const unsigned char*>(A);
  const auto* bytesB = reinterpret_cast<const unsigned char*>(B);
  // Rows go in blocks that stay in the first-level cache while every column group passes over
  // them; each group of B still serves all rows of a block before the next group.
  const std::uint32_t blockRows =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, kCachedRowBytes / std::max<std::size_t>(1, rowBytes)));
  for(std::uint32_t r0 = 0; r0 < rowsA; r0 += blockRows) {
    const std::uint32_t r1 = rowsA - r0 < blockRows ? rowsA : r0 + blockRows;
    for(std::uint32_t c = 0; c < colsB; c += 8) {
      const unsigned char* group = bytesB + static_cast<std::size_t>(c) * depth * sizeof(typename Op::B);
      std::uint32_t r = r0;
      for(; r1 - r >= I::kRows; r += I::kRows)
        productRows<I, Op, I::kRows>(bytesA + r * rowBytes, rowBytes, group, steps, writer, r, c, rowsA, colsB);
      for(; r < r1; ++r)
        productRows<I, Op, 1>(bytesA + r * rowBytes, rowBytes, group, steps, writer, r, c, rowsA, colsB);
    }
  }
}

// The bias correction: column sums of B, as the product of an all-ones unsigned row with B.
template <class I, class Op, class Record>
void columnSums(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, Record record) {
  using V = typename I::V;
  const callbacks::WriteBack<I, Record> writer(record);
  constexpr std::size_t kBytes = I::kBytes;
  const std::size_t steps = depth / kBytes;
  const V ones = I::ones8(), prepared = Op::prepare(ones);
  const auto* bytesB = reinterpret_cast<const unsigned char*>(B);
  for(std::uint32_t c = 0; c < colsB; c += 8) {
    const unsigned char* group = bytesB + static_cast<std::size_t>(c) * depth;
    V acc[8];
#pragma GCC unroll 8
    for(int j = 0; j < 8; ++j)
      acc[j] = I::zero();
    for(std::size_t s = 0; s < steps; ++s)
#pragma GCC unroll 8
      for(int j = 0; j < 8; ++j)
        acc[j] = Op::accumulate(acc[j], ones, prepared, I::loadu(group + (s * 8 + j) * kBytes));
    writer.writeBlock(Op::finish(acc), 0, c, 1, colsB);
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics over float registers of I::kFloats lanes.

template <class I>
float largestMagnitude(const float* begin, const float* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  typename I::F running = I::zerof();
  std::size_t i = 0;
  // The element is the first operand of the maximum: a NaN element yields the running value.
  for(; i + I::kFloats <= n; i += I::kFloats)
    running = I::maxf(I::absf(I::loadf(begin + i)), running);
  float best = I::reduceMax(running);
  for(; i < n; ++i) {
    const float v = std::fabs(begin[i]);
    if(v > best)
      best = v;
  }
  return best;
}

template <class I>
MeanStd meanAndDeviation(const float* begin, const float* end, bool absolute) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  typename I::F sum = I::zerof(), squares = I::zerof();
  std::size_t i = 0;
  for(; i + I::kFloats <= n; i += I::kFloats) {
    typename I::F x = I::loadf(begin + i);
    if(absolute)
      x = I::absf(x);
    squares = I::addf(squares, I::mulf(x, x));
    sum = I::addf(sum, x);
  }
  float s = I::reduceHalves(sum), q = I::reduceHalves(squares);
  for(; i < n; ++i) {
    const float x = absolute ? std::fabs(begin[i]) : begin[i];
    q = q + x * x;
    s = s + x;
  }
  const float count = static_cast<float>(n);
  const float mean = s / count;
  float variance = q / count - mean * mean;
  if(variance < 0.0f)
    variance = 0.0f;
  return {mean, std::sqrt(variance)};
}

// ---------------------------------------------------------------------------------------------
// Table entries, instantiated per family.

template <class I>
void fill16(detail::Kernels& k) {
  k.quantize16 = [](const float* in, std::int16_t* out, float q, std::uint32_t n) {
    quantize<I, std::int16_t>(in, out, q, n, Identity());
  };
  k.pack16 = &packRowMajor<I, std::int16_t>;
  k.packTransposed16 = &packTransposed<I, std::int16_t>;
  k.packQuantizedTransposed16 = [](const std::int16_t* in, std::int16_t* out, std::uint32_t depth, std::uint32_t cols) {
    packQuantizedTransposed<I>(in, out, depth, cols, Identity());
  };
  k.selectColumns16 = &selectColumns<I, std::int16_t>;
  k.largestMagnitude = &largestMagnitude<I>;
  k.meanAndDeviation = &meanAndDeviation<I>;
  k.multiply16Scale = &product<I, Multiply16Op<I>, OutputScale>;
  k.multiply16Bias = &product<I, Multiply16Op<I>, OutputScaleBias>;
}

template <class I>
void fill8(detail::Kernels& k) {
  k.quantize8 = [](const float* in, std::int8_t* out, float q, std::uint32_t n) {
    quantize<I, std::int8_t>(in, out, q, n, Identity());
  };
  k.quantizeOffset8 = [](const float* in, std::uint8_t* out, float q, std::uint32_t n) {
    quantize<I, std::int8_t>(in, out, q, n, [](typename I::V v) { return I::addOffset(v); });
  };
  k.pack8 = &packRowMajor<I, std::int8_t>;
  k.packTransposed8 = &packTransposed<I, std::int8_t>;
  k.packQuantizedTransposed8 = [](const std::int8_t* in, std::int8_t* out, std::uint32_t depth, std::uint32_t cols) {
    packQuantizedTransposed<I>(in, out, depth, cols, [](typename I::V v) { return I::clampStored8(v); });
  };
  k.selectColumns8 = &selectColumns<I, std::int8_t>;
}

// The 8-bit products for a pair of step arithmetics (plain kernels or VNNI kernels).
template <class I, template <class> class Signed, template <class> class Offset>
void fill8Products(detail::Kernels& k) {
  k.multiply8Scale = &product<I, Signed<I>, OutputScale>;
  k.multiply8Bias = &product<I, Signed<I>, OutputScaleBias>;
  k.multiplyOffset8Bias = &product<I, Offset<I>, OutputScaleBias>;
  k.offsetBias8Scale = &columnSums<I, Offset<I>, OutputScale>;
  k.offsetBias8Bias = &columnSums<I, Offset<I>, OutputScaleBias>;
}

}  // namespace
}  // namespace ridgemul
