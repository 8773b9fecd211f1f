/*
 * Checks the forward softmax, log-softmax and layer-normalisation kernels on small buffers. Random
 * rows go through a kernel and through a plain double-precision reference, and the two are
 * compared under a tolerance that grows with the expected value. Inputs with a known answer, such
 * as equal values, minus infinity or zeros, are checked directly, and values at the edge of expf's
 * underflow bit for bit. The row widths include multiples of 8, multiples of 4 only, and neither,
 * because the kernels may take different paths for them.
 */
#include "test_util.h"

#include "tavrin/tensors/cpu/normalization_kernels.h"

#include <cmath>
#include <random>

namespace {

using namespace elementwise_test;
using tavrin::Shape;
namespace cpu = tavrin::cpu;

// The generator is made anew from the seed on each call, so the data of one width or case does not
// depend on which others run before it.
std::vector<float> randomRows(int n, unsigned seed, float spread) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-spread, spread);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(rng);
  return v;
}

// Double-precision softmax and log-softmax of one row.
void referenceSoftmax(const float* x, int cols, std::vector<double>& soft, std::vector<double>& logSoft) {
  double m = x[0];
  for(int k = 1; k < cols; ++k)
    m = std::max(m, double(x[k]));
  // m is a double, so x[k] - m and its exponential are computed in double too. The largest term is
  // exp(0) = 1, which keeps s between 1 and cols: no overflow, and a finite logarithm.
  double s = 0;
  for(int k = 0; k < cols; ++k)
    s += std::exp(x[k] - m);
  soft.resize(cols);
  logSoft.resize(cols);
  for(int k = 0; k < cols; ++k) {
    soft[k] = std::exp(x[k] - m) / s;
    logSoft[k] = (x[k] - m) - std::log(s);
  }
}

TEST(Softmax, AgainstDoublePrecisionAtEveryWidth) {
  for(int cols : {1, 4, 6, 8, 12, 16}) {
    const int rows = 5;
    const Shape shape{rows, cols};
    Buffer in(shape, randomRows(rows * cols, 11u + cols, 8.f));
    Buffer soft(shape, 0.f), logSoft(shape, 0.f);
    cpu::softmaxKernel(soft.tensor(), in.tensor());
    cpu::logSoftmaxKernel(logSoft.tensor(), in.tensor());
    std::vector<double> ws, wl;
    for(int r = 0; r < rows; ++r) {
      referenceSoftmax(&in.values[r * cols], cols, ws, wl);
      for(int k = 0; k < cols; ++k) {
        // Probabilities get a nearly absolute tolerance, as small ones carry little weight.
        // Logarithms get one that grows with their size: about 2e-6 near 0 and 3.2e-5 at -15.
        EXPECT_NEAR(soft.values[r * cols + k], ws[k], 1e-6 + 2e-6 * ws[k]) << "cols " << cols;
        EXPECT_NEAR(logSoft.values[r * cols + k], wl[k], 2e-6 * (1 + std::abs(wl[k]))) << "cols " << cols;
      }
    }
  }
}

TEST(Softmax, ExactCases) {
  // A row of equal values; cols = 1 gives 1 and 0.
  for(int cols : {1, 4, 6, 8}) {
    Buffer in(Shape{2, cols}, 3.f), soft(Shape{2, cols}, 0.f), logSoft(Shape{2, cols}, 0.f);
    cpu::softmaxKernel(soft.tensor(), in.tensor());
    cpu::logSoftmaxKernel(logSoft.tensor(), in.tensor());
    for(int k = 0; k < 2 * cols; ++k) {
      // Each difference from the maximum is 0 and each exponential 1, so the sum is exactly cols;
      // at 4 columns the results are 0.25 and about -1.386.
      EXPECT_FLOAT_EQ(soft.values[k], 1.f / cols) << cols;
      EXPECT_NEAR(logSoft.values[k], -std::log(double(cols)), 1e-6) << cols;
    }
  }
  // An element 100 below the maximum: the softmax keeps expf's subnormal at every width.
  for(int cols : {6, 8}) {
    std::vector<float> row(cols, 0.f);
    // exp(-100) is about 3.7e-44, below the smallest normal float, and the division by a sum of 5
    // or 7 leaves a few units of the last subnormal place. Flushing subnormals to zero would fail
    // the first check.
    row[1] = -100.f;
    Buffer in(Shape{cols}, row), soft(Shape{cols}, 1.f);
    cpu::softmaxKernel(soft.tensor(), in.tensor());
    EXPECT_GT(soft.values[1], 0.f);
    EXPECT_LT(soft.values[1], 1e-40f);
  }
  // Minus infinity: probability 0, log-probability minus infinity, at every width.
  for(int cols : {6, 8, 12}) {
    std::vector<float> row(cols, 1.f);
    row[2] = -kInf;
    // The outputs start at 1, so an element the kernel skipped cannot pass for either expected
    // value.
    Buffer in(Shape{cols}, row), soft(Shape{cols}, 1.f), logSoft(Shape{cols}, 1.f);
    cpu::softmaxKernel(soft.tensor(), in.tensor());
    cpu::logSoftmaxKernel(logSoft.tensor(), in.tensor());
    EXPECT_EQ(soft.values[2], 0.f) << cols;
    EXPECT_EQ(logSoft.values[2], -kInf) << cols;
  }
}

// Masked positions of a padded row lie far below the maximum; on one float per lane the row must
// come out exactly as the library's expf makes it, at the edge of its underflow too.
TEST(Softmax, FarBelowTheMaximumAsExpfGivesIt) {
  // Half the smallest subnormal is 2^-150, or exp(-103.972): -103.97 still rounds up to 2^-149,
  // while -103.98 rounds to 0. The values around them show whether the kernel's cut-off lies in
  // the same place.
  const std::vector<float> row = {0.f, -103.f, -103.5f, -103.97f, -103.98f, -104.f, -104.01f, -1e8f, -3.f, -kInf};
  const int cols = static_cast<int>(row.size());  // neither 8 nor 4 divides it
  Buffer in(Shape{cols}, row), soft(Shape{cols}, 1.f), logSoft(Shape{cols}, 1.f);
  cpu::softmaxKernel(soft.tensor(), in.tensor());
  cpu::logSoftmaxKernel(logSoft.tensor(), in.tensor());
  float m = row[0];
  for(float x : row)
    m = std::max(m, x);
  // Added in float and in the row's order: float addition depends on the order, so summing in
  // double or in groups could change the last bits compared below.
  float sum = 0.f;
  for(float x : row)
    sum += std::exp(x - m);
  for(int k = 0; k < cols; ++k) {
    EXPECT_EQ(bits(soft.values[k]), bits(std::exp(row[k] - m) / sum)) << k;
    EXPECT_EQ(bits(logSoft.values[k]), bits((row[k] - m) - std::log(sum))) << k;
  }
}

TEST(Softmax, InPlaceAndEmpty) {
  // copy is taken before the in-place call overwrites x, and feeds the run into a separate output.
  Buffer x(Shape{3, 8}, randomRows(24, 5, 3.f)), copy = x;
  Buffer separate(Shape{3, 8}, 0.f);
  cpu::softmaxKernel(separate.tensor(), copy.tensor());
  cpu::softmaxKernel(x.tensor(), x.tensor());
  EXPECT_EQ(x.values, separate.values);
  // Rows without columns have no first element to start a maximum from. There is nothing to
  // compare; the calls only have to return.
  Buffer none(Shape{4, 0}, 0.f);
  cpu::softmaxKernel(none.tensor(), none.tensor());
  cpu::logSoftmaxKernel(none.tensor(), none.tensor());
}

// Double-precision layer normalisation of one row.
std::vector<double> referenceNorm(const float* x, int cols, const std::vector<float>& g, const std::vector<float>* b,
                                  float eps) {
  // The variance is divided by cols, not cols - 1, and eps is added under the root. A row of 1 and
  // 3 has mean 2 and variance 1, so with eps 0, gamma 1 and no beta it gives -1 and 1.
  double mean = 0, var = 0;
  for(int j = 0; j < cols; ++j)
    mean += x[j];
  mean /= cols;
  for(int j = 0; j < cols; ++j)
    var += (x[j] - mean) * (x[j] - mean);
  var /= cols;
  std::vector<double> y(cols);
  for(int j = 0; j < cols; ++j) {
    // A gamma or beta of one element applies to all columns through index 0.
    y[j] = (x[j] - mean) / std::sqrt(var + eps) * g[g.size() > 1 ? j : 0];
    if(b)
      y[j] += (*b)[b->size() > 1 ? j : 0];
  }
  return y;
}

TEST(LayerNormalization, AgainstDoublePrecision) {
  struct Case {
    bool gammaPerColumn;
    int beta;  // 0 none, 1 single, 2 per column
  } cases[] = {{true, 2}, {true, 1}, {true, 0}, {false, 2}, {false, 1}, {false, 0}};
  for(int cols : {1, 4, 6, 8, 12, 16, 37}) {
    for(const Case& c : cases) {
      const int rows = 4;
      // The seed depends on the width alone, so the six cases at one width share the same input
      // and differ just in gamma and beta.
      Buffer in(Shape{rows, cols}, randomRows(rows * cols, 3u + cols, 5.f)), out(Shape{rows, cols}, 0.f);
      const int gn = c.gammaPerColumn ? cols : 1;
      Buffer gamma(Shape{1, gn}, randomRows(gn, 17, 2.f));
      const int bn = c.beta == 2 ? cols : 1;
      Buffer beta(Shape{bn}, randomRows(bn, 19, 1.f));
      // This run is the one checked when there is no beta. Otherwise the second run writes over
      // its result, which also shows that the kernel replaces the output and does not add to it.
      cpu::layerNormalizationKernel(out.tensor(), in.tensor(), gamma.tensor(), nullptr, 1e-5f);
      if(c.beta) {
        // The kernel takes beta by pointer, null meaning none, so the tensor needs a named
        // variable that outlives the call.
        const cpu::FloatTensor bt = beta.tensor();
        cpu::layerNormalizationKernel(out.tensor(), in.tensor(), gamma.tensor(), &bt, 1e-5f);
      }
      for(int r = 0; r < rows; ++r) {
        const auto want =
            referenceNorm(&in.values[r * cols], cols, gamma.values, c.beta ? &beta.values : nullptr, 1e-5f);
        for(int j = 0; j < cols; ++j)
          EXPECT_NEAR(out.values[r * cols + j], want[j], 2e-5 * (1 + std::abs(want[j])))
              << "cols " << cols << " gamma per column " << c.gammaPerColumn << " beta " << c.beta;
      }
    }
  }
}

TEST(LayerNormalization, ExactCases) {
  for(int cols : {1, 6, 8}) {
    Buffer zeros(Shape{2, cols}, 0.f), out(Shape{2, cols}, 9.f), gamma(Shape{1}, 2.f), beta(Shape{1}, 0.25f);
    const cpu::FloatTensor bt = beta.tensor();
    // A row of zeros (and any row of one value) normalises to 0: the output is beta.
    cpu::layerNormalizationKernel(out.tensor(), zeros.tensor(), gamma.tensor(), &bt, 1e-6f);
    for(float v : out.values)
      EXPECT_EQ(v, 0.25f) << cols;
    // out still holds 0.25 from the call before, so a result of 0 shows that it was written again
    // without beta.
    cpu::layerNormalizationKernel(out.tensor(), zeros.tensor(), gamma.tensor(), nullptr, 1e-6f);
    for(float v : out.values)
      EXPECT_EQ(v, 0.f) << cols;
    // With eps = 0 the same row gives 0 * infinity.
    cpu::layerNormalizationKernel(out.tensor(), zeros.tensor(), gamma.tensor(), &bt, 0.f);
    // The NaN of 0 / 0 has to survive the multiplication by gamma and the addition of beta.
    for(float v : out.values)
      EXPECT_TRUE(std::isnan(v)) << cols;
  }
  Buffer none(Shape{3, 0}, 0.f), gamma(Shape{1}, 1.f);
  cpu::layerNormalizationKernel(none.tensor(), none.tensor(), gamma.tensor(), nullptr, 1e-6f);
}

TEST(LayerNormalization, ShortGammaIsRefused) {
  // Four gammas for eight columns are neither one per column nor a single one, so the kernel must
  // abort and not read past the end of gamma. Only the presence of a message is checked, not its
  // words.
  Buffer in(Shape{2, 8}, 1.f), out(Shape{2, 8}, 0.f), gamma(Shape{1, 4}, 1.f);
  EXPECT_NE(
      abortMessage([&] { cpu::layerNormalizationKernel(out.tensor(), in.tensor(), gamma.tensor(), nullptr, 0.f); }),
      "");
}

}  // namespace
