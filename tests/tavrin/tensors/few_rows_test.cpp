// The few-rows product at every level this processor runs against sums in double precision, and
// its choice of level from the processor's registers.

#include "tavrin/tensors/cpu/few_rows.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/cpuid.h"

namespace {

namespace fewrows = tavrin::cpu::fewrows;
using fewrows::Level;

std::vector<float> randomFloats(std::size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(gen);
  return v;
}

struct Product {
  int M, N, K;
  bool transA, transB;
  float alpha, beta;
  int pad;  // added to every leading dimension
};

// Runs one product at `level` on exactly sized operands (an overrun reads or writes outside
// them) and checks every result against the double-precision sum, within a few roundings per
// term, and that C's padding and what lies past C keep their values.
void check(Level level, const Product& p, std::mt19937& gen) {
  SCOPED_TRACE(testing::Message() << "M " << p.M << " N " << p.N << " K " << p.K << " transA " << p.transA << " transB "
                                  << p.transB << " alpha " << p.alpha << " beta " << p.beta << " pad " << p.pad);
  const int rowsA = p.transA ? p.K : p.M, colsA = p.transA ? p.M : p.K;
  const int rowsB = p.transB ? p.N : p.K, colsB = p.transB ? p.K : p.N;
  const int lda = colsA + p.pad, ldb = colsB + p.pad, ldc = p.N + p.pad;
  const std::vector<float> a = randomFloats(static_cast<std::size_t>((rowsA - 1) * lda + colsA), gen);
  const std::vector<float> b = randomFloats(static_cast<std::size_t>((rowsB - 1) * ldb + colsB), gen);
  std::vector<float> c = randomFloats(static_cast<std::size_t>(p.M * ldc + 1), gen);
  // With beta 0, whatever C held goes, NaN included.
  if(p.beta == 0.f)
    for(int m = 0; m < p.M; ++m)
      for(int n = 0; n < p.N; ++n)
        c[static_cast<std::size_t>(m * ldc + n)] = std::nanf("");
  const std::vector<float> before = c;
  fewrows::sgemm(level, p.transA, p.transB, p.M, p.N, p.K, p.alpha, a.data(), lda, b.data(), ldb, p.beta, c.data(),
                 ldc);
  auto opA = [&](int m, int k) { return static_cast<double>(a[p.transA ? k * lda + m : m * lda + k]); };
  auto opB = [&](int k, int n) { return static_cast<double>(b[p.transB ? n * ldb + k : k * ldb + n]); };
  for(int m = 0; m < p.M; ++m) {
    for(int n = 0; n < p.N; ++n) {
      const std::size_t at = static_cast<std::size_t>(m * ldc + n);
      double sum = 0, magnitude = 0;
      for(int k = 0; k < p.K; ++k) {
        sum += opA(m, k) * opB(k, n);
        magnitude += std::fabs(opA(m, k) * opB(k, n));
      }
      const double old = p.beta == 0.f ? 0.0 : static_cast<double>(before[at]);
      const double expect = p.alpha * sum + p.beta * old;
      const double bound = 2 * FLT_EPSILON * (p.K + 2) * (std::fabs(p.alpha) * magnitude + std::fabs(p.beta * old));
      ASSERT_NEAR(c[at], expect, bound) << "at " << m << ", " << n;
    }
    for(int n = p.N; n < ldc && m * ldc + n < static_cast<int>(c.size()); ++n)
      ASSERT_EQ(c[static_cast<std::size_t>(m * ldc + n)], before[static_cast<std::size_t>(m * ldc + n)])
          << "padding " << m << ", " << n;
  }
  ASSERT_EQ(c.back(), before.back()) << "past C";
}

class FewRows : public ::testing::TestWithParam<Level> {
protected:
  void SetUp() override {
    if(GetParam() == Level::avx2Fma && fewrows::hostLevel() != Level::avx2Fma)
      GTEST_SKIP() << "this processor does not run AVX2 with FMA";
  }
};

// Every row count the kernel takes, against widths and depths of one, odd, below, at and past one
// vector and one panel of B's rows, every pair of transposes, with and without padding.
TEST_P(FewRows, SmallShapesAgainstDoubles) {
  const int sizes[][2] = {{1, 1}, {7, 5}, {8, 8}, {13, 17}, {24, 33}, {25, 16}, {70, 9}, {3, 70}, {17, 1}, {1, 41}};
  const float scales[][2] = {{1.f, 0.f}, {0.5f, 1.f}, {-2.f, -0.5f}};
  std::mt19937 gen(17);
  int turn = 0;
  for(int M = 1; M <= fewrows::kMaxRows; ++M)
    for(const auto& nk : sizes)
      for(const bool transA : {false, true})
        for(const bool transB : {false, true}) {
          const auto& s = scales[turn % 3];
          check(GetParam(), {M, nk[0], nk[1], transA, transB, s[0], s[1], turn % 2 == 0 ? 0 : 3}, gen);
          ++turn;
          if(HasFatalFailure())
            return;
        }
}

// A decoder step's shapes: beam rows against a layer's weights and the output layer's.
TEST_P(FewRows, DecoderShapesAgainstDoubles) {
  const Product products[] = {
      {4, 1024, 256, false, false, 1.f, 0.f, 0}, {4, 256, 1024, false, false, 1.f, 1.f, 0},
      {4, 1001, 259, false, true, 1.f, 0.f, 0},  {8, 259, 257, true, false, 0.125f, 1.f, 5},
      {5, 333, 300, true, true, 1.f, 0.f, 1},    {3, 1031, 65, false, true, 0.5f, -1.f, 2},
  };
  std::mt19937 gen(29);
  for(const Product& p : products) {
    check(GetParam(), p, gen);
    if(HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, FewRows, ::testing::Values(Level::plain, Level::avx2Fma),
                         [](const ::testing::TestParamInfo<Level>& info) {
                           return info.param == Level::plain ? "plain" : "avx2Fma";
                         });

// CPUID leaves 0, 1 and 7 and XCR0 as a test chooses.
class FakeCpuid : public platform::CpuidSource {
public:
  FakeCpuid(std::uint32_t highest, std::uint32_t ecx1, std::uint32_t ebx7, std::uint64_t xcr0)
      : highest_(highest), ecx1_(ecx1), ebx7_(ebx7), xcr0_(xcr0) {}
  platform::CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) const override {
    platform::CpuidRegisters r;
    if(leaf == 0)
      r.eax = highest_;
    else if(leaf == 1 && leaf <= highest_)
      r.ecx = ecx1_;
    else if(leaf == 7 && leaf <= highest_)
      r.ebx = ebx7_;
    return r;
  }
  std::uint64_t xcr0() const override { return xcr0_; }

private:
  std::uint32_t highest_, ecx1_, ebx7_;
  std::uint64_t xcr0_;
};

TEST(FewRowsLevel, NeedsAvx2FmaAndTheOperatingSystem) {
  constexpr std::uint32_t fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28, avx2 = 1u << 5;
  constexpr std::uint32_t all1 = fma | osxsave | avx;
  struct Case {
    std::uint32_t highest, ecx1, ebx7;
    std::uint64_t xcr0;
    Level level;
  } cases[] = {
      {7, all1, avx2, 0x7, Level::avx2Fma},
      {13, all1, avx2, 0xE7, Level::avx2Fma},
      {7, all1 & ~fma, avx2, 0x7, Level::plain},
      {7, all1, 0, 0x7, Level::plain},
      {7, all1, avx2, 0x3, Level::plain},
      {7, all1 & ~osxsave, avx2, 0x7, Level::plain},
      {7, all1 & ~avx, avx2, 0x7, Level::plain},
      {6, all1, avx2, 0x7, Level::plain},
      {0, 0, 0, 0, Level::plain},
  };
  for(const Case& c : cases)
    EXPECT_EQ(fewrows::levelOf(FakeCpuid(c.highest, c.ecx1, c.ebx7, c.xcr0)), c.level)
        << std::hex << c.highest << " " << c.ecx1 << " " << c.ebx7 << " " << c.xcr0;
}

}  // namespace
