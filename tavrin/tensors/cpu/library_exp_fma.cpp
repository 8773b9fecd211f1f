// Built with AVX2 and FMA: the C library's expf on processors with both works in double
// precision with fused steps, and only the same fused steps round as it does. Called only after
// the start-up checks in library_exp.cpp.

#include "tavrin/tensors/cpu/library_exp.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin {
namespace cpu {

namespace {

// 2^(i/32) with i shifted out of its exponent field: adding the integer part of x * 32 / ln 2,
// shifted by 47, gives 2^(k/32) for the k that x was rounded to.
alignas(32) constexpr std::uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr std::uint64_t kInvLn2N = 0x40471547652b82fe;  // 32 / ln 2
constexpr std::uint64_t kShift = 0x4338000000000000;    // 1.5 * 2^52: adding it rounds to an integer
constexpr std::uint64_t kC0 = 0x3ebc6af84b912394;
constexpr std::uint64_t kC1 = 0x3f2ebfce50fac4f3;
constexpr std::uint64_t kC2 = 0x3f962e42ff0c52d6;
// |x| from 88 up (and NaN) leaves the polynomial for the library's overflow and underflow paths.
constexpr std::int32_t kLargeBits = 0x42b00000;

__m256d constant(std::uint64_t bits) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

// Four lanes, |x| < 88.
__m128 expFour(__m128 x) {
  const __m256d invLn2N = constant(kInvLn2N), shift = constant(kShift);
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d z = _mm256_fmadd_pd(invLn2N, xd, shift);
  const __m256i ki = _mm256_castpd_si256(z);
  const __m256d kd = _mm256_sub_pd(z, shift);
  const __m256d r = _mm256_fmsub_pd(invLn2N, xd, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable), index, 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
  const __m256d p = _mm256_fmadd_pd(constant(kC0), r, constant(kC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(constant(kC2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(p, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// Eight lanes from in to out; lanes outside the polynomial's range go to the library one by one.
void expEight(float* out, const float* in) {
  const __m256 x = _mm256_loadu_ps(in);
  const __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7fffffff));
  const int large =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(kLargeBits - 1))));
  const __m128 lo = expFour(_mm256_castps256_ps128(x));
  const __m128 hi = expFour(_mm256_extractf128_ps(x, 1));
  if(!large) {
    _mm256_storeu_ps(out, _mm256_set_m128(hi, lo));
    return;
  }
  alignas(32) float lanes[8], values[8];
  _mm256_store_ps(lanes, x);
  _mm256_store_ps(values, _mm256_set_m128(hi, lo));
  for(int l = 0; l < 8; ++l)
    if(large & (1 << l))
      // The library's result below -104 is 0 as well, reached through its slow underflow path.
      values[l] = lanes[l] < -104.f ? 0.f : std::exp(lanes[l]);
  std::memcpy(out, values, sizeof values);
}

}  // namespace

void fusedLibraryExp(float* out, const float* in, int n) {
  int i = 0;
  for(; i + 8 <= n; i += 8)
    expEight(out + i, in + i);
  if(i < n) {
    alignas(32) float block[8] = {};
    std::memcpy(block, in + i, static_cast<std::size_t>(n - i) * sizeof(float));
    expEight(block, block);
    std::memcpy(out + i, block, static_cast<std::size_t>(n - i) * sizeof(float));
  }
}

}  // namespace cpu
}  // namespace tavrin
