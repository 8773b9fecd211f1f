/*
 * Pins down the observable behaviour of tensors, the CPU backend's settings and the random
 * generator: conversions, exact failure texts, copies and debug output. The tensor tests take
 * their storage from a per-test workspace, write through one route (fill, range, item, sparse or
 * copy) and read back through another, so a wrong conversion shows as a wrong value. Failures are
 * compared as text through fatalMessage, which yields "(no fatal check)" when nothing failed. That
 * comparison needs throwing on abort to be switched on first, which the fixture does in SetUp and
 * the backend test does by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/tensors/cpu/backend.h"
#include "tavrin/tensors/rand.h"
#include "tavrin/tensors/tensor.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

namespace {

using qn::test::fatalMessage;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::TensorPtr;

// 2^63, exact as a double because it is a power of two. It is one more than the largest int64_t,
// so a conversion that goes through int64_t cannot hold it.
const double kTwo63 = 9223372036854775808.0;

// Googletest builds a new fixture object for each test, so tensors and reference counts never
// carry over from one test to the next.
class TensorTest : public ::testing::Test {
protected:
  void SetUp() override { tavrin::enableThrowOnAbort(); }
  qn::test::Workspace w;
};

TEST_F(TensorTest, ObjectCountsAndViews) {
  auto t = w.make({2, 3});
  EXPECT_EQ(t->size(), 6u);
  EXPECT_EQ(t.useCount(), 1u);
  {
    TensorPtr copy = t;
    EXPECT_EQ(t.useCount(), 2u);
  }
  EXPECT_EQ(t.useCount(), 1u);
  // From here the piece has at least two owners, the tensor and this handle, so the count is
  // compared with a recorded value rather than a literal.
  auto piece = t->memory();
  const std::size_t before = piece.useCount();
  // Setting the piece the tensor already holds must balance out: one reference taken for one given
  // up.
  t->setMemory(piece);
  EXPECT_EQ(piece.useCount(), before);

  auto scalarShape =
      TensorPtr(new tavrin::TensorBase(piece, Shape(std::vector<int>{}), ElementType::float32, w.backend));
  // A shape without dimensions has one element, the empty product, not zero.
  EXPECT_EQ(scalarShape->size(), 1u);

  t->set(4.f);
  {
    // A 3x2 tensor over the memory of the 2x3 one. Flat index 5 is the last element in both, so a
    // fill through one must be visible through the other.
    TensorPtr view(new tavrin::TensorBase(t->memory(), {3, 2}, ElementType::float32, w.backend));
    EXPECT_EQ(view->get<float>(5), 4.f);
  }
  // The view is gone by now; its destruction must drop one reference and leave the memory to the
  // remaining owners.
  EXPECT_EQ(t->get<float>(5), 4.f);
}

// One element stored as `stored`, read as T.
template <typename S, typename T>
T readAs(qn::test::Workspace& w, S stored) {
  // The vector overload of make copies the raw value into the tensor, so the conversion under test
  // happens in get alone.
  auto t = w.make<S>({1}, {stored});
  return t->template get<T>(0);
}

TEST_F(TensorTest, ElementReadsConvert) {
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold; it ties between two
  // neighbours and rounds to the even one, 16777216.
  EXPECT_EQ((readAs<std::int32_t, float>(w, 16777217)), 16777216.f);
  EXPECT_EQ((readAs<std::int16_t, std::uint8_t>(w, -1)), 255);
  EXPECT_EQ((readAs<std::uint32_t, std::int64_t>(w, 4294967295u)), 4294967295);
  // The bit pattern is kept: 2^63 has just the top bit set, which read as a signed value is the
  // minimum.
  EXPECT_EQ((readAs<std::uint64_t, std::int64_t>(w, std::uint64_t(1) << 63)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((readAs<float, std::int8_t>(w, -1.7f)), -1);
  // The fraction is cut first and the integer then wraps to 8 bits: 300.7 becomes 300, and 300 -
  // 256 = 44.
  EXPECT_EQ((readAs<float, std::int8_t>(w, 300.7f)), 44);
  EXPECT_EQ((readAs<float, std::uint32_t>(w, -1.f)), 4294967295u);
  // Above the int64_t range but within uint64_t, so the value must survive exactly. Together with
  // the -1.f case below, this means large positive values are kept while negative ones wrap.
  EXPECT_EQ((readAs<double, std::uint64_t>(w, 1.5 * kTwo63)), std::uint64_t(13835058055282163712u));
  EXPECT_EQ((readAs<float, std::uint64_t>(w, -1.f)), std::numeric_limits<std::uint64_t>::max());
  // 2^64 - 1 needs 64 significant bits and a float has 24, so it rounds up to 2^64.
  EXPECT_EQ((readAs<std::uint64_t, float>(w, std::numeric_limits<std::uint64_t>::max())), 18446744073709551616.f);
  EXPECT_EQ((readAs<double, float>(w, 0.1)), 0.1f);
  EXPECT_EQ((readAs<std::int8_t, double>(w, -128)), -128.0);
  // Out of the intermediate's range: defined, not a crash (the value itself is not promised).
  (void)readAs<float, std::int32_t>(w, 1e30f);
  (void)readAs<float, std::int64_t>(w, std::nanf(""));

  // Stored bits come back unchanged.
  float odd;
  std::uint32_t bits = 0x7fc01234;
  // The bits are a NaN with a payload. They are copied in and compared with memcmp because a NaN
  // is unequal even to itself, so EXPECT_EQ on the floats would fail for a correct read.
  std::memcpy(&odd, &bits, 4);
  float back = readAs<float, float>(w, odd);
  EXPECT_EQ(std::memcmp(&back, &bits, 4), 0);
}

TEST_F(TensorTest, ReadFailuresAndScalars) {
  // Types without single-element reads. The float, the integer and the scalar reader must all fail
  // with the same text, and float16 has its own wording.
  struct Case {
    ElementType type;
    std::string message;
  };
  const Case cases[] = {
      {ElementType::float16, "Broken type float16"},
      {ElementType::packed16, "Unknown type packed16"},
      {ElementType::ridgemul8, "Unknown type ridgemul8"},
  };
  for(const Case& c : cases) {
    auto t = w.make({3}, c.type);
    EXPECT_EQ(fatalMessage([&] { t->get<float>(0); }), c.message);
    EXPECT_EQ(fatalMessage([&] { t->get<std::int64_t>(0); }), c.message);
    EXPECT_EQ(fatalMessage([&] { t->scalar(); }), c.message);
  }

  // Half precision 0x3c00 is 1.0 and 0xc000 is -2.0. Reading the whole tensor into a vector of its
  // own type works even though single-element reads of float16 fail.
  auto h = w.make<tavrin::float16>({2}, {tavrin::float16::fromBits(0x3c00), tavrin::float16::fromBits(0xc000)});
  std::vector<tavrin::float16> halves;
  h->get(halves);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[1].bits, 0xc000);
  // Starts longer than the tensor read into it below, so that get has to shrink it from 10
  // elements to 4 and not just overwrite the front.
  std::vector<float> floats(10, 1.f);
  EXPECT_EQ(fatalMessage([&] { h->get(floats); }),
            "Requested type (float32) and underlying type (float16) do not match");

  auto f = w.make<float>({4}, {1, 2, 3, 4});
  f->get(floats);
  EXPECT_EQ(floats, (std::vector<float>{1, 2, 3, 4}));

  // One element counts as a scalar at each of these ranks. Without a template argument, scalar()
  // returns the int32 value as a float.
  for(const Shape& s : {Shape{1}, Shape{1, 1}, Shape{1, 1, 1}}) {
    auto one = w.make(s, ElementType::int32);
    one->set(std::int32_t(-7));
    EXPECT_EQ(one->scalar<std::int32_t>(), -7);
    EXPECT_EQ(one->scalar<double>(), -7.0);
    EXPECT_EQ(one->scalar(), -7.f);
  }
  auto two = w.make({2}, ElementType::int32);
  // Index 2 is the first one past the end, which tells a correct bound from one that is off by
  // one.
  EXPECT_EQ(fatalMessage([&] { two->get<float>(2); }), "Element 2 is out of range for a tensor of 2 elements");
  EXPECT_EQ(fatalMessage([&] { two->scalar<std::int32_t>(); }), "Tensor is not a scalar");
  EXPECT_EQ(fatalMessage([&] { two->scalar(); }), "Tensor is not a scalar");
  auto big = w.make<std::uint64_t>({1}, {std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(big->scalar(), 18446744073709551616.f);
}

// Fills one element of `type` with `value` and reads it back as T.
template <typename T, typename V>
T fillAndRead(qn::test::Workspace& w, ElementType type, V value) {
  // Three elements, so that comparing the first with the last shows that the fill reached the end
  // and not just the front.
  auto t = w.make({3}, type);
  t->set(value);
  EXPECT_EQ(t->template get<T>(0), t->template get<T>(2));
  return t->template get<T>(2);
}

TEST_F(TensorTest, FillsConvert) {
  EXPECT_EQ((fillAndRead<std::int8_t>(w, ElementType::int8, 3.9f)), 3);
  // Fractions are cut toward zero, not rounded down: -3.9 gives -3, where a floor would give -4.
  EXPECT_EQ((fillAndRead<std::int8_t>(w, ElementType::int8, -3.9f)), -3);
  EXPECT_EQ((fillAndRead<std::int8_t>(w, ElementType::int8, 300.7f)), 44);
  EXPECT_EQ((fillAndRead<std::int32_t>(w, ElementType::int32, -0.5)), 0);
  EXPECT_EQ((fillAndRead<std::uint32_t>(w, ElementType::uint32, -1.f)), 4294967295u);
  EXPECT_EQ((fillAndRead<std::uint8_t>(w, ElementType::uint8, std::int8_t(-1))), 255);
  // Widening a negative int8 extends its sign, so -1 becomes 0xffff. The uint8 value 255 further
  // down must stay 255 instead.
  EXPECT_EQ((fillAndRead<std::uint16_t>(w, ElementType::uint16, std::int8_t(-1))), 65535);
  EXPECT_EQ((fillAndRead<std::uint64_t>(w, ElementType::uint64, std::int32_t(-1))),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((fillAndRead<std::uint32_t>(w, ElementType::uint32, std::uint8_t(255))), 255u);
  EXPECT_EQ((fillAndRead<float>(w, ElementType::float32, std::numeric_limits<std::uint64_t>::max())),
            18446744073709551616.f);
  EXPECT_EQ((fillAndRead<std::uint64_t>(w, ElementType::uint64, kTwo63)), std::uint64_t(1) << 63);
  // The expected value is the float 0.1f widened to double, which differs from the double literal
  // 0.1.
  EXPECT_EQ((fillAndRead<double>(w, ElementType::float64, 0.1f)), static_cast<double>(0.1f));

  EXPECT_EQ(fatalMessage([&] { w.make({2}, ElementType::float16)->set(1.f); }), "Broken type float16");
  EXPECT_EQ(fatalMessage([&] { w.make({2}, ElementType::packed16)->set(1.f); }), "Unknown type packed16");
  // No elements: nothing written, no failure.
  w.make({0}, ElementType::float32)->set(1.f);
  w.make({0}, ElementType::float32)->setSparse({}, {});
}

TEST_F(TensorTest, ContiguousItemAndSparseWrites) {
  auto t = w.make({2, 3}, ElementType::float32);
  std::vector<float> five(5, 1.f), six{1, 2, 3, 4, 5, 6};
  // The piece is 256 bytes: the tensor allocator rounds it up.
  EXPECT_EQ(fatalMessage([&] { t->set(five.data(), five.data() + five.size()); }),
            "Vector size (5) and underlying shape (shape=2x3 size=6, 256) do not match");
  // Here the element count is right, 6 for 6, so the type is the one thing that can be refused.
  auto h = w.make({2, 3}, ElementType::float16);
  EXPECT_EQ(fatalMessage([&] { h->set(six.data(), six.data() + six.size()); }),
            "Requested type (float32) and underlying type (float16) do not match");
  t->set(six.data(), six.data() + six.size());
  std::vector<float> back;
  t->get(back);
  EXPECT_EQ(back, six);
  std::vector<std::uint32_t> ids{7, 8, 9};
  auto u = w.make({3}, ElementType::uint32);
  u->set(ids.data(), ids.data() + ids.size());
  EXPECT_EQ(u->get<std::uint32_t>(2), 9u);

  struct ItemCase {
    ElementType type;
    Shape shape;
    std::size_t bytes;
    std::string message;
  };
  // The size limit is the piece, not the payload: six floats take 24 bytes, 256 are still accepted
  // and 257 are refused. Shapes must match in rank too, so 1x2x3 is refused for 2x3 although both
  // have 6 elements.
  const ItemCase items[] = {
      {ElementType::float32, {2, 3}, 24, "(no fatal check)"},
      {ElementType::float32, {2, 3}, 256, "(no fatal check)"},  // longer than the payload, fits the piece
      {ElementType::float32, {2, 3}, 257, "Item data size 257 too large for memory 256"},
      {ElementType::int32, {2, 3}, 24, "Tensor type float32 and item type int32 do not match"},
      {ElementType::float32,
       {1, 2, 3},
       24,
       "Tensor shape shape=2x3 size=6 and item shape shape=1x2x3 size=6 do not match"},
  };
  for(const ItemCase& c : items) {
    tavrin::io::Item item;
    item.type = c.type;
    item.shape = c.shape;
    item.bytes.assign(c.bytes, 0);
    float value = 9.f;
    // Puts 9.0 into the first element of an otherwise zero buffer. Since the target is filled with
    // 1.0 beforehand, element 0 tells whether the item was written.
    std::memcpy(item.bytes.data(), &value, 4);
    auto target = w.make({2, 3}, ElementType::float32);
    target->set(1.f);
    EXPECT_EQ(fatalMessage([&] { target->set(item); }), c.message);
    // A refused item must leave the target as it was, so the checks have to come before the copy.
    EXPECT_EQ(target->get<float>(0), c.message == "(no fatal check)" ? 9.f : 1.f);
  }
  auto packed = w.make({4}, ElementType::ridgemul8);
  tavrin::io::Item item;
  item.type = ElementType::ridgemul8;
  item.shape = {4};
  item.bytes.assign(8, 3);
  packed->set(item);
  // Byte 7 is the last of the item's eight, so the whole buffer must arrive. Items can be stored
  // for this type even though its elements cannot be read one by one.
  EXPECT_EQ(static_cast<std::uint8_t*>(packed->data())[7], 3);

  t->set(0.f);
  // Index 1 occurs twice and the later value wins: 5 is written first, then 7. Elements that are
  // not listed keep their zeros.
  t->setSparse({1, 4, 1}, {5.f, 6.f, 7.f});
  t->get(back);
  EXPECT_EQ(back, (std::vector<float>{0, 7, 0, 0, 6, 0}));
  EXPECT_EQ(fatalMessage([&] { u->setSparse({0}, {1.f}); }),
            "Requested type (float32) and underlying type (uint32) do not match");
  EXPECT_EQ(fatalMessage([&] { t->setSparse({6}, {1.f}); }), "Sparse index 6 out of range for tensor of 6 elements");
  // Both indices are in range, so the failure comes from the missing second value alone.
  EXPECT_EQ(fatalMessage([&] { t->setSparse({0, 1}, {1.f}); }), "Sparse values (1) are fewer than indices (2)");
}

TEST_F(TensorTest, CopiesAndItems) {
  struct Case {
    ElementType dstType;
    Shape dstShape;
    ElementType srcType;
    Shape srcShape;
    std::string message;
  };
  // The order shows which check comes first. An unsupported type is reported even when the shapes
  // differ as well, and a shape mismatch is reported before a type mismatch. The first row fails
  // although both sides agree, and copying zero elements succeeds.
  const Case cases[] = {
      {ElementType::float16, {2, 3}, ElementType::float16, {2, 3}, "Broken type float16"},
      {ElementType::ridgemul8, {2, 3}, ElementType::float32, {4}, "Unknown type ridgemul8"},
      {ElementType::packed8avx2, {2, 3}, ElementType::float32, {4}, "Unknown type packed8avx2"},
      {ElementType::float32,
       {2, 3},
       ElementType::float32,
       {3, 2},
       "Can only copy tensors with equal shapes (shape=3x2 size=6 != shape=2x3 size=6)"},
      {ElementType::float32,
       {2, 3},
       ElementType::int32,
       {3, 2},
       "Can only copy tensors with equal shapes (shape=3x2 size=6 != shape=2x3 size=6)"},
      {ElementType::float32,
       {2, 3},
       ElementType::int32,
       {2, 3},
       "Can only copy tensors with equal types (int32 != float32)"},
      {ElementType::float32, {0, 3}, ElementType::float32, {0, 3}, "(no fatal check)"},
  };
  for(const Case& c : cases) {
    auto dst = w.make(c.dstShape, c.dstType);
    auto src = w.make(c.srcShape, c.srcType);
    EXPECT_EQ(fatalMessage([&] { dst->copyFrom(src); }), c.message);
  }
  auto dst = w.make({2, 3}, ElementType::int32);
  auto src = w.make({2, 3}, ElementType::int32);
  // The two tensors match each other; what fails is the explicitly requested float against int32
  // storage.
  EXPECT_EQ(fatalMessage([&] { dst->copyFrom<float>(src); }),
            "Requested type (float32) and underlying type (int32) do not match");

  // Bytes arrive unchanged: a NaN payload and a negative zero.
  std::uint32_t nanBits = 0x7fa00001, negZero = 0x80000000;
  auto f = w.make({2}, ElementType::float32);
  std::memcpy(f->data<std::uint32_t>(), &nanBits, 4);
  std::memcpy(f->data<std::uint32_t>() + 1, &negZero, 4);
  auto g = w.make({2}, ElementType::float32);
  g->copyFrom(f);
  // Compared as bytes because == would call this NaN unequal to itself and could not tell -0.0
  // from 0.0.
  EXPECT_EQ(std::memcmp(f->data(), g->data(), 8), 0);

  for(ElementType type : {ElementType::float32, ElementType::float16, ElementType::packed16}) {
    auto three = w.make({3}, type);
    // Marks the full 256-byte piece, not just the three elements, so that the check on byte 255
    // shows the padding is exported too.
    std::memset(three->data(), 0x11, 256);
    tavrin::io::Item item;
    // Set beforehand so that the last check means something: after fillItem, data() must point at
    // the item's own bytes.
    item.mapped = true;
    three->fillItem(item, "W");
    EXPECT_EQ(item.name, "W");
    EXPECT_EQ(item.shape, Shape{3});
    EXPECT_EQ(item.type, type);
    EXPECT_EQ(item.bytes.size(), 256u);
    EXPECT_EQ(item.bytes[255], 0x11);
    EXPECT_EQ(item.data(), item.bytes.data());
  }
}

// Each case configures a new backend, so no flag can leak from one precision to the next. In the
// table, shiftedAll comes with shifted, and the dump option turns on the int8 flags whatever the
// precision name says.
TEST(Backend, GemmPrecisionFlags) {
  tavrin::enableThrowOnAbort();
  struct Case {
    std::string precision;
    bool dump;
    // int16, int8, shifted, shiftedAll, dumpQuantMult, precomputedAlpha
    std::vector<bool> flags;
  };
  const Case cases[] = {
      {"float32", false, {false, false, false, false, false, false}},
      {"int16", false, {true, false, false, false, false, false}},
      {"int8", false, {false, true, false, false, false, false}},
      {"int8Alpha", false, {false, true, false, false, false, true}},
      {"int8shift", false, {false, true, true, false, false, false}},
      {"int8shiftAlpha", false, {false, true, true, false, false, true}},
      {"int8shiftAll", false, {false, true, true, true, false, false}},
      {"int8shiftAlphaAll", false, {false, true, true, true, false, true}},
      {"int16", true, {false, true, true, true, true, false}},
      {"Int8", true, {false, true, true, true, true, false}},
  };
  for(const Case& c : cases) {
    tavrin::cpu::Backend backend({0, tavrin::DeviceType::cpu}, 1);
    auto options = std::make_shared<tavrin::Options>("gemm-precision", c.precision, "dump-quantmult", c.dump,
                                                     "clip-gemm", 0.5f, "use-legacy-batching", true);
    backend.configure(options);
    std::vector<bool> flags{backend.isInt16(),      backend.isInt8(),          backend.isShifted(),
                            backend.isShiftedAll(), backend.isDumpQuantMult(), backend.isPrecomputedAlpha()};
    EXPECT_EQ(flags, c.flags) << c.precision;
    EXPECT_EQ(backend.getClip(), 0.5f);
    EXPECT_TRUE(backend.isLegacyBatchedGemm());
  }

  tavrin::cpu::Backend backend({0, tavrin::DeviceType::cpu}, 1);
  auto options = std::make_shared<tavrin::Options>("gemm-precision", "Int8", "dump-quantmult", false, "clip-gemm", 0.f,
                                                   "use-legacy-batching", false);
  // The same name passes in the table above, where the dump option is on; with it off, the name is
  // checked and the capital letter makes it unknown.
  EXPECT_EQ(fatalMessage([&] { backend.configure(options); }), "Unsupported GEMM precision type: Int8");
  EXPECT_EQ(fatalMessage([&] { backend.configure(std::make_shared<tavrin::Options>("clip-gemm", 0.f)); }),
            "Required option 'gemm-precision' has not been set");
  backend.setShiftedAll(true);
  backend.setShiftedAll(false);
  // Switching shiftedAll off again leaves shifted on, so the two calls do not cancel out.
  EXPECT_TRUE(backend.isShifted());
  EXPECT_FALSE(backend.isShiftedAll());
  EXPECT_EQ(fatalMessage([] {
              // Constructing the backend is enough to fail for a GPU device, and the message comes
              // from its random generator.
              tavrin::cpu::Backend({0, tavrin::DeviceType::gpu}, 1);
            }),
            "StdlibRandomGenerator can only be used for CPU tensors");
}

TEST_F(TensorTest, RandomFillsFollowTheTwister) {
  const std::uint64_t seed = 42;
  auto make = [&](std::uint64_t s) { return std::make_shared<tavrin::StdlibRandomGenerator>(s); };
  auto gen = make(seed);
  auto t = w.make({1000});
  gen->uniform(t, -2.f, 3.f);
  // The reference engine gets the seed cut to 32 bits and must draw once per element in the same
  // order as the generator, or the comparison drifts from the first extra draw on.
  std::mt19937 ref(static_cast<std::uint32_t>(seed));
  for(std::size_t i = 0; i < t->size(); ++i) {
    // A draw in 0 to 2^32 - 1 is scaled to a fraction, then to the range: 2^31 gives 0.5, times 5
    // is 2.5, minus 2 is 0.5. The match is exact, so changing the order or precision of these
    // steps breaks it.
    float r = static_cast<float>(ref()) / 4294967296.f;
    float scaled = r * 5.f;
    ASSERT_EQ(t->get<float>(i), scaled + -2.f) << i;
  }
  // The stream continues across fills; seeds equal in their low 32 bits give the same stream.
  auto again = make(seed | (std::uint64_t(1) << 40));
  auto u = w.make({1000});
  again->uniform(u, -2.f, 3.f);
  EXPECT_EQ(std::memcmp(t->data(), u->data(), 4000), 0);
  // The same generator without reseeding: its second fill must differ from the first, which u
  // still holds.
  gen->uniform(t, -2.f, 3.f);
  EXPECT_NE(std::memcmp(t->data(), u->data(), 4000), 0);

  // A range of zero width gives its bound for each draw.
  gen->uniform(t, 1.5f, 1.5f);
  EXPECT_EQ(t->get<float>(999), 1.5f);
  // With reversed bounds the scale is negative: a fraction of 0.25 gives 0.25 * -1 + 1 = 0.75, so
  // values still lie between the two bounds. Both ends are allowed because the largest draws round
  // up to 2^32 as floats and give a fraction of exactly 1.
  gen->uniform(t, 1.f, 0.f);
  for(std::size_t i = 0; i < t->size(); ++i)
    ASSERT_TRUE(t->get<float>(i) >= 0.f && t->get<float>(i) <= 1.f);

  // Normal values: moments of many, and an odd count draws a fresh pair for the last element.
  auto n = w.make({100001});
  make(7)->normal(n, 1.f, 2.f);
  double sum = 0, sq = 0;
  for(std::size_t i = 0; i < n->size(); ++i) {
    double x = n->get<float>(i);
    sum += x;
    sq += x * x;
  }
  double mean = sum / n->size();
  // With standard deviation 2 and about 100000 values, the mean strays by roughly 2 / 316 = 0.006,
  // so 0.03 leaves ample room. The seed is fixed, so the outcome does not vary between runs.
  EXPECT_NEAR(mean, 1.0, 0.03);
  EXPECT_NEAR(std::sqrt(sq / n->size() - mean * mean), 2.0, 0.03);
  auto odd = w.make({3}), even = w.make({4});
  make(9)->normal(odd, 0.f, 1.f);
  make(9)->normal(even, 0.f, 1.f);
  // 12 bytes are the three floats both tensors have; the odd count must not change the values
  // themselves.
  EXPECT_EQ(std::memcmp(odd->data(), even->data(), 12), 0);

  EXPECT_EQ(fatalMessage([&] { gen->uniform(w.make({2}, ElementType::float16), 0.f, 1.f); }),
            "Requested type (float32) and underlying type (float16) do not match");
  EXPECT_EQ(fatalMessage([&] { gen->normal(w.make({2}, ElementType::int32), 0.f, 1.f); }),
            "Requested type (float32) and underlying type (int32) do not match");
  // Two calls must return the same generator, otherwise the stream would not continue across
  // callers.
  EXPECT_EQ(w.backend->getRandomGenerator(), w.backend->getRandomGenerator());
}

}  // namespace

namespace {

// The debug text without its first line, which holds the address.
std::string body(const TensorPtr& t) {
  std::string text = t->debug();
  return text.substr(text.find('\n') + 1);
}

template <typename T>
TensorPtr iota(qn::test::Workspace& w, const Shape& shape) {
  // Holds 1, 2, 3 and so on in storage order, so each printed number shows which element it came
  // from.
  std::vector<T> v(static_cast<std::size_t>(shape.elements()));
  for(std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<T>(i + 1);
  return w.make<T>(shape, v);
}

TEST_F(TensorTest, DebugText) {
  auto t = iota<float>(w, {2, 3});
  std::string text = t->debug();
  std::string header = text.substr(0, text.find('\n'));
  // The address changes from run to run, so it is built from the tensor. The byte count is that of
  // the piece, 256, not the 24 of the payload.
  EXPECT_EQ(header, "shape=2x3 size=6 type=float32 device=cpu0 ptr="
                        + std::to_string(reinterpret_cast<std::uintptr_t>(t->data())) + " bytes=256");
  // The norm is the square root of 1 + 4 + 9 + 16 + 25 + 36 = 91, about 9.539.
  EXPECT_EQ(body(t),
            "min: 1.00000000 max: 6.00000000 l2-norm: 9.53939201\n"
            "[[   1.00000000   2.00000000   3.00000000 ]\n"
            " [   4.00000000   5.00000000   6.00000000 ]]\n"
            "\n");
  EXPECT_EQ(body(w.make<float>({1}, {3.f})),
            "min: 3.00000000 max: 3.00000000 l2-norm: 3.00000000\n[   3.00000000 ]\n\n");
  // Integer types print the norm without decimals and rounded: 9 + 0 + 49 = 58, whose root 7.6
  // appears as 8.
  EXPECT_EQ(body(w.make<std::int32_t>({3}, {-3, 0, 7})),
            "min: -3 max: 7 l2-norm: 8\n[           -3            0            7 ]\n\n");

  // Builds the expected integer cells: right-aligned to 12 characters, then one space. A number
  // longer than 12 characters would make the padding length wrap around.
  auto row = [](std::initializer_list<int> values) {
    std::string s;
    for(int v : values) {
      std::string n = std::to_string(v);
      s += std::string(12 - n.size(), ' ') + n + " ";
    }
    return s;
  };
  std::string t20 = body(iota<std::int32_t>(w, {20}));
  EXPECT_EQ(t20.substr(t20.find('\n') + 1), "[ " + row({1, 2, 3, 4, 5}) + "... " + row({16, 17, 18, 19, 20}) + "]\n\n");
  // Exactly 10 shows everything; 11 hides position 5.
  std::string t10 = body(iota<std::int32_t>(w, {10}));
  EXPECT_EQ(t10.substr(t10.find('\n') + 1), "[ " + row({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + "]\n\n");
  std::string t11 = body(iota<std::int32_t>(w, {11}));
  EXPECT_EQ(t11.substr(t11.find('\n') + 1), "[ " + row({1, 2, 3, 4, 5}) + "... " + row({7, 8, 9, 10, 11}) + "]\n\n");

  std::string t203 = body(iota<std::int32_t>(w, {12, 2}));
  std::string expect = "[[ " + row({1, 2}) + "]\n";
  // Rows are shortened like columns: of 12, the first and last five are shown, so 5 and 6 are
  // missing. Row r holds 2r + 1 and 2r + 2, so the text resumes with 15 and 16 at row 7.
  for(int r = 1; r < 5; ++r)
    expect += " [ " + row({2 * r + 1, 2 * r + 2}) + "]\n";
  expect += " ... \n";
  for(int r = 7; r < 12; ++r)
    expect += " [ " + row({2 * r + 1, 2 * r + 2}) + (r == 11 ? "]]\n" : "]\n");
  EXPECT_EQ(t203.substr(t203.find('\n') + 1), expect + "\n");

  std::string t3d = body(iota<std::int32_t>(w, {2, 11, 1}));
  std::string block;
  for(int b = 0; b < 2; ++b)
    for(int r = 0; r < 11; ++r) {
      // With 11 rows in each block, just row 5 is hidden, and each block gets its own ellipsis
      // after row 4.
      if(r == 5)
        continue;
      // Values run on across blocks: the first row of the second block is 1 * 11 + 0 + 1 = 12.
      const int v = b * 11 + r + 1;
      // Brackets open and close with the dimensions. The first row of the tensor opens three, the
      // first row of the next block two, other rows one; blanks fill each prefix to three
      // characters so that the columns line up.
      block += std::string(b == 0 && r == 0 ? "[[["
                           : r == 0         ? " [["
                                            : "  [")
               + " " + row({v})
               + (r < 10   ? "]\n"
                  : b == 0 ? "]]\n"
                           : "]]]\n");
      if(r == 4)
        block += "  ... \n";
    }
  EXPECT_EQ(t3d.substr(t3d.find('\n') + 1), block + "\n");

  // With no elements the minimum and maximum keep their starting values, the largest and the
  // lowest double, and no rows are printed.
  EXPECT_EQ(body(w.make({0}, ElementType::float32)),
            "min: " + fmt::format("{:.8f}", std::numeric_limits<double>::max())
                + " max: " + fmt::format("{:.8f}", std::numeric_limits<double>::lowest()) + " l2-norm: 0.00000000\n\n");
  // A NaN loses each ordered comparison, so the minimum and maximum come from the 2 alone, while
  // the sum behind the norm turns into NaN.
  std::string withNan = body(w.make<float>({2}, {std::nanf(""), 2.f}));
  EXPECT_EQ(withNan.substr(0, withNan.find(" l2")), "min: 2.00000000 max: 2.00000000");
  EXPECT_NE(withNan.find("l2-norm: nan"), std::string::npos);
  // The debug text can print float16 elements, here -2.0, although get refuses them one by one.
  EXPECT_EQ(body(w.make<tavrin::float16>({1}, {tavrin::float16::fromBits(0xc000)})),
            "min: -2.00000000 max: -2.00000000 l2-norm: 2.00000000\n[  -2.00000000 ]\n\n");
  EXPECT_EQ(fatalMessage([&] { w.make({2}, ElementType::packed8avx512)->debug(); }), "Unknown type packed8avx512");
}

}  // namespace
