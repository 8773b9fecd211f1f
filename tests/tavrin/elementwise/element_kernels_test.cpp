/*
 * Runs the forward functors through the element-wise kernel on small buffers and compares the
 * results with fixed or scalar-computed values. A table made by operatorCases holds closures that
 * build their buffers for a given last dimension, and the first test runs them at many widths,
 * choosing the vector or the one-float expectation from the width. The remaining tests check how
 * the kernel chooses its loop, how it broadcasts against a plain index calculation, and how it
 * treats empty, unaligned and too deep shapes. The two expectations differ for some inputs, so a
 * change to the choice of loop shows up as changed values.
 */
#include "test_util.h"

#include "tavrin/functional/scalar_ops.h"

#include <cmath>
#include <functional>
#include <type_traits>

namespace {

using namespace elementwise_test;
namespace fn = tavrin::functional;
using tavrin::Shape;

// One row per forward operator: the functor, the output's starting value (read by in-place
// functors), the inputs, and the expected element on the vector paths (last dimensions 8, 12 and
// 16) and on the one-float path (the other last dimensions up to 19, which some functors run
// eight at a time). Expectations that depend on the platform's maths library are formed with the
// scalar operator functions.
struct OperatorCase {
  std::string name;
  // Builds fresh tensors of shape [2, cols], runs the functor and replaces out with the output's
  // elements.
  std::function<void(int cols, std::vector<float>& out)> run;
  // Expected where the last dimension is a multiple of four; scalar is expected elsewhere.
  float vector;
  float scalar;
  float tolerance = 0;  // bits compared when 0
};

// Default for functors without a member readsOutput; the specialization below wins when that
// member can be named.
template <typename F, typename = void>
struct ReadsOutput : std::false_type {};
// Tests that the member exists, not what it holds: declaring readsOutput with the value false
// would still count.
template <typename F>
struct ReadsOutput<F, std::void_t<decltype(F::readsOutput)>> : std::true_type {};

// The number of tensors a functor's kernel takes, the output included.
template <typename F>
constexpr std::size_t kernelTensors() {
  // A functor that reads the output already has it among its arguments; for the others the output
  // comes on top. Plus takes two floats and gives 2 + 1 = 3, TanhInPlace takes one and reads the
  // output, giving 1 + 0 = 1.
  constexpr std::size_t extra = ReadsOutput<F>::value ? 0 : 1;
  // Counts are tried from one upwards and the first fit wins, so a functor callable with several
  // argument counts is taken at its smallest.
  if constexpr(std::is_invocable_v<F, float>)
    return 1 + extra;
  else if constexpr(std::is_invocable_v<F, float, float>)
    return 2 + extra;
  else if constexpr(std::is_invocable_v<F, float, float, float>)
    return 3 + extra;
  else if constexpr(std::is_invocable_v<F, float, float, float, float>)
    return 4 + extra;
  else
    return 5 + extra;
}

// Turns one line of the table into a case. The number of values in in has to match what the
// functor's kernel takes besides the output.
template <typename F>
OperatorCase op(std::string name, F f, float outStart, std::vector<float> in, float vector, float scalar,
                float tolerance = 0) {
  // Captures copies, since the closure outlives this call and is run once per width.
  auto run = [f, outStart, in](int cols, std::vector<float>& result) {
    const Shape shape{2, cols};
    Buffer out(shape, outStart);
    std::vector<Buffer> ins;
    // A tensor is filled with a single value, so one expected number holds for the whole output,
    // whichever lane or leftover element produced it.
    for(float v : in)
      ins.emplace_back(shape, v);
    constexpr std::size_t K = kernelTensors<F>();
    // Has to be decided at compile time: the other branches would pass the functor a wrong number
    // of tensors. at() throws if a row lists too few inputs.
    if constexpr(K == 1)
      element(f, out);
    else if constexpr(K == 2)
      element(f, out, ins.at(0));
    else if constexpr(K == 3)
      element(f, out, ins.at(0), ins.at(1));
    else if constexpr(K == 4)
      element(f, out, ins.at(0), ins.at(1), ins.at(2));
    else
      element(f, out, ins.at(0), ins.at(1), ins.at(2), ins.at(3));
    result = out.values;
  };
  return {std::move(name), run, vector, scalar, tolerance};
}

// Rows with two different expectations pin how the loops part on special inputs. On vectors
// Maximum gives its second operand when either is NaN, so (NaN, 1) is 1 and (1, NaN) is NaN; on
// one float it is the reverse. Likewise log of +inf stays finite on vectors and is inf on one
// float.
std::vector<OperatorCase> operatorCases() {
  using namespace fn;
  const float nan = kNaN, inf = kInf;
  // Cmp compares a three-way result of -1, 0 or 1 with its first number and flips the answer if
  // the second is 1. NaN is neither less nor greater and counts as 0, so eq NaN NaN is 1 and ge
  // NaN 1 is 1. Sum3 adds from the left: 1e8 + 1 rounds back to 1e8, leaving 0. BernoulliMask
  // keeps values strictly below the probability, so 0.9 at 0.9 is dropped.
  return {
      op("plus", Plus{}, 0, {1.5f, 2.25f}, 3.75f, 3.75f),
      op("minus", Minus{}, 0, {1.f, 3.f}, -2.f, -2.f),
      op("mult", Mult{}, 0, {3.f, -0.5f}, -1.5f, -1.5f),
      op("div by +0", Div{}, 0, {2.f, 0.f}, inf, inf),
      op("div by -0", Div{}, 0, {2.f, -0.f}, -inf, -inf),
      op("div 0/0", Div{}, 0, {0.f, 0.f}, nan, nan),
      op("scalar add +0 to -0", ScalarAdd{0.f}, 0, {-0.f}, 0.f, 0.f),
      op("scalar mult", ScalarMult{2.f}, 0, {3.f}, 6.f, 6.f),
      op("neg +0", Neg{}, 0, {0.f}, 0.f, -0.f),
      op("neg -0", Neg{}, 0, {-0.f}, 0.f, 0.f),
      op("neg 2", Neg{}, 0, {2.f}, -2.f, -2.f),
      op("logaddexp 0 0", LogAddExp{}, 0, {0.f, 0.f}, 0.6931472f, 0.6931472f),
      op("logaddexp -inf 5", LogAddExp{}, 0, {-inf, 5.f}, 5.f, 5.f),
      op("logaddexp +inf 5", LogAddExp{}, 0, {inf, 5.f}, inf, inf),
      op("logaddexp -inf -inf", LogAddExp{}, 0, {-inf, -inf}, nan, nan),
      op("logaddexp 100 0", LogAddExp{}, 0, {100.f, 0.f}, 100.f, 100.f),
      op("max NaN 1", Maximum{}, 0, {nan, 1.f}, 1.f, nan),
      op("max 1 NaN", Maximum{}, 0, {1.f, nan}, nan, 1.f),
      op("max +0 -0", Maximum{}, 0, {0.f, -0.f}, -0.f, 0.f),
      op("max 3 3", Maximum{}, 0, {3.f, 3.f}, 3.f, 3.f),
      op("min NaN 1", Minimum{}, 0, {nan, 1.f}, 1.f, 1.f),
      op("min 1 NaN", Minimum{}, 0, {1.f, nan}, nan, nan),
      op("min +0 -0", Minimum{}, 0, {0.f, -0.f}, -0.f, -0.f),
      op("min -0 +0", Minimum{}, 0, {-0.f, 0.f}, 0.f, 0.f),
      op("lt 1 2", Cmp{-1, 0}, 0, {1.f, 2.f}, 1.f, 1.f),
      op("lt NaN 1", Cmp{-1, 0}, 0, {nan, 1.f}, 0.f, 0.f),
      op("ge NaN 1", Cmp{-1, 1}, 0, {nan, 1.f}, 1.f, 1.f),
      op("eq NaN NaN", Cmp{0, 0}, 0, {nan, nan}, 1.f, 1.f),
      op("eq +0 -0", Cmp{0, 0}, 0, {0.f, -0.f}, 1.f, 1.f),
      op("ne NaN 0", Cmp{0, 1}, 0, {nan, 0.f}, 0.f, 0.f),
      op("ne 1 2", Cmp{0, 1}, 0, {1.f, 2.f}, 1.f, 1.f),
      op("gt 2 1", Cmp{1, 0}, 0, {2.f, 1.f}, 1.f, 1.f),
      op("gt NaN 1", Cmp{1, 0}, 0, {nan, 1.f}, 0.f, 0.f),
      op("le 2 1", Cmp{1, 1}, 0, {2.f, 1.f}, 0.f, 0.f),
      op("le NaN 1", Cmp{1, 1}, 0, {nan, 1.f}, 1.f, 1.f),
      op("clip 5 by 3", Clip{3}, 0, {5.f}, 3.f, 3.f),
      op("clip -5 by 3", Clip{3}, 0, {-5.f}, -3.f, -3.f),
      op("clip 2 by 3", Clip{3}, 0, {2.f}, 2.f, 2.f),
      op("clip -0 by 3", Clip{3}, 0, {-0.f}, -0.f, -0.f),
      op("clip 5 by -1", Clip{-1}, 0, {5.f}, -1.f, -1.f),
      op("clip -0 by 0", Clip{0}, 0, {-0.f}, 0.f, 0.f),
      op("clip NaN by 3", Clip{3}, 0, {nan}, nan, nan),
      op("clip 5 by NaN", Clip{nan}, 0, {5.f}, 5.f, 5.f),
      op("abs -0", Abs{}, 0, {-0.f}, 0.f, 0.f),
      op("abs -inf", Abs{}, 0, {-inf}, inf, inf),
      op("sigmoid 0", Sigmoid{}, 0, {0.f}, 0.5f, 0.5f),
      op("sigmoid NaN", Sigmoid{}, 0, {nan}, 1.f, nan),
      op("sigmoid 20", Sigmoid{}, 0, {20.f}, 1.f, 1.f),
      op("sigmoid -90", Sigmoid{}, 0, {-90.f}, 0.f, fn::sigmoid(-90.f)),
      op("sigmoid 1", Sigmoid{}, 0, {1.f}, 0.7310586f, fn::sigmoid(1.f)),
      op("tanh 10", Tanh{}, 0, {10.f}, 1.f, 1.f),
      op("tanh -10", Tanh{}, 0, {-10.f}, -1.f, -1.f),
      op("tanh NaN", Tanh{}, 0, {nan}, 1.f, nan),
      op("tanh -0", Tanh{}, 0, {-0.f}, 0.f, -0.f),
      op("tanh 8.35", Tanh{}, 0, {8.35f}, 0.99999976f, fn::tanh(8.35f)),
      op("tanh of two", Tanh2{}, 0, {0.25f, 0.25f}, 0.46211714f, fn::tanh(0.5f)),
      op("tanh of three", Tanh3{}, 0, {0.1f, 0.2f, 0.2f}, 0.46211714f, fn::tanh((0.1f + 0.2f) + 0.2f)),
      op("sum of three", Sum3{}, 0, {1e8f, 1.f, -1e8f}, 0.f, 0.f),
      op("add to output", AddToOutput{}, 2.f, {0.5f}, 2.5f, 2.5f),
      op("tanh in place", TanhInPlace{}, 0.5f, {}, 0.46211714f, fn::tanh(0.5f)),
      op("relu NaN", ReLU{}, 0, {nan}, nan, 0.f),
      op("relu -0", ReLU{}, 0, {-0.f}, -0.f, 0.f),
      op("relu -3", ReLU{}, 0, {-3.f}, 0.f, 0.f),
      op("relu 2", ReLU{}, 0, {2.f}, 2.f, 2.f),
      op("prelu -4", PReLU{0.25f}, 0, {-4.f}, -1.f, -1.f),
      op("prelu 3", PReLU{0.25f}, 0, {3.f}, 3.f, 3.f),
      op("prelu -0", PReLU{0.25f}, 0, {-0.f}, -0.f, -0.f),
      op("swish 0", Swish{1.f}, 0, {0.f}, 0.f, 0.f),
      op("swish -inf", Swish{1.f}, 0, {-inf}, nan, nan),
      op("swish -100", Swish{1.f}, 0, {-100.f}, -0.f, -100.f * fn::sigmoid(-100.f)),
      op("log 0", Log{}, 0, {0.f}, nan, -inf),
      op("log 1", Log{}, 0, {1.f}, 0.f, 0.f),
      op("log -1", Log{}, 0, {-1.f}, nan, nan),
      op("log +inf", Log{}, 0, {inf}, 88.72284f, inf),
      op("log NaN", Log{}, 0, {nan}, -87.33655f, nan),
      op("exp 100", Exp{}, 0, {100.f}, 2.4061436e38f, inf),
      op("exp -88", Exp{}, 0, {-88.f}, 0.f, fn::exp(-88.f)),
      op("exp 0", Exp{}, 0, {0.f}, 1.f, 1.f),
      op("sin 0.5", Sin{}, 0, {0.5f}, 0.47942555f, fn::sin(0.5f)),
      op("sin -0", Sin{}, 0, {-0.f}, -0.f, -0.f),
      op("sqrt -1", Sqrt{0.f}, 0, {-1.f}, nan, nan),
      op("sqrt eps", Sqrt{1e-6f}, 0, {0.f}, fn::sqrt(1e-6f), fn::sqrt(1e-6f)),
      op("sqrt 4", Sqrt{0.f}, 0, {4.f}, 2.f, 2.f),
      op("sqrt -0", Sqrt{0.f}, 0, {-0.f}, 0.f, 0.f),
      op("sqrt in place", SqrtInPlace{}, 2.f, {}, fn::sqrt(2.f), fn::sqrt(2.f)),
      op("square NaN", Square{}, 0, {nan}, nan, nan),
      op("square 3", Square{}, 0, {3.f}, 9.f, 9.f),
      op("bernoulli kept", BernoulliMask{0.9f, 1 / 0.9f, 0}, 0.25f, {}, 1.1111112f, 1.1111112f),
      op("bernoulli dropped", BernoulliMask{0.9f, 1 / 0.9f, 0}, 0.95f, {}, 0.f, 0.f),
      op("bernoulli at prob", BernoulliMask{0.9f, 1 / 0.9f, 0}, 0.9f, {}, 0.f, 0.f),
      op("bernoulli NaN", BernoulliMask{0.9f, 2.f, 0.5f}, nan, {}, 0.5f, 0.5f),
      op("bernoulli infinite scale", BernoulliMask{0.5f, inf, 0.f}, 0.75f, {}, nan, nan),
      op("gumbel 0.5", Gumbel{}, 0.5f, {}, 0.36651292f, 0.36651292f, 1e-6f),
      op("gumbel 1e-5", Gumbel{}, 1e-5f, {}, -2.4435f, -2.4435f, 1e-4f),
      op("gumbel 1", Gumbel{}, 1.f, {}, nan, inf),
      op("gumbel 0", Gumbel{}, 0.f, {}, 87.336548f, -inf, 1e-4f),
      op("highway mix", HighwayMix{}, 0.5f, {2.f, 4.f}, 3.f, 3.f),
      op("highway grad in1", HighwayGradIn1{}, 1.f, {0.f, 1.f}, 1.5f, 1.5f),
      op("highway grad in1 NaN gate", HighwayGradIn1{}, 0.f, {nan, 1.f}, 1.f, nan),
      op("highway grad in2", HighwayGradIn2{}, 0.f, {0.f, 1.f}, 0.5f, 0.5f),
      op("highway grad gate", HighwayGradGate{}, 0.f, {0.f, 3.f, 1.f, 1.f}, 0.5f, 0.5f),
      op("highway grad gate equal inputs", HighwayGradGate{}, 2.f, {0.3f, 1.f, 1.f, 5.f}, 2.f, 2.f),
  };
}

TEST(ElementKernels, EveryForwardOperatorAtEveryWidth) {
  for(const OperatorCase& c : operatorCases()) {
    // The three multiples of four come first and take the vector expectation; the rest lead
    // through different numbers of leftover elements.
    for(int cols : {8, 12, 16, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19}) {
      SCOPED_TRACE(c.name + ", last dimension " + std::to_string(cols));
      std::vector<float> out;
      c.run(cols, out);
      const float want = cols % 4 != 0 ? c.scalar : c.vector;
      // Stops here if a closure returned the wrong number of elements, as the loop below would
      // pass on an empty result.
      ASSERT_EQ(out.size(), 2u * cols);
      for(float got : out) {
        // The tolerance serves finite expectations only; want == want is false for NaN. In the row
        // gumbel 0 the vector value 87.336548 is compared within 1e-4, while the -inf of the
        // one-float path needs the exact comparison.
        if(c.tolerance > 0 && want == want && std::isfinite(want)) {
          EXPECT_NEAR(got, want, c.tolerance);
        } else {
          EXPECT_TRUE(sameFloat(got, want));
        }
      }
    }
  }
}

// The operator table asks for NaN here; this fixes its exact pattern, with the sign bit and the
// whole payload set, at two vector widths.
TEST(ElementKernels, VectorLogOfZeroIsAllOnesNaN) {
  for(int cols : {8, 12}) {
    Buffer out(Shape{2, cols}, 0.f), x(Shape{2, cols}, 0.f);
    element(fn::Log{}, out, x);
    EXPECT_EQ(bits(out.values[3]), 0xFFFFFFFFu);
  }
}

// The width is chosen by every tensor's last dimension; Maximum(NaN, 1) shows which loop ran
// (1 on vectors, NaN on one float).
TEST(ElementKernels, WidthChoice) {
  // One last dimension of 1 is enough to force the one-float loop, as in [3, 8] with [3, 1]. A 1
  // in an earlier dimension, as in [1, 8], or a lower rank, as in [8], does not.
  struct Case {
    Shape out, a, b;
    bool vector;
  } cases[] = {
      {{2, 16}, {2, 16}, {2, 16}, true}, {{2, 12}, {2, 12}, {2, 12}, true}, {{2, 6}, {2, 6}, {2, 6}, false},
      {{3, 8}, {1, 8}, {3, 8}, true},    {{3, 8}, {3, 1}, {3, 8}, false},   {{4, 3, 8}, {3, 8}, {4, 1, 8}, true},
      {{2, 8}, {2, 8}, {1}, false},      {{2, 8}, {2, 8}, {8}, true},
  };
  for(const Case& c : cases) {
    Buffer out(c.out, 0.f), a(c.a, kNaN), b(c.b, 1.f);
    element(fn::Maximum{}, out, a, b);
    for(float v : out.values)
      EXPECT_TRUE(sameFloat(v, c.vector ? 1.f : kNaN)) << c.out << " " << c.a << " " << c.b;
  }
}

// Each input is read at its broadcast position: its coordinate along a dimension of 1 is 0.
float broadcastRead(const Buffer& in, const std::vector<int>& coords) {
  // Walks from the last dimension to the first, with stride the number of elements in the
  // dimensions already passed. Shape [2, 1, 4, 1] at (1, 2, 3, 5) adds 0, then 3 * 1, then 0, then
  // 1 * 4, giving index 7.
  int index = 0, stride = 1;
  const int rank = static_cast<int>(in.shape.size());
  for(int k = rank - 1; k >= 0; --k) {
    // Shapes line up at their last dimension: for rank 3 under four coordinates, dimension 0 reads
    // coordinate 1. The input's rank must not exceed the number of coordinates.
    const int c = coords[coords.size() - rank + k];
    const int d = in.shape.dim(k);
    index += (d == 1 ? 0 : c) * stride;
    stride *= d;
  }
  return in.values[index];
}

TEST(ElementKernels, Broadcasting) {
  struct Case {
    Shape out, a, b;
  } cases[] = {
      {{2, 3}, {3}, {2, 1}},
      {{3, 8}, {1, 8}, {3, 8}},
      {{3, 8}, {3, 8}, {3, 1}},
      {{4, 3, 8}, {3, 8}, {4, 1, 8}},
      {{5, 4}, {5, 1}, {1, 4}},
      {{2, 3, 4, 8}, {2, 1, 4, 1}, {3, 1, 8}},
      {{2, 3, 4, 16}, {1, 3, 1, 16}, {2, 1, 4, 16}},
      {{6, 12}, {6, 12}, {12}},
      // rows of many vectors: the walk takes four at a time, then the rest one by one
      {{3, 72}, {1, 72}, {3, 1}},
      {{2, 5, 44}, {5, 44}, {2, 1, 1}},
      {{2, 7, 40}, {2, 7, 40}, {40}},
      // rows the vector walks do not take: eight at a time along the row, then one by one
      {{3, 19}, {1, 19}, {3, 1}},
      {{3, 19}, {3, 1}, {3, 19}},
      {{2, 5, 17}, {5, 17}, {2, 1, 1}},
      {{2, 3, 9}, {2, 3, 9}, {9}},
      {{4, 2, 1, 11}, {4, 1, 1, 11}, {2, 1, 11}},
      {{2, 3, 4, 16}, {2, 3, 4, 16}, {2, 3, 4, 1}},
      {{2, 9, 3}, {2, 9, 3}, {2, 9, 1}},
      {{5, 1}, {5, 1}, {1, 1}},
      {{2, 15}, {2, 15}, {1}},
      {{7}, {7}, {7}},
  };
  for(const Case& c : cases) {
    // The start value -1 cannot be a right answer with the inputs below, so an element the kernel
    // skipped is noticed.
    Buffer out(c.out, -1.f), a(c.a, 0.f), b(c.b, 0.f);
    for(std::size_t i = 0; i < a.values.size(); ++i)
      a.values[i] = float(i);
    // Steps of 1000 make a result name the two elements it came from: a has at most 560 elements,
    // so element 3 of a and 2 of b give 3 - 2000 = -1997 and no other pair does. The numbers are
    // small enough to be exact in float, hence the plain equality below.
    for(std::size_t i = 0; i < b.values.size(); ++i)
      b.values[i] = 1000.f * float(i);
    element(fn::Minus{}, out, a, b);
    std::vector<int> coords;
    for(int i = 0; i < c.out.elements(); ++i) {
      // Turns the flat position into coordinates, which both inputs then read in their own
      // broadcast way.
      c.out.dims(i, coords);
      const float want = broadcastRead(a, coords) - broadcastRead(b, coords);
      ASSERT_EQ(out.values[i], want) << c.out << " " << c.a << " " << c.b << " element " << i;
    }
  }
}

TEST(ElementKernels, EmptyOutputIsLeftAlone) {
  // The 0 stands first, last and in the middle, so a loop guard on just one of these dimensions
  // would not be enough.
  for(const Shape& s : {Shape{0, 8}, Shape{3, 0}, Shape{2, 0, 5}}) {
    Buffer out(s, 0.f), a(s, 0.f);
    element(fn::Exp{}, out, a);  // would fault on any access of the empty buffers
    EXPECT_TRUE(out.values.empty());
  }
}

// Vectors are loaded and stored without any alignment assumption.
TEST(ElementKernels, UnalignedMemory) {
  // One spare float in front, then three blocks of 2 * 16 floats for out, a and b.
  std::vector<float> storage(1 + 2 * 16 * 3, 0.f);
  const Shape shape{2, 16};
  // Starting one float in puts the blocks at offsets 1, 33 and 65, which are no multiples of a
  // vector's width; 65 + 32 = 97 uses up the storage exactly.
  float* out = storage.data() + 1;
  float* a = out + 32;
  float* b = a + 32;
  for(int i = 0; i < 32; ++i) {
    a[i] = float(i);
    b[i] = 0.5f;
  }
  // These tensors hold plain pointers to the data and to shape, so storage and shape have to
  // outlive the kernel call.
  tavrin::functional::Array<tavrin::cpu::FloatTensor, 3> t{{{out, &shape}, {a, &shape}, {b, &shape}}};
  tavrin::cpu::elementKernel(fn::Plus{}, t);
  for(int i = 0; i < 32; ++i)
    EXPECT_EQ(out[i], float(i) + 0.5f);
  // The float in front of out must still be 0, so nothing was written before the block.
  EXPECT_EQ(storage[0], 0.f);
}

TEST(ElementKernels, TanhOverFiveChildrenTakesPasses) {
  // Children 0 to 3 of shape [2, 8], child 4 of shape [2, 1]: sums run per pass, the tangent on
  // eight lanes.
  Buffer out(Shape{2, 8}, 0.f), c0(Shape{2, 8}, 0.1f), c1(Shape{2, 8}, 0.2f), c2(Shape{2, 8}, 0.3f),
      c3(Shape{2, 8}, 0.4f), c4(Shape{2, 1}, -0.5f);
  // Overwrites out with the first three children, so it has to be the first pass; the next two add
  // to it and the tangent comes last.
  element(fn::Sum3{}, out, c0, c1, c2);
  element(fn::AddToOutput{}, out, c3);
  // The last dimension of 1 sends this pass to the one-float loop. The tangent pass sees just out
  // and stays on vectors, whose tangent can differ from the scalar one.
  element(fn::AddToOutput{}, out, c4);
  element(fn::TanhInPlace{}, out);
  // Adds in the same order as the passes. Float addition depends on the order, and the comparison
  // below is exact.
  Buffer want(Shape{2, 8}, 0.f), sum(Shape{2, 8}, (((0.1f + 0.2f) + 0.3f) + 0.4f) + -0.5f);
  element(fn::Tanh{}, want, sum);
  EXPECT_EQ(out.values, want.values);
}

TEST(ElementKernels, FatalChecks) {
  // The rank alone matters here: five dimensions are refused although the tensor has two elements,
  // while rank four runs in the tests above.
  Buffer out(Shape{1, 1, 1, 1, 2}, 0.f), a(Shape{1, 1, 1, 1, 2}, 0.f);
  EXPECT_EQ(abortMessage([&] { element(fn::Exp{}, out, a); }), "Recompile with CONST_SHAPE_DIMS >= 5");
}

}  // namespace
