// The reduction gradients against central differences of plain double-precision reductions,
// along the last axis, the first and a middle one, and the cases where the gradient is decided:
// the 1/n inside rms and meanSqr, the product with zeros, ties of the minimum and maximum.

#include "gradient_util.h"
#include "test_util.h"

#include "tavrin/tensors/cpu/element.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace {

using namespace elementwise_test;
using namespace gradient_test;
namespace fn = tavrin::functional;
namespace cpu = tavrin::cpu;
using tavrin::Shape;
using tavrin::TensorPtr;

const char* const kNames[] = {"sum", "mean", "rms", "meanSqr", "min", "max", "prod", "logSumExp"};

// The reduction's forward kernels as the reduction node runs them.
void reduceForward(int op, const TensorPtr& y, const TensorPtr& x, int n) {
  const float s = 1.f / static_cast<float>(n);
  const float init[] = {0.f, 0.f, 0.f, 0.f, kMax, -kMax, 1.f, -kMax};
  y->set(init[op]);
  switch(op) {
    case 0:
      cpu::Add(fn::Identity(), 1.f, y, x);
      break;
    case 1:
      cpu::Add(fn::Identity(), s, y, x);
      break;
    case 2:
    case 3:
      cpu::Aggregate(fn::SumSquares(), 0.f, fn::AggPlus(), s, y, x);
      if(op == 2)
        cpu::Element(fn::SqrtInPlace(), y);
      break;
    case 4:
      cpu::Aggregate(fn::Identity(), kMax, fn::AggMin(), 1.f, y, x);
      break;
    case 5:
      cpu::Aggregate(fn::Identity(), -kMax, fn::AggMax(), 1.f, y, x);
      break;
    case 6:
      cpu::Aggregate(fn::Identity(), 1.f, fn::AggProd(), 1.f, y, x);
      break;
    case 7:
      cpu::Aggregate(fn::Identity(), -kMax, fn::AggLogAddExp(), 1.f, y, x);
      break;
  }
}

double reference(int op, const std::vector<double>& v) {
  const double n = double(v.size());
  switch(op) {
    case 0:
      return std::accumulate(v.begin(), v.end(), 0.0);
    case 1:
      return std::accumulate(v.begin(), v.end(), 0.0) / n;
    case 2:
    case 3: {
      double s = 0;
      for(double x : v)
        s += x * x;
      return op == 2 ? std::sqrt(s / n) : s / n;
    }
    case 4:
      return *std::min_element(v.begin(), v.end());
    case 5:
      return *std::max_element(v.begin(), v.end());
    case 6:
      return std::accumulate(v.begin(), v.end(), 1.0, std::multiplies<double>());
    default: {
      double s = 0;
      for(double x : v)
        s += std::exp(x);
      return std::log(s);
    }
  }
}

std::vector<float> values(const TensorPtr& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}

TEST(ReductionGradients, AgainstCentralDifferences) {
  struct Axis {
    Shape x;
    int axis;
  };
  // The last axis (the forward's last-axis path), the first and a middle one (its general path).
  const Axis axes[] = {{{3, 4}, 1}, {{3, 4}, 0}, {{2, 3, 4}, 1}, {{2, 5}, 1}};
  std::mt19937 rng(3);
  qn::test::Workspace w;
  for(int op = 0; op < 8; ++op) {
    for(const Axis& a : axes) {
      SCOPED_TRACE(std::string(kNames[op]) + " of " + a.x.toString() + " along " + std::to_string(a.axis));
      Shape ys = a.x;
      ys.set(a.axis, 1);
      const int n = a.x[a.axis];
      // Distinct values, at least 0.1 apart, so that no difference step reorders them.
      std::vector<float> xv(a.x.elements());
      std::iota(xv.begin(), xv.end(), 0.f);
      std::shuffle(xv.begin(), xv.end(), rng);
      for(float& v : xv)
        v = (op == 6 ? 0.5f : -1.5f) + v * (op == 6 ? 0.05f : 0.13f);
      std::vector<float> adjv = std::vector<float>(ys.elements());
      std::uniform_real_distribution<float> dist(-1, 1);
      for(float& v : adjv)
        v = dist(rng);

      // The loss sum(adj * reduce(x)) in double, each result over its positions along the axis.
      const int outer = a.x.elements() / (n * a.x.stride(a.axis));
      const int inner = a.x.stride(a.axis);
      auto loss = [&] {
        double l = 0;
        for(int o = 0; o < outer; ++o)
          for(int i = 0; i < inner; ++i) {
            std::vector<double> v(n);
            for(int k = 0; k < n; ++k)
              v[k] = xv[(o * n + k) * inner + i];
            l += adjv[o * inner + i] * reference(op, v);
          }
        return l;
      };
      TensorPtr x = w.make<float>(a.x, xv), y = w.make(ys), adj = w.make<float>(ys, adjv);
      reduceForward(op, y, x, n);
      const std::vector<double> want = numericGradient(xv, kReference.step, loss);

      TensorPtr gx = w.make(a.x);
      gx->set(0.25f);
      cpu::ReduceGrad(op, gx, adj, x, y, n);
      cpu::ReduceGrad(op, gx, adj, x, y, n);
      EXPECT_TRUE(closeTo(perCall(values(gx), 0.25f, 2), want, kReference));
    }
  }
}

TEST(ReductionGradients, DecidedCases) {
  struct Case {
    const char* what;
    int op;
    std::vector<float> x;
    std::vector<float> want;  // adj 1
  };
  const Case cases[] = {
      // The mean inside the root and the mean of squares divide by n.
      {"rms", 2, {3, 4}, {3.f / (2 * std::sqrt(12.5f)), 4.f / (2 * std::sqrt(12.5f))}},
      {"meanSqr", 3, {1, 2}, {1, 2}},
      // The product of the others, zeros included.
      {"prod", 6, {2, 3, 4}, {12, 8, 6}},
      {"prod with one zero", 6, {2, 0, 3}, {0, 6, 0}},
      {"prod with two zeros", 6, {0, 5, 0}, {0, 0, 0}},
      // The one element the forward returns takes the whole gradient.
      {"max ties: the first", 5, {3, 1, 3}, {1, 0, 0}},
      {"min ties: the last", 4, {1, 2, 1}, {0, 0, 1}},
      {"max of +0 and -0", 5, {0.f, -0.f}, {1, 0}},
      {"max skips NaN", 5, {kNaN, 2, 2}, {0, 1, 0}},
      {"min ending in NaN passes nothing", 4, {1, 2, kNaN}, {0, 0, 0}},
      {"min over +inf only: the initial value", 4, {kInf, kInf}, {0, 0}},
      {"logSumExp", 7, {0, 0}, {0.5f, 0.5f}},
      {"mean", 1, {1, 2, 4}, {1.f / 3, 1.f / 3, 1.f / 3}},
      {"rms of zeros", 2, {0, 0}, {kNaN, kNaN}},
      {"logSumExp of -inf only", 7, {-kInf, -kInf}, {0, 0}},
  };
  qn::test::Workspace w;
  for(const Case& c : cases) {
    const int n = int(c.x.size());
    TensorPtr x = w.make<float>(Shape{1, n}, c.x), y = w.make(Shape{1, 1});
    TensorPtr adj = w.make<float>(Shape{1, 1}, std::vector<float>{1.f}), gx = w.make(Shape{1, n});
    gx->set(0.f);
    reduceForward(c.op, y, x, n);
    cpu::ReduceGrad(c.op, gx, adj, x, y, n);
    const auto got = values(gx);
    for(int i = 0; i < n; ++i) {
      if(std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(got[i])) << c.what << ", element " << i;
      else
        EXPECT_NEAR(got[i], c.want[i], 1e-6f) << c.what << ", element " << i;
    }
  }
}

TEST(ReductionGradients, RefusesUnknownCodesAndMismatchedShapes) {
  qn::test::Workspace w;
  TensorPtr x = w.make(Shape{2, 3}), y = w.make(Shape{2, 1}), gx = w.make(Shape{2, 3});
  x->set(1.f);
  y->set(1.f);
  gx->set(0.f);
  EXPECT_EQ(abortMessage([&] { cpu::ReduceGrad(9, gx, y, x, y, 3); }), "Unexpected reduction op-code 9");
  TensorPtr wrong = w.make(Shape{3, 1});
  wrong->set(1.f);
  EXPECT_NE(abortMessage([&] { cpu::ReduceGrad(6, gx, wrong, x, y, 3); }), "");
  EXPECT_NE(abortMessage([&] { cpu::ReduceGrad(5, w.make(Shape{2, 2}), y, x, y, 3); }), "");
}

}  // namespace
