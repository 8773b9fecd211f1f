// AVX2 kernels: every operation on 256-bit registers. Built with -mavx2 only.

#include "ridgemul/isa256.inl"
//
#include "ridgemul/generic.inl"

namespace ridgemul {
namespace {

// Instruction wrappers handed to the fill templates as a type parameter, so the calls resolve at
// compile time.
struct Avx2 : Lanes256 {
  using V = __m256i;
  using F = __m256;
  static constexpr std::uint32_t kBytes = 32;
  static constexpr std::uint32_t kFloats = 8;
  // Rows of A per pass over B: 16 registers hold the 8 accumulators of one row.
  static constexpr std::uint32_t kRows = 1;

  static V loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void storeu(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V zero() { return _mm256_setzero_si256(); }

  static F setf(float x) { return _mm256_set1_ps(x); }
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static F zerof() { return _mm256_setzero_ps(); }
  // -0.0f has only the sign bit set, and and-not clears just that bit.
  static F absf(F x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
  static F maxf(F a, F b) { return _mm256_max_ps(a, b); }
  static F addf(F a, F b) { return _mm256_add_ps(a, b); }
  static F mulf(F a, F b) { return _mm256_mul_ps(a, b); }
  // Folds 8 lanes to 4, 2 and 1, each time combining the upper half with the lower.
  static float reduceMax(F x) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
  }
  // Float addition is not associative, so the folding order is part of the result;
  // reference::meanAndDeviation folds its lanes in the same order.
  static float reduceHalves(F x) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ps(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
  }

  // Rounds in the current rounding mode. NaN and values beyond int32 become INT32_MIN, which the
  // packing steps then saturate to the negative end.
  static V cvt(const float* p, F q) { return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(p), q)); }
  // Packing works within 128-bit halves; the permutations put the values back in input order.
  static V quant16(const float* p0, const float* p1, F q) {
    // The pack yields quarters p0 low, p1 low, p0 high, p1 high; 0xD8 picks quarters 0, 2, 1, 3.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(cvt(p0, q), cvt(p1, q)), 0xD8);
  }
  static V quant8(const float* p0, const float* p1, const float* p2, const float* p3, F q) {
    const V words =
        _mm256_packs_epi16(_mm256_packs_epi32(cvt(p0, q), cvt(p1, q)), _mm256_packs_epi32(cvt(p2, q), cvt(p3, q)));
    const V ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    // Packing can yield -128. Raising it to -127 keeps the range symmetric, so negating a byte
    // cannot overflow.
    return _mm256_max_epi8(ordered, _mm256_set1_epi8(-127));
  }
  // Maps -127..127 to 0..254, read as unsigned bytes.
  static V addOffset(V v) { return _mm256_add_epi8(v, _mm256_set1_epi8(127)); }
  static V clampStored8(V v) { return _mm256_max_epi8(v, _mm256_set1_epi8(-127)); }

  static V ones8() { return _mm256_set1_epi8(1); }
  static V ones16() { return _mm256_set1_epi16(1); }
  static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V abs8(V a) { return _mm256_abs_epi8(a); }
  // Negates b where a is negative and zeroes it where a is zero, so abs8(a) times the result
  // equals a times b.
  static V signTransfer(V b, V a) { return _mm256_sign_epi8(b, a); }
  // The first operand is unsigned, the second signed, and pair sums saturate: 2 * 127 * 127 =
  // 32258 fits, 2 * 254 * 127 = 64516 becomes 32767.
  static V maddubs(V u, V s) { return _mm256_maddubs_epi16(u, s); }
  static V adds16(V a, V b) { return _mm256_adds_epi16(a, b); }
};

}  // namespace

namespace detail {

const Kernels& avx2Kernels() {
  static const Kernels table = [] {
    Kernels k;
    fill16<Avx2>(k);
    fill8<Avx2>(k);
    fill8Products<Avx2, Multiply8Op, MultiplyOffset8Op>(k);
    return k;
  }();
  return table;
}

}  // namespace detail
}  // namespace ridgemul
