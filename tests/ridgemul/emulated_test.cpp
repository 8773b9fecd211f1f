// The AVX-512 kernels, run over emulated intrinsics, against the scalar reference of their
// levels. Runs on any processor; the per-level tests run the real instructions where they exist.

#include <cmath>
#include <limits>

#include "ridgemul/kernel_table.h"
#include "ridgemul/reference.h"
#include "tests/ridgemul/support.h"

namespace ridgemul::detail {
// Defined by the two emulated units, which include the kernel sources with the table function
// renamed by a macro. The new names let them link beside the real tables.
const Kernels& emulatedAvx512bwKernels();
const Kernels& emulatedAvx512vnniKernels();
}  // namespace ridgemul::detail

namespace {

namespace reference = ridgemul::reference;
using qn::test::randomFloats;
using qn::test::randomInts;
using qn::test::sameBits;
using ridgemul::CpuLevel;
using ridgemul::OutputScale;
using ridgemul::OutputScaleBias;
using ridgemul::detail::Kernels;

// Elements in one 512-bit register, 64 of 8 bits or 32 of 16 bits. The reference layout functions
// need them to build the same blocks as the kernels.
constexpr std::uint32_t R8 = 64, R16 = 32;

// Runs each test once per level on a table put together by hand, so nothing here depends on the
// processor's own level.
class Emulated : public ::testing::TestWithParam<CpuLevel> {
protected:
  void SetUp() override {
    // A copy, so the replacements below do not reach the shared AVX512BW table. At VNNI only the
    // 8-bit products and the bias correction are replaced, and all other entries stay those of
    // AVX512BW.
    k_ = ridgemul::detail::emulatedAvx512bwKernels();
    if(GetParam() == CpuLevel::AVX512VNNI) {
      const Kernels& v = ridgemul::detail::emulatedAvx512vnniKernels();
      k_.multiply8Scale = v.multiply8Scale;
      k_.multiply8Bias = v.multiply8Bias;
      k_.multiplyOffset8Bias = v.multiplyOffset8Bias;
      k_.offsetBias8Scale = v.offsetBias8Scale;
      k_.offsetBias8Bias = v.offsetBias8Bias;
    }
  }
  Kernels k_;
};

INSTANTIATE_TEST_SUITE_P(Avx512, Emulated, ::testing::Values(CpuLevel::AVX512BW, CpuLevel::AVX512VNNI),
                         [](const auto& info) { return std::string(ridgemul::cpuLevelName(info.param)); });

// Random values with a special one at every seventh place: index 0 is NaN, 7 is infinity, 56 is
// -127.5, and 63 starts again with NaN. Since 7 shares no factor with 16, the specials move
// through all positions of a 16-float register in longer inputs. The halves test rounding and the
// edge of the 8-bit range.
std::vector<float> quantisationInputs(std::size_t n) {
  std::vector<float> v = randomFloats(n, -200.0f, 200.0f);
  const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           3e9f,
                           -3e9f,
                           2.5f,
                           -2.5f,
                           127.5f,
                           -127.5f};
  for(std::size_t i = 0; i < n; i += 7)
    v[i] = special[(i / 7) % std::size(special)];
  return v;
}

TEST_P(Emulated, QuantiseExactlyCountValues) {
  // Covers nothing, less than a register, exactly 64, one register plus 5, and three registers
  // plus 8, so both full blocks and tails are used.
  for(std::uint32_t count : {0u, 5u, 64u, 69u, 200u}) {
    const std::vector<float> in = quantisationInputs(count);
    // The 64 extra elements hold a filler value that must survive, which catches a tail written as
    // a full register.
    std::vector<std::int8_t> q8(count + 64, 0x5A);
    std::vector<std::uint8_t> u8(count + 64, 0xA5);
    std::vector<std::int16_t> q16(count + 64, 0x5A5A);
    k_.quantize8(in.data(), q8.data(), 1.0f, count);
    k_.quantizeOffset8(in.data(), u8.data(), 1.0f, count);
    // At this scale inputs beyond about 163.8 in size leave the 16-bit range, so clamping is
    // tested as well.
    k_.quantize16(in.data(), q16.data(), 200.0f, count);
    for(std::uint32_t i = 0; i < count + 64; ++i) {
      ASSERT_EQ(q8[i], i < count ? reference::quantize8Value(in[i], 1.0f) : 0x5A) << count << " at " << i;
      ASSERT_EQ(u8[i], i < count ? reference::quantizeOffset8Value(in[i], 1.0f) : 0xA5) << count << " at " << i;
      ASSERT_EQ(q16[i], i < count ? reference::quantize16Value(in[i], 200.0f) : 0x5A5A) << count << " at " << i;
    }
  }
}

TEST_P(Emulated, PackersAndSelectionFollowTheLayout) {
  // The depth fills two registers of 8-bit elements or four of 16-bit ones, and the columns form
  // three groups of 8.
  const std::uint32_t depth = 128, cols = 24;
  const std::vector<float> rowMajor = randomFloats(depth * cols, -3.0f, 3.0f);
  std::vector<float> transposed(rowMajor.size());
  std::vector<std::int8_t> q8(rowMajor.size());
  std::vector<std::int16_t> q16(rowMajor.size());
  for(std::uint32_t r = 0; r < depth; ++r)
    for(std::uint32_t c = 0; c < cols; ++c) {
      const float x = rowMajor[r * cols + c];
      // The transposed arrays keep each column together: row 2 of column 1 moves from index 2 * 24
      // + 1 = 49 to 1 * 128 + 2 = 130.
      transposed[c * depth + r] = x;
      q8[c * depth + r] = reference::quantize8Value(x, 40.0f);
      q16[c * depth + r] = reference::quantize16Value(x, 9000.0f);
    }
  std::vector<std::int8_t> want8(q8.size()), a8(q8.size()), b8(q8.size()), c8(q8.size());
  std::vector<std::int16_t> want16(q16.size()), a16(q16.size()), b16(q16.size()), c16(q16.size());
  reference::prepareLayout8(q8.data(), want8.data(), depth, cols, R8);
  reference::prepareLayout16(q16.data(), want16.data(), depth, cols, R16);
  // Three routes to one layout: floats by row, floats by column, and values already quantized. All
  // must equal the reference exactly.
  k_.pack8(rowMajor.data(), a8.data(), 40.0f, depth, cols);
  k_.packTransposed8(transposed.data(), b8.data(), 40.0f, depth, cols);
  k_.packQuantizedTransposed8(q8.data(), c8.data(), depth, cols);
  k_.pack16(rowMajor.data(), a16.data(), 9000.0f, depth, cols);
  k_.packTransposed16(transposed.data(), b16.data(), 9000.0f, depth, cols);
  k_.packQuantizedTransposed16(q16.data(), c16.data(), depth, cols);
  EXPECT_EQ(a8, want8);
  EXPECT_EQ(b8, want8);
  EXPECT_EQ(c8, want8);
  EXPECT_EQ(a16, want16);
  EXPECT_EQ(b16, want16);
  EXPECT_EQ(c16, want16);

  // Out of order, with column 5 twice and both the first and the last column, so selection cannot
  // rely on sorted or distinct indices.
  const std::uint32_t indices[8] = {23, 0, 5, 5, 17, 8, 2, 9};
  std::vector<std::int8_t> picked8, got8(depth * 8), layout8(depth * 8);
  std::vector<std::int16_t> picked16, got16(depth * 8), layout16(depth * 8);
  for(std::uint32_t x : indices) {
    // The expected result picks columns before packing, while the kernel picks them from packed
    // data. Both orders must agree.
    picked8.insert(picked8.end(), q8.begin() + x * depth, q8.begin() + (x + 1) * depth);
    picked16.insert(picked16.end(), q16.begin() + x * depth, q16.begin() + (x + 1) * depth);
  }
  reference::prepareLayout8(picked8.data(), layout8.data(), depth, 8, R8);
  reference::prepareLayout16(picked16.data(), layout16.data(), depth, 8, R16);
  k_.selectColumns8(want8.data(), got8.data(), depth, indices, indices + 8);
  k_.selectColumns16(want16.data(), got16.data(), depth, indices, indices + 8);
  EXPECT_EQ(got8, layout8);
  EXPECT_EQ(got16, layout16);

  std::vector<std::int8_t> stored = q8;
  // -128 has no positive counterpart in 8 bits, so packing must turn it into -127 even when the
  // input is already quantized.
  stored[3] = -128;
  k_.packQuantizedTransposed8(stored.data(), c8.data(), depth, cols);
  EXPECT_EQ(c8[3], -127);
}

TEST_P(Emulated, ProductsMatchTheLevelsArithmetic) {
  const CpuLevel level = GetParam();
  const std::uint32_t rows = 3, depth = 512, cols = 16;
  // The second range makes all of A large and positive. Two products reach at most 2 * 127 * 127 =
  // 32258, inside 16 bits, but with A shifted by 127 they can reach 2 * 254 * 127 = 64516, which
  // is outside. The reference is told the level so that it follows that level's arithmetic.
  for(auto [lo, hi] : {std::pair{-127, 127}, {100, 127}}) {
    const auto A = randomInts<std::int8_t>(rows * depth, lo, hi);
    const auto Bt = randomInts<std::int8_t>(cols * depth, -127, 127);
    std::vector<std::int8_t> B(Bt.size());
    reference::prepareLayout8(Bt.data(), B.data(), depth, cols, R8);
    std::vector<std::uint8_t> shifted(A.size());
    for(std::size_t i = 0; i < A.size(); ++i)
      shifted[i] = static_cast<std::uint8_t>(A[i] + 127);
    const std::vector<float> bias = randomFloats(cols, -5.0f, 5.0f);
    std::vector<std::int32_t> totals(rows * cols);
    std::vector<float> got(rows * cols), want(rows * cols);

    reference::totals8(level, A.data(), Bt.data(), rows, depth, cols, totals.data());
    k_.multiply8Scale(A.data(), B.data(), rows, depth, cols, OutputScale{0.01f, got.data()});
    reference::writeBack(totals.data(), rows, cols, OutputScale{0.01f, want.data()});
    // Results are compared bit for bit, with no tolerance, so scaling and bias must round exactly
    // as in the reference.
    EXPECT_TRUE(sameBits(got.data(), want.data(), got.size())) << "multiply8 " << lo;
    k_.multiply8Bias(A.data(), B.data(), rows, depth, cols, OutputScaleBias{0.01f, bias.data(), got.data()});
    reference::writeBack(totals.data(), rows, cols, OutputScaleBias{0.01f, bias.data(), want.data()});
    EXPECT_TRUE(sameBits(got.data(), want.data(), got.size())) << "multiply8 with bias " << lo;

    reference::totalsOffset8(level, shifted.data(), Bt.data(), rows, depth, cols, totals.data());
    k_.multiplyOffset8Bias(shifted.data(), B.data(), rows, depth, cols, OutputScaleBias{0.5f, bias.data(), got.data()});
    reference::writeBack(totals.data(), rows, cols, OutputScaleBias{0.5f, bias.data(), want.data()});
    EXPECT_TRUE(sameBits(got.data(), want.data(), got.size())) << "multiplyOffset8 " << lo;

    // Only the first cols totals are overwritten here; the rest are left from the products, so the
    // comparisons below stop at cols.
    reference::columnSums8(Bt.data(), depth, cols, totals.data());
    k_.offsetBias8Bias(B.data(), depth, cols, OutputScaleBias{-2.0f, bias.data(), got.data()});
    reference::writeBack(totals.data(), 1, cols, OutputScaleBias{-2.0f, bias.data(), want.data()});
    EXPECT_TRUE(sameBits(got.data(), want.data(), cols)) << "offsetBias8";
    k_.offsetBias8Scale(B.data(), depth, cols, OutputScale{3.0f, got.data()});
    reference::writeBack(totals.data(), 1, cols, OutputScale{3.0f, want.data()});
    EXPECT_TRUE(sameBits(got.data(), want.data(), cols)) << "offsetBias8 without bias";
  }

  // One product can reach about 1.07e9, so three of the same sign already pass the 32-bit range.
  // Kernel and reference must therefore treat overflowing totals alike. Leaving out -32768 avoids
  // the one pair sum, 2 * 32768 * 32768, that does not fit 32 bits by itself.
  const auto A16 = randomInts<std::int16_t>(rows * depth, -32767, 32767);
  const auto Bt16 = randomInts<std::int16_t>(cols * depth, -32767, 32767);
  std::vector<std::int16_t> B16(Bt16.size());
  reference::prepareLayout16(Bt16.data(), B16.data(), depth, cols, R16);
  std::vector<std::int32_t> totals(rows * cols);
  std::vector<float> got(rows * cols), want(rows * cols);
  reference::totals16(A16.data(), Bt16.data(), rows, depth, cols, totals.data());
  k_.multiply16Scale(A16.data(), B16.data(), rows, depth, cols, OutputScale{1e-6f, got.data()});
  reference::writeBack(totals.data(), rows, cols, OutputScale{1e-6f, want.data()});
  EXPECT_TRUE(sameBits(got.data(), want.data(), got.size())) << "multiply16";
}

TEST_P(Emulated, Statistics) {
  // Sizes around the 16 floats of a register: none, a short tail, exactly one, two plus 1, and
  // fifteen plus 10.
  for(std::size_t n : {0u, 7u, 16u, 33u, 250u}) {
    std::vector<float> v = randomFloats(n, -4.0f, 6.0f);
    EXPECT_EQ(k_.largestMagnitude(v.data(), v.data() + n), reference::largestMagnitude(v.data(), v.data() + n)) << n;
    // An empty range has a largest magnitude to compare but no mean, which would divide by zero.
    if(n == 0)
      continue;
    for(bool abs : {false, true}) {
      const ridgemul::MeanStd got = k_.meanAndDeviation(v.data(), v.data() + n, abs);
      // Float sums depend on the order of addition, so equal bits are possible only if the
      // reference adds in the order of this level.
      const ridgemul::MeanStd want = reference::meanAndDeviation(GetParam(), v.data(), v.data() + n, abs);
      EXPECT_TRUE(sameBits(&got.mean, &want.mean, 1)) << n;
      EXPECT_TRUE(sameBits(&got.stddev, &want.stddev, 1)) << n;
    }
  }
}

}  // namespace
