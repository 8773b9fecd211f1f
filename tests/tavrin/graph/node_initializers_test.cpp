// Node initialisers: the conversion through a temporary and the catalogue's formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/allocator.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::values;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;
namespace inits = tavrin::inits;

// The float values of a parameter of any float type after one forward pass.
std::vector<float> filled(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                          ElementType type = ElementType::float32) {
  // A node's value exists only after forward(), so the graph has to run before val() is read.
  auto graph = qn::test::cpuGraph(true);
  auto p = graph->param("p", shape, init, type);
  graph->forward();
  if(type == ElementType::float32)
    return values(p->val());
  // A float16 tensor is read into float16 elements first, then the iterator constructor widens
  // each one to float, so callers compare plain floats for both types.
  std::vector<tavrin::float16> half;
  p->val()->get(half);
  return std::vector<float>(half.begin(), half.end());
}

TEST(LambdaInitConvert, ConvertsThroughAFreedTemporary) {
  auto graph = qn::test::cpuGraph(true);
  auto allocator = graph->allocator();
  // 0.5, -2 and 3.25 are all exact in half precision, so the round trip through float16 can be
  // compared with plain equality.
  auto init = inits::fromVector(std::vector<float>{0.5f, -2.f, 3.25f});

  auto p = graph->param("h", {3}, init, ElementType::float16);
  graph->forward();
  std::vector<tavrin::float16> half;
  p->val()->get(half);
  EXPECT_EQ(std::vector<float>(half.begin(), half.end()), (std::vector<float>{0.5f, -2.f, 3.25f}));
  // The temporary came from the workspace and went back: the whole buffer is one free gap.
  EXPECT_GT(allocator->size(), 0u);
  EXPECT_EQ(allocator->allocatedCount(), 0u);
  // With nothing allocated, a temporary that was not merged back would leave two or more gaps, or
  // one smaller than the buffer. The size check below covers the second case.
  ASSERT_EQ(allocator->gaps().size(), 1u);
  EXPECT_EQ(allocator->gaps().begin()->size(), allocator->size());
}

// Applies an initializer by hand to tensors that already have memory. A float32 vector written to
// a float32 tensor needs no temporary and so no allocator; the same vector written to float16
// does.
TEST(LambdaInitConvert, NeedsALiveAllocatorOnlyToConvert) {
  auto graph = qn::test::cpuGraph(true);
  // Both parameters start at zero, so the 1 and 2 read back later can only come from the direct
  // apply().
  auto f32 = graph->param("f", {2}, inits::fromValue(0.f));
  // Zeros come from a vector here because fromValue refuses float16, as the FromValue test shows.
  auto f16 = graph->param("h", {2}, inits::fromVector(std::vector<float>{0.f, 0.f}), ElementType::float16);
  graph->forward();

  auto init = inits::fromVector(std::vector<float>{1.f, 2.f});  // no allocator set
  init->apply(f32->val());
  EXPECT_EQ(values(f32->val()), (std::vector<float>{1.f, 2.f}));
  EXPECT_EQ(fatalMessage([&] { init->apply(f16->val()); }),
            "Allocator in LambdaInitConvert has not been set or expired");
  {
    // The other graph dies at the end of this block and its allocator with it. The initializer
    // does not keep the allocator alive, so the next conversion fails with the same message as
    // when none was set.
    auto other = qn::test::cpuGraph(true);
    init->setAllocator(other->allocator());
  }
  EXPECT_EQ(fatalMessage([&] { init->apply(f16->val()); }),
            "Allocator in LambdaInitConvert has not been set or expired");
}

TEST(NodeInitializers, FromValue) {
  EXPECT_EQ(filled({3}, inits::fromValue(1.5f)), std::vector<float>(3, 1.5f));
  auto graph = qn::test::cpuGraph(true);
  // -1.5 becomes -1 in int8: the fraction is cut towards zero, where rounding to nearest would
  // give -2.
  auto i8 = graph->param("i", {2}, inits::fromValue(-1.5f), ElementType::int8);
  graph->forward();
  std::vector<std::int8_t> bytes;
  i8->val()->get(bytes);
  EXPECT_EQ(bytes, (std::vector<std::int8_t>{-1, -1}));
  // A constant fill has no float16 branch and no detour through a float32 temporary, so asking for
  // that type is fatal.
  EXPECT_EQ(fatalMessage([] { filled({2}, inits::fromValue(1.f), ElementType::float16); }), "Broken type float16");
}

TEST(NodeInitializers, Eye) {
  EXPECT_EQ(filled({3, 3}, inits::eye(2.f), ElementType::float16), (std::vector<float>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  // 2x3 fails for unequal sides. 1x3x3 fails although its last two dimensions match, so the rank
  // has to be exactly two.
  for(const Shape& shape : {Shape{2, 3}, Shape{1, 3, 3}}) {
    EXPECT_EQ(fatalMessage([&] { filled(shape, inits::eye()); }),
              "eye(val) is defined only for quadratic tensors, shape is " + shape.toString());
  }
}

// For shape 512x2048 the limit is sqrt(6 / (512 + 2048)), about 0.0484, when both flags are equal.
// With one flag it is sqrt(3 / fan): 512 for fanIn, about 0.0765, and 2048 for fanOut, about
// 0.0383. The scaling multiplies the result, so the last case comes to about 0.0765 again.
TEST(NodeInitializers, GlorotUniformLimits) {
  struct Case {
    bool fanIn, fanOut;
    float scaling;
    float limit;
  };
  const Case cases[] = {
      {false, false, 1.f, std::sqrt(6.f / 2560.f)},
      {true, true, 0.5f, std::sqrt(6.f / 2560.f) * 0.5f},
      {true, false, 1.f, std::sqrt(3.f / 512.f)},
      {false, true, 2.f, std::sqrt(3.f / 2048.f) * 2.f},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.limit);
    auto v = filled({512, 2048}, inits::glorotUniform(k.fanIn, k.fanOut, k.scaling));
    // Zero lies inside the symmetric range, so it is a valid start for both extremes.
    float lo = 0, hi = 0;
    for(float x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    EXPECT_GE(lo, -k.limit);
    EXPECT_LE(hi, k.limit);
    // The outer 0.1% of one side is 0.05% of the whole range, so about 524 of the 1048576 draws
    // should land there. A range that is too narrow fails here, one that is too wide fails the two
    // checks above.
    EXPECT_GT(hi, 0.999f * k.limit);  // a million draws reach the edges
    EXPECT_LT(lo, -0.999f * k.limit);
  }
}

// A row holds its sines first and its cosines after them. Width 4 has two frequencies, 1 and 1e-4,
// so position 0 gives 0, 0, 1, 1 and position 1 gives the sines and cosines of 1 and 1e-4.
TEST(NodeInitializers, SinusoidalPositions) {
  const auto v = filled({2, 4}, inits::sinusoidalPositionEmbeddings(0));
  const std::vector<float> expected{0.f, 0.f, 1.f, 1.f, std::sin(1.f), std::sin(1e-4f), std::cos(1.f), std::cos(1e-4f)};
  ASSERT_EQ(v.size(), expected.size());
  for(std::size_t i = 0; i < v.size(); ++i)
    EXPECT_NEAR(v[i], expected[i], 1e-6f) << i;

  // Odd widths: the sine of the last frequency lands where the first cosine would be.
  const auto odd = filled({1, 5}, inits::sinusoidalPositionEmbeddings(3));
  // The divisor is width / 2 - 1 without integer rounding: 5 / 2 - 1 = 1.5. Integer division would
  // give 1 and other frequencies.
  const float step = std::log(10000.f) / 1.5f;
  const float f1 = std::exp(-step) * 3.f, f2 = std::exp(-2.f * step) * 3.f;
  // Three sines and two cosines fill the five places. The cosine missing is that of the first
  // frequency, cos(3).
  const std::vector<float> oddExpected{std::sin(3.f), std::sin(f1), std::sin(f2), std::cos(f1), std::cos(f2)};
  for(std::size_t i = 0; i < odd.size(); ++i)
    EXPECT_NEAR(odd[i], oddExpected[i], 1e-6f) << i;

  // Three values is the least a row may have: at width 2 the divisor width / 2 - 1 would be zero.
  for(int width : {1, 2}) {
    const Shape narrow{2, width};
    EXPECT_EQ(fatalMessage([&] { filled(narrow, inits::sinusoidalPositionEmbeddings(0)); }),
              "Position embeddings need rows of at least 3 values, shape is " + narrow.toString());
  }
}

// Rows are kept per thread for the first positions: a row is the same whichever call computed
// it, across widths in turn and past the kept positions.
TEST(NodeInitializers, SinusoidalPositionsAlikeFromEveryCall) {
  // These two calls use different widths from position 0, so the repeat of the first one shows
  // whether rows of one width disturb those of another. Comparisons are exact, not within a
  // tolerance.
  const auto first = filled({3, 8}, inits::sinusoidalPositionEmbeddings(0));
  const auto wider = filled({2, 6}, inits::sinusoidalPositionEmbeddings(0));
  EXPECT_EQ(filled({3, 8}, inits::sinusoidalPositionEmbeddings(0)), first);
  // Asks for position 1 alone. In the two-row result of width 6 that row starts at element 6.
  EXPECT_EQ(filled({1, 6}, inits::sinusoidalPositionEmbeddings(1)),
            std::vector<float>(wider.begin() + 6, wider.end()));
  // Position 2 alone must match the last row of the first result, which starts at 2 * 8 = 16.
  const auto third = filled({1, 8}, inits::sinusoidalPositionEmbeddings(2));
  EXPECT_EQ(third, std::vector<float>(first.begin() + 16, first.end()));

  // 1021..1028 cross the end of the kept rows; one at a time they are each taken from it or not.
  const auto across = filled({8, 8}, inits::sinusoidalPositionEmbeddings(1021));
  for(int p = 0; p < 8; ++p)
    EXPECT_EQ(filled({1, 8}, inits::sinusoidalPositionEmbeddings(1021 + p)),
              std::vector<float>(across.begin() + 8 * p, across.begin() + 8 * (p + 1)))
        << 1021 + p;
  // Width 8 gives the divisor 8 / 2 - 1 = 3, so the second frequency is about 0.0464 and its angle
  // at position 1021 about 47.39. Its sine is element 1 of the row and its cosine element 4 + 1 =
  // 5.
  const float v = std::exp(-std::log(10000.f) / 3.f) * 1021.f;
  EXPECT_FLOAT_EQ(across[1], std::sin(v));
  EXPECT_FLOAT_EQ(across[5], std::cos(v));
}

// Widths 16, 12 and 7 run the 8-wide, 4-wide and single-float transforms.
TEST(NodeInitializers, DropoutAndGumbel) {
  for(int width : {16, 12, 7}) {
    SCOPED_TRACE(width);
    const Shape shape{64, width};
    auto graph = qn::test::cpuGraph(true);
    auto none = graph->dropoutMask(0.f, shape);
    auto quarter = graph->dropoutMask(0.25f, shape);
    auto all = graph->dropoutMask(1.f, shape);  // nothing kept, and no 0 · 1/0
    graph->forward();
    EXPECT_EQ(values(none->val()), std::vector<float>(shape.elements(), 1.f));
    EXPECT_EQ(values(all->val()), std::vector<float>(shape.elements(), 0.f));
    int kept = 0;
    for(float x : values(quarter->val())) {
      // A kept element is scaled by 1 / (1 - 0.25), so the mask holds just two values, 0 and 1 /
      // 0.75.
      EXPECT_TRUE(x == 0.f || x == 1.f / 0.75f) << x;
      kept += x != 0.f;
    }
    // About three quarters should be kept. Even the smallest mask, 64 * 7 = 448 elements, expects
    // 336, far from both 224 and 448, so random variation should not fail these bounds.
    EXPECT_GT(kept, shape.elements() / 2);
    EXPECT_LT(kept, shape.elements());

    for(float x : filled(shape, inits::gumbel(1e-5f))) {
      // The bounds follow from the epsilon of 1e-5: -ln(1e-5) is about 11.5129, the upper end, and
      // -ln(11.5129) is about -2.4435, the lower end. Both are widened slightly for float
      // rounding.
      EXPECT_GE(x, -2.4436f);
      EXPECT_LE(x, 11.513f);
    }
  }
  const auto half = filled({4, 8}, inits::dropout(0.5f), ElementType::float16);  // through a float32 temporary
  // Dropping half scales the kept elements by 1 / 0.5 = 2, which float16 holds exactly.
  for(float x : half)
    EXPECT_TRUE(x == 0.f || x == 2.f) << x;
}

TEST(NodeInitializers, FromVectorAndTensor) {
  EXPECT_EQ(filled({2, 2}, inits::fromVector(std::vector<float>{1, 2, 3, 4})), (std::vector<float>{1, 2, 3, 4}));
  std::vector<tavrin::float16> half{tavrin::float16(1.f), tavrin::float16(-0.5f)};
  EXPECT_EQ(filled({2}, inits::fromVector(half), ElementType::float16), (std::vector<float>{1.f, -0.5f}));
  EXPECT_EQ(filled({2}, inits::fromVector(half)), (std::vector<float>{1.f, -0.5f}));  // widened on the way
  // rfind(text, 0) can match only at position 0, so a result of 0 means that the message starts
  // with this text. The rest of the message is left open.
  EXPECT_EQ(fatalMessage([] {
              filled({3}, inits::fromVector(std::vector<float>{1, 2}));
            }).rfind("Vector size (2)", 0),
            0u);

  // The source graph runs first, so that s has a value to hand over. Its float32 tensor then fills
  // a float16 parameter of another graph, with values that are exact in both types.
  auto source = qn::test::cpuGraph(true);
  auto s = source->param("s", {3}, inits::fromVector(std::vector<float>{0.25f, 8.f, -1.f}));
  source->forward();
  EXPECT_EQ(filled({3}, inits::fromTensor(s->val()), ElementType::float16), (std::vector<float>{0.25f, 8.f, -1.f}));
}

TEST(NodeInitializers, FromItem) {
  tavrin::io::Item item;
  item.name = "w";
  item.shape = {2};
  item.type = ElementType::float16;
  const tavrin::float16 h[2] = {tavrin::float16(3.f), tavrin::float16(-4.f)};
  // The item carries raw bytes, here two float16 values in 4 bytes. Its type field tells the
  // initializer how to read them, so the float32 parameter below gets widened values and not
  // reinterpreted bytes.
  item.bytes.assign(reinterpret_cast<const char*>(h), reinterpret_cast<const char*>(h) + sizeof(h));
  EXPECT_EQ(filled({2}, inits::fromItem(item)), (std::vector<float>{3.f, -4.f}));

  // An item over memory it does not own is copied at once: the initializer outlives the memory.
  auto owned = std::make_unique<std::vector<char>>(item.bytes);
  tavrin::io::Item mapped = item;
  // Clearing the item's own bytes leaves ptr as the only source of data.
  mapped.bytes.clear();
  mapped.ptr = owned->data();
  mapped.mapped = true;
  auto init = inits::fromItem(mapped);
  // The memory is freed before the initializer is applied, so one that had kept the pointer would
  // read freed memory in the next line.
  owned.reset();
  EXPECT_EQ(filled({2}, init, ElementType::float16), (std::vector<float>{3.f, -4.f}));

  // 1x2 and 2 have the same number of elements, yet the item is refused: the shapes themselves
  // must match.
  EXPECT_EQ(fatalMessage([&] { filled({1, 2}, inits::fromItem(item)); }).rfind("Tensor shape", 0), 0u);
}

}  // namespace
