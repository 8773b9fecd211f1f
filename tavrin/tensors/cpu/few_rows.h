#pragma once

// Float products with few rows of result, as a decoder step's beam against a weight matrix: the
// second operand streams through once where it lies, where the general product would first copy
// it into its packed layout on every call. Row-major, as cpu::blas.

namespace platform {
class CpuidSource;
}

namespace tavrin {
namespace cpu {
namespace fewrows {

/// The kernels' instruction sets, slowest first.
enum class Level { plain, avx2Fma };

/// The most rows of result a few-rows product takes.
constexpr int kMaxRows = 8;

/// The fastest level the processor of `source` and its OS run. Thread-safe.
Level levelOf(const platform::CpuidSource& source);

/// The fastest level this processor runs, resolved once. Thread-safe.
Level hostLevel();

/// Whether an M x N product of inner dimension K, B transposed or not, is faster here than in the
/// library's general or matrix-vector product on this processor.
bool suits(bool transB, int M, int N, int K);

/// C = alpha * op(A) * op(B) + beta * C for an M x N C, 1 <= M <= kMaxRows, N and K at least 1;
/// beta 0 overwrites C, whatever it held. Runs on the caller's thread; thread-safe.
void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc);

/// The same at `level`, which this processor must run (for tests).
void sgemm(Level level, bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc);

}  // namespace fewrows
}  // namespace cpu
}  // namespace tavrin
