/*
 * Compares the integer matrix products and the offset bias with reference arithmetic, then pins
 * down how 32-bit totals become floats. In the randomised tests one transposed matrix feeds two
 * paths: the reference reads it unpacked, while the tested call reads it after packing, so a
 * mistake in packing, summing or write-back shows up in the same output floats. Expected 8-bit
 * totals depend on the CPU level, because saturation is part of the result. The callback tests
 * instead build inputs that yield chosen totals, which reaches rounding ties, signed zeros,
 * infinities and NaN. The last test compares the text of argument errors.
 */
#include <cmath>
#include <limits>
#include <string>

#include "ridgemul/reference.h"
#include "tests/ridgemul/support.h"

namespace {

using qn::test::randomFloats;
using qn::test::randomInts;
using qn::test::sameBits;
using ridgemul::OutputScale;
using ridgemul::OutputScaleBias;

// Exactly representable in a float, so an untouched slot can be compared with == and no tolerance.
constexpr float kCanary = -12345.5f;
constexpr std::size_t kSlack = 16;

// The input holds one column after another, depth values each. Packing only rearranges the matrix,
// so the output needs as many elements as the input.
std::vector<std::int8_t> packed8(const std::vector<std::int8_t>& transposed, std::uint32_t depth, std::uint32_t cols) {
  std::vector<std::int8_t> out(transposed.size());
  ridgemul::packQuantizedTransposed8(transposed.data(), out.data(), depth, cols);
  return out;
}

std::vector<std::int16_t> packed16(const std::vector<std::int16_t>& transposed, std::uint32_t depth,
                                   std::uint32_t cols) {
  std::vector<std::int16_t> out(transposed.size());
  ridgemul::packQuantizedTransposed16(transposed.data(), out.data(), depth, cols);
  return out;
}

// Runs `call` into a canaried output of rows x cols floats and compares it with the reference
// write-back of `totals`, bit for bit.
template <typename Record, typename Call>
void expectProduct(const std::vector<std::int32_t>& totals, std::uint32_t rows, std::uint32_t cols, Record record,
                   Call&& call, const std::string& what) {
  // Widening before the multiplication keeps rows * cols from wrapping in 32 bits. With zero rows
  // or columns n is 0, and the check below then covers the whole buffer, so an empty product must
  // write nothing.
  const std::size_t n = std::size_t(rows) * cols;
  std::vector<float> out(n + kSlack, kCanary), expected(n);
  // The record is a by-value copy, so callers pass a null output and it is pointed first at the
  // reference's buffer, then at the canaried one. Scale and bias stay the same for both runs.
  record.output = expected.data();
  ridgemul::reference::writeBack(totals.data(), rows, cols, record);
  record.output = out.data();
  call(record);
  EXPECT_TRUE(sameBits(out.data(), expected.data(), n)) << what;
  // ASSERT returns from this helper only; the calling test goes on with its next product.
  for(std::size_t i = n; i < out.size(); ++i)
    ASSERT_EQ(out[i], kCanary) << what << ": wrote past the output at " << i;
}

// Depth is the length shared by a row of A and a column of B, the dimension that is summed away.
struct Shape {
  std::uint32_t rows, depth, cols;
};

// Depths are multiples of 64, which suits every level's register.
// 40 rows of 512 span two of the row blocks that the products keep in cache.
const Shape kShapes[] = {{1, 64, 8},    {3, 128, 16},  {5, 256, 24}, {2, 512, 8},
                         {7, 1024, 32}, {40, 512, 16}, {0, 64, 8},   {4, 64, 0}};

// Labels a failure with its shape, for example 7x1024x32.
std::string name(const Shape& s) {
  return std::to_string(s.rows) + "x" + std::to_string(s.depth) + "x" + std::to_string(s.cols);
}

// Small values rarely saturate; values near the limits saturate the 16-bit lanes of the signed
// product and the pairs of the shifted one.
struct Values {
  // Inclusive bounds for the elements of A; B is drawn from the full -127..127 in each case.
  int lo, hi;
};
const Values kRanges[] = {{-127, 127}, {100, 127}, {-127, -100}};

// For each shape and value range, runs the signed product, the shifted product and the offset
// bias, the signed product and the offset bias both with and without a bias vector.
TEST(Multiply, EightBitMatchesTheLevelsArithmetic) {
  SKIP_WITHOUT_8BIT();
  const ridgemul::CpuLevel level = qn::test::level();
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  // The register size comes from a call, so this shape is added here and not in the table.
  shapes.push_back({3, ridgemul::registerElements8(), 16});  // one step per row
  for(const Shape& s : shapes)
    for(const Values& v : kRanges) {
      const std::string what = name(s) + " values " + std::to_string(v.lo) + ".." + std::to_string(v.hi);
      const auto A = randomInts<std::int8_t>(std::size_t(s.rows) * s.depth, v.lo, v.hi);
      // -128 is left out because the packer stores it as -127. The reference reads Bt unpacked, so
      // a -128 here would make the two sides multiply different numbers.
      const auto Bt = randomInts<std::int8_t>(std::size_t(s.cols) * s.depth, -127, 127);
      const auto B = packed8(Bt, s.depth, s.cols);
      const std::vector<float> bias = randomFloats(s.cols, -50.0f, 50.0f);
      std::vector<std::int32_t> totals(std::size_t(s.rows) * s.cols);
      // The level is passed in because the same inputs can saturate differently on different CPUs;
      // the reference has to imitate the one under test.
      ridgemul::reference::totals8(level, A.data(), Bt.data(), s.rows, s.depth, s.cols, totals.data());
      expectProduct(
          totals, s.rows, s.cols, OutputScale{0.0371f, nullptr},
          [&](OutputScale r) { ridgemul::multiply8(A.data(), B.data(), s.rows, s.depth, s.cols, r); },
          "multiply8 " + what);
      expectProduct(
          totals, s.rows, s.cols, OutputScaleBias{-1.25e-3f, bias.data(), nullptr},
          [&](OutputScaleBias r) { ridgemul::multiply8(A.data(), B.data(), s.rows, s.depth, s.cols, r); },
          "multiply8 with bias " + what);

      // Adding 127 moves -127..127 to 0..254, which fits an unsigned byte. The sum is formed in
      // int, so 127 + 127 = 254 does not overflow on the way.
      std::vector<std::uint8_t> shifted(A.size());
      for(std::size_t i = 0; i < A.size(); ++i)
        shifted[i] = static_cast<std::uint8_t>(A[i] + 127);
      // This reuses the totals buffer, so the signed comparisons must be finished before it.
      ridgemul::reference::totalsOffset8(level, shifted.data(), Bt.data(), s.rows, s.depth, s.cols, totals.data());
      expectProduct(
          totals, s.rows, s.cols, OutputScaleBias{0.5f, bias.data(), nullptr},
          [&](OutputScaleBias r) { ridgemul::multiplyOffset8(shifted.data(), B.data(), s.rows, s.depth, s.cols, r); },
          "multiplyOffset8 " + what);

      // The offset bias depends on B alone and yields one value per column, so it is compared as a
      // product of a single row, even for the shape with zero rows.
      std::vector<std::int32_t> sums(s.cols);
      ridgemul::reference::columnSums8(Bt.data(), s.depth, s.cols, sums.data());
      expectProduct(
          sums, 1, s.cols, OutputScale{-0.75f, nullptr},
          [&](OutputScale r) { ridgemul::offsetBias8(B.data(), s.depth, s.cols, r); }, "offsetBias8 " + what);
      expectProduct(
          sums, 1, s.cols, OutputScaleBias{3.0f, bias.data(), nullptr},
          [&](OutputScaleBias r) { ridgemul::offsetBias8(B.data(), s.depth, s.cols, r); },
          "offsetBias8 with bias " + what);
    }
}

// The reference takes no level here: the 16-bit totals are expected to be the same on each CPU.
// With limit 1000 they fit in 32 bits, since 1024 * 1000 * 1000 is about 1.02e9. With 32767 one
// product can reach 1073676289, so three of one sign already leave the 32-bit range, and both
// sides must agree there too.
TEST(Multiply, SixteenBitMatchesTheReference) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({3, ridgemul::registerElements16(), 16});  // one step per row
  for(const Shape& s : shapes)
    for(int limit : {1000, 32767}) {
      const std::string what = name(s) + " limit " + std::to_string(limit);
      const auto A = randomInts<std::int16_t>(std::size_t(s.rows) * s.depth, -limit, limit);
      auto Bt = randomInts<std::int16_t>(std::size_t(s.cols) * s.depth, -limit, limit);
      const std::vector<float> bias = randomFloats(s.cols, -50.0f, 50.0f);
      const auto B = packed16(Bt, s.depth, s.cols);
      std::vector<std::int32_t> totals(std::size_t(s.rows) * s.cols);
      ridgemul::reference::totals16(A.data(), Bt.data(), s.rows, s.depth, s.cols, totals.data());
      expectProduct(
          totals, s.rows, s.cols, OutputScale{1.0f / 3.0f, nullptr},
          [&](OutputScale r) { ridgemul::multiply16(A.data(), B.data(), s.rows, s.depth, s.cols, r); },
          "multiply16 " + what);
      expectProduct(
          totals, s.rows, s.cols, OutputScaleBias{2e-7f, bias.data(), nullptr},
          [&](OutputScaleBias r) { ridgemul::multiply16(A.data(), B.data(), s.rows, s.depth, s.cols, r); },
          "multiply16 with bias " + what);
    }
}

// All 127: the 16-bit lanes of the signed product saturate after as many products as the
// level's grouping gives them; VNNI adds in 32 bits.
TEST(Multiply, SaturationPerLevel) {
  SKIP_WITHOUT_8BIT();
  const std::uint32_t depth = 512, R = ridgemul::registerElements8();
  // Each product is 127 * 127 = 16129. Two make 32258, and a third would pass 32767, so a 16-bit
  // lane is full almost at once.
  const std::vector<std::int8_t> A(depth, 127), Bt(depth * 8, 127);
  const auto B = packed8(Bt, depth, 8);
  const bool vnni = qn::test::level() == ridgemul::CpuLevel::AVX512VNNI;
  float out[8];
  ridgemul::multiply8(A.data(), B.data(), 1, depth, 8, OutputScale{1.0f, out});
  // Lanes of 16 bits: R / 2 of them, each collecting 2 * depth / R products of 16129.
  const float signedTotal = vnni ? 512.0f * 16129.0f : float(R / 2) * std::min(32767.0f, 2.0f * depth / R * 16129.0f);
  // Exact comparison works because the totals are whole numbers below 2^24: with VNNI 512 * 16129
  // = 8258048.
  for(float v : out)
    EXPECT_EQ(v, signedTotal);
  // Checks the formula itself against fixed numbers: 16 lanes, each offered 32 products or 516128,
  // stop at 32767 and add up to 524272.
  if(qn::test::level() == ridgemul::CpuLevel::AVX2) {
    EXPECT_EQ(signedTotal, 16.0f * 32767.0f);
  }

  // 254 is 127 after the shift, so a product is 254 * 127 = 32258 and a pair would be 64516.
  // Without VNNI each pair stops at 32767 and the 256 pairs are added in wider lanes, giving
  // 8388352. With VNNI nothing saturates and the total is 16516096.
  const std::vector<std::uint8_t> shifted(depth, 254);
  const std::vector<float> zeros(8, 0.0f);
  ridgemul::multiplyOffset8(shifted.data(), B.data(), 1, depth, 8, OutputScaleBias{1.0f, zeros.data(), out});
  for(float v : out)
    EXPECT_EQ(v, vnni ? 32258.0f * depth : 32767.0f * depth / 2);
}

TEST(Multiply, OffsetBiasOfAllMinus127) {
  SKIP_WITHOUT_8BIT();
  // Even the smallest depth gives -127 * 64 = -8128, far outside 8 bits, so the column sum has to
  // be widened.
  const std::uint32_t depth = std::max<std::uint32_t>(64, ridgemul::registerElements8());
  const std::vector<std::int8_t> Bt(depth * 16, -127);
  const auto B = packed8(Bt, depth, 16);
  float out[16];
  ridgemul::offsetBias8(B.data(), depth, 16, OutputScale{1.0f, out});
  for(float v : out)
    EXPECT_EQ(v, -127.0f * depth);
}

// The 16-bit product at depth 32 produces any chosen 32-bit total: A's row is 1 followed by 31
// times 32767, and B's column spreads the total over those.
std::vector<float> writeTotals(const std::vector<std::int32_t>& wanted, float multiplier, const float* bias,
                               std::size_t outputOffset = 0) {
  // The number of wanted totals must be a multiple of 8, since the product rejects other column
  // counts. A given bias needs at least one entry per total.
  const std::uint32_t depth = 32, cols = static_cast<std::uint32_t>(wanted.size());
  std::vector<std::int16_t> A(depth, 32767), Bt(std::size_t(depth) * cols, 0);
  // The 1 lets B's first element add a remainder below 32767; the other 31 elements count in steps
  // of 32767.
  A[0] = 1;
  for(std::uint32_t c = 0; c < cols; ++c) {
    // All elements of a column share the total's sign, so no partial sum is larger in magnitude
    // than the total, whatever order the product adds in.
    const int sign = wanted[c] < 0 ? -1 : 1;
    // INT32_MIN has no positive 32-bit counterpart, hence 64 bits. Its magnitude 2147483648 splits
    // into quotient 65538 and remainder 2, so the column becomes -2, -32767, -32767, -4 and then
    // zeros.
    const std::int64_t magnitude = std::abs(std::int64_t{wanted[c]});
    std::int64_t quotient = magnitude / 32767;
    Bt[std::size_t(c) * depth] = static_cast<std::int16_t>(sign * (magnitude % 32767));
    for(std::uint32_t k = 1; k < depth; ++k) {
      // An element can carry at most 32767 steps. The 31 elements hold 1015777 together, well
      // above the 65538 that the largest magnitude needs.
      const std::int64_t take = std::min<std::int64_t>(quotient, 32767);
      Bt[std::size_t(c) * depth + k] = static_cast<std::int16_t>(sign * take);
      quotient -= take;
    }
  }
  const auto B = packed16(Bt, depth, cols);
  // Misaligned on purpose: nothing needs more than the float's own alignment.
  std::vector<float> storage(outputOffset + cols + kSlack, kCanary);
  float* out = storage.data() + outputOffset;
  if(bias)
    ridgemul::multiply16(A.data(), B.data(), 1, depth, cols, OutputScaleBias{multiplier, bias, out});
  else
    ridgemul::multiply16(A.data(), B.data(), 1, depth, cols, OutputScale{multiplier, out});
  // EXPECT and not ASSERT, because ASSERT needs a function returning void.
  for(std::size_t i = outputOffset + cols; i < storage.size(); ++i)
    EXPECT_EQ(storage[i], kCanary) << "wrote past the row";
  return {out, out + cols};
}

TEST(Callbacks, ConversionRoundsBeforeScaling) {
  // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. 16777215
  // is still exact, and 2147483647 rounds up to 2^31. The offset of 1 shifts the output by four
  // bytes.
  const std::vector<float> got =
      writeTotals({16777217, 2147483647, INT32_MIN, 16777215, -16777217, 3, 0, -1}, 1.0f, nullptr, 1);
  const std::vector<float> want = {16777216.0f,  2147483648.0f, -2147483648.0f, 16777215.0f,
                                   -16777216.0f, 3.0f,          0.0f,           -1.0f};
  EXPECT_TRUE(sameBits(got.data(), want.data(), 8));
}

TEST(Callbacks, ProductAndBiasAreRoundedSeparately) {
  // 3 times the float nearest 1/3 rounds to exactly 1; a fused multiply-add would leave 2.98e-8.
  std::vector<float> bias(8, -1.0f);
  const std::vector<float> got = writeTotals(std::vector<std::int32_t>(8, 3), 1.0f / 3.0f, bias.data(), 3);
  // -0.0 == 0.0 is true, so the sign is tested separately: 1 + -1 must give positive zero.
  for(float v : got)
    EXPECT_TRUE(v == 0.0f && !std::signbit(v)) << v;
}

TEST(Callbacks, ScaleAndBiasPerColumn) {
  // Distinct biases reveal swapped columns. The third column, for instance, is 6 * 0.5 + 3 = 6.
  const float bias[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> got = writeTotals({2, 4, 6, 8, 10, 12, 14, 16}, 0.5f, bias);
  const float want[8] = {2, 4, 6, 8, 10, 12, 14, 16};
  EXPECT_TRUE(sameBits(got.data(), want, 8));
}

TEST(Callbacks, ZeroAndInfiniteMultipliersAndNaNBias) {
  const std::vector<float> zero = writeTotals({0, 5, -5, 1, -1, 0, 7, -7}, 0.0f, nullptr);
  // A negative total times 0.0 is -0.0, so exactly the columns holding -5, -1 and -7 must carry a
  // sign bit.
  for(std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(std::signbit(zero[i]), i == 2 || i == 4 || i == 7) << i;
  const float bias[8] = {0.25f, -3.0f, 0, 0, 0, 0, 0, 0};
  // With a zero multiplier the product vanishes, whatever its sign, and the bias must come out
  // unchanged.
  const std::vector<float> biased = writeTotals({4, -4, 0, 0, 0, 0, 0, 0}, 0.0f, bias);
  EXPECT_EQ(biased[0], 0.25f);
  EXPECT_EQ(biased[1], -3.0f);
  const std::vector<float> infinite =
      writeTotals({0, 1, -1, 0, 0, 0, 0, 0}, std::numeric_limits<float>::infinity(), nullptr);
  // Zero times infinity is NaN, while nonzero totals become an infinity of their own sign.
  EXPECT_TRUE(std::isnan(infinite[0]));
  EXPECT_EQ(infinite[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(infinite[2], -std::numeric_limits<float>::infinity());
  const float nanBias[16] = {0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> withNaN = writeTotals({1, 2, 3, 4, 5, 6, 7, 8}, 1.0f, nanBias);
  // The NaN must stay in its own column and not spread to its neighbours.
  for(std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(std::isnan(withNaN[i]), i == 2) << i;
}

TEST(Multiply, RejectsDepthAndColumnsTheKernelsCannotTake) {
  auto message = [](auto&& call) { return qn::test::argumentError(call); };
  std::vector<std::int16_t> w16(64 * 64);
  float out[64 * 64];
  const std::uint32_t R16 = ridgemul::registerElements16();
  // The depth is wrong while the 8 columns are valid, so the message can only be about depth. The
  // next call turns this round with a valid depth and 12 columns.
  EXPECT_EQ(message([&] {
              ridgemul::multiply16(w16.data(), w16.data(), 1, R16 + 4, 8, OutputScale{1, out});
            }),
            "multiply16: depth " + std::to_string(R16 + 4) + " is not a multiple of " + std::to_string(R16));
  EXPECT_EQ(message([&] {
              ridgemul::multiply16(w16.data(), w16.data(), 1, R16, 12, OutputScale{1, out});
            }),
            "multiply16: column count 12 is not a multiple of 8");
  // Placed after the 16-bit checks so that they still run on a CPU without 8-bit kernels.
  SKIP_WITHOUT_8BIT();
  const std::uint32_t R8 = ridgemul::registerElements8();
  std::vector<std::int8_t> w8(128 * 64);
  std::vector<std::uint8_t> u8(128 * 64);
  const std::string depth = std::to_string(R8 + 8), block = std::to_string(R8);
  EXPECT_EQ(message([&] {
              ridgemul::multiply8(w8.data(), w8.data(), 1, R8 + 8, 8, OutputScale{1, out});
            }),
            "multiply8: depth " + depth + " is not a multiple of " + block);
  EXPECT_EQ(message([&] {
              ridgemul::multiplyOffset8(u8.data(), w8.data(), 1, R8, 4, OutputScaleBias{1, out, out});
            }),
            "multiplyOffset8: column count 4 is not a multiple of 8");
  EXPECT_EQ(message([&] {
              ridgemul::offsetBias8(w8.data(), R8 + 8, 8, OutputScale{1, out});
            }),
            "offsetBias8: depth " + depth + " is not a multiple of " + block);
}

}  // namespace
