// Built without instruction-set flags: it decides whether the AVX2 kernel may run at all.

#include "tavrin/tensors/cpu/blas_order.h"

#include <cstdint>

#include "platform/cpuid.h"

namespace tavrin {
namespace cpu {

namespace {

bool detectAvx2Fma() {
  const platform::CpuidSource& source = platform::hostCpuid();
  if(source.cpuid(0, 0).eax < 7)
    return false;
  const platform::CpuidRegisters leaf1 = source.cpuid(1, 0);
  const bool osxsave = (leaf1.ecx >> 27) & 1;
  const bool avx = (leaf1.ecx >> 28) & 1;
  const bool fma = (leaf1.ecx >> 12) & 1;
  if(!osxsave || !avx || !fma)
    return false;
  // The OS must save the SSE and the upper AVX register halves.
  constexpr std::uint64_t kSseAvxState = 0x6;
  if((source.xcr0() & kSseAvxState) != kSseAvxState)
    return false;
  return (source.cpuid(7, 0).ebx >> 5) & 1;
}

}  // namespace

bool blasOrderGemmAvailable() {
  static const bool available = detectAvx2Fma();
  return available;
}

bool blasOrderGemmTakes(int M, int N, int K, float alpha) {
  return M >= 1 && M <= kBlasOrderRowsMax && N >= 1 && N <= kBlasOrderColumnsMax && K >= 1 && K <= kBlasOrderInnerMax
         && alpha != 0.f && blasOrderGemmAvailable();
}

void blasOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                   int ldb, float beta, float* C, int ldc) {
  avx2::blasOrderGemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace cpu
}  // namespace tavrin
