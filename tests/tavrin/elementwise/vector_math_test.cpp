// Built with AVX like the kernels: calls the vector functions directly.

#include "tavrin/functional/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
namespace fn = tavrin::functional;

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which float equality
// does.
std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float fromBits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The order matters: name() uses the enumerator's value as an index into its list of texts.
enum class Fn { exp, log, sin, tanh, sigmoid };

// One switch serves both vector widths, as overload resolution on V picks the 4-lane or the 8-lane
// function. A new enumerator needs a case here, or its input comes back unchanged.
template <typename V>
V apply(Fn f, const V& x) {
  switch(f) {
    case Fn::exp:
      return fn::exp(x);
    case Fn::log:
      return fn::log(x);
    case Fn::sin:
      return fn::sin(x);
    case Fn::tanh:
      return fn::tanh(x);
    case Fn::sigmoid:
      return fn::sigmoid(x);
  }
  return x;
}

const char* name(Fn f) {
  static const char* names[] = {"exp", "log", "sin", "tanh", "sigmoid"};
  return names[static_cast<int>(f)];
}

// Expected values are the shortest decimal texts of the results; the test compares bits, so a
// decimal stands for exactly one float.
struct Case {
  Fn f;
  float x;
  float expected;
};

// These rows pin the approximations' own results, not the mathematically exact ones. Exp saturates
// at 2.4061436e38, also for NaN, and drops to 0 between -87.68312 and -87.68313. Log clamps tiny
// positive inputs and NaN to -87.33655. Tanh is not exactly odd (0.7615942 at 1, -0.7615941 at -1)
// and not monotone near saturation: 1 at 8.328064, 0.99999976 at 8.35, then 1 again. A more
// accurate formula would therefore fail here.
const Case kCases[] = {
    {Fn::exp, 0.f, 1.f},
    {Fn::exp, 1.f, 2.7182817f},
    {Fn::exp, -1.f, 0.36787945f},
    {Fn::exp, 10.f, 22026.465f},
    {Fn::exp, 100.f, 2.4061436e38f},
    {Fn::exp, 88.37626f, 2.4061436e38f},
    {Fn::exp, kInf, 2.4061436e38f},
    {Fn::exp, kNaN, 2.4061436e38f},
    {Fn::exp, -87.68312f, 8.311981e-39f},
    {Fn::exp, -87.68313f, 0.f},
    {Fn::exp, -100.f, 0.f},
    {Fn::exp, -kInf, 0.f},
    {Fn::log, 1.f, 0.f},
    {Fn::log, 2.f, 0.6931472f},
    {Fn::log, 0.5f, -0.6931472f},
    {Fn::log, 10.f, 2.3025851f},
    {Fn::log, 1e-45f, -87.33655f},
    {Fn::log, kNaN, -87.33655f},
    {Fn::log, kInf, 88.72284f},
    {Fn::log, 3.4028235e38f, 88.72284f},
    {Fn::sin, 0.5f, 0.47942555f},
    {Fn::sin, 1.f, 0.84147096f},
    {Fn::sin, 3.f, 0.14112f},
    {Fn::sin, -3.f, -0.14112f},
    {Fn::sin, 0.f, 0.f},
    {Fn::sin, -0.f, -0.f},
    {Fn::sin, 1.5707964f, 1.f},
    {Fn::tanh, 0.5f, 0.46211714f},
    {Fn::tanh, 1.f, 0.7615942f},
    {Fn::tanh, -1.f, -0.7615941f},
    {Fn::tanh, 8.328064f, 1.f},
    {Fn::tanh, 8.35f, 0.99999976f},
    {Fn::tanh, 8.66434f, 1.f},
    {Fn::tanh, -8.66434f, -1.f},
    {Fn::tanh, 9.f, 1.f},
    {Fn::tanh, kNaN, 1.f},
    {Fn::tanh, kInf, 1.f},
    {Fn::tanh, -kInf, -1.f},
    {Fn::tanh, 1e-8f, 0.f},
    {Fn::tanh, -0.f, 0.f},
    {Fn::tanh, 1e-5f, 1.001348e-5f},
    {Fn::sigmoid, 0.f, 0.5f},
    {Fn::sigmoid, -0.f, 0.5f},
    {Fn::sigmoid, 1.f, 0.7310586f},
    {Fn::sigmoid, -1.f, 0.26894143f},
    {Fn::sigmoid, 17.f, 1.f},
    {Fn::sigmoid, 17.3f, 0.99999994f},
    {Fn::sigmoid, 17.32868f, 1.f},
    {Fn::sigmoid, 20.f, 1.f},
    {Fn::sigmoid, kNaN, 1.f},
    {Fn::sigmoid, -87.68313f, 0.f},
    {Fn::sigmoid, -kInf, 0.f},
};

// Copies x into all lanes of V and returns the bits of one result lane; which must be below the
// width of V, 4 or 8.
template <typename V>
std::uint32_t lane(Fn f, float x, int which) {
  return bits(apply(f, V(x))[which]);
}

TEST(VectorMath, TableAtBothWidths) {
  for(const Case& c : kCases) {
    SCOPED_TRACE(std::string(name(c.f)) + "(" + std::to_string(c.x) + ")");
    // The first and the last lane are read at each width, so a fault confined to the upper half of
    // the 8-lane form would show.
    EXPECT_EQ(lane<float32x4>(c.f, c.x, 0), bits(c.expected));
    EXPECT_EQ(lane<float32x4>(c.f, c.x, 3), bits(c.expected));
    EXPECT_EQ(lane<float32x8>(c.f, c.x, 0), bits(c.expected));
    EXPECT_EQ(lane<float32x8>(c.f, c.x, 7), bits(c.expected));
  }
}

// The exact bit pattern is checked because isnan would accept any NaN. The negative subnormal
// -1e-40 counts as negative, whereas the positive 1e-45 in the table is clamped and gives a finite
// result.
TEST(VectorMath, LogOfNonPositiveIsAllOnesNaN) {
  for(float x : {0.f, -0.f, -1.f, -kInf, -1e-40f}) {
    EXPECT_EQ(lane<float32x4>(Fn::log, x, 1), 0xFFFFFFFFu) << x;
    EXPECT_EQ(lane<float32x8>(Fn::log, x, 5), 0xFFFFFFFFu) << x;
  }
}

TEST(VectorMath, SineOfInfinityAndNaNIsNaN) {
  for(float x : {kInf, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(fn::sin(float32x4(x))[0]));
    EXPECT_TRUE(std::isnan(fn::sin(float32x8(x))[0]));
  }
}

// Every function gives the same bits in a 4-lane and an 8-lane vector, and each lane depends on
// its own input only: a sweep over a million inputs, from random bit patterns (NaN, infinities,
// subnormals included) and from the ranges the kernels meet.
TEST(VectorMath, FourAndEightLanesAgreeBitForBit) {
  // The fixed seed makes the sweep repeat the same inputs on each run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  std::uniform_real_distribution<float> moderate(-100.f, 100.f);
  constexpr int kInputs = 1 << 20;
  std::vector<float> x(kInputs);
  // Odd positions get raw bit patterns and even ones moderate values, so each vector mixes
  // ordinary lanes with extreme ones and any influence of one lane on another shows.
  for(int i = 0; i < kInputs; ++i)
    x[i] = i % 2 ? fromBits(anyBits(rng)) : moderate(rng);
  for(Fn f : {Fn::exp, Fn::log, Fn::sin, Fn::tanh, Fn::sigmoid}) {
    int mismatches = 0;
    // The input count, 2^20, is a multiple of 8, so the last load ends exactly at the end of the
    // vector.
    for(int i = 0; i < kInputs; i += 8) {
      const float32x8 wide = apply(f, float32x8::load(&x[i]));
      const float32x4 lo = apply(f, float32x4::load(&x[i]));
      const float32x4 hi = apply(f, float32x4::load(&x[i + 4]));
      alignas(32) float w[8], n[8];
      wide.store(w);
      lo.store(n);
      hi.store(n + 4);
      // Comparing memory keeps NaN results comparable. Each group of eight adds at most one to the
      // count, and the single check after the loop avoids a failure message per group.
      mismatches += std::memcmp(w, n, sizeof w) != 0;
    }
    EXPECT_EQ(mismatches, 0) << name(f);
  }
}

// Accuracy against double precision over the ranges where the approximations are meant to hold.
TEST(VectorMath, CloseToDoublePrecision) {
  // For log, lo and hi bound the exponent of the input, not the input itself. The relative field
  // is the largest error allowed.
  struct Range {
    Fn f;
    float lo, hi;
    double relative;
  };
  // Tanh starts at 0.01 because its relative error grows near 0: the table gives 1.001348e-5 for
  // an input of 1e-5, about 1.3e-3 off against the 2e-5 allowed here.
  const Range ranges[] = {{Fn::exp, -80.f, 80.f, 4e-7},
                          {Fn::log, -69.f, 69.f, 2e-7},
                          {Fn::sin, -100.f, 100.f, 2e-6},
                          {Fn::tanh, 0.01f, 8.f, 2e-5},
                          {Fn::sigmoid, -80.f, 15.f, 2e-6}};
  std::mt19937 rng(7);
  for(const Range& r : ranges) {
    std::uniform_real_distribution<float> dist(r.lo, r.hi);
    double worst = 0;
    for(int i = 0; i < 100000; ++i) {
      float x = dist(rng);
      // Drawing x evenly would leave small magnitudes almost untested; taking exp of the draw
      // covers about 1e-30 to 1e30 evenly in the logarithm.
      if(r.f == Fn::log)  // spread over the exponents
        x = std::exp(dist(rng));
      const double got = apply(r.f, float32x4(x))[0];
      double want = 0;
      switch(r.f) {
        case Fn::exp:
          want = std::exp(double(x));
          break;
        case Fn::log:
          want = std::log(double(x));
          break;
        case Fn::sin:
          want = std::sin(double(x));
          break;
        case Fn::tanh:
          want = std::tanh(double(x));
          break;
        case Fn::sigmoid:
          want = 1 / (1 + std::exp(-double(x)));
          break;
      }
      // Sine and log cross zero, where a purely relative error would blow up, so their divisor is
      // at least 1. With want = 0.001 and an error of 1e-8 the measure is 1e-8, not 1e-5. The
      // other three stay positive over their ranges and are measured relatively.
      const double scale = r.f == Fn::sin || r.f == Fn::log ? std::max(1.0, std::abs(want)) : std::abs(want);
      worst = std::max(worst, std::abs(got - want) / scale);
    }
    EXPECT_LT(worst, r.relative) << name(r.f);
  }
}

// The operations without a vector form give, lane by lane, the one-float result.
TEST(VectorMath, LanewiseEqualsScalar) {
  const float values[] = {0.f, -0.f, 1.f, -1.f, 3.f, -5.f, kInf, -kInf, kNaN, 1e-40f, 2.5f, -2.5f};
  alignas(32) float a[8], b[8], out[8];
  for(float x : values) {
    for(float y : values) {
      for(int i = 0; i < 8; ++i) {
        // Alternating the operands puts (y, x) in even lanes and (x, y) in odd ones, so a vector
        // form that spreads one lane's answer over the others fails.
        a[i] = i % 2 ? x : y;
        b[i] = i % 2 ? y : x;
      }
      const float32x8 va = float32x8::load(a), vb = float32x8::load(b);
      struct Op {
        const char* name;
        // The pointer types select the overload: the same name, such as fn::clip, resolves to the
        // vector form here and to the one-float form in the next field.
        float32x8 (*vector)(const float32x8&, const float32x8&);
        float (*scalar)(const float&, const float&);
      };
      const Op ops[] = {{"clip", fn::clip, fn::clip},   {"eq", fn::eq, fn::eq},
                        {"ne", fn::ne, fn::ne},         {"gt", fn::gt, fn::gt},
                        {"lt", fn::lt, fn::lt},         {"logaddexp", fn::logaddexp, fn::logaddexp},
                        {"prelu", fn::prelu, fn::prelu}};
      for(const Op& op : ops) {
        op.vector(va, vb).store(out);
        for(int i = 0; i < 8; ++i)
          EXPECT_EQ(bits(out[i]), bits(op.scalar(a[i], b[i]))) << op.name << " " << a[i] << " " << b[i];
      }
      // Abs takes one operand, so it is checked apart from the table, on a alone.
      fn::abs(va).store(out);
      for(int i = 0; i < 8; ++i)
        EXPECT_EQ(bits(out[i]), bits(fn::abs(a[i])));
    }
  }
}

// The lane operations whose treatment of NaN and zeros differs from the one-float forms.
TEST(VectorMath, MaxMinReluNegateEdges) {
  auto v = [](float x) { return float32x4(x); };
  // Max and min return their second operand when either one is NaN or when both are zeros, so
  // swapping the arguments changes the result: NaN first gives 1, NaN second gives NaN.
  EXPECT_EQ(bits(fn::max(v(kNaN), v(1.f))[0]), bits(1.f));
  EXPECT_TRUE(std::isnan(fn::max(v(1.f), v(kNaN))[0]));
  EXPECT_EQ(bits(fn::max(v(0.f), v(-0.f))[0]), bits(-0.f));
  EXPECT_EQ(bits(fn::min(v(kNaN), v(1.f))[0]), bits(1.f));
  EXPECT_TRUE(std::isnan(fn::min(v(1.f), v(kNaN))[0]));
  // Relu passes on both -0 and NaN, which matches a max with zero as the first operand and the
  // input as the second.
  EXPECT_EQ(bits(fn::relu(v(-0.f))[0]), bits(-0.f));
  EXPECT_TRUE(std::isnan(fn::relu(v(kNaN))[0]));
  EXPECT_EQ(bits(fn::relu(v(-3.f))[0]), bits(0.f));
  // Negation acts as 0 - x and not as a sign flip, so both zeros give +0.
  EXPECT_EQ(bits((-v(0.f))[0]), bits(0.f));
  EXPECT_EQ(bits((-v(-0.f))[0]), bits(0.f));
  EXPECT_TRUE(std::isnan(fn::sqrt(float32x8(-1.f))[2]));
}

}  // namespace
