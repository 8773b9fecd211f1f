#pragma once

// The one-float forms of the element-wise operations. The one-float loops compute exactly these;
// the vector loops apply the ones without a vector form lane by lane, so those agree at every
// width. Comparisons are ordered: any comparison with NaN is false.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin {
namespace functional {

namespace detail {
inline std::uint32_t bitsOf(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}
inline float fromBits(std::uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
/// (x > 0) - (x < 0) as a float: 0 for both zeros and for NaN.
inline float sign(const float& x) {
  return static_cast<float>(static_cast<int>(x > 0) - static_cast<int>(x < 0));
}
}  // namespace detail

/// x with its sign bit cleared.
inline float abs(const float& x) {
  return detail::fromBits(detail::bitsOf(x) & 0x7FFFFFFFu);
}
/// sign(x) * c where c <= |x|, otherwise x (so NaN in either operand gives x).
inline float clip(const float& x, const float& c) {
  return c <= abs(x) ? detail::sign(x) * c : x;
}
inline float tanh(const float& x) {
  return std::tanh(x);
}
inline float sin(const float& x) {
  return std::sin(x);
}
inline float cos(const float& x) {
  return std::cos(x);
}
inline float log(const float& x) {
  return std::log(x);
}
inline float exp(const float& x) {
  return std::exp(x);
}
/// The square-root instruction; the library's sqrtf for negative x. NaN for every negative x.
inline float sqrt(const float& x) {
  return std::sqrt(x);
}
/// x with its sign bit flipped.
inline float negate(const float& x) {
  return detail::fromBits(detail::bitsOf(x) ^ 0x80000000u);
}
inline float plus(const float& a, const float& b) {
  return a + b;
}
inline float minus(const float& a, const float& b) {
  return a - b;
}
inline float mult(const float& a, const float& b) {
  return a * b;
}
inline float div(const float& a, const float& b) {
  return a / b;
}
/// b where b > a, otherwise a: ties and NaN give a.
inline float max(const float& a, const float& b) {
  return b > a ? b : a;
}
/// a where a < b, otherwise b: ties and NaN give b.
inline float min(const float& a, const float& b) {
  return a < b ? a : b;
}
inline float eq(const float& a, const float& b) {
  return a == b ? 1.f : 0.f;
}
inline float ne(const float& a, const float& b) {
  return a == b ? 0.f : 1.f;
}
inline float gt(const float& a, const float& b) {
  return a > b ? 1.f : 0.f;
}
inline float lt(const float& a, const float& b) {
  return a < b ? 1.f : 0.f;
}
inline float ge(const float& a, const float& b) {
  return a >= b ? 1.f : 0.f;
}
inline float le(const float& a, const float& b) {
  return a <= b ? 1.f : 0.f;
}
/// 1 / (expf(-x) + 1) for x > 0, otherwise e / (e + 1) with e = expf(x); NaN stays NaN.
inline float sigmoid(const float& x) {
  if(x > 0)
    return 1.f / (std::exp(negate(x)) + 1.f);
  const float e = std::exp(x);
  return e / (e + 1.f);
}
/// log(exp(a) + exp(b)) through log1pf of the smaller side; a tie or NaN takes the second form.
inline float logaddexp(const float& a, const float& b) {
  if(b > a)
    return std::log1p(std::exp(a - b)) + b;
  return std::log1p(std::exp(b - a)) + a;
}
inline float clipGrad(const float& x, const float& c) {
  return c <= abs(x) ? 0.f : 1.f;
}
/// x where x > 0, otherwise +0 (NaN gives +0).
inline float relu(const float& x) {
  return x > 0 ? x : 0.f;
}
inline float reluGrad(const float& x) {
  return x > 0 ? 1.f : 0.f;
}
inline float prelu(const float& x, const float& alpha) {
  return x > 0 ? x : x * alpha;
}
inline float preluGrad(const float& x, const float& alpha) {
  return x > 0 ? 1.f : alpha;
}

}  // namespace functional
}  // namespace tavrin
