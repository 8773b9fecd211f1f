// The rows softmax takes one float at a time: the library's expf, replicated on vectors, and the
// row operations around it, against plain one-float loops, bit for bit.

#include "test_util.h"

#include "tavrin/tensors/cpu/avx_check.h"
#include "tavrin/tensors/cpu/library_exp.h"
#include "tavrin/tensors/cpu/normalization_kernels.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace elementwise_test;
using tavrin::Shape;
namespace cpu = tavrin::cpu;

// Every float whose bits lie in [first, first + count), through the replica in blocks, against
// std::exp; the number of differences, the first few reported.
std::uint64_t expMismatches(std::uint32_t first, std::uint64_t count) {
  constexpr int kBlock = 1 << 16;
  std::vector<float> in(kBlock), out(kBlock), want(kBlock);
  std::uint64_t mismatches = 0;
  for(std::uint64_t done = 0; done < count; done += kBlock) {
    for(int i = 0; i < kBlock; ++i) {
      const std::uint32_t b = first + static_cast<std::uint32_t>(done) + static_cast<std::uint32_t>(i);
      std::memcpy(&in[i], &b, sizeof b);
    }
    cpu::fusedLibraryExp(out.data(), in.data(), kBlock);
    for(int i = 0; i < kBlock; ++i)
      want[i] = std::exp(in[i]);
    if(std::memcmp(out.data(), want.data(), kBlock * sizeof(float)) == 0)
      continue;
    for(int i = 0; i < kBlock; ++i)
      if(bits(out[i]) != bits(want[i]) && mismatches++ < 5)
        ADD_FAILURE() << std::hex << "exp of 0x" << bits(in[i]) << ": 0x" << bits(out[i]) << ", the library 0x"
                      << bits(want[i]);
  }
  return mismatches;
}

TEST(LibraryExp, AvailableWhereTheProcessorHasFmaAndAvx2) {
  // The library here takes the fused steps wherever the processor has them.
  EXPECT_EQ(cpu::fusedLibraryExpAvailable(), cpu::processorRunsFmaAndAvx2());
}

// Every float, by sign: the softmax passes only those <= 0 (and NaN), the others cost nothing more.
TEST(LibraryExp, EveryNegativeFloatAsTheLibraryGivesIt) {
  if(!cpu::processorRunsFmaAndAvx2())
    GTEST_SKIP() << "no FMA and AVX2 here";
  EXPECT_EQ(expMismatches(0x80000000u, 1ull << 31), 0u);
}

TEST(LibraryExp, EveryPositiveFloatAsTheLibraryGivesIt) {
  if(!cpu::processorRunsFmaAndAvx2())
    GTEST_SKIP() << "no FMA and AVX2 here";
  EXPECT_EQ(expMismatches(0u, 1ull << 31), 0u);
}

TEST(LibraryExp, EveryLengthAndInPlace) {
  if(!cpu::processorRunsFmaAndAvx2())
    GTEST_SKIP() << "no FMA and AVX2 here";
  // Each length's tail, with lanes from the polynomial and from the library's own paths mixed.
  const float values[] = {-0.f, -1.5f, -87.9f, -88.f, -95.f, -103.98f, -104.5f, -kInf, kNaN, 3.f, 89.f, kInf, -1e-40f};
  for(int n = 1; n <= 19; ++n) {
    std::vector<float> in(n), out(n + 1, 7.f);
    for(int i = 0; i < n; ++i)
      in[i] = values[(i * 5 + n) % 13];
    cpu::fusedLibraryExp(out.data(), in.data(), n);
    std::vector<float> same = in;
    cpu::fusedLibraryExp(same.data(), same.data(), n);
    for(int i = 0; i < n; ++i) {
      EXPECT_EQ(bits(out[i]), bits(std::exp(in[i]))) << n << " " << i;
      EXPECT_EQ(bits(same[i]), bits(out[i])) << n << " " << i;
    }
    EXPECT_EQ(out[n], 7.f) << "written past the end at " << n;
  }
}

// Softmax and log-softmax of each row the plain way: the maximum folded from the first element,
// expf of each difference, the sum in order, then the division or the subtraction of the log.
void plainSoftmax(const std::vector<float>& x, int cols, std::vector<float>& soft, std::vector<float>& logSoft) {
  soft.resize(x.size());
  logSoft.resize(x.size());
  for(std::size_t r = 0; r * cols < x.size(); ++r) {
    const float* row = &x[r * cols];
    float m = row[0];
    for(int k = 1; k < cols; ++k)
      m = row[k] > m ? row[k] : m;
    float sum = 0.f;
    for(int k = 0; k < cols; ++k)
      sum = sum + std::exp(row[k] - m);
    for(int k = 0; k < cols; ++k) {
      soft[r * cols + k] = std::exp(row[k] - m) / sum;
      logSoft[r * cols + k] = (row[k] - m) - std::log(sum);
    }
  }
}

// The log form only where `logToo`: on rows whose length 4 divides it runs on lanes.
void expectPlain(const std::vector<float>& x, int cols, const std::string& what, bool logToo = true) {
  const int rows = static_cast<int>(x.size()) / cols;
  std::vector<float> soft, logSoft;
  plainSoftmax(x, cols, soft, logSoft);
  Buffer in(Shape{rows, cols}, x), s(Shape{rows, cols}, 5.f), l(Shape{rows, cols}, 5.f);
  cpu::softmaxKernel(s.tensor(), in.tensor());
  cpu::logSoftmaxKernel(l.tensor(), in.tensor());
  Buffer inPlace(Shape{rows, cols}, x);
  cpu::logSoftmaxKernel(inPlace.tensor(), inPlace.tensor());
  int reported = 0;
  for(std::size_t k = 0; k < x.size() && reported < 5; ++k) {
    const bool same = bits(s.values[k]) == bits(soft[k])
                      && (!logToo || (bits(l.values[k]) == bits(logSoft[k]) && bits(inPlace.values[k]) == bits(logSoft[k])));
    if(!same && ++reported)
      ADD_FAILURE() << what << ", cols " << cols << ", element " << k << ": " << std::hex << "0x" << bits(s.values[k])
                    << " 0x" << bits(l.values[k]) << " 0x" << bits(inPlace.values[k]) << ", plainly 0x" << bits(soft[k])
                    << " 0x" << bits(logSoft[k]);
  }
}

TEST(Softmax, RowsOf4kPlusOtherWidthsAsPlainLoopsGiveThem) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> score(-12.f, 12.f);
  std::vector<int> widths;
  for(int cols = 1; cols <= 19; ++cols)
    if(cols % 4 != 0)
      widths.push_back(cols);
  for(int cols : {119, 255, 257, 301, 513})  // a source's length; across the blocks of 256
    widths.push_back(cols);
  for(int cols : {4, 8, 12, 16, 256, 512})  // the softmax alone: the log form takes lanes there
    widths.push_back(cols);
  for(int cols : widths) {
    std::vector<float> x(3 * cols);
    for(float& v : x)
      v = score(rng);
    // Masked positions far below the rest, and one row's maximum last.
    for(int k = 1; k < cols; k += 3)
      x[k] = -1e9f;
    x[3 * cols - 1] = 40.f;
    expectPlain(x, cols, "random", cols % 4 != 0);
  }
}

// Attention over a padded batch: a sentence's row has further columns far below its maximum.
// Its softmax must not change by a bit, whichever width the batch gives the row.
TEST(Softmax, AppendedMaskedColumnsChangeNothing) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> score(-9.f, 9.f);
  for(int cols = 1; cols <= 40; ++cols) {
    std::vector<float> row(cols);
    for(float& v : row)
      v = score(rng);
    Buffer alone(Shape{1, cols}, row), soft(Shape{1, cols}, 0.f);
    cpu::softmaxKernel(soft.tensor(), alone.tensor());
    for(int padded : {cols + 1, cols + 3, (cols + 8) / 8 * 8, cols + 17}) {
      std::vector<float> wide = row;
      for(int k = cols; k < padded; ++k)
        wide.push_back(score(rng) - 1e8f);
      Buffer in(Shape{1, padded}, wide), out(Shape{1, padded}, 0.f);
      cpu::softmaxKernel(out.tensor(), in.tensor());
      for(int k = 0; k < cols; ++k)
        ASSERT_EQ(bits(out.values[k]), bits(soft.values[k])) << cols << " padded to " << padded << ", column " << k;
      for(int k = cols; k < padded; ++k)
        ASSERT_EQ(out.values[k], 0.f);
    }
  }
}

TEST(Softmax, SpecialRowsAsPlainLoopsGiveThem) {
  const float nan = kNaN;
  struct Case {
    const char* what;
    std::vector<float> row;
  } cases[] = {
      {"NaN first", {nan, 1.f, 2.f, -3.f, 0.f, 5.f, 1.f, 1.f, 2.f, 3.f, 4.f}},
      {"NaN inside", {1.f, 2.f, nan, -3.f, 0.f, 5.f, 1.f, 1.f, 2.f, nan, 4.f}},
      {"NaN in a lane's first place", {1.f, 2.f, 3.f, nan, 0.f, -5.f, 1.f, 1.f, 2.f, 1.f, 4.f}},
      {"only NaN", {nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan}},
      {"NaN first, then -inf", {nan, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}},
      {"-0 before +0", {-1.f, -0.f, -2.f, 0.f, -0.f, -7.f, 0.f, -1.f, -2.f, -3.f, -4.f}},
      {"+0 before -0", {-1.f, -3.f, -2.f, -5.f, -9.f, -7.f, -4.f, -1.f, 0.f, -0.f, -0.f}},
      {"-0 alone in the tail", {-1.f, -3.f, -2.f, -5.f, -9.f, -7.f, -4.f, -1.f, -8.f, -0.f, -1.f}},
      {"every -inf", {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}},
      {"some -inf", {-kInf, 1.f, -kInf, 2.f, 0.f, -kInf, 3.f, 1.f, -kInf, 2.f, 1.f}},
      {"+inf", {1.f, kInf, 0.f, -kInf, 3.f, 1.f, 2.f, kInf, 1.f, 0.f, 2.f}},
      {"the largest floats", {kMax, -kMax, kMax, 0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, -kMax}},
      {"near the underflow", {0.f, -87.3f, -87.4f, -88.f, -89.f, -100.f, -103.28f, -103.3f, -103.97f, -104.f, -105.f}},
      {"subnormal", {1e-45f, -1e-45f, 0.f, -1e-40f, 1e-40f, -0.f, 1e-38f, 2e-38f, -2e-38f, 0.f, 1e-45f}},
  };
  for(const Case& c : cases) {
    ASSERT_EQ(c.row.size(), 11u);
    expectPlain(c.row, 11, c.what);
    // The same row at a width with an 8-lane body and a tail: a second copy behind it.
    std::vector<float> twice = c.row;
    twice.insert(twice.end(), c.row.begin(), c.row.end());
    expectPlain(twice, 22, c.what);
  }
}

}  // namespace
