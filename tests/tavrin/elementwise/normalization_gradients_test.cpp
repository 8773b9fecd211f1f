// The softmax, log-softmax and layer-normalisation gradients against central differences of
// their forward kernels, and their exact cases.

#include "gradient_util.h"
#include "test_util.h"

#include "tavrin/tensors/cpu/normalization.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

#include <cmath>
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

// Draws continue from the caller's generator, so a test's later cases depend on what its earlier
// cases drew: a case added in front changes the data of those behind it.
std::vector<float> uniform(int n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(rng);
  return v;
}

// The loss is the sum of adj * y, so its slope in x is the forward's Jacobian applied to adj,
// which is what the gradient kernels return for that adj. This checks whole kernels, cross terms
// between columns included, with a single number per forward run.
TEST(SoftmaxGradients, AgainstCentralDifferencesOfTheForward) {
  std::mt19937 rng(5);
  qn::test::Workspace w;
  for(bool log : {false, true}) {
    // 8 and 12 run the forward on vectors, 1 and 5 on one float.
    for(int cols : {1, 5, 8, 12}) {
      SCOPED_TRACE(std::string(log ? "log-softmax" : "softmax") + ", cols " + std::to_string(cols));
      const Shape shape{3, cols};
      std::vector<float> xv = uniform(shape.elements(), -2, 2, rng);
      const std::vector<float> adjv = uniform(shape.elements(), -1, 1, rng);
      TensorPtr x = w.make(shape), y = w.make(shape), adj = w.make<float>(shape, adjv);
      // numericGradient moves elements of xv, not of the tensor, so each run has to copy xv into x
      // first; without the copy the differences would all be 0.
      auto forward = [&] {
        std::memcpy(x->data(), xv.data(), xv.size() * sizeof(float));
        log ? cpu::LogSoftmax(y, x) : cpu::Softmax(y, x);
      };
      const std::vector<double> want = numericGradient(xv, kFloatKernel.step, [&] {
        forward();
        return dot(adjv, values(y));
      });
      // The last loss left y computed from an xv whose final element was one step down. The
      // gradient kernels read y and not x, so y is made again from the restored values.
      forward();
      TensorPtr g = w.make(shape);
      // A start of 0.25 and two calls tell adding from overwriting: a kernel that adds G leaves
      // 0.25 + 2G, which perCall turns back into G, while one that overwrites would come out as (G
      // - 0.25) / 2.
      g->set(0.25f);
      for(int call = 0; call < 2; ++call)
        log ? cpu::LogSoftmaxGrad(g, adj, y) : cpu::SoftmaxGrad(g, adj, y);
      EXPECT_TRUE(closeTo(perCall(values(g), 0.25f, 2), want, kFloatKernel));
    }
  }
}

TEST(SoftmaxGradients, ExactCasesAndTypes) {
  qn::test::Workspace w;
  // With probabilities p the gradient is p[i] * (adj[i] - sum of adj * p). Here that sum is 0.5,
  // giving 0.5 * (1 - 0.5) = 0.25 and 0.5 * (0 - 0.5) = -0.25. These values are exact in float,
  // hence the comparison with ==.
  TensorPtr adj = w.make<float>(Shape{1, 2}, std::vector<float>{1, 0});
  TensorPtr val = w.make<float>(Shape{1, 2}, std::vector<float>{0.5f, 0.5f});
  TensorPtr g = w.make(Shape{1, 2});
  g->set(0.f);
  cpu::SoftmaxGrad(g, adj, val);
  EXPECT_EQ(values(g), (std::vector<float>{0.25f, -0.25f}));
  cpu::SoftmaxGrad(g, adj, val);  // a second call adds again
  EXPECT_EQ(values(g), (std::vector<float>{0.5f, -0.5f}));

  // The log form gives adj[i] - exp(logVal[i]) * sum of adj: 1 - 0.5 and 0 - 0.5. It goes through
  // a rounded logarithm and its exponential, so a small tolerance replaces equality.
  TensorPtr logVal = w.make<float>(Shape{1, 2}, std::vector<float>{std::log(0.5f), std::log(0.5f)});
  g->set(0.f);
  cpu::LogSoftmaxGrad(g, adj, logVal);
  const auto got = values(g);
  EXPECT_NEAR(got[0], 0.5f, 1e-6f);
  EXPECT_NEAR(got[1], -0.5f, 1e-6f);

  // The type mismatch must abort with exactly this text; for the shape mismatch below, 3 columns
  // against 2, it is enough that some message comes.
  TensorPtr ints = w.make(Shape{1, 2}, ElementType::int32);
  EXPECT_EQ(abortMessage([&] { cpu::SoftmaxGrad(ints, adj, val); }),
            "Requested type (float32) and underlying type (int32) do not match");
  EXPECT_NE(abortMessage([&] { cpu::LogSoftmaxGrad(g, w.make(Shape{1, 3}), logVal); }), "");
}

// With beta false the kernels get a null beta, but betaShape still sizes the beta gradient, which
// then has to stay as it was.
struct LayerNormCase {
  int cols;
  Shape gamma;
  bool beta;
  Shape betaShape;
};

TEST(LayerNormalizationGradients, AgainstCentralDifferencesOfTheForward) {
  // gamma and beta per column, single, and no beta; rows of 5, 8 and 16 (the forward's sums run
  // eight wide where they can).
  const LayerNormCase cases[] = {
      {5, {1, 5}, true, {1, 5}}, {8, {1, 8}, true, {1}}, {16, {16}, false, {1}},
      {5, {1}, true, {1, 5}},    {8, {1, 1}, true, {1}}, {5, {1}, false, {1}},
  };
  std::mt19937 rng(9);
  qn::test::Workspace w;
  const float eps = 1e-5f;
  for(const LayerNormCase& c : cases) {
    SCOPED_TRACE("cols " + std::to_string(c.cols) + ", gamma " + c.gamma.toString()
                 + (c.beta ? ", beta " + c.betaShape.toString() : ", no beta"));
    const Shape shape{3, c.cols};
    std::vector<float> xv = uniform(shape.elements(), -2, 2, rng);
    std::vector<float> gv = uniform(c.gamma.elements(), 0.5f, 1.5f, rng);
    std::vector<float> bv = uniform(c.betaShape.elements(), -1, 1, rng);
    const std::vector<float> adjv = uniform(shape.elements(), -1, 1, rng);
    TensorPtr x = w.make(shape), gamma = w.make(c.gamma), beta = c.beta ? w.make(c.betaShape) : TensorPtr();
    TensorPtr y = w.make(shape), adj = w.make<float>(shape, adjv);
    // All the inputs are copied in on each run, so one loss serves for the differences in x, gamma
    // and beta: whichever vector numericGradient is moving, the other two hold their own values.
    auto loss = [&] {
      std::memcpy(x->data(), xv.data(), xv.size() * sizeof(float));
      std::memcpy(gamma->data(), gv.data(), gv.size() * sizeof(float));
      if(beta)
        std::memcpy(beta->data(), bv.data(), bv.size() * sizeof(float));
      cpu::LayerNormalization(y, x, gamma, beta, eps);
      return dot(adjv, values(y));
    };
    const std::vector<double> wantX = numericGradient(xv, kFloatKernel.step, loss);
    // A single gamma or beta is shared by all 3 * cols outputs, so moving it gives one difference
    // that sums over rows and columns; the kernel has to sum the same way.
    const std::vector<double> wantGamma = numericGradient(gv, kFloatKernel.step, loss);
    const std::vector<double> wantBeta = numericGradient(bv, kFloatKernel.step, loss);
    // Brings x, gamma, beta and y back into step with the restored vectors before the gradient
    // kernel reads them.
    loss();

    // gb exists even without a beta, so that a write to it in that case would show as a change
    // from 0.25.
    TensorPtr gx = w.make(shape), gg = w.make(c.gamma), gb = w.make(c.betaShape);
    for(const TensorPtr* t : {&gx, &gg, &gb})
      (*t)->set(0.25f);
    for(int call = 0; call < 2; ++call)
      cpu::LayerNormalizationGrad(gx, gg, gb, adj, y, x, gamma, beta, eps);
    EXPECT_TRUE(closeTo(perCall(values(gx), 0.25f, 2), wantX, kFloatKernel)) << "input";
    EXPECT_TRUE(closeTo(perCall(values(gg), 0.25f, 2), wantGamma, kFloatKernel)) << "gamma";
    if(c.beta)
      EXPECT_TRUE(closeTo(perCall(values(gb), 0.25f, 2), wantBeta, kFloatKernel)) << "beta";
    else
      EXPECT_EQ(values(gb), std::vector<float>(c.betaShape.elements(), 0.25f)) << "no beta: untouched";
  }
}

// A column whose gamma is 0 passes nothing to the input and still has a gamma gradient: the
// normalised values come from the row's mean and deviation, not from dividing by gamma.
TEST(LayerNormalizationGradients, GammaOfZero) {
  qn::test::Workspace w;
  const Shape shape{2, 4};
  std::vector<float> xv{1, 2, 4, 7, -1, 0, 3, 2};
  // Column 1 has gamma 0, so y there is beta's 1 whatever x holds, and the normalised value cannot
  // be found from y. Its gamma gradient is still not 0: the rows normalise to about -0.655 and
  // -0.632 there, and -1 * -0.655 + 2 * -0.632 is about -0.61.
  std::vector<float> gv{1, 0, 2, 0.5f};
  const std::vector<float> adjv{0.5f, -1, 0.25f, 1, 1, 2, -0.5f, 0.75f};
  TensorPtr x = w.make(shape), gamma = w.make(Shape{4}), beta = w.make<float>(Shape{4}, std::vector<float>{0, 1, 0, 0});
  TensorPtr y = w.make(shape), adj = w.make<float>(shape, adjv);
  auto loss = [&] {
    std::memcpy(x->data(), xv.data(), xv.size() * sizeof(float));
    std::memcpy(gamma->data(), gv.data(), gv.size() * sizeof(float));
    cpu::LayerNormalization(y, x, gamma, beta, 1e-5f);
    return dot(adjv, values(y));
  };
  const std::vector<double> wantX = numericGradient(xv, kFloatKernel.step, loss);
  const std::vector<double> wantGamma = numericGradient(gv, kFloatKernel.step, loss);
  loss();
  TensorPtr gx = w.make(shape), gg = w.make(Shape{4}), gb = w.make(Shape{4});
  for(const TensorPtr* t : {&gx, &gg, &gb})
    (*t)->set(0.f);
  cpu::LayerNormalizationGrad(gx, gg, gb, adj, y, x, gamma, beta, 1e-5f);
  EXPECT_TRUE(closeTo(values(gx), wantX, kFloatKernel));
  EXPECT_TRUE(closeTo(values(gg), wantGamma, kFloatKernel));
  // The beta gradient is the sum of adj down each column: 0.5 + 1, -1 + 2, 0.25 - 0.5 and 1 +
  // 0.75. The sums are exact in float and gb started at 0, so equality holds.
  EXPECT_EQ(values(gb), (std::vector<float>{1.5f, 1, -0.25f, 1.75f}));

  // A row of zeros with eps > 0 normalises to 0; its gradients are finite, and adj 0 adds nothing.
  TensorPtr zeros = w.make(shape), none = w.make(shape);
  // The gradients are cleared again because the kernel adds to them. A NaN from the zero deviation
  // would fail the comparison with 0 below, since NaN equals nothing.
  for(const TensorPtr* t : {&zeros, &none, &gx, &gg, &gb})
    (*t)->set(0.f);
  cpu::LayerNormalization(y, zeros, gamma, beta, 1e-5f);
  cpu::LayerNormalizationGrad(gx, gg, gb, none, y, zeros, gamma, beta, 1e-5f);
  for(const TensorPtr* t : {&gx, &gg, &gb})
    for(float v : values(*t))
      EXPECT_EQ(v, 0.f);
}

}  // namespace
