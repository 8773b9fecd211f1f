// Cross-entropy with label smoothing, shift and highway: the forward against plain references,
// the gradients against central differences of the forward kernels, and the exact cases.

#include "gradient_util.h"
#include "test_util.h"

#include "tavrin/tensors/cpu/cross_entropy.h"
#include "tavrin/tensors/cpu/shift_highway.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace {

using namespace elementwise_test;
using namespace gradient_test;
namespace cpu = tavrin::cpu;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::TensorPtr;

std::vector<float> values(const TensorPtr& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}

std::vector<float> uniform(int n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(rng);
  return v;
}

void load(const TensorPtr& t, const std::vector<float>& v) {
  std::memcpy(t->data(), v.data(), v.size() * sizeof(float));
}

// (1 - alpha) * (logsumexp - x[label]) + alpha * (logsumexp - mean), in double.
double referenceCrossEntropy(const float* x, int cols, std::uint32_t label, double alpha) {
  double m = x[0], mean = 0;
  for(int j = 0; j < cols; ++j)
    m = std::max(m, double(x[j]));
  for(int j = 0; j < cols; ++j)
    mean += x[j];
  mean /= cols;
  double z = 0;
  for(int j = 0; j < cols; ++j)
    z += std::exp(x[j] - m);
  const double lse = m + std::log(z);
  return (1 - alpha) * (lse - x[label]) + alpha * (lse - mean);
}

TEST(CrossEntropy, ForwardAndGradientAgainstReferences) {
  std::mt19937 rng(13);
  qn::test::Workspace w;
  for(float alpha : {0.f, 0.1f, 1.f}) {
    for(int cols : {1, 3, 8}) {
      SCOPED_TRACE("alpha " + std::to_string(alpha) + ", cols " + std::to_string(cols));
      const Shape shape{2, 2, cols};
      std::vector<float> xv = uniform(shape.elements(), -3, 3, rng);
      std::vector<std::uint32_t> lv(4);
      for(auto& l : lv)
        l = rng() % cols;
      const std::vector<float> adjv = uniform(4, -1, 1, rng);
      TensorPtr x = w.make(shape), labels = w.make<std::uint32_t>(Shape{2, 2, 1}, lv), out = w.make(Shape{2, 2, 1});
      TensorPtr adj = w.make<float>(Shape{2, 2, 1}, adjv);
      load(x, xv);
      cpu::CrossEntropyPick(out, x, labels, alpha);
      const auto got = values(out);
      for(int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], referenceCrossEntropy(&xv[i * cols], cols, lv[i], alpha), 2e-6) << "row " << i;

      const std::vector<double> want = numericGradient(xv, kFloatKernel.step, [&] {
        load(x, xv);
        cpu::CrossEntropyPick(out, x, labels, alpha);
        return dot(adjv, values(out));
      });
      load(x, xv);
      TensorPtr g = w.make(shape);
      g->set(0.25f);
      for(int call = 0; call < 2; ++call)
        cpu::CrossEntropyPickBackward(g, adj, x, labels, alpha);
      EXPECT_TRUE(closeTo(perCall(values(g), 0.25f, 2), want, kFloatKernel));
    }
  }
}

TEST(CrossEntropy, ExactCases) {
  qn::test::Workspace w;
  // cols = 1: 0 whatever the score, and nothing added.
  TensorPtr one = w.make<float>(Shape{2, 1}, std::vector<float>{5, -7});
  TensorPtr zeroLabels = w.make<std::uint32_t>(Shape{2}, std::vector<std::uint32_t>{0, 0});
  TensorPtr out = w.make(Shape{2}), adj = w.make<float>(Shape{2}, std::vector<float>{1, 1}), g = w.make(Shape{2, 1});
  cpu::CrossEntropyPick(out, one, zeroLabels, 0.1f);
  EXPECT_EQ(values(out), (std::vector<float>{0, 0}));
  g->set(0.f);
  cpu::CrossEntropyPickBackward(g, adj, one, zeroLabels, 0.1f);
  EXPECT_EQ(values(g), (std::vector<float>{0, 0}));

  // Scores of 1000 do not overflow; a maximum that occurs twice changes nothing. The picked
  // score is taken off and the maximum put back at the scores' magnitude: within a few units of
  // its last place, 6.1e-5 at 1000.
  TensorPtr big = w.make<float>(Shape{2, 3}, std::vector<float>{1000, 999, 998, 1000, 1000, 998});
  TensorPtr labels = w.make<std::uint32_t>(Shape{2}, std::vector<std::uint32_t>{1, 1});
  cpu::CrossEntropyPick(out, big, labels, 0.f);
  const auto got = values(out);
  const float b1[] = {1000, 999, 998}, b2[] = {1000, 1000, 998};
  EXPECT_NEAR(got[0], referenceCrossEntropy(b1, 3, 1, 0), 1.3e-4);
  EXPECT_NEAR(got[1], referenceCrossEntropy(b2, 3, 1, 0), 1.3e-4);

  // Labels must be uint32, and inside the row; the output stays untouched.
  out->set(42.f);
  for(ElementType type : {ElementType::int32, ElementType::float32}) {
    TensorPtr wrong = w.make(Shape{2}, type);
    std::memset(wrong->data(), 0, 8);
    EXPECT_EQ(abortMessage([&] { cpu::CrossEntropyPick(out, big, wrong, 0.f); }),
              "Requested type (uint32) and underlying type (" + tavrin::typeName(type) + ") do not match");
    EXPECT_EQ(abortMessage([&] { cpu::CrossEntropyPickBackward(g, adj, big, wrong, 0.f); }),
              "Requested type (uint32) and underlying type (" + tavrin::typeName(type) + ") do not match");
  }
  TensorPtr outside = w.make<std::uint32_t>(Shape{2}, std::vector<std::uint32_t>{0, 3});
  EXPECT_EQ(abortMessage([&] { cpu::CrossEntropyPick(out, big, outside, 0.f); }),
            "Label 3 is out of range for rows of 3");
  TensorPtr few = w.make<std::uint32_t>(Shape{1}, std::vector<std::uint32_t>{0});
  EXPECT_NE(abortMessage([&] { cpu::CrossEntropyPickBackward(w.make(Shape{2, 3}), adj, big, few, 0.f); }), "");
  EXPECT_EQ(values(out), (std::vector<float>{42, 42}));
}

// ShiftGrad is the adjoint of Shift: <Shift(x), a> = <x, ShiftGrad(a)> for every x and a, so
// each input position receives exactly the gradient of the output position it was moved to.
TEST(ShiftGradient, IsTheAdjointOfShift) {
  struct Case {
    Shape shape, shift;
  };
  const Case cases[] = {
      {{3, 2}, {1}},    {{3, 2}, {-1}}, {{2, 3}, {0, 1}}, {{2, 3}, {0, -2}},       {{2, 3, 4}, {1, 1}},
      {{3, 2}, {0, 0}}, {{3, 2}, {3}},  {{3, 2}, {-5}},   {{2, 3, 4}, {0, 1, -1}},
  };
  std::mt19937 rng(17);
  qn::test::Workspace w;
  for(const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString() + " by " + c.shift.toString());
    const int n = c.shape.elements();
    const std::vector<float> xv = uniform(n, -1, 1, rng), av = uniform(n, -1, 1, rng);
    TensorPtr x = w.make<float>(c.shape, xv), a = w.make<float>(c.shape, av), y = w.make(c.shape), g = w.make(c.shape);
    cpu::Shift(y, x, c.shift, 0.f);
    g->set(0.f);
    cpu::ShiftGrad(g, a, c.shift);
    EXPECT_NEAR(dot(av, values(y)), dot(xv, values(g)), 1e-5);
  }
  // [3, 2] by one row: input rows 0 and 1 get output rows 1 and 2; row 2 was moved out and
  // keeps what it held.
  TensorPtr a = w.make<float>(Shape{3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6}), g = w.make(Shape{3, 2});
  g->set(10.f);
  cpu::ShiftGrad(g, a, Shape{1});
  EXPECT_EQ(values(g), (std::vector<float>{13, 14, 15, 16, 10, 10}));
}

TEST(HighwayGradient, AgainstCentralDifferencesOfTheForward) {
  std::mt19937 rng(19);
  qn::test::Workspace w;
  // 8 and 4 run every pass on vectors, 5 on one float.
  for(int cols : {8, 4, 5}) {
    SCOPED_TRACE("cols " + std::to_string(cols));
    const Shape shape{2, cols};
    const int n = shape.elements();
    std::vector<float> in1 = uniform(n, -2, 2, rng), in2 = uniform(n, -2, 2, rng), t = uniform(n, -3, 3, rng);
    const std::vector<float> adjv = uniform(n, -1, 1, rng);
    TensorPtr a = w.make(shape), b = w.make(shape), gate = w.make(shape), out = w.make(shape);
    TensorPtr adj = w.make<float>(shape, adjv);
    auto loss = [&] {
      load(a, in1);
      load(b, in2);
      load(gate, t);
      cpu::HighwayForward(out, a, b, gate);
      return dot(adjv, values(out));
    };
    const std::vector<double> w1 = numericGradient(in1, kFloatKernel.step, loss);
    const std::vector<double> w2 = numericGradient(in2, kFloatKernel.step, loss);
    const std::vector<double> wt = numericGradient(t, kFloatKernel.step, loss);
    loss();
    TensorPtr g1 = w.make(shape), g2 = w.make(shape), gt = w.make(shape);
    for(const TensorPtr* g : {&g1, &g2, &gt})
      (*g)->set(0.25f);
    for(int call = 0; call < 2; ++call)
      cpu::HighwayBackward(g1, g2, gt, a, b, gate, adj);
    EXPECT_TRUE(closeTo(perCall(values(g1), 0.25f, 2), w1, kFloatKernel)) << "first input";
    EXPECT_TRUE(closeTo(perCall(values(g2), 0.25f, 2), w2, kFloatKernel)) << "second input";
    EXPECT_TRUE(closeTo(perCall(values(gt), 0.25f, 2), wt, kFloatKernel)) << "gate";
  }
  // Equal inputs pass nothing to the gate; a gate of 0 passes half of adj to each input.
  TensorPtr same = w.make(Shape{1, 3}), zero = w.make(Shape{1, 3}), ones = w.make(Shape{1, 3});
  same->set(0.7f);
  zero->set(0.f);
  ones->set(1.f);
  TensorPtr g1 = w.make(Shape{1, 3}), g2 = w.make(Shape{1, 3}), gt = w.make(Shape{1, 3});
  g1->set(0.f);
  g2->set(0.f);
  gt->set(2.f);
  cpu::HighwayBackward(g1, g2, gt, same, same, zero, ones);
  EXPECT_EQ(values(g1), std::vector<float>(3, 0.5f));
  EXPECT_EQ(values(g2), std::vector<float>(3, 0.5f));
  EXPECT_EQ(values(gt), std::vector<float>(3, 2.f));

  // A NaN gate: the vector sigmoid gives 1, so the first input gains adj; one float gives NaN.
  for(int cols : {8, 5}) {
    TensorPtr nan = w.make(Shape{1, cols}), a = w.make(Shape{1, cols}), adj = w.make(Shape{1, cols});
    TensorPtr ga = w.make(Shape{1, cols}), gb = w.make(Shape{1, cols}), gg = w.make(Shape{1, cols});
    nan->set(kNaN);
    a->set(1.f);
    adj->set(2.f);
    for(const TensorPtr* g : {&ga, &gb, &gg})
      (*g)->set(0.f);
    cpu::HighwayBackward(ga, gb, gg, a, a, nan, adj);
    for(float v : values(ga))
      EXPECT_TRUE(cols == 8 ? v == 2.f : std::isnan(v)) << "cols " << cols << ": " << v;
  }
}

}  // namespace
