#pragma once

// Vectorised float functions on float32x4 and float32x8. Intrinsics: include only from units
// built with AVX and without FMA. The 4-lane and 8-lane forms run the same steps with the same
// constants, so a lane holds the same bits at either width; every product and sum is rounded on
// its own, and the constants are given by their bit patterns. The 8-lane forms do their integer
// steps on the two 128-bit halves, so they need AVX but not AVX2.

#include "tavrin/functional/scalar_ops.h"
#include "tavrin/functional/vector_types.h"

#include <cstdint>

namespace tavrin {
namespace functional {

namespace detail {

inline __m128 constant4(std::uint32_t bits) {
  return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits)));
}
inline __m256 constant8(std::uint32_t bits) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits)));
}

// Exponential.
constexpr std::uint32_t kExpHi = 0x42B0C0A5;  // 88.37626
constexpr std::uint32_t kExpLo = 0xC2B0C0A5;  // -88.37626
constexpr std::uint32_t kLog2e = 0x3FB8AA3B;  // 1.442695
constexpr std::uint32_t kHalf = 0x3F000000;   // 0.5
constexpr std::uint32_t kOne = 0x3F800000;    // 1.0
constexpr std::uint32_t kLn2Hi = 0x3F318000;  // 0.693359375
constexpr std::uint32_t kLn2Lo = 0xB95E8083;  // -0.00021219444
constexpr std::uint32_t kExpP[6] = {0x39506967, 0x3AB743CE, 0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA, 0x3F000000};
// Logarithm.
constexpr std::uint32_t kMinNormal = 0x00800000;  // 1.1754944e-38
constexpr std::uint32_t kMantissaMask = 0x807FFFFF;
constexpr std::uint32_t kSqrtHalf = 0x3F3504F3;  // 0.70710677
constexpr std::uint32_t kLogQ[9] = {0x3D9021BB, 0xBDEBD1B8, 0x3DEF251A, 0xBDFE5D4F, 0x3E11E9BF,
                                    0xBE2AAE50, 0x3E4CCEAC, 0xBE7FFFFC, 0x3EAAAAAA};
// Sine.
constexpr std::uint32_t kAbsMask = 0x7FFFFFFF;
constexpr std::uint32_t kSignMask = 0x80000000;
constexpr std::uint32_t kFourOverPi = 0x3FA2F983;  // 1.2732395
constexpr std::uint32_t kMinusPiQuarter[3] = {0xBF490000, 0xB97DA000, 0xB3222169};
constexpr std::uint32_t kCosC[3] = {0x37CCF5CE, 0xBAB6061A, 0x3D2AAAA5};
constexpr std::uint32_t kSinS[3] = {0xB94CA1F9, 0x3C08839E, 0xBE2AAAA3};

// The operations the algorithms need, for each raw register width.
struct Ops4 {
  using V = __m128;
  using I = __m128i;
  static V c(std::uint32_t bits) { return constant4(bits); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V bitAnd(V a, V b) { return _mm_and_ps(a, b); }
  static V bitAndNot(V mask, V b) { return _mm_andnot_ps(mask, b); }
  static V bitOr(V a, V b) { return _mm_or_ps(a, b); }
  static V bitXor(V a, V b) { return _mm_xor_ps(a, b); }
  static V lessEqual(V a, V b) { return _mm_cmple_ps(a, b); }
  static V less(V a, V b) { return _mm_cmplt_ps(a, b); }
  // Truncation back and forth, then one down where that rounded up.
  static V floor(V x) {
    const V t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    return _mm_sub_ps(t, _mm_and_ps(_mm_cmplt_ps(x, t), c(kOne)));
  }
  static I truncate(V x) { return _mm_cvttps_epi32(x); }
  static V toFloat(I i) { return _mm_cvtepi32_ps(i); }
  static V asFloat(I i) { return _mm_castsi128_ps(i); }
  static I asInt(V x) { return _mm_castps_si128(x); }
  static I addInt(I a, int b) { return _mm_add_epi32(a, _mm_set1_epi32(b)); }
  static I subInt(I a, int b) { return _mm_sub_epi32(a, _mm_set1_epi32(b)); }
  static I andInt(I a, int b) { return _mm_and_si128(a, _mm_set1_epi32(b)); }
  static I shiftLeft(I a, int n) { return _mm_slli_epi32(a, n); }
  static I shiftRight(I a, int n) { return _mm_srli_epi32(a, n); }
  static I equalZero(I a) { return _mm_cmpeq_epi32(a, _mm_setzero_si128()); }
  // 2^n for integral n in [-127, 127]: (n + 127) shifted into the exponent field.
  static V pow2(V n) { return asFloat(shiftLeft(addInt(truncate(n), 127), 23)); }
};

// 256-bit integer steps done on the two 128-bit halves.
template <typename Op>
inline __m256i onHalves(__m256i a, Op op) {
  const __m128i lo = op(_mm256_castsi256_si128(a));
  const __m128i hi = op(_mm256_extractf128_si256(a, 1));
  return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

struct Ops8 {
  using V = __m256;
  using I = __m256i;
  static V c(std::uint32_t bits) { return constant8(bits); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V bitAnd(V a, V b) { return _mm256_and_ps(a, b); }
  static V bitAndNot(V mask, V b) { return _mm256_andnot_ps(mask, b); }
  static V bitOr(V a, V b) { return _mm256_or_ps(a, b); }
  static V bitXor(V a, V b) { return _mm256_xor_ps(a, b); }
  static V lessEqual(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static V floor(V x) { return _mm256_floor_ps(x); }
  static I truncate(V x) { return _mm256_cvttps_epi32(x); }
  static V toFloat(I i) { return _mm256_cvtepi32_ps(i); }
  static V asFloat(I i) { return _mm256_castsi256_ps(i); }
  static I asInt(V x) { return _mm256_castps_si256(x); }
  static I addInt(I a, int b) {
    return onHalves(a, [b](__m128i h) { return _mm_add_epi32(h, _mm_set1_epi32(b)); });
  }
  static I subInt(I a, int b) {
    return onHalves(a, [b](__m128i h) { return _mm_sub_epi32(h, _mm_set1_epi32(b)); });
  }
  static I andInt(I a, int b) {
    return onHalves(a, [b](__m128i h) { return _mm_and_si128(h, _mm_set1_epi32(b)); });
  }
  static I shiftLeft(I a, int n) {
    return onHalves(a, [n](__m128i h) { return _mm_slli_epi32(h, n); });
  }
  static I shiftRight(I a, int n) {
    return onHalves(a, [n](__m128i h) { return _mm_srli_epi32(h, n); });
  }
  static I equalZero(I a) {
    return onHalves(a, [](__m128i h) { return _mm_cmpeq_epi32(h, _mm_setzero_si128()); });
  }
  // The same bits as the integer form without leaving the 256-bit registers: (n + 127) * 2^23 is
  // an integer below 2^31, exact in float, and its conversion is the shifted exponent field.
  static V pow2(V n) { return asFloat(truncate(mul(add(n, c(0x42FE0000 /* 127 */)), c(0x4B000000 /* 2^23 */)))); }
};

template <typename O>
inline typename O::V expRaw(typename O::V x) {
  x = O::min(x, O::c(kExpHi));  // a NaN lane becomes the upper bound
  x = O::max(x, O::c(kExpLo));
  const auto fx = O::add(O::mul(x, O::c(kLog2e)), O::c(kHalf));
  const auto n = O::floor(fx);
  const auto r = O::sub(O::sub(x, O::mul(n, O::c(kLn2Hi))), O::mul(n, O::c(kLn2Lo)));
  auto p = O::c(kExpP[0]);
  for(int i = 1; i < 6; ++i)
    p = O::add(O::mul(p, r), O::c(kExpP[i]));
  auto y = O::mul(p, O::mul(r, r));
  y = O::add(y, r);
  y = O::add(y, O::c(kOne));
  return O::mul(y, O::pow2(n));
}

template <typename O>
inline typename O::V logRaw(typename O::V x) {
  const auto invalid = O::lessEqual(x, O::c(0));  // ordered: false for NaN
  const auto v = O::max(x, O::c(kMinNormal));
  const auto m = O::bitOr(O::bitAnd(v, O::c(kMantissaMask)), O::c(kHalf));
  auto e = O::add(O::toFloat(O::subInt(O::shiftRight(O::asInt(v), 23), 127)), O::c(kOne));
  const auto small = O::less(m, O::c(kSqrtHalf));
  e = O::sub(e, O::bitAnd(O::c(kOne), small));
  const auto t = O::add(O::sub(m, O::c(kOne)), O::bitAnd(m, small));
  auto q = O::c(kLogQ[0]);
  for(int i = 1; i < 9; ++i)
    q = O::add(O::mul(q, t), O::c(kLogQ[i]));
  q = O::mul(q, t);
  const auto z = O::mul(t, t);
  auto y = O::mul(q, z);
  y = O::add(y, O::mul(e, O::c(kLn2Lo)));
  y = O::sub(y, O::mul(z, O::c(kHalf)));
  y = O::add(y, t);
  y = O::add(y, O::mul(e, O::c(kLn2Hi)));
  return O::bitOr(y, invalid);  // all 32 bits set where x <= 0
}

template <typename O>
inline typename O::V sinRaw(typename O::V x) {
  const auto sign = O::bitAnd(x, O::c(kSignMask));
  const auto a = O::bitAnd(x, O::c(kAbsMask));
  auto j = O::truncate(O::mul(a, O::c(kFourOverPi)));
  j = O::andInt(O::addInt(j, 1), static_cast<int>(0xFFFFFFFEu));
  const auto flip = O::asFloat(O::shiftLeft(O::andInt(j, 4), 29));
  const auto useSine = O::asFloat(O::equalZero(O::andInt(j, 2)));
  const auto y = O::toFloat(j);
  auto xr = O::add(O::mul(y, O::c(kMinusPiQuarter[0])), a);
  xr = O::add(xr, O::mul(y, O::c(kMinusPiQuarter[1])));
  xr = O::add(xr, O::mul(y, O::c(kMinusPiQuarter[2])));
  const auto z = O::mul(xr, xr);
  auto c = O::add(O::mul(z, O::c(kCosC[0])), O::c(kCosC[1]));
  c = O::add(O::mul(c, z), O::c(kCosC[2]));
  c = O::mul(c, z);
  c = O::mul(c, z);
  c = O::sub(c, O::mul(z, O::c(kHalf)));
  c = O::add(c, O::c(kOne));
  auto s = O::add(O::mul(z, O::c(kSinS[0])), O::c(kSinS[1]));
  s = O::add(O::mul(s, z), O::c(kSinS[2]));
  s = O::mul(s, z);
  s = O::mul(s, xr);
  s = O::add(s, xr);
  const auto r = O::add(O::bitAndNot(useSine, c), O::bitAnd(s, useSine));
  return O::bitXor(r, O::bitXor(sign, flip));
}

}  // namespace detail

/// a where a > b, otherwise b (b when either lane is NaN, and for two zeros).
inline float32x4 max(const float32x4& a, const float32x4& b) {
  return _mm_max_ps(a, b);
}
inline float32x8 max(const float32x8& a, const float32x8& b) {
  return _mm256_max_ps(a, b);
}
/// a where a < b, otherwise b (b when either lane is NaN).
inline float32x4 min(const float32x4& a, const float32x4& b) {
  return _mm_min_ps(a, b);
}
inline float32x8 min(const float32x8& a, const float32x8& b) {
  return _mm256_min_ps(a, b);
}
/// 0 where 0 > x, otherwise x: a NaN lane stays NaN and -0 stays -0.
inline float32x4 relu(const float32x4& x) {
  return _mm_max_ps(_mm_setzero_ps(), x);
}
inline float32x8 relu(const float32x8& x) {
  return _mm256_max_ps(_mm256_setzero_ps(), x);
}
/// The correctly rounded square root of each lane.
inline float32x4 sqrt(const float32x4& x) {
  return _mm_sqrt_ps(x);
}
inline float32x8 sqrt(const float32x8& x) {
  return _mm256_sqrt_ps(x);
}

/// Polynomial exponential, argument clamped to [-88.37626, 88.37626] (NaN to the upper bound);
/// exactly 0 at or below -87.68313.
inline float32x4 exp(const float32x4& x) {
  return detail::expRaw<detail::Ops4>(x);
}
inline float32x8 exp(const float32x8& x) {
  return detail::expRaw<detail::Ops8>(x);
}
/// Polynomial natural logarithm: x <= 0 gives the NaN 0xFFFFFFFF; NaN and subnormals give the
/// value for the smallest normal float.
inline float32x4 log(const float32x4& x) {
  return detail::logRaw<detail::Ops4>(x);
}
inline float32x8 log(const float32x8& x) {
  return detail::logRaw<detail::Ops8>(x);
}
/// Polynomial sine with reduction by multiples of pi/4 in single precision.
inline float32x4 sin(const float32x4& x) {
  return detail::sinRaw<detail::Ops4>(x);
}
inline float32x8 sin(const float32x8& x) {
  return detail::sinRaw<detail::Ops8>(x);
}

/// (e - 1) / (e + 1) with e = exp(2x).
template <typename V>
inline V tanhVector(const V& x) {
  const V e = exp(V(2.f) * x);
  return (e - V(1.f)) / (e + V(1.f));
}
inline float32x4 tanh(const float32x4& x) {
  return tanhVector(x);
}
inline float32x8 tanh(const float32x8& x) {
  return tanhVector(x);
}

/// e / (e + 1) with e = exp(x), no branch.
template <typename V>
inline V sigmoidVector(const V& x) {
  const V e = exp(x);
  return e / (e + V(1.f));
}
inline float32x4 sigmoid(const float32x4& x) {
  return sigmoidVector(x);
}
inline float32x8 sigmoid(const float32x8& x) {
  return sigmoidVector(x);
}

/// A scalar function applied to each lane in lane order; for the operations with no vector form.
template <typename V, typename F>
inline V applyLanewise(F f, const V& x) {
  constexpr int W = LaneCount<V>::value;
  alignas(32) float in[W], out[W];
  x.store(in);
  for(int i = 0; i < W; ++i)
    out[i] = f(in[i]);
  return V::load(out);
}
template <typename V, typename F>
inline V applyLanewise(F f, const V& x, const V& y) {
  constexpr int W = LaneCount<V>::value;
  alignas(32) float a[W], b[W], out[W];
  x.store(a);
  y.store(b);
  for(int i = 0; i < W; ++i)
    out[i] = f(a[i], b[i]);
  return V::load(out);
}

// Operations without a vector form, lane by lane through their scalar functions.
#define TAVRIN_LANEWISE_1(name)                                                      \
  inline float32x4 name(const float32x4& x) {                                        \
    return applyLanewise<float32x4>(static_cast<float (*)(const float&)>(&name), x); \
  }                                                                                  \
  inline float32x8 name(const float32x8& x) {                                        \
    return applyLanewise<float32x8>(static_cast<float (*)(const float&)>(&name), x); \
  }
#define TAVRIN_LANEWISE_2(name)                                                                       \
  inline float32x4 name(const float32x4& x, const float32x4& y) {                                     \
    return applyLanewise<float32x4>(static_cast<float (*)(const float&, const float&)>(&name), x, y); \
  }                                                                                                   \
  inline float32x8 name(const float32x8& x, const float32x8& y) {                                     \
    return applyLanewise<float32x8>(static_cast<float (*)(const float&, const float&)>(&name), x, y); \
  }
TAVRIN_LANEWISE_1(abs)
TAVRIN_LANEWISE_2(clip)
TAVRIN_LANEWISE_2(eq)
TAVRIN_LANEWISE_2(ne)
TAVRIN_LANEWISE_2(gt)
TAVRIN_LANEWISE_2(lt)
TAVRIN_LANEWISE_2(logaddexp)
TAVRIN_LANEWISE_2(prelu)
#undef TAVRIN_LANEWISE_1
#undef TAVRIN_LANEWISE_2

}  // namespace functional
}  // namespace tavrin
