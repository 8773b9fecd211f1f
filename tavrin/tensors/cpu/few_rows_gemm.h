#pragma once

// The general float product for a result of one to three rows, in the BLAS's own order of
// summation: every result is one fused multiply-add chain over the inner dimension, in increasing
// order from zero, then alpha times the chain fused with beta * C. On the BLAS cores that run
// fused multiply-adds, this gives the library's bits while skipping its per-call work (the beta
// pass over C and the packing copies), which dominates products as small as a decoder step's
// attention. Runs on the caller's thread; thread-safe.

namespace tavrin {
namespace cpu {

/// The largest result height and inner dimension the few-row product takes. Above 320 the BLAS
/// splits the inner dimension and adds each part to C on its own, which this product does not.
constexpr int kFewRowsMax = 3;
constexpr int kFewRowsInnerMax = 320;

/// Whether this processor runs the few-row product (AVX2 and FMA, their registers saved by the
/// OS). Resolved once.
bool fewRowsGemmAvailable();

/// Whether a product of M result rows over an inner dimension K with this alpha goes to the
/// few-row product: it is available, 1 <= M <= 3, 1 <= K <= 320 and alpha is not 0 (for which
/// the BLAS leaves beta * C without reading A or B).
bool fewRowsGemmTakes(int M, int K, float alpha);

/// C = alpha * op(A) * op(B) + beta * C for an M x N row-major C (leading dimensions as the BLAS
/// takes them; beta 0 overwrites C, NaN included). Only for products fewRowsGemmTakes accepts.
void fewRowsGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                 int ldb, float beta, float* C, int ldc);

namespace avx2 {
/// The kernel behind fewRowsGemm, built for AVX2 and FMA; call it only where they run.
void fewRowsGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                 int ldb, float beta, float* C, int ldc);
}  // namespace avx2

}  // namespace cpu
}  // namespace tavrin
