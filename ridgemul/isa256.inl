// 256-bit registers with AVX2 instructions: the AVX2 family, and the 8-lane reduction and
// write-back that the 512-bit families share. Included only by those translation units, each
// getting its own copy in its anonymous namespace.

#include <immintrin.h>

#include <cstdint>

namespace ridgemul {
namespace {

// The 8-lane write-back and the reduction of 8 accumulators of 8 lanes to 8 totals.
struct Lanes256 {
  using Totals = __m256i;
  using Lanes = __m256;
  static Lanes broadcast(float m) { return _mm256_set1_ps(m); }

  static Totals reduce8(const __m256i* acc) {
    const __m256i t0 = _mm256_hadd_epi32(acc[0], acc[1]);
    const __m256i t1 = _mm256_hadd_epi32(acc[2], acc[3]);
    const __m256i t2 = _mm256_hadd_epi32(acc[4], acc[5]);
    const __m256i t3 = _mm256_hadd_epi32(acc[6], acc[7]);
    // Per 128-bit half: the partial totals of accumulators 0-3 and 4-7.
    const __m256i u0 = _mm256_hadd_epi32(t0, t1);
    const __m256i u1 = _mm256_hadd_epi32(t2, t3);
    return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
  }

  static void writeScale(Totals t, Lanes m, float* out) {
    _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(t), m));
  }
  static void writeScaleBias(Totals t, Lanes m, const float* bias, float* out) {
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(t), m), _mm256_loadu_ps(bias)));
  }
};

}  // namespace
}  // namespace ridgemul
