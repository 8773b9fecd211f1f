// 128-bit registers with SSE2 instructions: the base of the SSE2 and SSSE3 families. Included
// only by their translation units, each getting its own copy in its anonymous namespace.

#include <emmintrin.h>

#include <cstdint>

namespace ridgemul {
namespace {

struct Sse2Base {
  using V = __m128i;
  using F = __m128;
  static constexpr std::uint32_t kBytes = 16;
  static constexpr std::uint32_t kFloats = 4;
  // Rows of A per pass over B: 16 registers hold the 8 accumulators of one row.
  static constexpr std::uint32_t kRows = 1;

  static V loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void storeu(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static V zero() { return _mm_setzero_si128(); }

  static F setf(float x) { return _mm_set1_ps(x); }
  static F loadf(const float* p) { return _mm_loadu_ps(p); }
  static F zerof() { return _mm_setzero_ps(); }
  static F absf(F x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
  static F maxf(F a, F b) { return _mm_max_ps(a, b); }
  static F addf(F a, F b) { return _mm_add_ps(a, b); }
  static F mulf(F a, F b) { return _mm_mul_ps(a, b); }
  static float reduceMax(F x) {
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    x = _mm_max_ps(x, _mm_shuffle_ps(x, x, 1));
    return _mm_cvtss_f32(x);
  }
  // Upper half onto lower half, repeatedly.
  static float reduceHalves(F x) {
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ps(x, _mm_shuffle_ps(x, x, 1));
    return _mm_cvtss_f32(x);
  }

  static V cvt(const float* p, F q) { return _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(p), q)); }
  static V quant16(const float* p0, const float* p1, F q) { return _mm_packs_epi32(cvt(p0, q), cvt(p1, q)); }

  static V add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V madd16(V a, V b) { return _mm_madd_epi16(a, b); }

  // The 4-lane write-back: 8 totals as two halves, lanes 0 to 3 first.
  struct Totals {
    V lo, hi;
  };
  using Lanes = F;
  static Lanes broadcast(float m) { return _mm_set1_ps(m); }

  // Totals of four accumulators a, b, c, d in one register.
  static V sum4(V a, V b, V c, V d) {
    const V ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const V cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
  }
  static Totals reduce8(const V* acc) {
    return {sum4(acc[0], acc[1], acc[2], acc[3]), sum4(acc[4], acc[5], acc[6], acc[7])};
  }

  static void writeScale(Totals t, Lanes m, float* out) {
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(t.lo), m));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(t.hi), m));
  }
  static void writeScaleBias(Totals t, Lanes m, const float* bias, float* out) {
    _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(t.lo), m), _mm_loadu_ps(bias)));
    _mm_storeu_ps(out + 4, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(t.hi), m), _mm_loadu_ps(bias + 4)));
  }
};

}  // namespace
}  // namespace ridgemul
