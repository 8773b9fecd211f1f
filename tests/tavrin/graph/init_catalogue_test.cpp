// The random, mask, sparse, range and rotation initialisers, and the float16 arithmetic of ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::values;
using tavrin::ElementType;
using tavrin::float16;
using tavrin::Shape;
namespace inits = tavrin::inits;

// The values of a parameter after one forward pass, widened to float.
std::vector<float> filled(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                          ElementType type = ElementType::float32) {
  // Each call builds its own graph, so the name "p" is always new and no value carries over from
  // an earlier call. The initialiser's values are read only after forward() has run; a fatal check
  // on the way reaches the caller's fatalMessage.
  auto graph = qn::test::cpuGraph(true);
  auto p = graph->param("p", shape, init, type);
  graph->forward();
  if(type == ElementType::float16) {
    std::vector<float16> half;
    p->val()->get(half);
    return std::vector<float>(half.begin(), half.end());
  }
  // Widening to float is exact only up to 2^24. Larger integers are rounded, so 4294967294 comes
  // back as 4294967296, and expected values have to be rounded the same way.
  if(type == ElementType::uint32) {
    std::vector<std::uint32_t> u;
    p->val()->get(u);
    return std::vector<float>(u.begin(), u.end());
  }
  return values(p->val());
}

struct Moments {
  double mean = 0, stddev = 0, lo = 0, hi = 0;
};

// Needs at least one value, as at(0) throws on an empty vector. The mean must be complete before
// the second loop can sum squared distances from it; the sum is divided by the full count, not by
// count - 1.
Moments moments(const std::vector<float>& v) {
  Moments m;
  m.lo = m.hi = v.at(0);
  for(float x : v) {
    m.mean += x;
    m.lo = std::min<double>(m.lo, x);
    m.hi = std::max<double>(m.hi, x);
  }
  m.mean /= static_cast<double>(v.size());
  for(float x : v)
    m.stddev += (x - m.mean) * (x - m.mean);
  m.stddev = std::sqrt(m.stddev / static_cast<double>(v.size()));
  return m;
}

TEST(InitCatalogue, RandomDistributions) {
  struct Case {
    const char* name;
    std::shared_ptr<inits::NodeInitializer> init;
    double mean, stddev;
    double lo, hi;  // bounds every draw keeps
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The tensor has 512 rows and 2048 columns, so using both fans gives sqrt(2 / (512 + 2048)),
  // about 0.028. Fan-in alone uses the 512 and fan-out alone the 2048; the last argument scales
  // the result.
  const double both = std::sqrt(2.0 / 2560.0);
  const Case cases[] = {
      {"glorotNormal", inits::glorotNormal(), 0, both, -inf, inf},
      {"glorotNormal fan-in/out", inits::glorotNormal(true, true, 0.5f), 0, both * 0.5, -inf, inf},
      {"glorotNormal fan-in", inits::glorotNormal(true, false, 2.f), 0, std::sqrt(1.0 / 512) * 2, -inf, inf},
      {"glorotNormal fan-out", inits::glorotNormal(false, true), 0, std::sqrt(1.0 / 2048), -inf, inf},
      {"uniform", inits::uniform(-3.f, 1.f), -1, 4 / std::sqrt(12.0), -3, 1},
      {"normal", inits::normal(5.f, 0.25f), 5, 0.25, -inf, inf},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // About a million draws put the standard error of the mean near a thousandth of the standard
    // deviation. The 1% tolerances below therefore leave room for any ordinary seed and still
    // catch a wrong fan or scale.
    const Moments m = moments(filled({512, 2048}, k.init));
    EXPECT_NEAR(m.mean, k.mean, 0.01 * (k.stddev + 1e-3));
    EXPECT_NEAR(m.stddev, k.stddev, 0.01 * k.stddev);
    EXPECT_GE(m.lo, k.lo);
    EXPECT_LE(m.hi, k.hi);
  }
  // Through the float32 working type into a half parameter.
  const Moments half = moments(filled({64, 64}, inits::normal(2.f, 0.5f), ElementType::float16));
  // Only 4096 draws here, so the mean has a standard error of 0.5 / 64, about 0.008, and the
  // tolerance is wider.
  EXPECT_NEAR(half.mean, 2.0, 0.05);
  EXPECT_NEAR(half.stddev, 0.5, 0.05);
}

TEST(InitCatalogue, BernoulliMask) {
  struct Case {
    float prob, scale, shift;
  };
  // A draw is scale + shift with probability prob and shift otherwise: the first case yields 1 or
  // -1. Probabilities 1 and 0 cover the ends, where the expected values are 0.75 and 7.
  for(const Case& k : {Case{0.3f, 2.f, -1.f}, Case{1.f, 0.5f, 0.25f}, Case{0.f, 3.f, 7.f}}) {
    SCOPED_TRACE(k.prob);
    const auto v = filled({256, 256}, inits::bernoulli(k.prob, k.scale, k.shift));
    std::size_t on = 0;
    for(float x : v) {
      // Exact comparison works because these sums have no rounding error in float.
      ASSERT_TRUE(x == k.scale + k.shift || x == k.shift) << x;
      on += x == k.scale + k.shift;
    }
    EXPECT_NEAR(static_cast<double>(on) / v.size(), k.prob, 0.01);
  }
}

TEST(InitCatalogue, SparseVector) {
  // Elements that no index names hold 1e-6 rather than 0. The indices may come unsorted and count
  // through the tensor row by row, so index 3 is the last element of the 2x2 shape.
  const std::vector<float> expected{1e-6f, 2.5f, 1e-6f, -1.f};
  EXPECT_EQ(filled({2, 2}, inits::fromSparseVector({3, 1}, {-1.f, 2.5f})), expected);
  const auto half = filled({4}, inits::fromSparseVector({0}, {8.f}), ElementType::float16);
  EXPECT_EQ(half[0], 8.f);
  // A half cannot hold 1e-6 exactly, as its steps there are 2^-24, about 6e-8. The expected value
  // therefore goes through the same conversion.
  EXPECT_EQ(half[1], static_cast<float>(float16(1e-6f)));

  EXPECT_EQ(fatalMessage([] { filled({4}, inits::fromSparseVector({4}, {1.f})); }),
            "Sparse index 4 out of range for tensor of 4 elements");
  // Both indices are in range here, so it is the count of values that is refused.
  EXPECT_EQ(fatalMessage([] {
              filled({4}, inits::fromSparseVector({0, 1}, {1.f}));
            }),
            "Sparse values (1) are fewer than indices (2)");
}

TEST(InitCatalogue, Ranges) {
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::shared_ptr<inits::NodeInitializer> init;
    ElementType type;
    int size;
    std::vector<float> expected;  // empty: "range does not match constant shape"
  };
  // The end is exclusive and the element count must match the shape exactly: 3 to 8 in steps of 2
  // gives 3, 5, 7. In the wrapping case 4294967290 + 10 becomes 4 in 32 bits, which is below the
  // end again, and the range must still be refused.
  const Case cases[] = {
      {"float 0..5", inits::range(0.f, 5.f, 1.f), ElementType::float32, 5, {0, 1, 2, 3, 4}},
      {"float 0..5 short", inits::range(0.f, 5.f, 1.f), ElementType::float32, 4, {}},
      {"float 0..5 long", inits::range(0.f, 5.f, 1.f), ElementType::float32, 6, {}},
      {"float empty", inits::range(0.f, 0.f, 1.f), ElementType::float32, 1, {}},
      {"float NaN end", inits::range(0.f, std::nanf(""), 1.f), ElementType::float32, 1, {}},
      {"float step 0", inits::range(0.f, 1.f, 0.f), ElementType::float32, 3, {}},
      {"float backwards", inits::range(0.f, 1.f, -1.f), ElementType::float32, 3, {}},
      {"float 0.5 steps into half", inits::range(-1.f, 1.f, 0.5f), ElementType::float16, 4, {-1, -0.5, 0, 0.5}},
      {"uint32", inits::range<std::uint32_t>(3, 8, 2), ElementType::uint32, 3, {3, 5, 7}},
      {"uint32 at the top", inits::range<std::uint32_t>(top - 1, top, 1), ElementType::uint32, 1, {float(top - 1)}},
      {"uint32 wrapping", inits::range<std::uint32_t>(top - 5, top, 10), ElementType::uint32, 8, {}},
      {"float16", inits::range(float16(0.f), float16(3.f), float16(1.f)), ElementType::float16, 3, {0, 1, 2}},
      {"float16 into float",
       inits::range(float16(1.f), float16(2.f), float16(0.25f)),
       ElementType::float32,
       4,
       {1, 1.25, 1.5, 1.75}},
      // 2048 + 1 truncates back to 2048: the range never moves.
      {"float16 stuck", inits::range(float16(2048.f), float16(2050.f), float16(1.f)), ElementType::float16, 2, {}},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Shape shape{k.size};
    // An empty list stands for a refusal, so a successful range of no elements cannot be written
    // as a row of this table.
    if(k.expected.empty())
      EXPECT_EQ(fatalMessage([&] { filled(shape, k.init, k.type); }), "range does not match constant shape");
    else
      EXPECT_EQ(filled(shape, k.init, k.type), k.expected);
  }
}

TEST(InitCatalogue, Float16Arithmetic) {
  auto h = [](float x) { return float16(x); };
  auto bits = [](std::uint16_t b) { return float16::fromBits(b); };
  const float16 nan = bits(0x7e00), inf = bits(0x7c00), negInf = bits(0xfc00);
  struct Sum {
    const char* name;
    float16 a, b;
    // Compared as bits, since float comparison would hide the sign of a zero and could never match
    // a NaN.
    std::uint16_t expected;
  };
  // Between 2048 and 4096 halves are 2 apart, so 2048 + 3 = 2051 is cut to 2050, which is 0x6801;
  // rounding to nearest even would give 2052. Two rows differ from usual IEEE addition: a NaN
  // result always has the bits 0x7c01, whatever NaN went in, and two negative zeros add up to
  // positive zero.
  const Sum sums[] = {
      {"exact", h(1.f), h(0.5f), 0x3e00},
      {"one plus a subnormal", h(1.f), bits(0x0001), 0x3c00},
      {"one ulp of one", h(1.f), h(std::ldexp(1.f, -10)), 0x3c01},
      {"2048 + 3 truncates", h(2048.f), h(3.f), 0x6801},
      {"-2048 - 3 toward zero", h(-2048.f), h(-3.f), 0xe801},
      {"subnormals", bits(0x0001), bits(0x0001), 0x0002},
      {"subnormal to normal", bits(0x03ff), bits(0x0001), 0x0400},
      {"65504 + 15 stays finite", h(65504.f), h(15.f), 0x7bff},
      {"65504 + 65504", h(65504.f), h(65504.f), 0x7c00},
      {"-65504 - 65504", h(-65504.f), h(-65504.f), 0xfc00},
      {"cancelling", h(1.f), h(-1.f), 0x0000},
      {"negative zeros", bits(0x8000), bits(0x8000), 0x0000},
      {"NaN", nan, h(1.f), 0x7c01},
      {"NaN with infinity", inf, nan, 0x7c01},
      {"infinity", inf, h(-1.f), 0x7c00},
      {"infinities of both signs", inf, negInf, 0x7c01},
      {"infinities of one sign", negInf, negInf, 0xfc00},
      {"minus infinity", h(1.f), negInf, 0xfc00},
  };
  for(const Sum& k : sums)
    EXPECT_EQ(tavrin::float16AddTruncated(k.a, k.b).bits, k.expected) << k.name;

  struct Less {
    float16 a, b;
    bool expected;
  };
  // NaN is less than nothing and nothing is less than NaN, and the two zeros count as equal.
  // Infinities order beyond the largest finite half, 65504.
  const Less lesses[] = {
      {h(-1.f), h(-0.5f), true}, {h(-0.5f), h(-1.f), false}, {h(1.f), h(1.f), false}, {bits(0x8000), h(0.f), false},
      {nan, h(1.f), false},      {h(1.f), nan, false},       {h(65504.f), inf, true}, {negInf, h(-65504.f), true},
  };
  for(const Less& k : lesses)
    EXPECT_EQ(tavrin::float16Less(k.a, k.b), k.expected) << float(k.a) << " < " << float(k.b);
}

// R·Rᵀ of the first `rows` rows.
std::vector<double> gram(const std::vector<float>& r, int rows, int cols) {
  // The result is the identity exactly when the rows have length 1 and are perpendicular to each
  // other. Sums are kept in double so that adding up adds next to nothing to the error being
  // measured. r must hold at least rows * cols values.
  std::vector<double> g(static_cast<std::size_t>(rows) * rows, 0.0);
  for(int i = 0; i < rows; ++i)
    for(int j = 0; j < rows; ++j)
      for(int k = 0; k < cols; ++k)
        g[i * rows + j] += static_cast<double>(r[i * cols + k]) * r[j * cols + k];
  return g;
}

TEST(InitCatalogue, RandomRotation) {
  struct Case {
    int rows, cols;
  };
  // With 8 rows of 16 columns only the rows can be orthonormal, as 16 columns of length 8 cannot
  // all be independent. That is why R·Rᵀ is tested and not Rᵀ·R.
  for(const Case& k : {Case{16, 16}, Case{8, 16}}) {
    SCOPED_TRACE(k.rows);
    const auto r = filled({k.rows, k.cols}, inits::randomRotation(7));
    const auto g = gram(r, k.rows, k.cols);
    for(int i = 0; i < k.rows; ++i)
      for(int j = 0; j < k.rows; ++j)
        EXPECT_NEAR(g[i * k.rows + j], i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
    EXPECT_EQ(filled({k.rows, k.cols}, inits::randomRotation(7)), r);  // the seed fixes the matrix
    // Without this check an initialiser that ignored its seed would pass the one before.
    EXPECT_NE(filled({k.rows, k.cols}, inits::randomRotation(8)), r);
  }
  // The matrix has rows × cols values; a leading dimension of 2 asks for twice that.
  EXPECT_EQ(fatalMessage([] { filled({2, 4, 4}, inits::randomRotation(1)); }).rfind("Vector size (16)", 0), 0u);
}

}  // namespace
