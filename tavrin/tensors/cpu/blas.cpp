#include "tavrin/tensors/cpu/blas.h"

#include <cblas.h>

#include <limits>

#include "tavrin/common/logging.h"

namespace tavrin {
namespace cpu {
namespace blas {

namespace {

// Each engine worker runs its own graph on its own thread, so products are already spread over
// the cores; a multi-threaded BLAS inside each call would oversubscribe them. Set once, before
// main, the first time this library is part of a program.
struct SingleThreaded {
  SingleThreaded() { openblas_set_num_threads(1); }
} singleThreaded;

blasint checked(std::int64_t value, const char* name) {
  ABORT_IF(value < 0 || value > std::numeric_limits<blasint>::max(),
           "Matrix product argument {} = {} does not fit the BLAS integers", name, value);
  return static_cast<blasint>(value);
}

CBLAS_TRANSPOSE op(bool trans) {
  return trans ? CblasTrans : CblasNoTrans;
}

}  // namespace

void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
           std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
  cblas_sgemm(CblasRowMajor, op(transA), op(transB), checked(M, "M"), checked(N, "N"), checked(K, "K"), alpha, A,
              checked(lda, "lda"), B, checked(ldb, "ldb"), beta, C, checked(ldc, "ldc"));
}

void sgemv(bool transA, std::int64_t rows, std::int64_t cols, float alpha, const float* A, std::int64_t lda,
           const float* x, std::int64_t incx, float beta, float* y, std::int64_t incy) {
  cblas_sgemv(CblasRowMajor, op(transA), checked(rows, "rows"), checked(cols, "cols"), alpha, A, checked(lda, "lda"), x,
              checked(incx, "incx"), beta, y, checked(incy, "incy"));
}

void sgemmBatch(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
                const float* const* A, std::int64_t lda, const float* const* B, std::int64_t ldb, float beta,
                float* const* C, std::int64_t ldc, std::int64_t count) {
  const blasint m = checked(M, "M"), n = checked(N, "N"), k = checked(K, "K");
  const blasint la = checked(lda, "lda"), lb = checked(ldb, "ldb"), lc = checked(ldc, "ldc");
  // This library has no grouped batch call: the items run one after another, in index order.
  for(std::int64_t i = 0; i < count; ++i)
    cblas_sgemm(CblasRowMajor, op(transA), op(transB), m, n, k, alpha, A[i], la, B[i], lb, beta, C[i], lc);
}

const char* coreName() {
  return openblas_get_corename();
}

void somatcopy(std::int64_t rows, std::int64_t cols, float alpha, const float* a, std::int64_t lda, float* b,
               std::int64_t ldb) {
  cblas_somatcopy(CblasRowMajor, CblasNoTrans, checked(rows, "rows"), checked(cols, "cols"), alpha, a,
                  checked(lda, "lda"), b, checked(ldb, "ldb"));
}

}  // namespace blas
}  // namespace cpu
}  // namespace tavrin
