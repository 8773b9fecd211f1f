#pragma once

// The element-wise expressions the kernels of tavrin/tensors/cpu/element.h evaluate. Each is a
// small value holding the floats it captured from its node; its arithmetic (operand order,
// association, which function at which width) lives in functors.inl, compiled into the kernels.
// An element functor is called with the input elements in the order the caller passed the
// tensors; one whose `readsOutput` is true gets the output's current element first. Aggregate
// functors and aggregations run on single floats.

#include "tavrin/functional/scalar_ops.h"

namespace tavrin {
namespace functional {

#define TAVRIN_FUNCTOR_1(Name)      \
  struct Name {                     \
    template <typename T>           \
    T operator()(const T& x) const; \
  }
#define TAVRIN_FUNCTOR_2(Name)                  \
  struct Name {                                 \
    template <typename T>                       \
    T operator()(const T& a, const T& b) const; \
  }

// Arithmetic.
/// a + b.
TAVRIN_FUNCTOR_2(Plus);
/// a - b.
TAVRIN_FUNCTOR_2(Minus);
/// a * b.
TAVRIN_FUNCTOR_2(Mult);
/// a / b.
TAVRIN_FUNCTOR_2(Div);
/// -x: 0 - x on vectors, a sign flip on one float.
TAVRIN_FUNCTOR_1(Neg);
/// x * x.
TAVRIN_FUNCTOR_1(Square);

/// s + x.
struct ScalarAdd {
  float s;
  template <typename T>
  T operator()(const T& x) const;
};
/// s * x.
struct ScalarMult {
  float s;
  template <typename T>
  T operator()(const T& x) const;
};

// Comparison and log-add-exp.
/// log(exp(a) + exp(b)) with the platform's expf and log1pf at every width.
TAVRIN_FUNCTOR_2(LogAddExp);
/// Vectors: a where a > b, otherwise b. One float: b where b > a, otherwise a.
TAVRIN_FUNCTOR_2(Maximum);
/// a where a < b, otherwise b.
TAVRIN_FUNCTOR_2(Minimum);
/// 1 where ([a > b] - [a < b] == c) differs from n, else 0. c is -1, 0 or 1; n is 0 or 1.
struct Cmp {
  float c;
  float n;
  template <typename T>
  T operator()(const T& a, const T& b) const;
};

// Activations.
/// The logistic sigmoid: e / (e + 1) on vectors, the two-branch form on one float.
TAVRIN_FUNCTOR_1(Sigmoid);
/// tanh(x).
TAVRIN_FUNCTOR_1(Tanh);
/// tanh(a + b).
TAVRIN_FUNCTOR_2(Tanh2);
/// tanh((a + b) + c).
struct Tanh3 {
  template <typename T>
  T operator()(const T& a, const T& b, const T& c) const;
};
/// (a + b) + c: the first pass of a tangent over more than three children.
struct Sum3 {
  template <typename T>
  T operator()(const T& a, const T& b, const T& c) const;
};
/// x + out: adds one more child into the output.
struct AddToOutput {
  static constexpr bool readsOutput = true;
  template <typename T>
  T operator()(const T& out, const T& x) const;
};
/// tanh(out), in place.
struct TanhInPlace {
  static constexpr bool readsOutput = true;
  template <typename T>
  T operator()(const T& out) const;
};
/// Vectors: 0 where 0 > x, otherwise x. One float: x where x > 0, otherwise +0.
TAVRIN_FUNCTOR_1(ReLU);
/// x where x > 0, otherwise x * alpha.
struct PReLU {
  float alpha;
  template <typename T>
  T operator()(const T& x) const;
};
/// sigmoid(b * x) * x.
struct Swish {
  float b;
  template <typename T>
  T operator()(const T& x) const;
};

// Clip and absolute value.
/// sign(x) * c where c <= |x|, otherwise x.
struct Clip {
  float c;
  template <typename T>
  T operator()(const T& x) const;
};
/// x with its sign bit cleared.
TAVRIN_FUNCTOR_1(Abs);
/// out = sign(out) * c where c <= |out|, otherwise out: clips a gradient in place.
struct ClipGradient {
  static constexpr bool readsOutput = true;
  float c;
  template <typename T>
  T operator()(const T& out) const;
};

// Unary maths.
/// Natural logarithm: polynomial on vectors, logf on one float.
TAVRIN_FUNCTOR_1(Log);
/// Exponential: polynomial on vectors, expf on one float.
TAVRIN_FUNCTOR_1(Exp);
/// Sine: polynomial on vectors, sinf on one float.
TAVRIN_FUNCTOR_1(Sin);
/// sqrt(eps + x).
struct Sqrt {
  float eps;
  template <typename T>
  T operator()(const T& x) const;
};
/// sqrt(out), in place: the last step of the root-mean-square reduction.
struct SqrtInPlace {
  static constexpr bool readsOutput = true;
  template <typename T>
  T operator()(const T& out) const;
};

// Initialisers, in place on uniform random numbers t.
/// (t < prob ? 1 : 0) * scale + shift.
struct BernoulliMask {
  static constexpr bool readsOutput = true;
  float prob;
  float scale;
  float shift;
  template <typename T>
  T operator()(const T& t) const;
};
/// -log(-log(t)).
struct Gumbel {
  static constexpr bool readsOutput = true;
  template <typename T>
  T operator()(const T& t) const;
};

// Highway gate. The mixing pass reads g = sigmoid(gate) from the output, so the output must not
// share memory with its inputs; the gradient passes add to the output.
/// out = (g * in1) + ((one - g) * in2) with g = out.
struct HighwayMix {
  static constexpr bool readsOutput = true;
  float one = 1.f;
  template <typename T>
  T operator()(const T& g, const T& in1, const T& in2) const;
};
/// out += sigmoid(gate) * adj (inputs gate, adj).
struct HighwayGradIn1 {
  static constexpr bool readsOutput = true;
  template <typename T>
  T operator()(const T& out, const T& gate, const T& adj) const;
};
/// out += (one - sigmoid(gate)) * adj (inputs gate, adj).
struct HighwayGradIn2 {
  static constexpr bool readsOutput = true;
  float one = 1.f;
  template <typename T>
  T operator()(const T& out, const T& gate, const T& adj) const;
};
/// out += ((s * (one - s)) * (in1 - in2)) * adj with s = sigmoid(gate) (inputs gate, in1, in2, adj).
struct HighwayGradGate {
  static constexpr bool readsOutput = true;
  float one = 1.f;
  template <typename T>
  T operator()(const T& out, const T& gate, const T& in1, const T& in2, const T& adj) const;
};

// Aggregate functors (one float at a time).
/// The input itself.
struct Identity {
  float operator()(float x) const { return x; }
};
/// a * b.
struct Product {
  float operator()(float a, float b) const { return a * b; }
};
/// x * x.
struct SumSquares {
  float operator()(float x) const { return x * x; }
};

// Gradient functors: the value each backward step adds into a child's gradient, summed over
// the positions that broadcast onto each of its elements. Inputs in the order the node passes
// them after the receiving gradient; adj is the node's gradient, y its value.
/// -adj, a sign flip.
struct NegateGrad {
  float operator()(float adj) const { return negate(adj); }
};
/// (one * adj) / b (inputs adj, b): the divided child.
struct DivGrad1 {
  float one = 1.f;
  float operator()(float adj, float b) const { return (one * adj) / b; }
};
/// ((-adj) * a) / (b * b) (inputs adj, a, b): the divisor; b squared on its own, one division.
struct DivGrad2 {
  float operator()(float adj, float a, float b) const { return (negate(adj) * a) / (b * b); }
};
/// sigmoid(a - b) * adj (inputs adj, a, b).
struct LogAddExpGrad1 {
  float operator()(float adj, float a, float b) const { return sigmoid(a - b) * adj; }
};
/// sigmoid(b - a) * adj (inputs adj, a, b).
struct LogAddExpGrad2 {
  float operator()(float adj, float a, float b) const { return sigmoid(b - a) * adj; }
};
/// [a > b] * adj (inputs adj, a, b): a tie goes wholly to the second child.
struct MaximumGrad1 {
  float operator()(float adj, float a, float b) const { return gt(a, b) * adj; }
};
/// [b >= a] * adj (inputs adj, a, b).
struct MaximumGrad2 {
  float operator()(float adj, float a, float b) const { return ge(b, a) * adj; }
};
/// [b > a] * adj (inputs adj, a, b): a tie goes wholly to the second child.
struct MinimumGrad1 {
  float operator()(float adj, float a, float b) const { return gt(b, a) * adj; }
};
/// [a >= b] * adj (inputs adj, a, b).
struct MinimumGrad2 {
  float operator()(float adj, float a, float b) const { return ge(a, b) * adj; }
};
/// s * adj.
struct ScalarMultGrad {
  float s;
  float operator()(float adj) const { return s * adj; }
};
/// (c <= |x| ? 0 : 1) * adj (inputs x, adj): no gradient where the forward clipped.
struct ClipGrad {
  float c;
  float operator()(float x, float adj) const { return clipGrad(x, c) * adj; }
};
/// (adj * y) * (one - y) (inputs adj, y).
struct SigmoidGrad {
  float one = 1.f;
  float operator()(float adj, float y) const { return (adj * y) * (one - y); }
};
/// (one - y * y) * adj (inputs adj, y).
struct TanhGrad {
  float one = 1.f;
  float operator()(float adj, float y) const { return (one - y * y) * adj; }
};
/// (x > 0 ? 1 : 0) * adj (inputs adj, x).
struct ReLUGrad {
  float operator()(float adj, float x) const { return reluGrad(x) * adj; }
};
/// (x > 0 ? 1 : alpha) * adj (inputs adj, x).
struct PReLUGrad {
  float alpha;
  float operator()(float adj, float x) const { return preluGrad(x, alpha) * adj; }
};
/// ((y * b) + sigmoid(b * x) * (one - y * b)) * adj (inputs adj, x, y): from the node's value,
/// never recomputing x * sigmoid(b * x).
struct SwishGrad {
  float b;
  float one = 1.f;
  float operator()(float adj, float x, float y) const {
    const float q = one - y * b;
    const float s = sigmoid(b * x);
    return ((y * b) + s * q) * adj;
  }
};
/// (adj * x) / y (inputs adj, x, y), run with the scale 1/n of the mean inside the root.
struct RmsGrad {
  float operator()(float adj, float x, float y) const { return (adj * x) / y; }
};
/// (two * adj) * x (inputs adj, x), run with the scale 1/n of the mean.
struct MeanSqrGrad {
  float two = 2.f;
  float operator()(float adj, float x) const { return (two * adj) * x; }
};
/// expf(x - y) * adj (inputs adj, x, y).
struct LogSumExpGrad {
  float operator()(float adj, float x, float y) const { return exp(x - y) * adj; }
};
/// adj / x (inputs adj, x).
struct LogGrad {
  float operator()(float adj, float x) const { return adj / x; }
};
/// expf(x) * adj (inputs adj, x): recomputed from the child's value with the library expf.
struct ExpGrad {
  float operator()(float adj, float x) const { return exp(x) * adj; }
};
/// cosf(x) * adj (inputs adj, x).
struct SinGrad {
  float operator()(float adj, float x) const { return cos(x) * adj; }
};
/// ((one / y) * half) * adj (inputs y, adj): from the node's value.
struct SqrtGrad {
  float half = 0.5f;
  float one = 1.f;
  float operator()(float y, float adj) const { return ((one / y) * half) * adj; }
};
/// (two * x) * adj (inputs x, adj).
struct SquareGrad {
  float two = 2.f;
  float operator()(float x, float adj) const { return (two * x) * adj; }
};
/// sign(x) * adj (inputs x, adj): 0 at both zeros and at NaN.
struct AbsGrad {
  float operator()(float x, float adj) const { return detail::sign(x) * adj; }
};

// Aggregations agg(acc, x), the running value first.
/// acc + x.
struct AggPlus {
  float operator()(float acc, float x) const { return acc + x; }
};
/// acc where acc < x, otherwise x: x wins ties and NaN.
struct AggMin {
  float operator()(float acc, float x) const { return acc < x ? acc : x; }
};
/// x where x > acc, otherwise acc: acc wins ties and NaN.
struct AggMax {
  float operator()(float acc, float x) const { return x > acc ? x : acc; }
};
/// acc * x.
struct AggProd {
  float operator()(float acc, float x) const { return acc * x; }
};
/// log-add-exp of acc and x with the platform's expf and log1pf.
struct AggLogAddExp {
  float operator()(float acc, float x) const { return logaddexp(acc, x); }
};

#undef TAVRIN_FUNCTOR_1
#undef TAVRIN_FUNCTOR_2

}  // namespace functional
}  // namespace tavrin
