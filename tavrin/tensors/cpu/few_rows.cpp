// The few-rows product's choice of kernel, and its plain kernel. Built without instruction-set
// flags: it runs on any processor the engine runs on.

#include "tavrin/tensors/cpu/few_rows.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cpuid.h"
#include "tavrin/tensors/cpu/avx_check.h"

namespace tavrin {
namespace cpu {
namespace fewrows {

// In few_rows_avx2.cpp; op(A) and op(B) not both transposed.
void sgemmAvx2Fma(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                  int ldb, float beta, float* C, int ldc);

namespace {

using Index = std::ptrdiff_t;

// Columns of C one pass of the plain kernel keeps sums for.
constexpr int kPlainColumns = 64;

void plainProduct(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, Index lda, const float* B,
                  Index ldb, float beta, float* C, Index ldc) {
  const Index rowStep = transA ? 1 : lda, kStep = transA ? lda : 1;
  auto write = [&](int m, int n, float sum) {
    float& c = C[m * ldc + n];
    c = beta == 0.f ? alpha * sum : alpha * sum + beta * c;
  };
  if(transB) {
    for(int n = 0; n < N; ++n)
      for(int m = 0; m < M; ++m) {
        float sum = 0.f;
        for(int k = 0; k < K; ++k)
          sum += A[m * rowStep + k * kStep] * B[n * ldb + k];
        write(m, n, sum);
      }
    return;
  }
  // B's rows once per block of columns, every row of C summed beside the others.
  for(int j = 0; j < N; j += kPlainColumns) {
    const int width = N - j < kPlainColumns ? N - j : kPlainColumns;
    float sums[kMaxRows][kPlainColumns] = {};
    for(int k = 0; k < K; ++k) {
      const float* b = B + k * ldb + j;
      for(int m = 0; m < M; ++m) {
        const float a = A[m * rowStep + k * kStep];
        for(int x = 0; x < width; ++x)
          sums[m][x] += a * b[x];
      }
    }
    for(int m = 0; m < M; ++m)
      for(int x = 0; x < width; ++x)
        write(m, j + x, sums[m][x]);
  }
}

}  // namespace

Level levelOf(const platform::CpuidSource& source) {
  return processorRunsFmaAndAvx2(source) ? Level::avx2Fma : Level::plain;
}

Level hostLevel() {
  static const Level level = levelOf(platform::hostCpuid());
  return level;
}

bool suits(bool transB, int M, int N, int /*K*/) {
  // The plain kernel is the reference and the fallback, not faster than the library's products.
  // One row of results against an untransposed B, and one column, the library's matrix-vector
  // product does as fast or faster; one row against a transposed B (the output layer's) is faster
  // here.
  if(hostLevel() != Level::avx2Fma || M > kMaxRows || N < 2)
    return false;
  return M >= 2 || transB;
}

void sgemm(Level level, bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc) {
  if(level == Level::plain)
    return plainProduct(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  if(transA && transB) {
    // op(A)'s rows are A's columns: copied out once (M x K values, small beside B), so that the
    // kernel loads them as vectors.
    thread_local std::vector<float> rows;
    rows.resize(static_cast<std::size_t>(M) * static_cast<std::size_t>(K));
    for(int k = 0; k < K; ++k)
      for(int m = 0; m < M; ++m)
        rows[static_cast<std::size_t>(m) * K + k] = A[static_cast<Index>(k) * lda + m];
    return sgemmAvx2Fma(false, true, M, N, K, alpha, rows.data(), K, B, ldb, beta, C, ldc);
  }
  sgemmAvx2Fma(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc) {
  sgemm(hostLevel(), transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace fewrows
}  // namespace cpu
}  // namespace tavrin
