// The few-rows product with AVX2 and FMA. Built with those sets' flags: called only on processors
// that run them (see few_rows.cpp). Nothing but the one entry leaves this unit, and it uses no
// library template, whose copy built here the linker could hand to code running anywhere.

#include <immintrin.h>

#include <cstddef>

namespace tavrin {
namespace cpu {
namespace fewrows {

namespace {

using Index = std::ptrdiff_t;

// Rows of B read together by the product whose B is not transposed: that many sequential streams
// through B's rows, each held for a whole sweep across C's columns, and C's partial sums reloaded
// once per panel.
constexpr int kPanelRows = 16;

// How far ahead in a row of B the kernels ask for it to be fetched, in values: the hardware's
// own prefetching falls behind on these streams.
constexpr int kAheadInPanel = 64;
constexpr int kAheadInRow = 512;

// Lanes [0, n) set, for the masked loads and stores of a last partial vector.
__m256i laneMask(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__m256 load(const float* p, bool masked, __m256i mask) {
  return masked ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p);
}

void store(float* p, __m256 v, bool masked, __m256i mask) {
  if(masked)
    _mm256_maskstore_ps(p, mask, v);
  else
    _mm256_storeu_ps(p, v);
}

// op(A) as MR rows of scalars: element (m, k) at a[m * rowStep + k * kStep].
struct RowsOfA {
  const float* a;
  Index rowStep, kStep;
};

// C's rows [0, MR), columns [0, 8 * NV) (the last vector's lanes under `mask` when masked), from
// B's rows [0, rows) (B not transposed): MR broadcasts of op(A) against each row's vectors. The
// first panel writes alpha * sum + beta * C (beta 0 not reading C), later ones add alpha * sum.
template <int MR, int NV, bool masked>
void panelBlock(RowsOfA a, int rows, const float* b, Index ldb, float* c, Index ldc, float alpha, float beta,
                bool first, __m256i mask) {
  __m256 acc[MR][NV];
#pragma GCC unroll 8
  for(int m = 0; m < MR; ++m)
#pragma GCC unroll 3
    for(int v = 0; v < NV; ++v)
      acc[m][v] = _mm256_setzero_ps();
  for(int k = 0; k < rows; ++k) {
    const float* bk = b + k * ldb;
    __m256 bv[NV];
#pragma GCC unroll 3
    for(int v = 0; v < NV; ++v)
      bv[v] = load(bk + 8 * v, masked && v == NV - 1, mask);
    // A later block's part of this row.
    _mm_prefetch(reinterpret_cast<const char*>(bk + kAheadInPanel), _MM_HINT_T0);
    const float* ak = a.a + k * a.kStep;
#pragma GCC unroll 8
    for(int m = 0; m < MR; ++m) {
      const __m256 x = _mm256_broadcast_ss(ak + m * a.rowStep);
#pragma GCC unroll 3
      for(int v = 0; v < NV; ++v)
        acc[m][v] = _mm256_fmadd_ps(x, bv[v], acc[m][v]);
    }
  }
  const __m256 alphas = _mm256_set1_ps(alpha);
  const bool readC = !first || beta != 0.f;
  const __m256 betas = _mm256_set1_ps(first ? beta : 1.f);
#pragma GCC unroll 8
  for(int m = 0; m < MR; ++m)
#pragma GCC unroll 3
    for(int v = 0; v < NV; ++v) {
      float* cv = c + m * ldc + 8 * v;
      const bool part = masked && v == NV - 1;
      __m256 r = _mm256_mul_ps(alphas, acc[m][v]);
      if(readC)
        r = _mm256_fmadd_ps(betas, load(cv, part, mask), r);
      store(cv, r, part, mask);
    }
}

// C = alpha * op(A) * B + beta * C for MR rows, B K x N not transposed: B's rows a panel at a
// time, each panel swept across C's columns in blocks of NV vectors, then single and partial
// vectors.
template <int MR>
void productPlainB(RowsOfA a, int N, int K, const float* B, Index ldb, float* C, Index ldc, float alpha, float beta) {
  // Accumulators MR x NV, with NV vectors of B and a broadcast beside them in 16 registers; two
  // vectors are one cache line of each row of B.
  constexpr int NV = MR <= 6 ? 2 : 1;
  const __m256i none = _mm256_setzero_si256();
  const __m256i tail = laneMask(N % 8);
  for(int k0 = 0; k0 < K; k0 += kPanelRows) {
    const int rows = K - k0 < kPanelRows ? K - k0 : kPanelRows;
    const RowsOfA panel{a.a + k0 * a.kStep, a.rowStep, a.kStep};
    const float* b = B + k0 * ldb;
    const bool first = k0 == 0;
    int j = 0;
    for(; j + 8 * NV <= N; j += 8 * NV)
      panelBlock<MR, NV, false>(panel, rows, b + j, ldb, C + j, ldc, alpha, beta, first, none);
    for(; j + 8 <= N; j += 8)
      panelBlock<MR, 1, false>(panel, rows, b + j, ldb, C + j, ldc, alpha, beta, first, none);
    if(j < N)
      panelBlock<MR, 1, true>(panel, rows, b + j, ldb, C + j, ldc, alpha, beta, first, tail);
  }
}

// The sums of four vectors' lanes, in order.
__m128 sums(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 ab = _mm256_hadd_ps(a, b), cd = _mm256_hadd_ps(c, d);
  const __m256 abcd = _mm256_hadd_ps(ab, cd);
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// C's rows [0, MR), column 0 with B transposed (B's row is C's column): MR rows of op(A),
// contiguous with stride lda, dotted with one row of B, 8 values of K at a time and the last ones
// under a mask. One row of B at a time keeps B one sequential stream; up to 4 rows of C take two
// banks of sums (even and odd vectors of K), so that enough products are in flight.
template <int MR>
void dotColumn(const float* a, Index lda, int K, const float* b, float* c, Index ldc, float alpha, float beta,
               __m256i tail) {
  constexpr int banks = MR <= 4 ? 2 : 1;
  __m256 acc[banks][MR];
#pragma GCC unroll 2
  for(int h = 0; h < banks; ++h)
#pragma GCC unroll 8
    for(int m = 0; m < MR; ++m)
      acc[h][m] = _mm256_setzero_ps();
  auto step = [&](int h, int k, bool masked) {
    const __m256 bv = load(b + k, masked, tail);
#pragma GCC unroll 8
    for(int m = 0; m < MR; ++m)
      acc[h][m] = _mm256_fmadd_ps(load(a + m * lda + k, masked, tail), bv, acc[h][m]);
  };
  int k = 0;
  for(; k + 8 * banks <= K; k += 8 * banks) {
    _mm_prefetch(reinterpret_cast<const char*>(b + k + kAheadInRow), _MM_HINT_T0);
#pragma GCC unroll 2
    for(int h = 0; h < banks; ++h)
      step(h, k + 8 * h, false);
  }
  for(; k + 8 <= K; k += 8)
    step(0, k, false);
  if(k < K)
    step(0, k, true);
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 2
  for(int m0 = 0; m0 < MR; m0 += 4) {
    __m256 v[4];
#pragma GCC unroll 4
    for(int i = 0; i < 4; ++i)
      v[i] = m0 + i >= MR ? zero : banks == 2 ? _mm256_add_ps(acc[0][m0 + i], acc[banks - 1][m0 + i]) : acc[0][m0 + i];
    alignas(16) float out[4];
    _mm_store_ps(out, sums(v[0], v[1], v[2], v[3]));
    for(int m = m0; m < MR && m < m0 + 4; ++m) {
      float& r = c[m * ldc];
      r = beta == 0.f ? alpha * out[m - m0] : alpha * out[m - m0] + beta * r;
    }
  }
}

// C = alpha * op(A) * op(B) + beta * C for MR rows, B N x K transposed, op(A) rows contiguous:
// B's rows stream through one after another.
template <int MR>
void productTransposedB(const float* a, Index lda, int N, int K, const float* B, Index ldb, float* C, Index ldc,
                        float alpha, float beta) {
  const __m256i tail = laneMask(K % 8);
  for(int n = 0; n < N; ++n)
    dotColumn<MR>(a, lda, K, B + n * ldb, C + n, ldc, alpha, beta, tail);
}

// op(A) and op(B) not both transposed: the caller copies such an A's columns out as rows.
template <int MR>
void product(bool transA, bool transB, int N, int K, float alpha, const float* A, Index lda, const float* B, Index ldb,
             float beta, float* C, Index ldc) {
  if(transB)
    productTransposedB<MR>(A, lda, N, K, B, ldb, C, ldc, alpha, beta);
  else
    productPlainB<MR>(transA ? RowsOfA{A, 1, lda} : RowsOfA{A, lda, 1}, N, K, B, ldb, C, ldc, alpha, beta);
}

}  // namespace

void sgemmAvx2Fma(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                  int ldb, float beta, float* C, int ldc) {
  using Product = void (*)(bool, bool, int, int, float, const float*, Index, const float*, Index, float, float*, Index);
  static constexpr Product byRows[] = {product<1>, product<2>, product<3>, product<4>,
                                       product<5>, product<6>, product<7>, product<8>};
  byRows[M - 1](transA, transB, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

}  // namespace fewrows
}  // namespace cpu
}  // namespace tavrin
