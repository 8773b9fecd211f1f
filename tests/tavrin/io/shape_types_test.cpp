/*
 * Checks the arithmetic of Shape, the codes and names of the element types, and the conversion
 * between float and half float. Most tests walk a table of inputs and expected results, and fatal
 * errors are compared by their full text, which is why the Shape fixture switches aborts to
 * exceptions first. The Float16 tests work on bit patterns through two small helpers and need no
 * fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using tavrin::ElementType;
using tavrin::Shape;

class ShapeTest : public ::testing::Test {
protected:
  // Needed before a call that ends in a fatal error, so that the test can read its text and
  // continue.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(ShapeTest, BasicsAndIndexes) {
  // A default shape has one dimension of 1. That differs from the shape without dimensions made by
  // resize(0) below, although both count one element.
  Shape def;
  EXPECT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0], 1);
  EXPECT_EQ(def.elements(), 1);

  Shape s{2, 3, 4};
  EXPECT_EQ(s.dim(-1), 4);
  EXPECT_EQ(s.dim(-3), 2);
  EXPECT_EQ(s.lastDim(), 4);
  // The product of the dimensions before the last: 2 * 3 = 6, which is also 24 / 4.
  EXPECT_EQ(s.rowCount(), 6);
  EXPECT_EQ(s.elements(), 24);
  EXPECT_EQ(s.toString(), "shape=2x3x4 size=24");
  EXPECT_EQ(Shape{1}.toString(), "shape=1 size=1");
  EXPECT_EQ(fatalMessage([&] { s.dim(-4); }),
            "Negative index -4 is out of bounds, shape shape=2x3x4 size=24 has 3 dimension");
  EXPECT_EQ(fatalMessage([&] { s[3]; }), "Index 3 is out of bounds, shape shape=2x3x4 size=24 has 3 dimension");
  EXPECT_EQ(fmt::format("{}", s), "shape=2x3x4 size=24");

  s.set(-1, 5);
  EXPECT_EQ(s, (Shape{2, 3, 5}));
  Shape r{2, 3};
  // Growing adds dimensions of 1 at the end and so keeps the element count. Shrinking drops
  // dimensions from the end, so the count may change.
  r.resize(4);
  EXPECT_EQ(r, (Shape{2, 3, 1, 1}));
  r.resize(1);
  EXPECT_EQ(r, Shape{2});
  r.resize(0);
  EXPECT_EQ(r.elements(), 1);
  EXPECT_EQ(r.toString(), "shape=() size=1");
  EXPECT_EQ(fatalMessage([&] { r.lastDim(); }),
            "Negative index -1 is out of bounds, shape shape=() size=1 has 0 dimension");

  EXPECT_TRUE((Shape{2, 3} == Shape{2, 3}));
  // The number of dimensions is part of equality, even when the extra one is 1 and the element
  // count is the same.
  EXPECT_FALSE((Shape{2, 3} == Shape{2, 3, 1}));
  EXPECT_FALSE((Shape{2, 3} == Shape{3, 2}));
  // The element count is a wrapped 32-bit product.
  EXPECT_EQ((Shape{65536, 65536}).elements(), 0);
  // 2^16 * 2^15 = 2^31 is one more than the largest int and wraps to the smallest. In the line
  // above, 2^32 wraps to 0.
  EXPECT_EQ((Shape{65536, 32768}).elements(), std::numeric_limits<int>::min());
}

TEST_F(ShapeTest, StridesAndCoordinates) {
  Shape s{2, 3, 4};
  // A stride is the product of the dimensions after its axis: 3 * 4 = 12, then 4, then 1 for the
  // last. Negative axes count from the end, so -3 is axis 0.
  EXPECT_EQ(s.stride(0), 12);
  EXPECT_EQ(s.stride(1), 4);
  EXPECT_EQ(s.stride(-1), 1);
  EXPECT_EQ(s.stride(-3), 12);
  // Flat index 17 in {2, 3, 4} gives 17 / 12 = 1, then 17 / 4 = 4 and 4 % 3 = 1, then 17 % 4 = 1.
  // Index 23 is the last element.
  struct Case {
    int index;
    std::vector<int> coordinates;
  } cases[] = {{0, {0, 0, 0}}, {17, {1, 1, 1}}, {23, {1, 2, 3}}, {5, {0, 1, 1}}};
  for(const auto& c : cases) {
    std::vector<int> out;
    s.dims(c.index, out);
    EXPECT_EQ(out, c.coordinates) << c.index;
  }
  std::vector<int> out;
  // No coordinates exist in an empty shape, so only their number is checked and not their values.
  Shape{2, 0, 3}.dims(4, out);  // no division by zero
  EXPECT_EQ(out.size(), 3u);
}

// Shapes keep a few dimensions in place and more elsewhere: copies, moves, assignments and
// resizes across that line keep every dimension, and strides stay the wrapped products.
TEST_F(ShapeTest, ManyDimensions) {
  const auto dimsOf = [](const Shape& s) {
    std::vector<int> d;
    for(int i = 0; i < static_cast<int>(s.size()); ++i)
      d.push_back(s[i]);
    return d;
  };
  // Starts at 2 and rises by one, so every dimension differs and none is 1. A lost or swapped
  // dimension shows, and so do the ones that resize fills in.
  const auto counting = [](int n) {
    std::vector<int> d;
    for(int i = 0; i < n; ++i)
      d.push_back(i + 2);
    return d;
  };
  // Pairs of these ranks cover both directions over the storage limit as well as staying on either
  // side, with 7, 8 and 9 testing ranks next to each other.
  const int ranks[] = {1, 7, 8, 9, 20};
  for(int from : ranks)
    for(int to : ranks) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      const Shape a(counting(from));
      Shape b(counting(to));
      Shape copy(a);
      EXPECT_EQ(dimsOf(copy), counting(from));
      b = a;
      EXPECT_EQ(dimsOf(b), counting(from));
      EXPECT_EQ(b, a);
      Shape moved(std::move(copy));
      EXPECT_EQ(moved, a);
      Shape target(counting(to));
      target = std::move(moved);
      EXPECT_EQ(target, a);
      // The target has `from` dimensions after the move, so this resize crosses between the two
      // ranks once more. The expected list is built by the same rule with a vector: cut the end or
      // fill with 1.
      target.resize(static_cast<std::size_t>(to));
      std::vector<int> resized = counting(from);
      resized.resize(static_cast<std::size_t>(to), 1);
      EXPECT_EQ(dimsOf(target), resized);
      // Here the shorter shape is a prefix of the longer, so only the rank can tell them apart.
      EXPECT_NE(Shape(counting(to)), Shape(counting(to + 1)));
    }
  const Shape wide(std::vector<int>(20, 3));
  // Unsigned, because overflow of a signed int would be undefined. 3^19 = 1162261467 still fits an
  // int, but 3^20 = 3486784401 does not and becomes -808182895, which is the element count
  // expected after the loop.
  std::uint32_t product = 1;
  for(int axis = 19; axis >= 0; --axis) {
    EXPECT_EQ(wide.stride(axis), static_cast<int>(product)) << axis;
    product *= 3u;
  }
  EXPECT_EQ(wide.elements(), static_cast<int>(product));
  // A bad axis for stride throws std::out_of_range, unlike dim and operator[], whose errors are
  // compared above as fatal messages.
  EXPECT_THROW(wide.stride(20), std::out_of_range);
  EXPECT_THROW(wide.stride(-21), std::out_of_range);
}

TEST_F(ShapeTest, Broadcasting) {
  // Shapes are aligned at the last axis and absent leading axes count as 1. In the first row {3,
  // 1} acts as {1, 3, 1}, and against {2, 1, 4} each axis takes the value that is not 1, giving
  // {2, 3, 4}. An empty list gives a shape without dimensions.
  struct Case {
    std::vector<Shape> in;
    Shape out;
  } cases[] = {
      {{Shape{2, 1, 4}, Shape{3, 1}}, Shape{2, 3, 4}},
      {{Shape{5}}, Shape{5}},
      {{}, Shape(std::vector<int>{})},
      {{Shape{1, 3}, Shape{4, 1}, Shape{3}}, Shape{4, 3}},
      {{Shape{1}, Shape{0}}, Shape{0}},  // 1 yields to 0: an empty axis stays empty
      {{Shape{0, 3}, Shape{1, 1}}, Shape{0, 3}},
      {{Shape{2, 1}, Shape{0}}, Shape{2, 0}},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(Shape::broadcast(c.in), c.out) << c.out.toString();
    if(c.in.size() == 2) {  // the pair form agrees with the list
      EXPECT_EQ(Shape::broadcast(c.in[0], c.in[1]), c.out) << c.out.toString();
    }
  }
  EXPECT_EQ(fatalMessage([] {
              Shape::broadcast(std::vector<Shape>{Shape{2, 3}, Shape{4, 3}});
            }),
            "Shapes shape=2x3 size=6 and shape=4x3 size=12 cannot be broadcasted");
  EXPECT_EQ(fatalMessage([] { Shape::broadcast(Shape{2, 3}, Shape{4, 3}); }),
            "Shapes shape=2x3 size=6 and shape=4x3 size=12 cannot be broadcasted");
  // The second shape is checked against the first already merged into the ranks of both.
  EXPECT_EQ(fatalMessage([] { Shape::broadcast(Shape{3}, Shape{2, 4}); }),
            "Shapes shape=1x3 size=3 and shape=2x4 size=8 cannot be broadcasted");
  // The first shape is the result so far, including axes of the current input already merged.
  EXPECT_EQ(fatalMessage([] {
              Shape::broadcast(std::vector<Shape>{Shape{1, 3}, Shape{2, 1}, Shape{5, 3}});
            }),
            "Shapes shape=2x3 size=6 and shape=5x3 size=15 cannot be broadcasted");

  // The list form also accepts pointers to any type with a shape() method, and this minimal type
  // has nothing else to offer.
  struct Thing {
    Shape s;
    Shape shape() const { return s; }
  };
  Thing a{Shape{2, 1}}, b{Shape{1, 7}};
  EXPECT_EQ(Shape::broadcast(std::vector<const Thing*>{&a, &b}), (Shape{2, 7}));
}

TEST_F(ShapeTest, ElementTypes) {
  // The low byte of a code is the size in bytes, and the higher bits are class flags: int8 is 256
  // + 1, uint8 is 512 + 1, float16 is 1024 + 2. Flags can be combined, as in ridgemul8 = 16384 +
  // 256 + 1.
  struct Case {
    const char* name;
    ElementType type;
    std::uint64_t code;
    std::size_t size;
  } cases[] = {
      {"int8", ElementType::int8, 257, 1},
      {"int16", ElementType::int16, 258, 2},
      {"int32", ElementType::int32, 260, 4},
      {"int64", ElementType::int64, 264, 8},
      {"uint8", ElementType::uint8, 513, 1},
      {"uint16", ElementType::uint16, 514, 2},
      {"uint32", ElementType::uint32, 516, 4},
      {"uint64", ElementType::uint64, 520, 8},
      {"float16", ElementType::float16, 1026, 2},
      {"float32", ElementType::float32, 1028, 4},
      {"float64", ElementType::float64, 1032, 8},
      {"packed16", ElementType::packed16, 2050, 2},
      {"packed8avx2", ElementType::packed8avx2, 6145, 1},
      {"packed8avx512", ElementType::packed8avx512, 10241, 1},
      {"ridgemul8", ElementType::ridgemul8, 16641, 1},
      {"ridgemul16", ElementType::ridgemul16, 16642, 2},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint64_t>(c.type), c.code) << c.name;
    EXPECT_EQ(tavrin::typeFromString(c.name), c.type) << c.name;
    EXPECT_EQ(fmt::format("{}", c.type), c.name);
    EXPECT_EQ(tavrin::sizeOf(c.type), c.size) << c.name;
    EXPECT_TRUE(tavrin::isKnownType(c.code));
  }
  // 1027 is 1024 + 3, a valid class with a size that no type has. Formatting such a value gives
  // empty text and no error.
  EXPECT_FALSE(tavrin::isKnownType(1027));
  EXPECT_EQ(fmt::format("[{}]", static_cast<ElementType>(1027)), "[]");
  // Names must match exactly, so a capital letter, a trailing space and an empty name are all
  // refused.
  for(const char* bad : {"Float32", "float32 ", ""})
    EXPECT_EQ(fatalMessage([&] { tavrin::typeFromString(bad); }), std::string("Unknown type ") + bad);

  EXPECT_TRUE(tavrin::isRidgemul(ElementType::ridgemul8));
  EXPECT_FALSE(tavrin::isRidgemul(ElementType::int8));
  // ridgemul16 carries the signed integer flag as well as its own, so a test for signedInt alone
  // does not exclude it.
  EXPECT_NE(tavrin::hasClass(ElementType::ridgemul16, tavrin::TypeClass::signedInt), 0u);
  EXPECT_EQ(tavrin::hasClass(ElementType::float32, tavrin::TypeClass::signedInt), 0u);
  EXPECT_EQ(tavrin::requiredBytes(Shape{4, 8}, ElementType::int8), 32u);
  // The ridgemul types need 4 bytes beyond the elements: 32 * 1 + 4 = 36 here and 32 * 2 + 4 = 68
  // below, while plain int8 needs just 32.
  EXPECT_EQ(tavrin::requiredBytes(Shape{4, 8}, ElementType::ridgemul8), 36u);
  EXPECT_EQ(tavrin::requiredBytes(Shape{4, 8}, ElementType::ridgemul16), 68u);
  EXPECT_EQ(tavrin::requiredBytes(Shape{65536, 16384}, ElementType::float64), 8589934592u);  // 64-bit product

  EXPECT_EQ(fmt::format("{}", tavrin::DeviceId{3, tavrin::DeviceType::cpu}), "cpu3");
  EXPECT_EQ(fmt::format("{}", tavrin::DeviceId{1, tavrin::DeviceType::gpu}), "gpu1");
  EXPECT_EQ(fmt::format("{}", tavrin::DeviceId{}), "cpu0");
}

// Builds floats that have no literal, such as a NaN with a chosen payload. Copying the bytes is
// the defined way to reinterpret them.
float fromBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Comparing bits tells apart what == cannot: -0 equals +0, and a NaN does not equal itself.
std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Bits that a half cannot hold are dropped, not rounded. 1.000732421875 is 1 + 0.75 * 2^-10 and
// falls back to 1. Values below 65536 stay at 65504, while 65536 and above become infinity. Any
// NaN becomes 0x7c01 or 0xfc01: the sign is kept, the payload is lost, and the low bit keeps it
// from reading as infinity.
TEST(Float16, NarrowingTruncates) {
  struct Case {
    float in;
    std::uint16_t bits;
  } cases[] = {
      {1.0f, 0x3c00},
      {65504.f, 0x7bff},
      {65520.f, 0x7bff},  // rounding would overflow to infinity
      {65535.f, 0x7bff},
      {65536.f, 0x7c00},
      {-0.0f, 0x8000},
      {1.000732421875f, 0x3c00},  // rounding would give 0x3c01
      {std::ldexp(1.f, -24), 0x0001},
      {1.5f * std::ldexp(1.f, -24), 0x0001},  // rounding would give 0x0002
      {std::ldexp(1.f, -25), 0x0000},
      {std::ldexp(1.f, -15), 0x0200},
      {std::ldexp(1.75f, -15), 0x0380},
      {std::ldexp(1.f, -14), 0x0400},  // smallest normal
      {-2.0f, 0xc000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {fromBits(0x7fc00000), 0x7c01},
      {fromBits(0x7f812345), 0x7c01},
      {fromBits(0xffc00000), 0xfc01},
      {fromBits(0x00000001), 0x0000},  // float subnormal
      {fromBits(0x80000001), 0x8000},
      {1e30f, 0x7c00},
  };
  for(const auto& c : cases)
    EXPECT_EQ(tavrin::float16(c.in).bits, c.bits) << std::hexfloat << c.in;
}

// Each finite half has an exact float, including subnormals: 0x03ff is 1023 * 2^-24. A NaN keeps
// its sign, but its payload becomes 1, so 0x7e00 gives 0x7f800001.
TEST(Float16, WideningIsExact) {
  struct Case {
    std::uint16_t bits;
    std::uint32_t floatBits;
  } cases[] = {
      {0x0001, bitsOf(std::ldexp(1.f, -24))},
      {0x03ff, bitsOf(1023 * std::ldexp(1.f, -24))},
      {0x7c00, 0x7f800000},
      {0xfc00, 0xff800000},
      {0x7e00, 0x7f800001},
      {0xfe01, 0xff800001},
      {0xc000, bitsOf(-2.0f)},
      {0x3c00, bitsOf(1.0f)},
      {0x8000, 0x80000000},
      {0x0000, 0x00000000},
      {0x7bff, bitsOf(65504.f)},
      {0x8001, bitsOf(-std::ldexp(1.f, -24))},
  };
  for(const auto& c : cases)
    EXPECT_EQ(bitsOf(tavrin::float16::fromBits(c.bits)), c.floatBits) << std::hex << c.bits;
  // Every non-NaN half survives the round trip.
  for(std::uint32_t b = 0; b < 0x10000; ++b) {
    auto h = tavrin::float16::fromBits(static_cast<std::uint16_t>(b));
    // An exponent of all ones with a nonzero fraction is a NaN. These are skipped because their
    // payloads collapse: 0x7e00 would come back as 0x7c01.
    if(((b >> 10) & 0x1f) == 0x1f && (b & 0x3ff) != 0)
      continue;
    // ASSERT stops at the first mismatch, where EXPECT could report tens of thousands.
    ASSERT_EQ(tavrin::float16(static_cast<float>(h)).bits, b);
  }
}

}  // namespace
