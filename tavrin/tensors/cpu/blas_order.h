#pragma once

// The general float product for a result of one to eight rows, in the BLAS's own order of
// summation, which on the cores checked (those with fused multiply-adds) is: every result is a fused multiply-add
// chain over the inner dimension in increasing order from zero, then alpha times the sum fused
// with beta * C; except in the blocks of four rows by eight columns that the rows and columns fill,
// where the largest multiple of 8 of the inner dimension is summed in two chains (even and odd k),
// the rest onto the even one, and the two added. Following it gives the library's bits while
// skipping its per-call work (the beta pass over C and the packing copies), which dominates
// products as small as a decoder step's attention. Runs on the caller's thread; thread-safe.

namespace tavrin {
namespace cpu {

/// The largest result height, width and inner dimension the BLAS-order product takes. Above 320 the
/// BLAS splits the inner dimension and adds each part to C on its own, which this product does
/// not, and past its first 320 columns it takes eight rows as one block, summed in another order.
/// Wider products (a float model's output layer) also stream better through the BLAS's packing
/// than through this product's column blocks.
constexpr int kBlasOrderRowsMax = 8;
constexpr int kBlasOrderColumnsMax = 320;
constexpr int kBlasOrderInnerMax = 320;

/// Whether this processor runs the BLAS-order product (AVX2 and FMA, their registers saved by the
/// OS). Resolved once.
bool blasOrderGemmAvailable();

/// Whether a product of M x N results over an inner dimension K with this alpha goes to the
/// BLAS-order product: it is available, 1 <= M <= 8, 1 <= N <= 320, 1 <= K <= 320 and alpha is not 0
/// (for which the BLAS leaves beta * C without reading A or B). From twelve rows on the BLAS sums
/// in yet another order.
bool blasOrderGemmTakes(int M, int N, int K, float alpha);

/// C = alpha * op(A) * op(B) + beta * C for an M x N row-major C (leading dimensions as the BLAS
/// takes them; beta 0 overwrites C, NaN included). Only for products blasOrderGemmTakes accepts.
void blasOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                   int ldb, float beta, float* C, int ldc);

/// C = alpha * op(A) * op(B) + beta * C with every result one fused multiply-add chain over the
/// inner dimension in increasing order from zero, then alpha times it fused with beta * C (beta 0
/// overwrites): a result depends only on its own row of op(A) and column of op(B), never on how
/// many rows or columns the product has, and inner terms of zero appended (the masked positions of
/// a padded batch) leave it as it was. Any size; only where blasOrderGemmAvailable().
void chainOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                    const float* B, int ldb, float beta, float* C, int ldc);

namespace avx2 {
/// The kernels behind blasOrderGemm and chainOrderGemm, built for AVX2 and FMA; call them only
/// where they run.
void blasOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                   int ldb, float beta, float* C, int ldc);
void chainOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                    const float* B, int ldb, float beta, float* C, int ldc);
}  // namespace avx2

}  // namespace cpu
}  // namespace tavrin
