#pragma once

// The engine's one door to the BLAS: single-precision products and the out-of-place matrix copy,
// row-major, and the name of the core the library runs on. Dimensions are checked against the
// library's 32-bit integers. Calls run on the caller's thread (the library is set single-threaded
// at start-up).

#include <cstdint>

namespace tavrin {
namespace cpu {
namespace blas {

/// C = alpha * op(A) * op(B) + beta * C with M x N C and inner dimension K.
void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
           std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);

/// y = alpha * op(A) * x + beta * y for a rows x cols A; x and y with element strides incx, incy.
void sgemv(bool transA, std::int64_t rows, std::int64_t cols, float alpha, const float* A, std::int64_t lda,
           const float* x, std::int64_t incx, float beta, float* y, std::int64_t incy);

/// count products of one shape, item i over A[i], B[i] and C[i], in index order.
void sgemmBatch(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                const float* const* A, std::int64_t lda, const float* const* B, std::int64_t ldb, float beta,
                float* const* C, std::int64_t ldc, std::int64_t count);

/// The processor core the library chose its kernels for, as it names it ("Haswell", "Zen", ...).
const char* coreName();

/// b = alpha * a for a rows x cols matrix, without transposition.
void somatcopy(std::int64_t rows, std::int64_t cols, float alpha, const float* a, std::int64_t lda, float* b,
               std::int64_t ldb);

}  // namespace blas
}  // namespace cpu
}  // namespace tavrin
