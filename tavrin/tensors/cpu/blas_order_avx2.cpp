// The BLAS-order product's kernel, built with AVX2 and FMA (and optimised in every build type):
// only blasOrderGemm's dispatch calls into it, after checking the processor runs both. The loops of
// fixed count are unrolled so that the accumulators and the transposed blocks stay in registers.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tavrin/tensors/cpu/blas_order.h"

namespace tavrin {
namespace cpu {

namespace {

// Lanes below `count` (1..8) set, for the loads and stores of a partial vector; masked-out lanes
// are never touched, so a partial vector may end at the end of an operand.
__m256i firstLanes(int count) {
  alignas(32) static const std::int32_t table[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 - count));
}

struct Operands {
  int N, K;
  float alpha;
  const float* A;
  int lda;
  const float* B;
  int ldb;
  float beta;
  float* C;
  int ldc;
};

template <bool TransA>
float aAt(const Operands& o, int i, int k) {
  return TransA ? o.A[static_cast<std::size_t>(k) * o.lda + i] : o.A[static_cast<std::size_t>(i) * o.lda + k];
}

// C's vector = alpha * acc + beta * C, as the BLAS ends: its beta pass has already left 0 (beta
// 0, whatever C held), C (beta 1) or the rounded beta * C, and the kernel fuses the last step.
template <bool Masked>
void finish(const Operands& o, float* c, __m256 acc, __m256i mask) {
  __m256 prior = _mm256_setzero_ps();
  if(o.beta != 0.f) {
    prior = Masked ? _mm256_maskload_ps(c, mask) : _mm256_loadu_ps(c);
    if(o.beta != 1.f)
      prior = _mm256_mul_ps(_mm256_set1_ps(o.beta), prior);
  }
  const __m256 result = _mm256_fmadd_ps(_mm256_set1_ps(o.alpha), acc, prior);
  if(Masked)
    _mm256_maskstore_ps(c, mask, result);
  else
    _mm256_storeu_ps(c, result);
}

// B as stored (K x N): W vectors of columns from j, each result lane one chain over k, or with
// Paired the BLAS's two (see blasOrderGemm). Several vectors at once keep several chains in flight.
template <int R, bool TransA, int W, bool Masked, bool Paired>
void columnsOfB(const Operands& o, int j, __m256i mask) {
  __m256 acc[R][W], odd[R][W];
#pragma GCC unroll 8
  for(int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for(int w = 0; w < W; ++w)
      acc[i][w] = odd[i][w] = _mm256_setzero_ps();
  auto step = [&](int k, __m256(&into)[R][W]) {
    const float* b = o.B + static_cast<std::size_t>(k) * o.ldb + j;
    __m256 bv[W];
#pragma GCC unroll 8
    for(int w = 0; w < W; ++w)
      bv[w] = Masked ? _mm256_maskload_ps(b + 8 * w, mask) : _mm256_loadu_ps(b + 8 * w);
#pragma GCC unroll 8
    for(int i = 0; i < R; ++i) {
      const __m256 a = _mm256_set1_ps(aAt<TransA>(o, i, k));
#pragma GCC unroll 8
      for(int w = 0; w < W; ++w)
        into[i][w] = _mm256_fmadd_ps(a, bv[w], into[i][w]);
    }
  };
  int k = 0;
  if(Paired)
    for(const int paired = o.K / 8 * 8; k < paired; k += 2) {
      step(k, acc);
      step(k + 1, odd);
    }
  for(; k < o.K; ++k)
    step(k, acc);
#pragma GCC unroll 8
  for(int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for(int w = 0; w < W; ++w)
      finish<Masked>(o, o.C + static_cast<std::size_t>(i) * o.ldc + j + 8 * w,
                     Paired ? _mm256_add_ps(acc[i][w], odd[i][w]) : acc[i][w], mask);
}

// Rows r[c] (lanes k) become columns: afterwards r[k] holds lane c = old r[c][k].
__attribute__((always_inline)) inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// B transposed (stored N x K): the `rows` (1..8) rows of B from j give one vector of results,
// read 8 x 8 at a time and transposed in registers so that each lane still sums over k in order
// (in one chain, or with Paired the BLAS's two).
template <int R, bool TransA, bool Masked, bool Paired>
void rowsOfB(const Operands& o, int j, int rows) {
  __m256 acc[R], odd[R];
#pragma GCC unroll 8
  for(int i = 0; i < R; ++i)
    acc[i] = odd[i] = _mm256_setzero_ps();
  const float* b = o.B + static_cast<std::size_t>(j) * o.ldb;
  __m256 r[8];
  int k = 0;
  for(; k + 8 <= o.K; k += 8) {
#pragma GCC unroll 8
    for(int c = 0; c < 8; ++c)
      r[c] = !Masked || c < rows ? _mm256_loadu_ps(b + static_cast<std::size_t>(c) * o.ldb + k) : _mm256_setzero_ps();
    transpose8(r);
#pragma GCC unroll 8
    for(int t = 0; t < 8; ++t)
#pragma GCC unroll 8
      for(int i = 0; i < R; ++i) {
        __m256& into = Paired && (t & 1) ? odd[i] : acc[i];
        into = _mm256_fmadd_ps(_mm256_set1_ps(aAt<TransA>(o, i, k + t)), r[t], into);
      }
  }
  if(k < o.K) {
    const int left = o.K - k;
    const __m256i inner = firstLanes(left);
#pragma GCC unroll 8
    for(int c = 0; c < 8; ++c)
      r[c] = !Masked || c < rows ? _mm256_maskload_ps(b + static_cast<std::size_t>(c) * o.ldb + k, inner)
                                 : _mm256_setzero_ps();
    transpose8(r);
    for(int t = 0; t < left; ++t)
#pragma GCC unroll 8
      for(int i = 0; i < R; ++i)
        acc[i] = _mm256_fmadd_ps(_mm256_set1_ps(aAt<TransA>(o, i, k + t)), r[t], acc[i]);
  }
  const __m256i mask = Masked ? firstLanes(rows) : _mm256_setzero_si256();
#pragma GCC unroll 8
  for(int i = 0; i < R; ++i)
    finish<Masked>(o, o.C + static_cast<std::size_t>(i) * o.ldc + j, Paired ? _mm256_add_ps(acc[i], odd[i]) : acc[i],
                   mask);
}

// R rows of the result (o shifted to the first): with BlasBlocks a group of four sums every full
// vector of columns in pairs, as the BLAS's 4 x 8 blocks do; partial vectors, smaller groups and
// every result without BlasBlocks in one chain.
template <int R, bool TransA, bool BlasBlocks>
void rowGroup(bool transB, const Operands& o) {
  constexpr bool kPaired = BlasBlocks && R == 4;
  int j = 0;
  if(transB) {
    for(; j + 8 <= o.N; j += 8)
      rowsOfB<R, TransA, false, kPaired>(o, j, 8);
    if(j < o.N)
      rowsOfB<R, TransA, true, false>(o, j, o.N - j);
    return;
  }
  const __m256i none = _mm256_setzero_si256();
  if(!kPaired)
    for(; j + 32 <= o.N; j += 32)
      columnsOfB<R, TransA, 4, false, false>(o, j, none);
  for(; j + 8 <= o.N; j += 8)
    columnsOfB<R, TransA, 1, false, kPaired>(o, j, none);
  if(j < o.N)
    columnsOfB<R, TransA, 1, true, false>(o, j, firstLanes(o.N - j));
}

template <bool TransA, bool BlasBlocks>
void product(bool transB, int M, Operands o) {
  const int rowStepA = TransA ? 1 : o.lda;
  int i = 0;
  for(; i + 4 <= M; i += 4) {
    rowGroup<4, TransA, BlasBlocks>(transB, o);
    o.A += static_cast<std::size_t>(4) * rowStepA;
    o.C += static_cast<std::size_t>(4) * o.ldc;
  }
  switch(M - i) {
    case 1:
      return rowGroup<1, TransA, BlasBlocks>(transB, o);
    case 2:
      return rowGroup<2, TransA, BlasBlocks>(transB, o);
    case 3:
      return rowGroup<3, TransA, BlasBlocks>(transB, o);
    default:
      return;
  }
}

}  // namespace

void avx2::blasOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                         const float* B, int ldb, float beta, float* C, int ldc) {
  const Operands o{N, K, alpha, A, lda, B, ldb, beta, C, ldc};
  if(transA)
    product<true, true>(transB, M, o);
  else
    product<false, true>(transB, M, o);
}

void avx2::chainOrderGemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda,
                          const float* B, int ldb, float beta, float* C, int ldc) {
  const Operands o{N, K, alpha, A, lda, B, ldb, beta, C, ldc};
  if(transA)
    product<true, false>(transB, M, o);
  else
    product<false, false>(transB, M, o);
}

}  // namespace cpu
}  // namespace tavrin
