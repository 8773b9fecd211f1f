#include "test_util.h"

namespace {

using namespace elementwise_test;
namespace fn = tavrin::functional;
using tavrin::Shape;

std::vector<float> iota(int n, float start = 1.f) {
  std::vector<float> v(n);
  for(int i = 0; i < n; ++i)
    v[i] = start + float(i);
  return v;
}

// Sums through each of the three paths, checked against sums formed in the specified order.
TEST(Aggregate, SumPaths) {
  struct Case {
    Shape out, in;
    std::vector<float> want;  // output starting at 0
  } cases[] = {
      // last axis: row sums, left to right
      {{3, 1}, {3, 4}, {1 + 2 + 3 + 4, 5 + 6 + 7 + 8, 9 + 10 + 11 + 12}},
      // last axis into one element: the three row sums one after the other
      {{1, 1}, {3, 4}, {78}},
      // last axis over [3, 5, 4]: output element i receives its five row sums
      {{3, 1, 1}, {3, 5, 4}, {210, 610, 1010}},
      // general: column sums in row order
      {{1, 4}, {3, 4}, {15, 18, 21, 24}},
      // same shape with the input broadcast along rows
      {{3, 4}, {1, 4}, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
      // general with equal counts: element by element
      {{4}, {1, 4}, {1, 2, 3, 4}},
      // same shape, no broadcast
      {{2, 2}, {2, 2}, {1, 2, 3, 4}},
  };
  for(const Case& c : cases) {
    Buffer out(c.out, 0.f), in(c.in, iota(c.in.elements()));
    aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
    EXPECT_EQ(out.values, c.want) << c.out << " <- " << c.in;
  }
}

// The general path nests its partial sums innermost dimension first; one running total over the
// same values would give 1.
TEST(Aggregate, GeneralPathFoldsLevelByLevel) {
  Buffer out(Shape{1, 1, 1}, 0.f), in(Shape{2, 2, 1}, std::vector<float>{1e8f, 1.f, -1e8f, 1.f});
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
  EXPECT_EQ(out.values[0], 0.f);
  // The last-axis path keeps one running total per row.
  Buffer row(Shape{1, 1}, 0.f), flat(Shape{1, 4}, std::vector<float>{1e8f, 1.f, -1e8f, 1.f});
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, row, flat);
  EXPECT_EQ(row.values[0], 1.f);
}

TEST(Aggregate, AddsToWhatTheOutputHolds) {
  Buffer out(Shape{2, 1}, std::vector<float>{10.f, 20.f}), in(Shape{2, 3}, iota(6));
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
  EXPECT_EQ(out.values, (std::vector<float>{10.f + 12, 20.f + 30}));
}

TEST(Aggregate, ProductOfTwoInputs) {
  Buffer out(Shape{2, 1}, 0.f), a(Shape{2, 3}, iota(6)), b(Shape{2, 3}, std::vector<float>{1, 0, -1, 2, 2, 2});
  aggregate(fn::Product{}, 0.f, fn::AggPlus{}, 1.f, out, a, b);
  EXPECT_EQ(out.values, (std::vector<float>{1 - 3, 2 * (4 + 5 + 6)}));
}

// The forward reductions: the output is first set to the initial value, then aggregated into.
TEST(Aggregate, Reductions) {
  const float nan = kNaN, inf = kInf;
  struct Case {
    const char* name;
    std::vector<float> row;
    float want;
  };
  auto reduce = [](const char* name, const std::vector<float>& row) {
    const int n = static_cast<int>(row.size());
    Buffer out(Shape{1}, 0.f), in(Shape{n}, row);
    const std::string op = name;
    const float s = 1.f / float(n);
    if(op == "sum") {
      aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
    } else if(op == "mean") {
      aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, s, out, in);
    } else if(op == "meanSqr" || op == "rms") {
      aggregate(fn::SumSquares{}, 0.f, fn::AggPlus{}, s, out, in);
      if(op == "rms")
        element(fn::SqrtInPlace{}, out);
    } else if(op == "min") {
      out.values[0] = kMax;
      aggregate(fn::Identity{}, kMax, fn::AggMin{}, 1.f, out, in);
    } else if(op == "max") {
      out.values[0] = -kMax;
      aggregate(fn::Identity{}, -kMax, fn::AggMax{}, 1.f, out, in);
    } else if(op == "prod") {
      out.values[0] = 1.f;
      aggregate(fn::Identity{}, 1.f, fn::AggProd{}, 1.f, out, in);
    } else if(op == "logSumExp") {
      out.values[0] = -kMax;
      aggregate(fn::Identity{}, -kMax, fn::AggLogAddExp{}, 1.f, out, in);
    }
    return out.values[0];
  };
  const Case cases[] = {
      {"mean", {2, 2, 1}, 1.66666675f},  {"sum", {1e8f, 1, -1e8f, 1}, 1}, {"meanSqr", {1, 2, 3}, 14 * (1.f / 3)},
      {"rms", {3, 4}, std::sqrt(12.5f)}, {"min", {3, nan, 1}, 1},         {"min", {3, 1, nan}, nan},
      {"max", {3, nan, 1}, 3},           {"max", {3, 1, nan}, 3},         {"max", {nan, nan}, -kMax},
      {"min", {inf, inf}, kMax},         {"max", {-inf}, -kMax},          {"logSumExp", {-inf}, -kMax},
      {"logSumExp", {0, 0}, 0.6931472f}, {"logSumExp", {inf, 0}, inf},    {"logSumExp", {inf, inf}, nan},
      {"prod", {2, -3, 0.5f}, -3},       {"sum", {1, nan, 2}, nan},       {"sum", {-0.f, -0.f}, 0.f},
  };
  for(const Case& c : cases)
    EXPECT_TRUE(sameFloat(reduce(c.name, c.row), c.want)) << c.name << " over " << c.row.size();
}

TEST(Aggregate, ShapesThatDoNotBroadcast) {
  Buffer out(Shape{2, 3}, 7.f), in(Shape{3, 2}, 1.f);
  EXPECT_EQ(abortMessage([&] { aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in); }),
            "Shapes shape=2x3 size=6 and shape=3x2 size=6 cannot be broadcasted");
  EXPECT_EQ(out.values, std::vector<float>(6, 7.f));
}

TEST(Aggregate, EmptyTensorsAreLeftAlone) {
  Buffer out(Shape{1}, 5.f), in(Shape{0}, 0.f);
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, out, in);
  EXPECT_EQ(out.values[0], 5.f);
  Buffer none(Shape{0, 3}, 0.f), rows(Shape{0, 3}, 0.f);
  aggregate(fn::Identity{}, 0.f, fn::AggPlus{}, 1.f, none, rows);
}

}  // namespace
