#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tavrin/tensors/cpu/blas.h"
#include "tavrin/tensors/cpu/blas_order.h"

namespace {

namespace cpu = tavrin::cpu;

// The BLAS cores whose general product was compared with this order of summation over every shape
// below and found equal bit for bit. Other cores (without fused multiply-adds, for one) round
// differently, so there the BLAS is only a reference within a tolerance.
bool blasSumsInThisOrder() {
  const std::string core = cpu::blas::coreName();
  return core == "Haswell" || core == "Zen";
}

// The order the BLAS-order product stands for, one element at a time: a fused chain over k from 0,
// then alpha times the sum fused with beta * C (0 for beta 0, whatever C held); in the blocks of
// four rows by eight columns that M and N fill, two chains (even and odd k) over the largest
// multiple of 8 of K, the rest onto the even one, added.
void blasOrder(bool transA, bool transB, int M, int N, int K, float alpha, const std::vector<float>& A, int lda,
               const std::vector<float>& B, int ldb, float beta, std::vector<float>& C, int ldc) {
  const int pairedRows = M / 4 * 4, pairedColumns = N / 8 * 8, pairedInner = K / 8 * 8;
  for(int i = 0; i < M; ++i)
    for(int j = 0; j < N; ++j) {
      const bool paired = i < pairedRows && j < pairedColumns;
      float even = 0.f, odd = 0.f;
      for(int k = 0; k < K; ++k) {
        const float a = transA ? A[static_cast<std::size_t>(k) * lda + i] : A[static_cast<std::size_t>(i) * lda + k];
        const float b = transB ? B[static_cast<std::size_t>(j) * ldb + k] : B[static_cast<std::size_t>(k) * ldb + j];
        float& acc = paired && k < pairedInner && k % 2 == 1 ? odd : even;
        acc = std::fma(a, b, acc);
      }
      float& c = C[static_cast<std::size_t>(i) * ldc + j];
      const float prior = beta == 0.f ? 0.f : beta == 1.f ? c : beta * c;
      c = std::fma(alpha, paired ? even + odd : even, prior);
    }
}

// Random values in [-1, 1], one in sixteen a negative zero (whose sign a wrongly started chain
// would keep).
std::vector<float> operand(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for(float& x : v)
    x = rng() % 16 == 0 ? -0.f : dist(rng);
  return v;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every height the product takes (one group of four rows, two, and groups with rows left over),
// widths and inner dimensions around the vector width and block (8) and up to the bounds, both
// transposes, the decoder's scale, betas that keep, clear and scale C, leading dimensions with and
// without padding (the padding must stay untouched). The kernel must give its order's bits; the
// BLAS the same bits on the cores checked.
TEST(BlasOrderGemm, GivesTheBlasBitsOverATableOfShapes) {
  if(!cpu::blasOrderGemmAvailable())
    GTEST_SKIP() << "this processor lacks AVX2 or FMA";
  const bool bitwise = blasSumsInThisOrder();
  if(!bitwise)
    std::printf("BLAS core %s not checked for this order: compared within a tolerance\n", cpu::blas::coreName());
  const int widths[] = {1, 3, 7, 8, 9, 16, 17, 31, 33, 119, 320};
  const int inners[] = {1, 2, 7, 8, 9, 10, 16, 17, 33, 119, 320};
  const struct {
    float alpha, beta;
  } scales[] = {{1.f, 0.f}, {0.17677669f, 0.f}, {1.f, 1.f}, {0.17677669f, 1.f}, {-2.f, 0.5f}, {0.125f, -1.5f}};
  std::mt19937 rng(7);
  int round = 0;
  for(int M = 1; M <= cpu::kBlasOrderRowsMax; ++M)
    for(int N : widths)
      for(int K : inners)
        for(int t = 0; t < 4; ++t) {
          const bool transA = t & 1, transB = t & 2;
          const auto s = scales[round++ % (sizeof(scales) / sizeof(scales[0]))];
          // The widest with the longest only once in a while: they cost the most and add little.
          if(!cpu::blasOrderGemmTakes(M, N, K, s.alpha) || (N * K > 8192 && round % 8 != 0))
            continue;
          const int pad = (N + K) % 3;
          const int lda = (transA ? M : K) + pad, ldb = (transB ? K : N) + pad, ldc = N + pad;
          const std::vector<float> A = operand(static_cast<std::size_t>(transA ? K : M) * lda, rng);
          const std::vector<float> B = operand(static_cast<std::size_t>(transB ? N : K) * ldb, rng);
          std::vector<float> C = operand(static_cast<std::size_t>(M) * ldc, rng);
          if(s.beta == 0.f)
            for(int i = 0; i < M; ++i)
              for(int j = 0; j < N; ++j)
                C[static_cast<std::size_t>(i) * ldc + j] = std::nanf("");
          std::vector<float> got = C, want = C, blas = C;
          cpu::blasOrderGemm(transA, transB, M, N, K, s.alpha, A.data(), lda, B.data(), ldb, s.beta, got.data(), ldc);
          blasOrder(transA, transB, M, N, K, s.alpha, A, lda, B, ldb, s.beta, want, ldc);
          cpu::blas::sgemm(transA, transB, M, N, K, s.alpha, A.data(), lda, B.data(), ldb, s.beta, blas.data(), ldc);
          const std::string where = "M " + std::to_string(M) + " N " + std::to_string(N) + " K " + std::to_string(K)
                                    + " trans " + std::to_string(transA) + std::to_string(transB) + " alpha "
                                    + std::to_string(s.alpha) + " beta " + std::to_string(s.beta);
          ASSERT_TRUE(sameBits(got, want)) << where;
          if(bitwise) {
            ASSERT_TRUE(sameBits(got, blas)) << where;
          } else {
            for(std::size_t e = 0; e < got.size(); ++e)
              ASSERT_NEAR(got[e], blas[e], 1e-5f * (K + 1) * (std::fabs(s.alpha) + std::fabs(s.beta))) << where;
          }
        }
}

// What the product leaves to the BLAS: more rows, more than 320 columns, a longer inner dimension
// (which the BLAS splits) and alpha 0 (for which it reads neither operand).
TEST(BlasOrderGemm, TakesOnlyItsRegime) {
  const bool on = cpu::blasOrderGemmAvailable();
  const struct {
    int M, N, K;
    float alpha;
    bool takes;
  } cases[] = {{1, 1, 1, 1.f, true},   {8, 320, 320, 0.5f, true}, {8, 321, 32, 1.f, false}, {2, 8000, 32, 1.f, false},
               {9, 8, 32, 1.f, false}, {0, 8, 32, 1.f, false},    {1, 0, 32, 1.f, false},   {1, 8, 321, 1.f, false},
               {1, 8, 0, 1.f, false},  {2, 8, 32, 0.f, false},    {2, 8, 32, -0.f, false}};
  for(const auto& c : cases)
    EXPECT_EQ(cpu::blasOrderGemmTakes(c.M, c.N, c.K, c.alpha), on && c.takes) << c.M << " " << c.N << " " << c.K;
}

// The chain order: every result one fused chain over k from 0, whatever the shape. Checked
// against that loop over heights past a group of four, widths past a block of 32 and inner
// dimensions past the 8 x 8 transposes; then a result must not change when the product gains rows
// and columns around it or inner terms of zero (a padded batch's masked keys).
TEST(ChainOrderGemm, OneChainPerResultWhateverTheShape) {
  if(!cpu::blasOrderGemmAvailable())
    GTEST_SKIP() << "this processor lacks AVX2 or FMA";
  std::mt19937 rng(3);
  auto chain = [](bool transA, bool transB, int M, int N, int K, float alpha, const std::vector<float>& A, int lda,
                  const std::vector<float>& B, int ldb, float beta, std::vector<float>& C, int ldc) {
    for(int i = 0; i < M; ++i)
      for(int j = 0; j < N; ++j) {
        float acc = 0.f;
        for(int k = 0; k < K; ++k)
          acc = std::fma(transA ? A[static_cast<std::size_t>(k) * lda + i] : A[static_cast<std::size_t>(i) * lda + k],
                         transB ? B[static_cast<std::size_t>(j) * ldb + k] : B[static_cast<std::size_t>(k) * ldb + j],
                         acc);
        float& c = C[static_cast<std::size_t>(i) * ldc + j];
        c = std::fma(alpha, acc, beta == 0.f ? 0.f : beta == 1.f ? c : beta * c);
      }
  };
  for(int M : {1, 3, 4, 5, 9, 40})
    for(int N : {1, 7, 8, 33, 70})
      for(int K : {1, 8, 13, 32, 119, 400})
        for(int t = 0; t < 4; ++t) {
          const bool transA = t & 1, transB = t & 2;
          const float alpha = 0.17677669f, beta = t == 3 ? 1.f : 0.f;
          const int lda = transA ? M : K, ldb = transB ? K : N;
          const std::vector<float> A = operand(static_cast<std::size_t>(M) * K, rng);
          const std::vector<float> B = operand(static_cast<std::size_t>(N) * K, rng);
          std::vector<float> got = operand(static_cast<std::size_t>(M) * N, rng), want = got;
          cpu::chainOrderGemm(transA, transB, M, N, K, alpha, A.data(), lda, B.data(), ldb, beta, got.data(), N);
          chain(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, want, N);
          ASSERT_TRUE(sameBits(got, want)) << "M " << M << " N " << N << " K " << K << " trans " << t;
        }

  // One row against the keys of one sentence, then inside a batch's wider product: four rows,
  // 19 more columns and 11 inner terms of zero.
  const int M = 1, N = 13, K = 27, bigM = 4, bigN = N + 19, bigK = K + 11;
  const std::vector<float> A = operand(static_cast<std::size_t>(M) * K, rng);
  const std::vector<float> B = operand(static_cast<std::size_t>(K) * N, rng);
  std::vector<float> alone(static_cast<std::size_t>(M) * N);
  cpu::chainOrderGemm(false, false, M, N, K, 0.5f, A.data(), K, B.data(), N, 0.f, alone.data(), N);
  std::vector<float> bigA = operand(static_cast<std::size_t>(bigM) * bigK, rng);
  std::vector<float> bigB = operand(static_cast<std::size_t>(bigK) * bigN, rng);
  const int row = 2;
  for(int k = 0; k < bigK; ++k) {
    bigA[static_cast<std::size_t>(row) * bigK + k] = k < K ? A[k] : 0.f;
    for(int j = 0; j < N; ++j)
      bigB[static_cast<std::size_t>(k) * bigN + j] = k < K ? B[static_cast<std::size_t>(k) * N + j] : 1.f;
  }
  std::vector<float> batch(static_cast<std::size_t>(bigM) * bigN);
  cpu::chainOrderGemm(false, false, bigM, bigN, bigK, 0.5f, bigA.data(), bigK, bigB.data(), bigN, 0.f, batch.data(),
                      bigN);
  for(int j = 0; j < N; ++j)
    EXPECT_EQ(std::memcmp(&batch[static_cast<std::size_t>(row) * bigN + j], &alone[j], sizeof(float)), 0) << j;
}

}  // namespace
