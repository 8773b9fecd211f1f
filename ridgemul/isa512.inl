// 512-bit registers with AVX-512 foundation and byte/word instructions: the AVX512BW family and
// the base of the VNNI family. Included only by their translation units, each getting its own
// copy in its anonymous namespace.

// GCC 12's AVX-512 headers seed some intrinsics with deliberately undefined registers, which its
// own uninitialised-value analysis then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "ridgemul/isa256.inl"

namespace ridgemul {
namespace {

struct Avx512Base : Lanes256 {
  using V = __m512i;
  using F = __m512;
  static constexpr std::uint32_t kBytes = 64;
  static constexpr std::uint32_t kFloats = 16;
  // Rows of A per pass over B: 32 registers hold the accumulators of two rows, which halves the
  // loads of B.
  static constexpr std::uint32_t kRows = 2;

  static V loadu(const void* p) { return _mm512_loadu_si512(p); }
  static void storeu(void* p, V v) { _mm512_storeu_si512(p, v); }
  static V zero() { return _mm512_setzero_si512(); }

  static F setf(float x) { return _mm512_set1_ps(x); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static F zerof() { return _mm512_setzero_ps(); }
  static F absf(F x) { return _mm512_abs_ps(x); }
  static F maxf(F a, F b) { return _mm512_max_ps(a, b); }
  static F addf(F a, F b) { return _mm512_add_ps(a, b); }
  static F mulf(F a, F b) { return _mm512_mul_ps(a, b); }
  static __m256 fold(F x) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)); }
  static float reduceMax(F x) {
    const __m256 y = _mm256_max_ps(_mm512_castps512_ps256(x), fold(x));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
  }
  static float reduceHalves(F x) {
    const __m256 y = _mm256_add_ps(_mm512_castps512_ps256(x), fold(x));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ps(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
  }

  static V cvt(const float* p, F q) { return _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(p), q)); }
  // Packing works within 128-bit lanes; the permutations put the values back in input order.
  static V quant16(const float* p0, const float* p1, F q) {
    const V words = _mm512_packs_epi32(cvt(p0, q), cvt(p1, q));
    return _mm512_permutexvar_epi64(_mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0), words);
  }
  // The 32-bit values are raised to -127 first, then narrowed with saturation.
  static V quant8(const float* p0, const float* p1, const float* p2, const float* p3, F q) {
    const V floor = _mm512_set1_epi32(-127);
    const V ab = _mm512_packs_epi32(_mm512_max_epi32(cvt(p0, q), floor), _mm512_max_epi32(cvt(p1, q), floor));
    const V cd = _mm512_packs_epi32(_mm512_max_epi32(cvt(p2, q), floor), _mm512_max_epi32(cvt(p3, q), floor));
    const V bytes = _mm512_packs_epi16(ab, cd);
    return _mm512_permutexvar_epi32(_mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0), bytes);
  }
  static V addOffset(V v) { return _mm512_add_epi8(v, _mm512_set1_epi8(127)); }
  static V clampStored8(V v) { return _mm512_max_epi8(v, _mm512_set1_epi8(-127)); }

  static V ones8() { return _mm512_set1_epi8(1); }
  static V ones16() { return _mm512_set1_epi16(1); }
  static V add32(V a, V b) { return _mm512_add_epi32(a, b); }
  static V madd16(V a, V b) { return _mm512_madd_epi16(a, b); }
  static V abs8(V a) { return _mm512_abs_epi8(a); }
  // b negated where the sign bit of a is set.
  static V signTransfer(V b, V a) { return _mm512_mask_sub_epi8(b, _mm512_movepi8_mask(a), _mm512_setzero_si512(), b); }
  static V maddubs(V u, V s) { return _mm512_maddubs_epi16(u, s); }
  static V adds16(V a, V b) { return _mm512_adds_epi16(a, b); }

  // 8 accumulators of 16 lanes to 8 totals. Fold 128-bit lanes of accumulator pairs together,
  // then pairs of pairs, so that 128-bit lane k holds the partial sums of accumulators k and 4 + k;
  // finish within lanes and gather the totals.
  static V foldPair(V a, V b) {
    return _mm512_add_epi32(_mm512_shuffle_i32x4(a, b, 0x44), _mm512_shuffle_i32x4(a, b, 0xEE));
  }
  static Totals reduce8(const V* acc) {
    const V p01 = foldPair(acc[0], acc[1]), p23 = foldPair(acc[2], acc[3]);
    const V p45 = foldPair(acc[4], acc[5]), p67 = foldPair(acc[6], acc[7]);
    const V q0123 = _mm512_add_epi32(_mm512_shuffle_i32x4(p01, p23, 0x88), _mm512_shuffle_i32x4(p01, p23, 0xDD));
    const V q4567 = _mm512_add_epi32(_mm512_shuffle_i32x4(p45, p67, 0x88), _mm512_shuffle_i32x4(p45, p67, 0xDD));
    const V t = _mm512_add_epi32(_mm512_unpacklo_epi32(q0123, q4567), _mm512_unpackhi_epi32(q0123, q4567));
    const V u = _mm512_add_epi32(_mm512_unpacklo_epi64(t, t), _mm512_unpackhi_epi64(t, t));
    const V ordered =
        _mm512_permutexvar_epi32(_mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0), u);
    return _mm512_castsi512_si256(ordered);
  }
};

}  // namespace
}  // namespace ridgemul
