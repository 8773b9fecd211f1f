/*
 * Checks a constant shape of four slots and the operator functions on single floats. The shape
 * tests build fn::Shape from ordinary Shape values, compare it slot by slot, then map flat and
 * per-axis indices through its strides. Fatal checks are compared as text, so their exact wording
 * counts. The scalar test is one table: got is computed while the array is initialised, and one
 * loop compares it with want.
 */
#include "test_util.h"

#include "tavrin/functional/scalar_ops.h"
#include "tavrin/functional/shape.h"

#include <cmath>

namespace {

using namespace elementwise_test;
namespace fn = tavrin::functional;
using tavrin::Shape;

TEST(ConstantShape, RightAlignedWithBroadcastStrides) {
  // A stride is the product of the dimensions to its right; the broadcast stride is the same
  // number, but 0 where the dimension is 1. So {2, 1, 3} gives strides 6, 3, 3, 1 and broadcast
  // strides 0, 3, 0, 1.
  struct Case {
    Shape shape;
    fn::Array<int, 4> dims, strides, broadcast;
    long long count;
  } cases[] = {
      {{5}, {{1, 1, 1, 5}}, {{5, 5, 5, 1}}, {{0, 0, 0, 1}}, 5},
      {{2, 1, 3}, {{1, 2, 1, 3}}, {{6, 3, 3, 1}}, {{0, 3, 0, 1}}, 6},
      {{2, 3, 4, 5}, {{2, 3, 4, 5}}, {{60, 20, 5, 1}}, {{60, 20, 5, 1}}, 120},
      {{1, 1}, {{1, 1, 1, 1}}, {{1, 1, 1, 1}}, {{0, 0, 0, 0}}, 1},
      {{3, 0}, {{1, 1, 3, 0}}, {{0, 0, 0, 1}}, {{0, 0, 0, 1}}, 0},
  };
  for(const Case& c : cases) {
    const fn::Shape s(c.shape);
    for(int k = 0; k < 4; ++k) {
      EXPECT_EQ(s.dims[k], c.dims[k]) << c.shape << " slot " << k;
      EXPECT_EQ(s.strides[k], c.strides[k]) << c.shape << " slot " << k;
      EXPECT_EQ(s.broadcastStrides[k], c.broadcast[k]) << c.shape << " slot " << k;
    }
    EXPECT_EQ(s.elementCount, c.count) << c.shape;
    EXPECT_EQ(s.offset, 0);
  }
}

TEST(ConstantShape, StorageAndBroadcastIndex) {
  const fn::Shape s(Shape{2, 3, 4});
  EXPECT_EQ(s.storageIndex(0), 0);
  // With strides 24, 12, 4, 1 the flat index 23 has the coordinates 0, 1, 2, 3, and 12 + 8 + 3
  // leads back to 23.
  EXPECT_EQ(s.storageIndex(23), 23);
  EXPECT_EQ(s.storageIndex(24), 0);  // wraps in every dimension
  EXPECT_EQ(s.broadcastIndex(0, 1, 2, 3), 12 + 8 + 3);
  const fn::Shape ones(Shape{1, 1});
  for(int i : {0, 1, 7})
    EXPECT_EQ(ones.storageIndex(i), 0);
}

TEST(ConstantShape, FatalChecks) {
  EXPECT_EQ(abortMessage([] { fn::Shape s(Shape{1, 2, 3, 4, 5}); }), "Recompile with CONST_SHAPE_DIMS >= 5");
  // The last dimension is counted in vectors: 16 floats at 8 per vector make 2. A length of 12
  // works at 4 per vector but is fatal at 8.
  EXPECT_EQ(fn::adaptShape(Shape{3, 16}, 8), (Shape{3, 2}));
  EXPECT_EQ(fn::adaptShape(Shape{3, 12}, 4), (Shape{3, 3}));
  EXPECT_EQ(abortMessage([] {
              fn::adaptShape(Shape{3, 12}, 8);
            }),
            "Last dim (12) is not a multiple of 8 while converting to Tensor<float32x8>");
  EXPECT_EQ(abortMessage([] {
              fn::adaptShape(Shape{3, 6}, 4);
            }),
            "Last dim (6) is not a multiple of 4 while converting to Tensor<float32x4>");
}

// The one-float operator functions at their special values.
TEST(ScalarOps, Table) {
  // Operand order matters for NaN: in these rows max hands back its first operand and min its
  // second.
  const float nan = kNaN, inf = kInf;
  struct Case {
    const char* name;
    float got, want;
  } cases[] = {
      {"clip(5,3)", fn::clip(5, 3), 3},
      {"clip(-5,3)", fn::clip(-5, 3), -3},
      {"clip(3,3)", fn::clip(3, 3), 3},
      {"clip(2,3)", fn::clip(2, 3), 2},
      {"clip(-0,3)", fn::clip(-0.f, 3), -0.f},
      {"clip(5,-1)", fn::clip(5, -1), -1},
      {"clip(-5,-1)", fn::clip(-5, -1), 1},
      {"clip(NaN,3)", fn::clip(nan, 3), nan},
      {"clip(5,NaN)", fn::clip(5, nan), 5},
      {"clip(-0,0)", fn::clip(-0.f, 0), 0.f},
      {"clipGrad(3,3)", fn::clipGrad(3, 3), 0},
      {"clipGrad(2,3)", fn::clipGrad(2, 3), 1},
      {"clipGrad(NaN,3)", fn::clipGrad(nan, 3), 1},
      {"max(1,NaN)", fn::max(1, nan), 1},
      {"max(NaN,1)", fn::max(nan, 1), nan},
      {"min(1,NaN)", fn::min(1, nan), nan},
      {"min(NaN,1)", fn::min(nan, 1), 1},
      {"max(+0,-0)", fn::max(0.f, -0.f), 0.f},
      {"max(-0,+0)", fn::max(-0.f, 0.f), -0.f},
      {"eq(NaN,NaN)", fn::eq(nan, nan), 0},
      {"ne(NaN,NaN)", fn::ne(nan, nan), 1},
      {"gt(NaN,0)", fn::gt(nan, 0), 0},
      {"lt(NaN,0)", fn::lt(nan, 0), 0},
      {"ge(NaN,NaN)", fn::ge(nan, nan), 0},
      {"le(NaN,NaN)", fn::le(nan, nan), 0},
      {"ge(2,2)", fn::ge(2, 2), 1},
      {"le(1,2)", fn::le(1, 2), 1},
      {"eq(+0,-0)", fn::eq(0.f, -0.f), 1},
      {"logaddexp(0,0)", fn::logaddexp(0, 0), 0.6931472f},
      {"logaddexp(inf,1)", fn::logaddexp(inf, 1), inf},
      {"logaddexp(-inf,-inf)", fn::logaddexp(-inf, -inf), nan},
      {"logaddexp(inf,inf)", fn::logaddexp(inf, inf), nan},
      {"logaddexp(NaN,1)", fn::logaddexp(nan, 1), nan},
      {"sigmoid(0)", fn::sigmoid(0), 0.5f},
      {"sigmoid(NaN)", fn::sigmoid(nan), nan},
      {"relu(-0)", fn::relu(-0.f), 0.f},
      {"relu(NaN)", fn::relu(nan), 0.f},
      {"reluGrad(0)", fn::reluGrad(0), 0},
      {"reluGrad(NaN)", fn::reluGrad(nan), 0},
      {"prelu(-2,0.5)", fn::prelu(-2, 0.5f), -1},
      {"prelu(-0,0.5)", fn::prelu(-0.f, 0.5f), -0.f},
      {"preluGrad(0,0.5)", fn::preluGrad(0, 0.5f), 0.5f},
      {"preluGrad(NaN,0.5)", fn::preluGrad(nan, 0.5f), 0.5f},
      {"negate(+0)", fn::negate(0.f), -0.f},
      {"abs(-0)", fn::abs(-0.f), 0.f},
      {"sqrt(-1)", fn::sqrt(-1), nan},
      {"sqrt(-0)", fn::sqrt(-0.f), -0.f},
      {"div(2,-0)", fn::div(2, -0.f), -inf},
  };
  // EXPECT_EQ would not do here: NaN never equals itself, and -0 equals +0 although the rows tell
  // them apart.
  for(const Case& c : cases)
    EXPECT_TRUE(sameFloat(c.got, c.want)) << c.name;
  // The second form of the sigmoid keeps a subnormal: neither 0 nor NaN.
  const float tiny = fn::sigmoid(-100.f);
  // e^-100 is about 3.8e-44, below the smallest normal float. Computed as 1 / (1 + e^100) it would
  // be 0, because e^100 overflows a float to infinity.
  EXPECT_GT(tiny, 0.f);
  EXPECT_LT(tiny, 1e-40f);
  // abs clears the sign of a NaN and keeps its payload.
  EXPECT_EQ(bits(fn::abs(-kNaN)), bits(kNaN) & 0x7FFFFFFFu);
}

}  // namespace
