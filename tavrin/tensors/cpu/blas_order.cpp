// Built without instruction-set flags: it decides whether the AVX2 kernel may run at all.

#include "tavrin/tensors/cpu/blas_order.h"

#include "tavrin/tensors/cpu/few_rows.h"

namespace tavrin {
namespace cpu {

bool blasOrderGemmAvailable() {
  // The same processor test as the few-rows product's (AVX2, FMA and their registers saved).
  return fewrows::hostLevel() == fewrows::Level::avx2Fma;
}

bool blasOrderGemmTakes(int M, int N, int K, float alpha) {
  return M >= 1 && M <= kBlasOrderRowsMax && N >= 1 && N <= kBlasOrderColumnsMax && K >= 1 && K <= kBlasOrderInnerMax
         && alpha != 0.f && blasOrderGemmAvailable();
}

void blasOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                   int ldb, float beta, float* C, int ldc) {
  avx2::blasOrderGemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void chainOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                    const float* B, int ldb, float beta, float* C, int ldc) {
  avx2::chainOrderGemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace cpu
}  // namespace tavrin
