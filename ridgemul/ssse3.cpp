// SSSE3 kernels: 8-bit operations on 128-bit registers. Built with -mssse3 only.

#include <tmmintrin.h>

#include "ridgemul/isa128.inl"
//
#include "ridgemul/generic.inl"

namespace ridgemul {
namespace {

struct Ssse3 : Sse2Base {
  // The signed 32-bit values go through signed 16 and 8-bit saturation; -128 is raised to -127
  // while still 16 bits wide (SSSE3 has no 8-bit maximum).
  static V quant8(const float* p0, const float* p1, const float* p2, const float* p3, F q) {
    const V floor = _mm_set1_epi16(-127);
    const V lo = _mm_max_epi16(_mm_packs_epi32(cvt(p0, q), cvt(p1, q)), floor);
    const V hi = _mm_max_epi16(_mm_packs_epi32(cvt(p2, q), cvt(p3, q)), floor);
    return _mm_packs_epi16(lo, hi);
  }
  static V addOffset(V v) { return _mm_add_epi8(v, _mm_set1_epi8(127)); }
  static V clampStored8(V v) { return _mm_sub_epi8(v, _mm_cmpeq_epi8(v, _mm_set1_epi8(-128))); }

  static V ones8() { return _mm_set1_epi8(1); }
  static V ones16() { return _mm_set1_epi16(1); }
  static V abs8(V a) { return _mm_abs_epi8(a); }
  // b where a > 0, -b where a < 0, 0 where a = 0.
  static V signTransfer(V b, V a) { return _mm_sign_epi8(b, a); }
  static V maddubs(V u, V s) { return _mm_maddubs_epi16(u, s); }
  static V adds16(V a, V b) { return _mm_adds_epi16(a, b); }
};

}  // namespace

namespace detail {

const Kernels& ssse3Kernels() {
  static const Kernels table = [] {
    Kernels k;
    fill8<Ssse3>(k);
    fill8Products<Ssse3, Multiply8Op, MultiplyOffset8Op>(k);
    return k;
  }();
  return table;
}

}  // namespace detail
}  // namespace ridgemul
