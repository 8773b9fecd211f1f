/*
 * Checks the ridgemul quantizers and range statistics against hand-written values and against the
 * functions in ridgemul::reference. The value table is applied to both the kernels and the
 * reference, so the tests on random input can take their expected results from the reference.
 * Where a test covers both widths, the 16-bit checks come first, because a CPU level may have no
 * 8-bit kernels. Random inputs come from one fixed-seed generator shared by the process, so the
 * numbers a test sees depend on which tests ran before it.
 */
#include <cmath>
#include <limits>

#include "ridgemul/reference.h"
#include "tests/ridgemul/support.h"

namespace {

using qn::test::randomFloats;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Expected results for one input. In every row offset8 is signed8 + 127, which maps -127..127 to
// 0..254: 2.5 rounds to 2 and gives 129.
struct ValueCase {
  float input;
  int signed8, offset8, signed16;
};

// Multiplier 1: rounding to even, saturation, and the integer-indefinite value of NaN and of
// anything beyond the int32 range.
const ValueCase kValues[] = {
    {126.6f, 127, 254, 127},
    {127.5f, 127, 254, 128},
    {300.0f, 127, 254, 300},
    {-127.5f, -127, 0, -128},
    {-128.0f, -127, 0, -128},
    {-300.0f, -127, 0, -300},
    {2.5f, 2, 129, 2},
    {3.5f, 4, 131, 4},
    {-2.5f, -2, 125, -2},
    {-0.5f, 0, 127, 0},
    {32767.4f, 127, 254, 32767},
    {32767.5f, 127, 254, 32767},
    {40000.0f, 127, 254, 32767},
    {-32768.5f, -127, 0, -32768},
    {-40000.0f, -127, 0, -32768},
    {kNaN, -127, 0, -32768},
    {kInf, -127, 0, -32768},
    {-kInf, -127, 0, -32768},
    {3e9f, -127, 0, -32768},
    {-3e9f, -127, 0, -32768},
    {2147483520.0f, 127, 254, 32767},
};

TEST(Quantize, ValueTable) {
  // Repeated so that whole registers and the tail both see every value.
  std::vector<float> input;
  // Five copies of the 21 rows give 105 elements. As 21 is odd, a value lands in another lane from
  // one copy to the next: 5 places on with 16 lanes.
  for(int copy = 0; copy < 5; ++copy)
    for(const ValueCase& c : kValues)
      input.push_back(c.input);
  const auto n = static_cast<std::uint32_t>(input.size());
  const std::size_t cases = std::size(kValues);
  std::vector<std::int16_t> q16(n);
  ridgemul::quantize16(input.data(), q16.data(), 1.0f, n);
  for(std::uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(q16[i], kValues[i % cases].signed16) << "16-bit, input " << input[i];
  SKIP_WITHOUT_8BIT();
  std::vector<std::int8_t> q8(n);
  std::vector<std::uint8_t> u8(n);
  ridgemul::quantize8(input.data(), q8.data(), 1.0f, n);
  ridgemul::quantizeOffset8(input.data(), u8.data(), 1.0f, n);
  for(std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(q8[i], kValues[i % cases].signed8) << "8-bit, input " << input[i];
    EXPECT_EQ(u8[i], kValues[i % cases].offset8) << "offset 8-bit, input " << input[i];
  }
}

// Ties the reference to the table one value at a time; the tests below that compare with the
// reference rest on this. No 8-bit kernel is called, hence no skip.
TEST(Quantize, MatchesReferenceAndReferenceMatchesTable) {
  for(const ValueCase& c : kValues) {
    EXPECT_EQ(ridgemul::reference::quantize16Value(c.input, 1.0f), c.signed16) << c.input;
    EXPECT_EQ(ridgemul::reference::quantize8Value(c.input, 1.0f), c.signed8) << c.input;
    EXPECT_EQ(ridgemul::reference::quantizeOffset8Value(c.input, 1.0f), c.offset8) << c.input;
  }
}

// Exactly `count` values are written, in input order, whatever the register width.
TEST(Quantize, WritesExactlyCountValues) {
  // 80 spare elements are at least 80 bytes, more than a 64-byte register, so a full-register
  // store past the end stays inside the vector and shows up as a changed filler.
  constexpr std::uint32_t kSlack = 80;
  const float mult = 37.25f;
  for(std::uint32_t count : {0u, 1u, 5u, 16u, 31u, 64u, 69u, 200u}) {
    const std::vector<float> input = randomFloats(count, -5.0f, 5.0f);
    std::vector<std::int16_t> q16(count + kSlack, 0x5A5A);
    ridgemul::quantize16(input.data(), q16.data(), mult, count);
    for(std::uint32_t i = 0; i < count + kSlack; ++i)
      ASSERT_EQ(q16[i], i < count ? ridgemul::reference::quantize16Value(input[i], mult) : 0x5A5A)
          << "count " << count << " at " << i;
    // Skipping here would end the test and leave the larger counts unchecked at 16 bits.
    if(!qn::test::has8())
      continue;
    // 0x5A is 90 and fits a signed byte, so it equals the int in the comparison below; 0xA5 would
    // read back as -91.
    std::vector<std::int8_t> q8(count + kSlack, 0x5A);
    std::vector<std::uint8_t> u8(count + kSlack, 0xA5);
    ridgemul::quantize8(input.data(), q8.data(), mult, count);
    ridgemul::quantizeOffset8(input.data(), u8.data(), mult, count);
    for(std::uint32_t i = 0; i < count + kSlack; ++i) {
      ASSERT_EQ(q8[i], i < count ? ridgemul::reference::quantize8Value(input[i], mult) : 0x5A)
          << "count " << count << " at " << i;
      ASSERT_EQ(u8[i], i < count ? ridgemul::reference::quantizeOffset8Value(input[i], mult) : 0xA5)
          << "count " << count << " at " << i;
    }
  }
}

TEST(Quantize, PrepareAQuantisesRowsTimesDepth) {
  const std::uint32_t rows = 3, depth = 40;
  // Eight floats more than the 3 x 40 = 120 asked for; their outputs must keep the filler 7.
  const std::vector<float> input = randomFloats(rows * depth + 8, -2.0f, 2.0f);
  std::vector<std::int16_t> q16(input.size(), 7);
  ridgemul::prepareA16(input.data(), q16.data(), 1000.0f, rows, depth);
  for(std::size_t i = 0; i < q16.size(); ++i)
    EXPECT_EQ(q16[i], i < rows * depth ? ridgemul::reference::quantize16Value(input[i], 1000.0f) : 7);
  SKIP_WITHOUT_8BIT();
  std::vector<std::int8_t> q8(input.size(), 7);
  std::vector<std::uint8_t> u8(input.size(), 7);
  ridgemul::prepareA8(input.data(), q8.data(), 50.0f, rows, depth);
  ridgemul::prepareOffsetA8(input.data(), u8.data(), 50.0f, rows, depth);
  for(std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(q8[i], i < rows * depth ? ridgemul::reference::quantize8Value(input[i], 50.0f) : 7);
    EXPECT_EQ(u8[i], i < rows * depth ? ridgemul::reference::quantizeOffset8Value(input[i], 50.0f) : 7);
  }
}

// The sign is dropped, so -3 wins as 3, and an empty range gives 0. NaNs stand on both sides of
// the -7: one must neither hide a later maximum nor replace an earlier one.
TEST(Statistics, LargestMagnitude) {
  const float small[] = {-3.0f, 1.0f, 2.0f, 0.5f, 2.9f, -2.9f, 0.0f, 1.5f, -0.25f};
  EXPECT_EQ(ridgemul::largestMagnitude(small, small + 9), 3.0f);
  EXPECT_EQ(ridgemul::largestMagnitude(small, small), 0.0f);
  std::vector<float> withNaN = randomFloats(40, -1.0f, 1.0f);
  withNaN[3] = kNaN;
  withNaN[37] = kNaN;
  withNaN[20] = -7.0f;
  EXPECT_EQ(ridgemul::largestMagnitude(withNaN.data(), withNaN.data() + 40), 7.0f);
  for(std::size_t n : {1u, 15u, 16u, 17u, 64u, 100u}) {
    const std::vector<float> v = randomFloats(n + 1, -10.0f, 10.0f);
    // Off by one float from the vector's start: no alignment is needed.
    EXPECT_EQ(ridgemul::largestMagnitude(v.data() + 1, v.data() + n + 1),
              ridgemul::reference::largestMagnitude(v.data() + 1, v.data() + n + 1))
        << n;
  }
}

TEST(Statistics, MeanAndDeviation) {
  std::vector<float> alternating(64);
  for(std::size_t i = 0; i < alternating.size(); ++i)
    alternating[i] = i % 2 ? 1.0f : -1.0f;
  const ridgemul::MeanStd plain = ridgemul::meanAndDeviation(alternating.data(), alternating.data() + 64, false);
  const ridgemul::MeanStd absolute = ridgemul::meanAndDeviation(alternating.data(), alternating.data() + 64, true);
  // 32 values each of -1 and 1 have mean 0 and deviation sqrt(64 / 64) = 1, dividing by the count
  // and not by count - 1. Absolute values are all 1, hence mean 1 and deviation 0.
  EXPECT_EQ(plain.mean, 0.0f);
  EXPECT_EQ(plain.stddev, 1.0f);
  EXPECT_EQ(absolute.mean, 1.0f);
  EXPECT_EQ(absolute.stddev, 0.0f);
  for(std::size_t n : {1u, 4u, 16u, 33u, 256u, 1000u})
    for(bool abs : {false, true}) {
      const std::vector<float> v = randomFloats(n, -3.0f, 5.0f);
      const ridgemul::MeanStd got = ridgemul::meanAndDeviation(v.data(), v.data() + n, abs);
      const ridgemul::MeanStd want =
          ridgemul::reference::meanAndDeviation(qn::test::level(), v.data(), v.data() + n, abs);
      EXPECT_TRUE(qn::test::sameBits(&got.mean, &want.mean, 1)) << n;
      EXPECT_TRUE(qn::test::sameBits(&got.stddev, &want.stddev, 1)) << n;
    }
}

// The square root of a negative variance would be NaN, which compares unequal to 0, so the
// variance has to be held at zero before the root.
TEST(Statistics, RoundingNegativeVarianceGivesZeroDeviation) {
  // Constant ranges whose variance rounds below zero at every register width (4, 8, 16 lanes).
  for(auto [value, n] : {std::pair{123.456f, 160u}, {9.9f, 48u}}) {
    const std::vector<float> v(n, value);
    const ridgemul::MeanStd got = ridgemul::meanAndDeviation(v.data(), v.data() + n, false);
    EXPECT_EQ(got.stddev, 0.0f) << value << " x " << n;
  }
}

}  // namespace
