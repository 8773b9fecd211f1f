#pragma once

// Portable emulations of the AVX-512 intrinsics under their own names, for building the AVX-512
// kernels on any processor. Include before a kernel unit, and nothing else with intrinsics.

#include <cstdint>

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// The aliases stand in for the compiler's intrinsics header, which must not be seen as well
// (its include guard under GCC, then under clang).
#define _IMMINTRIN_H_INCLUDED
#define __IMMINTRIN_H

// Two gaps in the emulation library's aliases: the plain form of the 512-bit pair product is
// aliased with the masked form's arguments, and the rounding conversion has no 512-bit form.
#undef _mm512_madd_epi16
#define _mm512_madd_epi16(a, b) simde_mm512_madd_epi16(a, b)

static inline simde__m512i emulatedCvtpsEpi32(simde__m512 x) {
  // Four 128-bit conversions of the real instruction: the same rounding and the same value for
  // NaN and out-of-range inputs.
  alignas(64) float in[16];
  alignas(64) std::int32_t out[16];
  simde_mm512_storeu_ps(in, x);
  for(int k = 0; k < 4; ++k)
    simde_mm_storeu_si128(reinterpret_cast<simde__m128i*>(out + 4 * k),
                          simde_mm_cvtps_epi32(simde_mm_loadu_ps(in + 4 * k)));
  return simde_mm512_loadu_si512(out);
}
#define _mm512_cvtps_epi32(x) emulatedCvtpsEpi32(x)
