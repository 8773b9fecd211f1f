#pragma once

// The arithmetic of the element-wise functors, for float, float32x4 and float32x8. Include only
// from units built with AVX and without FMA. Every expression keeps the operand order and
// association of its operator; captured floats meet vectors in every lane.

#include "tavrin/functional/functors.h"
#include "tavrin/functional/scalar_ops.h"
#include "tavrin/functional/vector_math.h"

namespace tavrin {
namespace functional {

namespace detail {
// Negation: 0 - x on vectors, a sign flip on one float.
inline float neg(const float& x) {
  return negate(x);
}
inline float32x4 neg(const float32x4& x) {
  return -x;
}
inline float32x8 neg(const float32x8& x) {
  return -x;
}
}  // namespace detail

template <typename T>
T Plus::operator()(const T& a, const T& b) const {
  return a + b;
}
template <typename T>
T Minus::operator()(const T& a, const T& b) const {
  return a - b;
}
template <typename T>
T Mult::operator()(const T& a, const T& b) const {
  return a * b;
}
template <typename T>
T Div::operator()(const T& a, const T& b) const {
  return a / b;
}
template <typename T>
T Neg::operator()(const T& x) const {
  return detail::neg(x);
}
template <typename T>
T Square::operator()(const T& x) const {
  return x * x;
}
template <typename T>
T ScalarAdd::operator()(const T& x) const {
  return T(s) + x;
}
template <typename T>
T ScalarMult::operator()(const T& x) const {
  return T(s) * x;
}

template <typename T>
T LogAddExp::operator()(const T& a, const T& b) const {
  return logaddexp(a, b);
}
template <typename T>
T Maximum::operator()(const T& a, const T& b) const {
  return max(a, b);
}
template <typename T>
T Minimum::operator()(const T& a, const T& b) const {
  return min(a, b);
}
template <typename T>
T Cmp::operator()(const T& a, const T& b) const {
  // Four lane passes on vectors: less, greater, their difference, equal, not-equal.
  const T less = lt(a, b);
  const T greater = gt(a, b);
  const T d = greater - less;
  return ne(eq(d, T(c)), T(n));
}

template <typename T>
T Sigmoid::operator()(const T& x) const {
  return sigmoid(x);
}
template <typename T>
T Tanh::operator()(const T& x) const {
  return tanh(x);
}
template <typename T>
T Tanh2::operator()(const T& a, const T& b) const {
  return tanh(a + b);
}
template <typename T>
T Tanh3::operator()(const T& a, const T& b, const T& c) const {
  return tanh((a + b) + c);
}
template <typename T>
T Sum3::operator()(const T& a, const T& b, const T& c) const {
  return (a + b) + c;
}
template <typename T>
T AddToOutput::operator()(const T& out, const T& x) const {
  return x + out;
}
template <typename T>
T TanhInPlace::operator()(const T& out) const {
  return tanh(out);
}
template <typename T>
T ReLU::operator()(const T& x) const {
  return relu(x);
}
template <typename T>
T PReLU::operator()(const T& x) const {
  return prelu(x, T(alpha));
}
template <typename T>
T Swish::operator()(const T& x) const {
  return sigmoid(T(b) * x) * x;
}

template <typename T>
T Clip::operator()(const T& x) const {
  return clip(x, T(c));
}
template <typename T>
T ClipGradient::operator()(const T& out) const {
  return clip(out, T(c));
}
template <typename T>
T Abs::operator()(const T& x) const {
  return abs(x);
}

template <typename T>
T Log::operator()(const T& x) const {
  return log(x);
}
template <typename T>
T Exp::operator()(const T& x) const {
  return exp(x);
}
template <typename T>
T Sin::operator()(const T& x) const {
  return sin(x);
}
template <typename T>
T Sqrt::operator()(const T& x) const {
  return sqrt(T(eps) + x);
}
template <typename T>
T SqrtInPlace::operator()(const T& out) const {
  return sqrt(out);
}

template <typename T>
T BernoulliMask::operator()(const T& t) const {
  return T(scale) * lt(t, T(prob)) + T(shift);
}
template <typename T>
T Gumbel::operator()(const T& t) const {
  return detail::neg(log(detail::neg(log(t))));
}

template <typename T>
T HighwayMix::operator()(const T& g, const T& in1, const T& in2) const {
  const T h = T(one) - g;
  return (g * in1) + (h * in2);
}
template <typename T>
T HighwayGradIn1::operator()(const T& out, const T& gate, const T& adj) const {
  return (sigmoid(gate) * adj) + out;
}
template <typename T>
T HighwayGradIn2::operator()(const T& out, const T& gate, const T& adj) const {
  return ((T(one) - sigmoid(gate)) * adj) + out;
}
template <typename T>
T HighwayGradGate::operator()(const T& out, const T& gate, const T& in1, const T& in2, const T& adj) const {
  const T s = sigmoid(gate);
  return (((s * (T(one) - sigmoid(gate))) * (in1 - in2)) * adj) + out;
}

}  // namespace functional
}  // namespace tavrin
