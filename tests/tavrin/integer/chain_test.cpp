// Whole integer products: the chains' structure and memoization, their accuracy against float
// products, their exact results against the kernels' reference, and the micro model's alphas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ridgemul/reference.h"
#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/integer/integer_test_util.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

namespace integer = tavrin::cpu::integer;
using qn::test::activation;
using qn::test::fatalMessage;
using qn::test::floatParam;
using qn::test::values;
using tavrin::ElementType;
using tavrin::NodePtr;

// A is kRows x kDepth and W is kDepth x kCols, both stored row by row. The expected results below
// index them by these sizes.
constexpr int kRows = 5, kDepth = 256, kCols = 32;

// The seeds are fixed, so every instance starts with the same numbers, and a test may alter single
// elements of its own copy before building a graph.
struct Operands {
  std::vector<float> a = qn::test::normalValues(kRows * kDepth, 11);
  std::vector<float> w = qn::test::normalValues(kDepth * kCols, 12, 0.5f);
  std::vector<float> bias = qn::test::randomValues(kCols, 13);
};

// Counts evaluations of the nodes it is set on.
class CountingRecorder : public tavrin::NodeRecorder {
public:
  // One start is one evaluation of the node. A memoized node that is not run again adds nothing,
  // which is what the reuse tests count.
  void start(std::uint64_t) override { ++starts; }
  void stop(std::uint64_t, bool) override {}
  int starts = 0;
};

// The alpha that the activations would measure, stored as a model parameter.
float measuredAlpha(const std::vector<float>& a) {
  return 127.f / ridgemul::reference::largestMagnitude(a.data(), a.data() + a.size());
}

struct AccuracyCase {
  const char* name;
  const char* precision;  // "gemm-precision"
  ElementType weight;     // float32, or stored prepared
  double limit;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const AccuracyCase& k, std::ostream* os) {
  *os << k.name;
}

// affine(x, W, b) in a graph configured with the precision text, W stored as given.
std::vector<float> affineThroughGraph(const Operands& o, const char* precision, ElementType weight) {
  auto graph = qn::test::cpuGraph();
  // The namespace is set before the parameters are created, so that the alpha below is registered
  // under the F0:: prefix that the chain's alpha lookup uses.
  graph->setParamNamespace("F0");
  graph->backend()->configure(std::make_shared<tavrin::Options>("gemm-precision", std::string(precision),
                                                                "dump-quantmult", false, "clip-gemm", 0.f,
                                                                "use-legacy-batching", false));
  // Registered for every precision, so that the cases that take their alpha from the model find
  // it; it equals what would be measured from the same activations.
  graph->param("W_QuantMultA", {1}, tavrin::inits::fromValue(measuredAlpha(o.a)), ElementType::float32);
  // A stored weight is quantised here, before the graph runs: at 8 bits with the multiplier
  // measured from W, at 16 bits with the fixed 1024. Any other type leaves W in float for the
  // chain to prepare.
  NodePtr w = weight == ElementType::ridgemul8
                  ? qn::test::packedParam8(graph, "W", o.w, kDepth, kCols, measuredAlpha(o.w))
              : weight == ElementType::ridgemul16 ? qn::test::packedParam16(graph, "W", o.w, kDepth, kCols, 1024.f)
                                                  : floatParam(graph, "W", {kDepth, kCols}, o.w);
  auto b = floatParam(graph, "b", {1, kCols}, o.bias);
  auto x = activation(graph, "x", {kRows, kDepth}, o.a);
  // The weight's type matters as well as the configured precision: the stored 16-bit case runs
  // under "float32" and is still expected to take an integer path.
  NodePtr y = tavrin::affine(x, w, b);
  graph->forward();
  return values(y->val());
}

class IntegerAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// Each chain over random operands stays within quantisation error of the float affine node.
TEST_P(IntegerAccuracy, MatchesTheFloatProduct) {
  const AccuracyCase& k = GetParam();
  // An 8-bit path is taken either for a stored 8-bit weight or for a precision that starts with
  // "int8". The 16-bit cases match neither, so they run on machines without 8-bit kernels too.
  const bool eight = k.weight == ElementType::ridgemul8 || std::string(k.precision).rfind("int8", 0) == 0;
  if(eight && !qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  Operands o;
  const std::vector<float> floats = affineThroughGraph(o, "float32", ElementType::float32);
  // The float node itself, against double precision.
  const auto exact = qn::test::affineReference(o.a, o.w, o.bias, kRows, kDepth, kCols);
  // An assertion rather than an expectation: if the float baseline were off, the error measured
  // against it below would mean nothing.
  ASSERT_LT(qn::test::relativeError(floats, exact), 1e-6);
  const std::vector<double> want(floats.begin(), floats.end());
  // The bound works from both sides. Rounding to integers must leave some error, so a result
  // identical to the float one means that the integer chain was bypassed.
  const double error = qn::test::relativeError(affineThroughGraph(o, k.precision, k.weight), want);
  EXPECT_LT(error, k.limit);
  EXPECT_GT(error, 0.0) << "the float product ran";
}

// The 16-bit limits are twenty times tighter because the quantisation steps are much finer. The
// last argument turns each case name into a test name suffix, which GoogleTest requires to be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Chains, IntegerAccuracy,
                         ::testing::Values(AccuracyCase{"plain8", "int8", ElementType::float32, 2e-2},
                                           AccuracyCase{"shifted8", "int8shift", ElementType::float32, 2e-2},
                                           AccuracyCase{"shiftedAlpha8", "int8shiftAlpha", ElementType::float32, 2e-2},
                                           AccuracyCase{"storedShiftedAlpha8", "int8shiftAlphaAll",
                                                        ElementType::ridgemul8, 2e-2},
                                           AccuracyCase{"plain16", "int16", ElementType::float32, 1e-3},
                                           AccuracyCase{"stored16", "float32", ElementType::ridgemul16, 1e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shifted product equals the exact offset totals of the kernels' reference, unquantised and
// added to the exactly corrected (and scaled) bias, bit for bit; so every level that groups lanes alike gives
// the same bits.
TEST(IntegerExact, ShiftedProductBitForBit) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  Operands o;
  auto graph = qn::test::cpuGraph();
  auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
  auto b = floatParam(graph, "b", {1, kCols}, o.bias);
  auto x = activation(graph, "x", {kRows, kDepth}, o.a);
  // A scale other than 1 exposes a chain that scales the product but not the offset correction, or
  // the reverse. The bias itself must stay unscaled.
  const float scale = 0.75f;
  auto y = integer::integerProduct<257>(x, w, b, false, false, scale, true);
  // The same product without a bias. The shifted activations still need their offset removed, so
  // this chain has to supply a correction of its own in the bias position.
  auto d = integer::integerProduct<257>(x, w, NodePtr(), false, false, scale, true);
  graph->forward();

  // The offset correction is scaled with the product: affine and dot stay within quantisation
  // error of scale x (a . w) (+ bias).
  const auto product = qn::test::affineReference(o.a, o.w, {}, kRows, kDepth, kCols);
  std::vector<double> scaledAffine(product.size()), scaledDot(product.size());
  // Results are stored row by row, so i % kCols is the output column and picks the bias that every
  // row shares.
  for(std::size_t i = 0; i < product.size(); ++i) {
    scaledDot[i] = scale * product[i];
    scaledAffine[i] = scaledDot[i] + o.bias[i % kCols];
  }
  EXPECT_LT(qn::test::relativeError(values(y->val()), scaledAffine), 2e-2);
  EXPECT_LT(qn::test::relativeError(values(d->val()), scaledDot), 2e-2);

  // No alpha is configured on this graph, so it measures both multipliers from the operands.
  // Computing them by the same rule here is what makes an exact comparison possible.
  const float qA = measuredAlpha(o.a);
  const float qB = measuredAlpha(o.w);
  std::vector<std::uint8_t> qa(o.a.size());
  for(std::size_t i = 0; i < qa.size(); ++i)
    qa[i] = ridgemul::reference::quantizeOffset8Value(o.a[i], qA);
  const auto qb = qn::test::quantizedTransposed8(o.w, kDepth, kCols, qB);
  std::vector<std::int32_t> sums(kCols), totals(kRows * kCols);
  // Adding a constant to every quantised activation adds that constant times the column's sum of
  // quantised weights to each total. These sums are therefore all that is needed to take the
  // offset out again.
  ridgemul::reference::columnSums8(qb.data(), kDepth, kCols, sums.data());
  std::vector<float> prepared(kCols);
  // The column sums are treated as a single row of totals: multiplied by the scaled correction
  // factor and added to the bias, they give the prepared bias that the real totals are then added
  // to.
  ridgemul::reference::writeBack(
      sums.data(), 1, kCols,
      ridgemul::OutputScaleBias{integer::biasCorrection(qA, qB) * scale, o.bias.data(), prepared.data()});
  // VNNI adds byte products straight into 32-bit lanes, while the other levels go through 16-bit
  // pair sums that can saturate. The reference needs only these two behaviours, so SSSE3 stands
  // for every level but VNNI.
  const ridgemul::CpuLevel level = ridgemul::detectCpuLevel() == ridgemul::CpuLevel::AVX512VNNI
                                       ? ridgemul::CpuLevel::AVX512VNNI
                                       : ridgemul::CpuLevel::SSSE3;
  ridgemul::reference::totalsOffset8(level, qa.data(), qb.data(), kRows, kDepth, kCols, totals.data());
  std::vector<float> want(kRows * kCols);
  // The factor is formed as the reciprocal first and the scale second. Float rounding depends on
  // that order, and the comparison below allows no difference in any bit.
  ridgemul::reference::writeBack(totals.data(), kRows, kCols,
                                 ridgemul::OutputScaleBias{(1.f / (qA * qB)) * scale, prepared.data(), want.data()});
  EXPECT_EQ(values(y->val()), want);
}

// unquant = 8/16129 for qA = 127/4 and qB = 127/2; each output is unquant x total + bias.
TEST(IntegerExact, UnquantisationConstants) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  Operands o;
  // Planting the extremes fixes the multipliers at 127/4 and 127/2 whatever the random values are,
  // so the factor is 1 / (31.75 x 63.5) = 8/16129. The negative weight also shows that magnitude
  // counts, not sign.
  o.a[7] = 4.f;   // largest magnitude of A
  o.w[9] = -2.f;  // largest magnitude of W
  auto graph = qn::test::cpuGraph();
  auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
  auto b = floatParam(graph, "b", {1, kCols}, o.bias);
  auto x = activation(graph, "x", {kRows, kDepth}, o.a);
  auto y = integer::integerProduct<257>(x, w, b, false, false, 1.f, false);
  graph->forward();
  std::vector<std::int8_t> qa(o.a.size());
  for(std::size_t i = 0; i < qa.size(); ++i)
    qa[i] = ridgemul::reference::quantize8Value(o.a[i], 127.f / 4.f);
  const auto qb = qn::test::quantizedTransposed8(o.w, kDepth, kCols, 127.f / 2.f);
  std::vector<std::int32_t> totals(kRows * kCols);
  ridgemul::reference::totals8(ridgemul::detectCpuLevel(), qa.data(), qb.data(), kRows, kDepth, kCols, totals.data());
  std::vector<float> want(kRows * kCols);
  ridgemul::reference::writeBack(totals.data(), kRows, kCols,
                                 ridgemul::OutputScaleBias{8.f / 16129.f, o.bias.data(), want.data()});
  EXPECT_EQ(values(y->val()), want);

  // 16 bits: both multipliers 1024 (unquant 1/1048576); weights of 1/1024 quantise to 1, so
  // ones over the depth give depth / 1024 exactly, and activations of 40 saturate at 32767.
  auto graph16 = qn::test::cpuGraph();
  // Row one: 1 quantises to 1024 and 1/1024 to 1, so the total is 256 x 1024 = 262144 and the
  // output 0.25. Row two: 40 would quantise to 40960 but stops at 32767, giving just under 8 where
  // the float product is 10.
  auto w16 = floatParam(graph16, "W", {kDepth, kCols}, std::vector<float>(kDepth * kCols, 1.f / 1024.f));
  std::vector<float> a(2 * kDepth, 1.f);
  std::fill(a.begin() + kDepth, a.end(), 40.f);
  auto a16 = activation(graph16, "x", {2, kDepth}, a);
  auto d16 = integer::integerProduct<258>(a16, w16, NodePtr(), false, false, 1.f);
  graph16->forward();
  std::vector<float> want16(kCols, float(kDepth) / 1024.f);
  // resize() fills only the added elements, so the first row keeps its 0.25 and the second gets
  // the saturated value. The total 256 x 32767 is below 2^24, so float holds it exactly.
  want16.resize(2 * kCols, float(kDepth * 32767) * (1.f / 1048576.f));
  EXPECT_EQ(values(d16->val()), want16);
}

// All-zero activations measure an infinite multiplier; the product then unquantises by zero and
// yields exactly the bias, never NaN.
TEST(IntegerExact, ZeroActivationsGiveTheBias) {
  for(const bool eight : {true, false})
    for(const bool shifted : {false, true}) {
      // The shifted variant is exercised for 8 bits only, so three of the four combinations run,
      // or just the 16-bit one on a machine without 8-bit kernels.
      if((eight && !qn::test::has8bit()) || (!eight && shifted))
        continue;
      Operands o;
      auto graph = qn::test::cpuGraph();
      auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
      auto b = floatParam(graph, "b", {1, kCols}, o.bias);
      auto x = activation(graph, "x", {kRows, kDepth}, std::vector<float>(kRows * kDepth, 0.f));
      auto y = eight ? integer::integerProduct<257>(x, w, b, false, false, 1.f, shifted)
                     : integer::integerProduct<258>(x, w, b, false, false, 1.f);
      graph->forward();
      std::vector<float> want;
      for(int r = 0; r < kRows; ++r)
        want.insert(want.end(), o.bias.begin(), o.bias.end());
      // Equality also rules out NaN, which compares unequal to everything. In the shifted case the
      // offset correction has to vanish along with the product, or the bias would come out
      // changed.
      EXPECT_EQ(values(y->val()), want) << (eight ? "8-bit" : "16-bit") << (shifted ? " shifted" : "");
    }
}

// Selected columns of a prepared weight give exactly those columns of the full product; a weight
// or activations given transposed give exactly the product of the untransposed operands.
TEST(IntegerExact, SelectionAndOrientation) {
  for(const bool eight : {true, false}) {
    if(eight && !qn::test::has8bit())
      continue;
    Operands o;
    // wt holds W transposed, kCols x kDepth. It is stored as a separate parameter so that the
    // chain has to undo the transposition itself.
    std::vector<float> wt(o.w.size());
    for(int k = 0; k < kDepth; ++k)
      for(int c = 0; c < kCols; ++c)
        wt[c * kDepth + k] = o.w[k * kCols + c];
    auto graph = qn::test::cpuGraph();
    auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
    auto t = floatParam(graph, "T", {kCols, kDepth}, wt);
    auto x = activation(graph, "x", {kRows, kDepth}, o.a);
    std::vector<float> at(o.a.size());
    for(int r = 0; r < kRows; ++r)
      for(int k = 0; k < kDepth; ++k)
        at[k * kRows + r] = o.a[r * kDepth + k];
    auto xt = activation(graph, "xt", {kDepth, kRows}, at);
    // Out of order, with column 5 twice and both the first and the last column, so a selection
    // that sorted, merged duplicates or missed an edge would fail.
    const std::vector<std::uint32_t> picked{31, 0, 5, 5, 17, 8, 30, 2};
    NodePtr full, transposed, transposedA, selected;
    if(eight) {
      full = integer::integerProduct<257>(x, w, NodePtr(), false, false, 1.f, false);
      transposed = integer::integerProduct<257>(x, t, NodePtr(), false, true, 1.f, false);
      transposedA = integer::integerProduct<257>(xt, w, NodePtr(), true, false, 1.f, false);
      // The chain is assembled by hand because the selection must sit between preparing the weight
      // and multiplying: it picks columns out of the already packed form, using the same
      // multipliers as the full product.
      auto mA = integer::quantMult<257>(x, true, "W");
      auto mB = integer::quantMult<257>(w, false, "");
      auto cols = integer::selectColumnsB<257>(integer::prepareB<257>(w, mB, -1000.f, false), picked, -1000.f);
      selected = integer::integerDot<257>(integer::prepareA<257>(x, mA, 1.f, false), cols, 1.f);
    } else {
      full = integer::integerProduct<258>(x, w, NodePtr(), false, false, 1.f);
      transposed = integer::integerProduct<258>(x, t, NodePtr(), false, true, 1.f);
      transposedA = integer::integerProduct<258>(xt, w, NodePtr(), true, false, 1.f);
      auto mA = integer::quantMult<258>(x, true, "W");
      auto mB = integer::quantMult<258>(w, false, "");
      auto cols = integer::selectColumnsB<258>(integer::prepareB<258>(w, mB, -1000.f, false), picked, -1000.f);
      selected = integer::integerDot<258>(integer::prepareA<258>(x, mA, 1.f, false), cols, 1.f);
    }
    graph->forward();
    // All four products come from one forward pass over the same operands, so they can be compared
    // exactly, with no tolerance for rounding.
    const auto f = values(full->val());
    EXPECT_EQ(values(transposed->val()), f);
    EXPECT_EQ(values(transposedA->val()), f);
    std::vector<float> want;
    for(int r = 0; r < kRows; ++r)
      for(std::uint32_t c : picked)
        want.push_back(f[r * kCols + c]);
    EXPECT_EQ(values(selected->val()), want) << (eight ? "8-bit" : "16-bit");
  }
}

// One line per chain node, children first: type, name and whether it is memoized.
std::string describe(const NodePtr& product) {
  std::string s;
  std::vector<const void*> seen;
  // Held in a std::function because the lambda calls itself and needs a name to do so.
  std::function<void(const NodePtr&)> walk = [&](const NodePtr& n) {
    if(n->type() == "param" || n->type() == "const")
      return;
    if(std::find(seen.begin(), seen.end(), n.get()) != seen.end())
      return;
    seen.push_back(n.get());
    for(auto& c : n->children())
      walk(c);
    s += n->type() + " " + n->name() + (n->memoize() ? " (memoized)" : "") + "\n";
  };
  walk(product);
  return s;
}

// The nodes each chain registers, by type, name and memoize flag.
TEST(IntegerChain, Structure) {
  struct Case {
    const char* what;
    bool alpha, packed, shifted, withBias, sixteen;
    const char* nodes;
  };
  // A node is memoized when it depends on parameters alone. With a stored alpha that includes the
  // prepared bias; with a measured one the bias correction depends on x and loses the flag. A
  // packed weight needs no PrepareB node, but its multiplier is still fetched.
  const Case cases[] = {
      {"8-bit shifted affine with alpha", true, false, true, true, false,
       "alphaNodeOp F0::W_QuantMultA (memoized)\n"
       "ridgemulPrepareA x_shifted\n"
       "ridgemulQuantMultB W_QuantMultB (memoized)\n"
       "ridgemulPrepareB W (memoized)\n"
       "prepareBias b_Prepared (memoized)\n"
       "ridgemulAffine none\n"},
      {"8-bit shifted affine, measured", false, false, true, true, false,
       "ridgemulQuantMultA W_QuantMultA\n"
       "ridgemulPrepareA x_shifted\n"
       "ridgemulQuantMultB W_QuantMultB (memoized)\n"
       "ridgemulPrepareB W (memoized)\n"
       "prepareBias b_Prepared\n"
       "ridgemulAffine none\n"},
      {"8-bit shifted dot over a packed weight with alpha", true, true, true, false, false,
       "alphaNodeOp F0::W_QuantMultA (memoized)\n"
       "ridgemulPrepareA x_shifted\n"
       "ridgemulQuantMultB W_QuantMultB (memoized)\n"
       "prepareFakeBias W_FakeBias (memoized)\n"
       "ridgemulAffine none\n"},
      {"8-bit dot", false, false, false, false, false,
       "ridgemulQuantMultA W_QuantMultA\n"
       "ridgemulPrepareA x\n"
       "ridgemulQuantMultB W_QuantMultB (memoized)\n"
       "ridgemulPrepareB W (memoized)\n"
       "ridgemulDot none\n"},
      {"16-bit affine", false, false, false, true, true,
       "ridgemulQuantMultA W_QuantMultA\n"
       "ridgemulPrepareA x\n"
       "ridgemulQuantMultB W_QuantMultB (memoized)\n"
       "ridgemulPrepareB W (memoized)\n"
       "ridgemulAffine none\n"},
  };
  for(const Case& k : cases) {
    Operands o;
    auto graph = qn::test::cpuGraph();
    // Set before the product is built, because the chain chooses between the stored and the
    // measured alpha while it is being constructed.
    graph->backend()->setPrecomputedAlpha(k.alpha);
    auto w = k.packed ? qn::test::packedParam8(graph, "W", o.w, kDepth, kCols, 100.f)
                      : floatParam(graph, "W", {kDepth, kCols}, o.w);
    auto b = floatParam(graph, "b", {1, kCols}, o.bias);
    auto x = activation(graph, "x", {kRows, kDepth}, o.a);
    NodePtr bias = k.withBias ? b : NodePtr();
    auto y = k.sixteen ? integer::integerProduct<258>(x, w, bias, false, false, 1.f)
                       : integer::integerProduct<257>(x, w, bias, false, false, 1.f, k.shifted);
    EXPECT_EQ(describe(y), k.nodes) << k.what;
    // Without a bias the correction takes its place as the third child: one row with a value per
    // output column, as a real bias would have.
    if(k.shifted && !k.withBias) {
      EXPECT_EQ(y->child(2)->shape(), tavrin::Shape({1, kCols}));
    }
  }
}

// A bias named "none" with alpha is a selection of an already prepared bias: it is used as it is.
TEST(IntegerChain, PreparedBiasIsLeftAlone) {
  Operands o;
  auto graph = qn::test::cpuGraph();
  graph->backend()->setPrecomputedAlpha(true);
  auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
  auto x = activation(graph, "x", {kRows, kDepth}, o.a);
  // The name is what triggers the rule, so it has to be exactly "none". Correcting this value a
  // second time would subtract the offset twice, which is why the test compares the child by
  // address.
  auto prepared = activation(graph, "none", {1, kCols}, o.bias);
  auto y = integer::integerProduct<257>(x, w, prepared, false, false, 1.f, true);
  EXPECT_EQ(y->type(), "ridgemulAffine");
  EXPECT_TRUE(dynamic_cast<integer::AffineNodeOp<257>*>(y.get())->shifted());
  EXPECT_EQ(y->child(2).get(), prepared.get());
}

// The weight is packed once across two builds with a clear between; the activations are
// quantised in every build; the results agree.
TEST(IntegerChain, WeightPackedOnce) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  Operands o;
  auto graph = qn::test::cpuGraph();
  auto w = floatParam(graph, "W", {kDepth, kCols}, o.w);
  auto b = floatParam(graph, "b", {1, kCols}, o.bias);
  auto packing = std::make_shared<CountingRecorder>();
  auto quantising = std::make_shared<CountingRecorder>();
  std::vector<float> first;
  // Keeping the first node in a handle outside the loop holds it alive, so an equal address in the
  // second build really means the same node and not reused memory.
  NodePtr packed;
  for(int build = 0; build < 2; ++build) {
    // x is made anew because clear() drops the nodes of a build, while the parameters w and b,
    // created outside the loop, stay valid.
    auto x = activation(graph, "x", {kRows, kDepth}, o.a);
    auto y = integer::integerProduct<257>(x, w, b, false, false, 1.f, true);
    NodePtr preparedA = y->child(0), preparedB = y->child(1);
    ASSERT_EQ(preparedB->type(), "ridgemulPrepareB");
    if(build == 0)
      packed = preparedB;
    EXPECT_EQ(preparedB.get(), packed.get());
    // The recorders are attached before forward(), or the evaluation would go uncounted. The
    // memoized weight gets the same recorder twice, and its second build must add no start.
    preparedB->setRecorder(packing, 0, false);
    preparedA->setRecorder(quantising, 0, false);
    graph->forward();
    if(build == 0)
      first = values(y->val());
    else
      EXPECT_EQ(values(y->val()), first);
    graph->clear();
  }
  EXPECT_EQ(packing->starts, 1);
  EXPECT_EQ(quantising->starts, 2);
}

// Reloading a weight or a bias recomputes the memoized 8-bit values built from it (the packed
// weight, its multiplier, the bias with the offset correction): the product is that of a graph
// loaded with the new values from the start.
TEST(IntegerChain, ReloadedValuesReachTheProduct) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  const Operands o;
  const std::vector<float> newW = qn::test::normalValues(kDepth * kCols, 22, 0.5f);
  const std::vector<float> newBias = qn::test::randomValues(kCols, 23);
  const auto weight = [](const std::vector<float>& w) {
    return qn::test::makeItem<float>("W", {kDepth, kCols}, ElementType::float32, w);
  };
  const auto bias = [](const std::vector<float>& b) {
    return qn::test::makeItem<float>("b", {1, kCols}, ElementType::float32, b);
  };
  // Builds the graph through load(), the path being tested, and with a stored alpha, so that the
  // corrected bias is memoized too and could go stale. The activations never change, so this alpha
  // stays right after either reload.
  const auto loaded = [&](const std::vector<float>& w, const std::vector<float>& b) {
    auto graph = qn::test::cpuGraph();
    graph->setParamNamespace("F0");
    graph->backend()->setPrecomputedAlpha(true);
    graph->load({weight(w), bias(b),
                 qn::test::makeItem<float>("W_QuantMultA", {1}, ElementType::float32, {measuredAlpha(o.a)})});
    return graph;
  };
  // Copies the result out before clear() ends the build. The parameters and memoized values
  // remain, so a second call on the same graph shows whether they were refreshed.
  const auto product = [&](const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
    auto x = activation(graph, "x", {kRows, kDepth}, o.a);
    auto y = integer::integerProduct<257>(x, graph->get("W"), graph->get("b"), false, false, 1.f, true);
    graph->forward();
    auto v = values(y->val());
    graph->clear();
    return v;
  };
  struct Case {
    const char* what;
    bool newWeight;
  };
  for(const Case& k : {Case{"weight", true}, Case{"bias", false}}) {
    SCOPED_TRACE(k.what);
    auto graph = loaded(o.w, o.bias);
    // This first product has to run before the reload: it fills the memoized values that the
    // reload must then invalidate.
    const auto before = product(graph);
    graph->load({k.newWeight ? weight(newW) : bias(newBias)});
    const auto after = product(graph);
    // The first check proves that the reload had an effect, the second that nothing old is left in
    // it. A new weight must also renew the corrected bias, since the correction contains the
    // weight's column sums.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, product(k.newWeight ? loaded(newW, o.bias) : loaded(o.w, newBias)));
  }
}

// Later builds get the memoized preparations of the first (the alpha, the multiplier of the
// weight, the corrected bias), which run once; with a measured alpha the correction is redone.
TEST(IntegerChain, LaterBuildsReuseThePreparations) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level";
  const Operands o;
  for(bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "alpha from the model" : "measured alpha");
    auto graph = qn::test::cpuGraph();
    graph->setParamNamespace("F0");
    graph->backend()->setPrecomputedAlpha(alpha);
    std::vector<tavrin::io::Item> items{qn::test::makeItem<float>("W", {kDepth, kCols}, ElementType::float32, o.w),
                                        qn::test::makeItem<float>("b", {1, kCols}, ElementType::float32, o.bias)};
    if(alpha)
      items.push_back(qn::test::makeItem<float>("W_QuantMultA", {1}, ElementType::float32, {measuredAlpha(o.a)}));
    graph->load(items);
    auto corrections = std::make_shared<CountingRecorder>();
    std::vector<NodePtr> first;  // multiplier of A, of B, corrected bias
    std::vector<float> firstValues;
    for(int build = 0; build < 3; ++build) {
      auto x = activation(graph, "x", {kRows, kDepth}, o.a);
      auto y = integer::integerProduct<257>(x, graph->get("W"), graph->get("b"), false, false, 1.f, true);
      // The product's children are the prepared activations, the prepared weight and the corrected
      // bias; the second child of each preparation is its multiplier.
      const std::vector<NodePtr> now{y->child(0)->child(1), y->child(1)->child(1), y->child(2)};
      // Only the first build's correction is recorded. Holding these nodes keeps their addresses
      // from being reused, which the identity checks in later builds rely on.
      if(build == 0) {
        first = now;
        now[2]->setRecorder(corrections, 0, false);
      } else {
        EXPECT_EQ(now[0].get() == first[0].get(), alpha);
        EXPECT_EQ(now[1].get(), first[1].get());
        EXPECT_EQ(now[2].get() == first[2].get(), alpha);
      }
      graph->forward();
      if(build == 0)
        firstValues = values(y->val());
      else
        EXPECT_EQ(values(y->val()), firstValues);
      graph->clear();
    }
    // One start is right in both modes: with a stored alpha the node is shared and runs once, and
    // with a measured one later builds use other nodes that carry no recorder.
    EXPECT_EQ(corrections->starts, 1);
  }
}

// Every 8-bit weight of the micro model finds its alpha.
TEST(IntegerMicroModel, EveryProductFindsItsAlpha) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level to prepare the weights";
  auto graph = qn::test::cpuGraph();
  graph->setParamNamespace("F0");
  graph->backend()->setPrecomputedAlpha(true);
  graph->load(std::string(QN_MICRO_MODEL_DIR) + "/model.ridgemul8.bin");
  // The alpha nodes are collected first and evaluated together by the single forward() below;
  // their values can be read only after that.
  std::vector<NodePtr> alphas;
  for(const auto& kv : graph->paramsByElementType())
    for(const auto& p : kv.second->getParams())
      if(p->valueType() == ElementType::ridgemul8)
        alphas.push_back(integer::fetchAlpha(p));
  // Without this, a model with no 8-bit weights would pass, as the final loop would have nothing
  // to check.
  ASSERT_FALSE(alphas.empty());
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }), "(no fatal check)");
  for(const auto& a : alphas)
    EXPECT_TRUE(std::isfinite(a->val()->scalar()) && a->val()->scalar() > 0) << a->name();
}

// Each stored 8-bit weight of the micro model, through the shifted chain with the model's alpha,
// gives the product of the float model's weight within quantisation error.
TEST(IntegerMicroModel, StoredWeightsMatchTheFloatModel) {
  if(!qn::test::has8bit())
    GTEST_SKIP() << "no 8-bit kernels at this level to prepare the weights";
  auto packed = qn::test::cpuGraph();
  packed->setParamNamespace("F0");
  packed->backend()->setPrecomputedAlpha(true);
  packed->load(std::string(QN_MICRO_MODEL_DIR) + "/model.ridgemul8.bin");
  auto floats = qn::test::cpuGraph();
  floats->load(std::string(QN_MICRO_MODEL_DIR) + "/model.npz");
  int checked = 0;
  // The weights are gathered before any product is built, so the parameter map is not being walked
  // while the graph is extended, run and cleared.
  std::vector<NodePtr> weights;
  for(const auto& kv : packed->paramsByElementType())
    for(const auto& p : kv.second->getParams())
      if(p->valueType() == ElementType::ridgemul8)
        weights.push_back(p);
  for(const auto& w : weights) {
    // The float graph has no namespace, so its parameters are looked up by the bare name. The
    // packed graph adds the prefix itself in get(), which is why the alpha is also requested
    // without it.
    const std::string name = w->name().substr(std::string("F0::").size());
    NodePtr f = floats->get(name);
    ASSERT_TRUE(f) << w->name();
    ASSERT_EQ(f->shape(), w->shape()) << w->name();
    const int depth = w->shape()[0], cols = w->shape()[1], rows = 4;
    NodePtr alpha = packed->get(name + "_QuantMultA");
    ASSERT_TRUE(alpha) << w->name();
    // A pass before the product is built, because the alpha's value is needed to scale the
    // activations that go into it.
    packed->forward();
    // Activations within half the range the stored multiplier covers: at its edge, offset values
    // near 254 against the largest weights saturate the kernels' 16-bit pair sums.
    auto a = qn::test::normalValues(std::size_t(rows) * depth, 21);
    const float largest = ridgemul::reference::largestMagnitude(a.data(), a.data() + a.size());
    // An alpha of 12.7 covers magnitudes up to 127 / 12.7 = 10, so the activations are rescaled to
    // peak at 5, which quantises to about 64 before the offset.
    const float range = 0.5f * 127.f / alpha->val()->scalar();
    for(float& v : a)
      v *= range / largest;
    auto x = activation(packed, "x", {rows, depth}, a);
    auto y = integer::integerProduct<257>(x, w, NodePtr(), false, false, 1.f, true);
    packed->forward();
    floats->forward();
    std::vector<float> fw = values(f->val());
    const auto want = qn::test::affineReference(a, fw, {}, rows, depth, cols);
    EXPECT_LT(qn::test::relativeError(values(y->val()), want), 3e-2) << w->name();
    // Ends this weight's build, so the next pass can create its own x with another depth; the
    // loaded parameters stay.
    packed->clear();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
