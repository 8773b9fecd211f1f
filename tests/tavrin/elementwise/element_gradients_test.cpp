// The gradient functors of the element-wise operators against central differences of a plain
// double-precision reference of their forward, over broadcast shapes, and their exact cases.

#include "gradient_util.h"
#include "test_util.h"

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

namespace {

using namespace elementwise_test;
using namespace gradient_test;
namespace fn = tavrin::functional;
using tavrin::Shape;

// Adds f's value into out, as a backward step does.
template <typename F, typename... B>
void add(const F& f, Buffer& out, B&... inputs) {
  // Sums f over the dimensions where out has size 1 and the inputs are larger, then adds that to
  // what out already holds. For an out of [1, 5] and inputs of [3, 5], an element gains the sum of
  // three rows. Callers have to fill out beforehand, because its old content stays in the result.
  aggregate(f, 0.f, fn::AggPlus{}, 1.f, out, inputs...);
}

// The generator is taken by reference, so the draws continue one shared sequence: adding, removing
// or reordering a case changes the random data of the cases that run after it.
std::vector<float> uniform(int n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(rng);
  return v;
}

// Keeps values at least 0.05 from a kink, so that no difference step crosses it.
void avoid(std::vector<float>& v, const std::vector<float>& kinks) {
  // Values under 0.05 from k move to 0.1 from it, on the side they were on: at k = 0, -0.02
  // becomes -0.1 and 0.01 becomes 0.1, while x == k goes up. The kinks are handled in turn on the
  // value as already moved, so they have to lie well apart, as -0.7 and 0.7 do.
  for(float& x : v)
    for(float k : kinks)
      if(std::abs(x - k) < 0.05f)
        x = k + (x < k ? -0.1f : 0.1f);
}

// Index of output element (i, j) in an operand of shape [rows, cols] broadcast to [M, N].
int at(const Shape& s, int i, int j) {
  // Needs a shape of rank two. Element (2, 3) gives 0 * 5 + 3 = 3 in [1, 5], 2 * 1 + 0 = 2 in [3,
  // 1] and 2 * 5 + 3 = 13 in [3, 5]. The reference values are read this way, so they do not lean
  // on the kernel's own broadcasting.
  const int rows = s[0], cols = s[1];
  return (rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j);
}

// One operator with two children. f is both the expected forward value and the function the
// differences are taken of, so float rounding in the kernel does not get into the wanted
// gradients.
struct BinaryCase {
  const char* name;
  std::function<double(double, double)> f;
  // Has to run before backward, which may read the result as y.
  std::function<void(Buffer& out, Buffer& a, Buffer& b)> forward;
  // Adds the gradients of a and b, from the node's gradient adj and value y.
  std::function<void(Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer& y)> backward;
  // The ranges a and b are drawn from. They also keep the samples off points where a difference
  // quotient is useless: div draws b from 0.5 to 2, away from the pole at 0.
  float aLo, aHi, bLo, bHi;
  bool apart;  // a and b kept apart: the gradient has a kink at a == b
};

// In these rows ga and gb have the shapes of their own child, while adj and y have the broadcast
// shape. Parameters a backward does not need stay unnamed. Operands must follow the parameter
// order of the functor, which a swap of two buffers would break without a compile error.
const BinaryCase kBinary[] = {
    {"plus", [](double a, double b) { return a + b; },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Plus{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer&, Buffer&, Buffer&) {
       // The derivative is 1 for both children, so adj passes through unchanged and only the
       // reduction to the child's shape does any work.
       add(fn::Identity{}, ga, adj);
       add(fn::Identity{}, gb, adj);
     },
     -2, 2, -2, 2, false},
    {"minus", [](double a, double b) { return a - b; },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Minus{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer&, Buffer&, Buffer&) {
       add(fn::Identity{}, ga, adj);
       add(fn::NegateGrad{}, gb, adj);
     },
     -2, 2, -2, 2, false},
    {"mult", [](double a, double b) { return a * b; },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Mult{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer&) {
       // The derivative for one child is the other child, hence the crossed operands: ga takes b
       // and gb takes a.
       add(fn::Product{}, ga, adj, b);
       add(fn::Product{}, gb, adj, a);
     },
     -2, 2, -2, 2, false},
    {"div", [](double a, double b) { return a / b; },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Div{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer&) {
       // The derivative for a is 1 / b and needs no a; for b it is -a / (b * b) and needs both.
       // With adj = 1, a = 1 and b = 0.5 they are 2 and -4.
       add(fn::DivGrad1{}, ga, adj, b);
       add(fn::DivGrad2{}, gb, adj, a, b);
     },
     -2, 2, 0.5f, 2, false},
    {"logaddexp", [](double a, double b) { return std::log(std::exp(a) + std::exp(b)); },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::LogAddExp{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer&) {
       // The children share adj in the proportions exp(a) and exp(b) over their sum, so equal
       // values get half each.
       add(fn::LogAddExpGrad1{}, ga, adj, a, b);
       add(fn::LogAddExpGrad2{}, gb, adj, a, b);
     },
     -3, 3, -3, 3, false},
    {"max", [](double a, double b) { return std::max(a, b); },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Maximum{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer&) {
       // The larger child takes the whole of adj and the other nothing. The derivative jumps where
       // a == b, hence the true at the end of the row; ties are pinned in ExactCases instead.
       add(fn::MaximumGrad1{}, ga, adj, a, b);
       add(fn::MaximumGrad2{}, gb, adj, a, b);
     },
     -2, 2, -2, 2, true},
    {"min", [](double a, double b) { return std::min(a, b); },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Minimum{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer& a, Buffer& b, Buffer&) {
       add(fn::MinimumGrad1{}, ga, adj, a, b);
       add(fn::MinimumGrad2{}, gb, adj, a, b);
     },
     -2, 2, -2, 2, true},
    {"tanh of a sum", [](double a, double b) { return std::tanh(a + b); },
     [](Buffer& o, Buffer& a, Buffer& b) { element(fn::Tanh2{}, o, a, b); },
     [](Buffer& ga, Buffer& gb, Buffer& adj, Buffer&, Buffer&, Buffer& y) {
       // The derivative of tanh(a + b) is 1 - y * y for both children, so this backward reads the
       // node's value and not its inputs. With y still at its initial 0 it would pass adj on
       // unchanged.
       add(fn::TanhGrad{}, ga, adj, y);
       add(fn::TanhGrad{}, gb, adj, y);
     },
     -1, 1, -1, 1, false},
};

// [m, n] against [1, n] and [m, 1], both ways round, an outer product of [m, 1] and [1, n], and
// a last dimension of 8 that runs the forward on vectors.
const std::pair<Shape, Shape> kBroadcasts[] = {
    {{3, 5}, {3, 5}}, {{3, 5}, {1, 5}}, {{3, 5}, {3, 1}}, {{1, 5}, {3, 5}},
    {{3, 1}, {3, 5}}, {{3, 1}, {1, 5}}, {{2, 8}, {1, 8}}, {{2, 8}, {2, 8}},
};

// For an operator and a pair of shapes the order is: draw inputs, check the forward, take numeric
// gradients of the reference, then run the backward and compare. The forward has to come first, as
// it also fills y for the backward.
TEST(ElementGradients, BinaryAgainstCentralDifferencesOverBroadcasts) {
  std::mt19937 rng(7);
  for(const BinaryCase& c : kBinary) {
    for(const auto& shapes : kBroadcasts) {
      // named copies, not structured bindings: lambdas below capture them
      const Shape sa = shapes.first, sb = shapes.second;
      // The larger size wins per dimension, which is the broadcast shape as long as sizes differ
      // only where one of them is 1: [3, 1] with [1, 5] gives [3, 5].
      const Shape so{std::max(sa[0], sb[0]), std::max(sa[1], sb[1])};
      SCOPED_TRACE(std::string(c.name) + " " + sa.toString() + " with " + sb.toString());
      Buffer a(sa, uniform(sa.elements(), c.aLo, c.aHi, rng)), b(sb, uniform(sb.elements(), c.bLo, c.bHi, rng));
      if(c.apart)
        for(int i = 0; i < so[0]; ++i)
          for(int j = 0; j < so[1]; ++j) {
            // A reference into b, so the assignment below changes the buffer itself: a = 1.00 with
            // b = 1.03 turns into b = 1.10. This has to happen before the forward and the
            // differences read b.
            float& x = b.values[at(sb, i, j)];
            const float y = a.values[at(sa, i, j)];
            if(std::abs(x - y) < 0.05f)
              x = y + 0.1f;
          }
      // Random weights for the output elements. They turn the output into one number, and they
      // differ between elements, so a gradient that lands at the wrong position shows up in the
      // comparison.
      Buffer adj(so, uniform(so.elements(), -1, 1, rng)), y(so, 0.f);

      // The forward kernel agrees with the reference the differences are taken of.
      c.forward(y, a, b);
      for(int i = 0; i < so[0]; ++i)
        for(int j = 0; j < so[1]; ++j) {
          // The bound has an absolute part for results near 0 and a relative one for large
          // results: at want = 4 it is 5e-6. A miss ends the whole test, since gradients of a
          // wrong forward would say little.
          const double want = c.f(a.values[at(sa, i, j)], b.values[at(sb, i, j)]);
          ASSERT_NEAR(y.values[i * so[1] + j], want, 1e-6 + 1e-6 * std::abs(want));
        }

      // The scalar whose gradient the backward should produce: the sum of adj times f over the
      // output. It captures by reference and reads a.values and b.values afresh on a call, which
      // is how a change made to one input element reaches the result.
      auto loss = [&] {
        double l = 0;
        for(int i = 0; i < so[0]; ++i)
          for(int j = 0; j < so[1]; ++j)
            l += adj.values[i * so[1] + j] * c.f(a.values[at(sa, i, j)], b.values[at(sb, i, j)]);
        return l;
      };
      // Both calls use the same loss, so the second one relies on a.values holding its original
      // content again after the first.
      const std::vector<double> wantA = numericGradient(a.values, kReference.step, loss);
      const std::vector<double> wantB = numericGradient(b.values, kReference.step, loss);

      // Two runs into gradients that already hold 0.25: each run adds its share.
      Buffer ga(sa, 0.25f), gb(sb, 0.25f);
      c.backward(ga, gb, adj, a, b, y);
      c.backward(ga, gb, adj, a, b, y);
      // An element whose gradient is 0.5 holds 0.25 + 0.5 + 0.5 = 1.25 by now; perCall gets the
      // start value and the number of runs to bring that back to 0.5. A backward that overwrote
      // instead of adding would miss the target.
      EXPECT_TRUE(closeTo(perCall(ga.values, 0.25f, 2), wantA, kReference)) << "first child";
      EXPECT_TRUE(closeTo(perCall(gb.values, 0.25f, 2), wantB, kReference)) << "second child";
    }
  }
}

// The one-child counterpart of BinaryCase, without broadcasting: x, y and both gradients share one
// shape.
struct UnaryCase {
  const char* name;
  std::function<double(double)> f;
  std::function<void(Buffer& y, Buffer& x)> forward;
  std::function<void(Buffer& gx, Buffer& adj, Buffer& x, Buffer& y)> backward;
  float lo, hi;
  // Points where the derivative jumps; samples are moved off them before use. Empty for smooth
  // functions.
  std::vector<float> kinks;
};

// In double, for the references of sigmoid, swish and gelu; the float functors are not used to
// check themselves.
double sigmoid(double x) {
  return 1 / (1 + std::exp(-x));
}

// Operand order varies between the functors: the gradients of clip, abs, sqrt and square take x or
// y before adj, the others take adj first. The references of gelu and sqrt widen the float
// constants 1.702f and 1e-3f to double, so that they use exactly the constant the functor holds.
const UnaryCase kUnary[] = {
    {"negate",
     [](double x) { return -x; },
     [](Buffer& y, Buffer& x) { element(fn::Neg{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer&) { add(fn::NegateGrad{}, g, adj); },
     -2,
     2,
     {}},
    {"scalar_add",
     [](double x) { return 1.5 + x; },
     [](Buffer& y, Buffer& x) { element(fn::ScalarAdd{1.5f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer&) { add(fn::Identity{}, g, adj); },
     -2,
     2,
     {}},
    {"scalar_mult",
     [](double x) { return -1.5 * x; },
     [](Buffer& y, Buffer& x) { element(fn::ScalarMult{-1.5f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer&) { add(fn::ScalarMultGrad{-1.5f}, g, adj); },
     -2,
     2,
     {}},
    {"sigmoid",
     sigmoid,
     [](Buffer& y, Buffer& x) { element(fn::Sigmoid{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer& y) { add(fn::SigmoidGrad{}, g, adj, y); },
     -4,
     4,
     {}},
    {"tanh",
     [](double x) { return std::tanh(x); },
     [](Buffer& y, Buffer& x) { element(fn::Tanh{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer& y) { add(fn::TanhGrad{}, g, adj, y); },
     -2,
     2,
     {}},
    {"ReLU",
     [](double x) { return x > 0 ? x : 0; },
     [](Buffer& y, Buffer& x) { element(fn::ReLU{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::ReLUGrad{}, g, adj, x); },
     -2,
     2,
     {0.f}},
    {"PReLU",
     [](double x) { return x > 0 ? x : 0.25 * x; },
     [](Buffer& y, Buffer& x) { element(fn::PReLU{0.25f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::PReLUGrad{0.25f}, g, adj, x); },
     -2,
     2,
     {0.f}},
    {"swish",
     [](double x) { return x * sigmoid(x); },
     [](Buffer& y, Buffer& x) { element(fn::Swish{1.f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer& y) { add(fn::SwishGrad{1.f}, g, adj, x, y); },
     -4,
     4,
     {}},
    {"gelu",
     [](double x) { return x * sigmoid(double(1.702f) * x); },
     [](Buffer& y, Buffer& x) { element(fn::Swish{1.702f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer& y) { add(fn::SwishGrad{1.702f}, g, adj, x, y); },
     -4,
     4,
     {}},
    {"clip",
     [](double x) { return std::abs(x) < 0.7 ? x : (x > 0 ? 0.7 : -0.7); },
     [](Buffer& y, Buffer& x) { element(fn::Clip{0.7f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::ClipGrad{0.7f}, g, x, adj); },
     -2,
     2,
     {-0.7f, 0.7f}},
    {"abs",
     [](double x) { return std::abs(x); },
     [](Buffer& y, Buffer& x) { element(fn::Abs{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::AbsGrad{}, g, x, adj); },
     -2,
     2,
     {0.f}},
    {"log",
     [](double x) { return std::log(x); },
     [](Buffer& y, Buffer& x) { element(fn::Log{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::LogGrad{}, g, adj, x); },
     0.2f,
     3,
     {}},
    {"exp",
     [](double x) { return std::exp(x); },
     [](Buffer& y, Buffer& x) { element(fn::Exp{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::ExpGrad{}, g, adj, x); },
     -2,
     2,
     {}},
    {"sin",
     [](double x) { return std::sin(x); },
     [](Buffer& y, Buffer& x) { element(fn::Sin{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::SinGrad{}, g, adj, x); },
     -3,
     3,
     {}},
    {"sqrt",
     [](double x) { return std::sqrt(double(1e-3f) + x); },
     [](Buffer& y, Buffer& x) { element(fn::Sqrt{1e-3f}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer&, Buffer& y) { add(fn::SqrtGrad{}, g, y, adj); },
     0.1f,
     3,
     {}},
    {"square",
     [](double x) { return x * x; },
     [](Buffer& y, Buffer& x) { element(fn::Square{}, y, x); },
     [](Buffer& g, Buffer& adj, Buffer& x, Buffer&) { add(fn::SquareGrad{}, g, x, adj); },
     -2,
     2,
     {}},
};

TEST(ElementGradients, UnaryAgainstCentralDifferences) {
  std::mt19937 rng(11);
  for(const UnaryCase& c : kUnary) {
    // A last dimension of 5 runs the forward on one float, of 8 on vectors.
    for(const Shape& shape : {Shape{3, 5}, Shape{2, 8}}) {
      SCOPED_TRACE(std::string(c.name) + " " + shape.toString());
      std::vector<float> values = uniform(shape.elements(), c.lo, c.hi, rng);
      // Must come before x is built from these values, as both the forward and the differences
      // work on x.
      avoid(values, c.kinks);
      Buffer x(shape, values), adj(shape, uniform(shape.elements(), -1, 1, rng)), y(shape, 0.f);
      // Fills y, which the backward of sigmoid, tanh, swish, gelu and sqrt reads.
      c.forward(y, x);
      for(int i = 0; i < shape.elements(); ++i)
        ASSERT_NEAR(y.values[i], c.f(x.values[i]), 2e-6 + 2e-6 * std::abs(c.f(x.values[i])));
      // Reads x.values on a call, so the changes numericGradient makes to single elements show in
      // the sum.
      auto loss = [&] {
        double l = 0;
        for(int i = 0; i < shape.elements(); ++i)
          l += adj.values[i] * c.f(x.values[i]);
        return l;
      };
      const std::vector<double> want = numericGradient(x.values, kReference.step, loss);
      Buffer g(shape, 0.25f);
      // Run twice on purpose: starting from 0.25, the result is right only if both runs add to
      // what they find.
      c.backward(g, adj, x, y);
      c.backward(g, adj, x, y);
      EXPECT_TRUE(closeTo(perCall(g.values, 0.25f, 2), want, kReference));
    }
  }
}

// One gradient element: f of one-element inputs added into 0.
template <typename F, std::size_t... I>
float oneAt(const F& f, std::array<float, sizeof...(I)> inputs, std::index_sequence<I...>) {
  // Expands to one single-element buffer per input. The buffers are named because add takes its
  // inputs by non-const reference and could not bind temporaries.
  std::array<Buffer, sizeof...(I)> b{{Buffer(Shape{1}, std::vector<float>{inputs[I]})...}};
  Buffer out(Shape{1}, 0.f);
  add(f, out, b[I]...);
  return out.values[0];
}
template <typename F, typename... V>
float one(const F& f, V... inputs) {
  // Converts the arguments to float, so rows can mix int and float literals. Since the result is
  // added into +0, a functor value of -0 comes back as +0; the sign of a zero gradient cannot be
  // tested this way.
  return oneAt(f, std::array<float, sizeof...(V)>{{float(inputs)...}}, std::index_sequence_for<V...>());
}

// Pins ties, zeros, infinities and NaN, which random samples do not reach. The arguments of one
// follow the functor's order: for ClipGrad{0.7f}, 0.7f is x and 3 is adj, for SqrtGrad{} 4 is y
// and 1 is adj, giving 1 / (2 * 4) = 0.125.
TEST(ElementGradients, ExactCases) {
  struct Case {
    const char* what;
    float got, want;
  };
  // Chosen for DivGrad2: small squared is 2^-152, below the smallest float 2^-149, and rounds to
  // 0, so -tiny / 0 is -inf although the exact quotient is -2^52. The row with 2^64 is the
  // opposite end: its square overflows to inf and the quotient becomes 0.
  const float tiny = std::ldexp(1.f, -100), small = std::ldexp(1.f, -76);
  // An infinite adj giving NaN shows that the functor multiplies by a factor of 0 rather than
  // skipping the term. NaN in a maximum fails both comparisons, so neither child receives
  // anything.
  const Case cases[] = {
      {"ReLU at 0", one(fn::ReLUGrad{}, 5, 0), 0.f},
      {"ReLU just above 0", one(fn::ReLUGrad{}, 5, 1e-30f), 5.f},
      {"ReLU at -0", one(fn::ReLUGrad{}, 5, -0.f), 0.f},
      {"ReLU, x <= 0 and an infinite adj", one(fn::ReLUGrad{}, kInf, -1), kNaN},
      {"PReLU at 0 takes the slope", one(fn::PReLUGrad{0.25f}, 4, 0), 1.f},
      {"max tie: nothing to the first child", one(fn::MaximumGrad1{}, 2, 3, 3), 0.f},
      {"max tie: everything to the second child", one(fn::MaximumGrad2{}, 2, 3, 3), 2.f},
      {"min tie: nothing to the first child", one(fn::MinimumGrad1{}, 2, 3, 3), 0.f},
      {"min tie: everything to the second child", one(fn::MinimumGrad2{}, 2, 3, 3), 2.f},
      {"max with NaN", one(fn::MaximumGrad1{}, 2, kNaN, 1) + one(fn::MaximumGrad2{}, 2, kNaN, 1), 0.f},
      {"log-add-exp of equal values, first", one(fn::LogAddExpGrad1{}, 2, 1, 1), 1.f},
      {"log-add-exp of equal values, second", one(fn::LogAddExpGrad2{}, 2, 1, 1), 1.f},
      {"log-add-exp at +inf", one(fn::LogAddExpGrad1{}, 2, kInf, 1), 2.f},
      {"division: b squared rounds to 0", one(fn::DivGrad2{}, 1, tiny, small), -kInf},
      {"division by +0", one(fn::DivGrad1{}, 1, 0.f), kInf},
      {"division: b squared overflows", one(fn::DivGrad2{}, 1, 1, std::ldexp(1.f, 64)), 0.f},
      {"log-add-exp at +inf, the other child", one(fn::LogAddExpGrad2{}, 2, kInf, 1), 0.f},
      {"log-add-exp of two +inf", one(fn::LogAddExpGrad1{}, 2, kInf, kInf), kNaN},
      {"square root at y = 4", one(fn::SqrtGrad{}, 4, 1), 0.125f},
      {"square at x = 3", one(fn::SquareGrad{}, 3, 0.5f), 3.f},
      {"swish at 0", one(fn::SwishGrad{1.f}, 2, 0, 0), 1.f},
      {"clip at the bound", one(fn::ClipGrad{0.7f}, 0.7f, 3), 0.f},
      {"clip of NaN passes", one(fn::ClipGrad{0.7f}, kNaN, 3), 3.f},
      {"clip with a NaN bound passes", one(fn::ClipGrad{kNaN}, 5, 3), 3.f},
      {"abs at 0", one(fn::AbsGrad{}, 0, 3), 0.f},
      {"abs below 0", one(fn::AbsGrad{}, -2, 3), -3.f},
      {"sigmoid at y = 1 with an infinite adj", one(fn::SigmoidGrad{}, kInf, 1), kNaN},
      {"sigmoid at y = 0", one(fn::SigmoidGrad{}, 3, 0), 0.f},
      {"tanh at y = -1", one(fn::TanhGrad{}, 3, -1), 0.f},
      {"log at 0 with adj 0", one(fn::LogGrad{}, 0, 0), kNaN},
      {"scalar mult by 0 of an infinite adj", one(fn::ScalarMultGrad{0.f}, kInf), kNaN},
      {"negate flips the sign of 0", one(fn::NegateGrad{}, 0.f), 0.f},
  };
  // sameFloat and not ==, because several rows want NaN, which is unequal to itself.
  for(const Case& c : cases)
    EXPECT_TRUE(sameFloat(c.got, c.want)) << c.what;
}

// The gradient clip, in place, at every width.
TEST(ElementGradients, ClipGradientInPlace) {
  // A bound c with eight input elements and what they become.
  struct Case {
    float c;
    std::vector<float> in, want;
  };
  // The wanted values follow one rule: where |x| >= c the result is sign(x) * c, otherwise x
  // stays. NaN in x or c fails the comparison, so x stays. Both zeros have sign +0, so -0 becomes
  // +0 at bound 0, and 0 * -2 = -0 at bound -2. There 5 becomes -2 and -3 becomes 2.
  const Case cases[] = {
      {1.f, {0.5f, -3, 1, -1, kInf, -kInf, -0.f, kNaN}, {0.5f, -1, 1, -1, 1, -1, -0.f, kNaN}},
      {0.f, {2, -2, 0.f, -0.f, kNaN, 0.5f, -0.5f, 7}, {0.f, -0.f, 0.f, 0.f, kNaN, 0.f, -0.f, 0.f}},
      {kNaN, {2, -2, 0.f, -0.f, kNaN, kInf, 1e30f, -7}, {2, -2, 0.f, -0.f, kNaN, kInf, 1e30f, -7}},
      {-2.f, {5, -3, 0.f, -0.f, kNaN, 1, -1, 0.5f}, {-2, 2, -0.f, -0.f, kNaN, -2, 2, -2}},
  };
  for(const Case& c : cases) {
    // [4, 16] runs on 8 lanes, [4, 12] on 4, [4, 6] on one float.
    for(const Shape& shape : {Shape{4, 16}, Shape{4, 12}, Shape{4, 6}}) {
      std::vector<float> in(shape.elements()), want(shape.elements());
      for(int i = 0; i < shape.elements(); ++i) {
        // Repeats the eight values through the buffer: element 11 takes value 3. The three shapes
        // have 64, 48 and 24 elements, so the pattern fits a whole number of times.
        in[i] = c.in[i % c.in.size()];
        want[i] = c.want[i % c.want.size()];
      }
      Buffer g(shape, in);
      // With a single buffer the functor reads and writes the same elements, so g has to hold the
      // input before the call.
      element(fn::ClipGradient{c.c}, g);
      for(int i = 0; i < shape.elements(); ++i)
        ASSERT_TRUE(sameFloat(g.values[i], want[i])) << "c " << c.c << " " << shape.toString() << " element " << i;
    }
  }
}

}  // namespace
