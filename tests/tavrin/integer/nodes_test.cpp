// The integer nodes one by one: multipliers, names, hashes, the constructors' checks and the
// constants of the products.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/integer/integer_test_util.h"

namespace {

namespace integer = tavrin::cpu::integer;
using qn::test::activation;
using qn::test::fatalMessage;
using qn::test::floatParam;
using qn::test::values;
using tavrin::ElementType;
using tavrin::NodePtr;

// Builds the integer nodes directly, without the choice by operand types, and checks each for
// itself. Multipliers from quantMult or fetchAlpha feed prepareA and prepareB, whose results feed
// integerDot and integerAffine; the template argument 257 gives the 8-bit form and 258 the 16-bit
// one. Values exist only after the graph's forward call, so tests that compare numbers run it
// first. The cache and constructor tests never run it, because node identity and the checks are
// settled while building. The last test leaves the nodes and looks at the backend's flags.
TEST(IntegerMultipliers, MeasuredStoredAndFixed) {
  auto graph = qn::test::cpuGraph();
  std::vector<float> v(16, 0.5f);
  v[3] = -2.f;
  auto x = activation(graph, "x", {2, 8}, v);
  auto m8 = integer::quantMult<257>(x, true, "W");
  auto m16 = integer::quantMult<258>(x, true, "W");

  // A prepared 8 x 8 weight keeps its multiplier in bytes 64 to 67.
  const float stored = 42.25f;
  // 8 x 8 bytes of packed weight come first and the float follows directly behind them. The lambda
  // holds the value by copy, so it does not depend on when the initializer runs.
  auto packed = graph->param("P", {8, 8}, tavrin::inits::fromLambda([stored](tavrin::TensorPtr t) {
                               std::memset(t->data(), 0, 64);
                               std::memcpy(t->data<char>() + 64, &stored, sizeof(stored));
                             }),
                             ElementType::ridgemul8);
  auto mPacked8 = integer::quantMult<257>(packed, false, "ignored");
  // The same 8-bit weight is asked for a 16-bit multiplier, to show that the stored 42.25 is not
  // used for that width.
  auto mPacked16 = integer::quantMult<258>(packed, false, "");
  graph->forward();

  // The largest magnitude in x is |-2| = 2, and 127 / 2 = 63.5. The 16-bit multiplier is 1024
  // whatever the values are.
  EXPECT_EQ(values(m8->val()), std::vector<float>{63.5f});
  EXPECT_EQ(values(m16->val()), std::vector<float>{1024.f});
  EXPECT_EQ(values(mPacked8->val()), std::vector<float>{stored});
  EXPECT_EQ(values(mPacked16->val()), std::vector<float>{1024.f});
  // For activations the third argument supplies the name. For a weight it has no effect: "ignored"
  // was passed, but the name comes from the weight P.
  EXPECT_EQ(m8->name(), "W_QuantMultA");
  EXPECT_EQ(mPacked8->name(), "P_QuantMultB");
  EXPECT_EQ(m8->type(), "ridgemulQuantMultA");
  EXPECT_EQ(mPacked8->type(), "ridgemulQuantMultB");
  // An activation changes with the input, so its multiplier must be measured again. A weight stays
  // the same, so its multiplier may be kept.
  EXPECT_FALSE(m8->memoize());
  EXPECT_TRUE(mPacked8->memoize());
}

// The alpha of a weight is looked up under "F0::" unless the name already starts with 'F'.
TEST(IntegerMultipliers, AlphaNames) {
  struct Case {
    const char* weight;
    const char* alpha;
  };
  const Case cases[] = {
      {"decoder_ff_logit_l2_W", "F0::decoder_ff_logit_l2_W_QuantMultA"},
      {"F0::decoder_ff_logit_l2_W", "F0::decoder_ff_logit_l2_W_QuantMultA"},
      {"Foo", "Foo_QuantMultA"},
  };
  for(const Case& k : cases) {
    auto graph = qn::test::cpuGraph();
    auto w = floatParam(graph, k.weight, {64, 8}, std::vector<float>(512, 1.f));
    // The alpha must exist as a parameter under exactly this name before forward runs, since the
    // node finds it by name.
    auto a = graph->param(k.alpha, {1}, tavrin::inits::fromValue(3.5f), ElementType::float32);
    auto alpha = integer::fetchAlpha(w);
    EXPECT_EQ(alpha->name(), k.alpha);
    EXPECT_EQ(alpha->type(), "alphaNodeOp");
    EXPECT_TRUE(alpha->memoize());
    graph->forward();
    EXPECT_EQ(values(alpha->val()), std::vector<float>{3.5f});
    // The node shares the parameter's memory.
    EXPECT_EQ(alpha->val()->data(), a->val()->data());
    // Its hash is that of its name, also once the name has changed after a first hash.
    const std::string name = alpha->name();
    EXPECT_EQ(alpha->hash(), tavrin::fnv1a(name.data(), name.size()));
    alpha->setName(name + "2");
    // The length is one greater for the appended "2". A hash stored by the first call would still
    // be that of the old name and fail here.
    EXPECT_EQ(alpha->hash(), tavrin::fnv1a((name + "2").data(), name.size() + 1));
  }
  auto graph = qn::test::cpuGraph();
  auto w = floatParam(graph, "W", {64, 8}, std::vector<float>(512, 1.f));
  // Building the node succeeds although no alpha exists; the lookup fails only in forward. The
  // returned pointer can be dropped because the graph itself keeps the node.
  integer::fetchAlpha(w);
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }), "We did not find an alpha in the model named: F0::W_QuantMultA.");
}

TEST(IntegerMultipliers, DumpLine) {
  auto graph = qn::test::cpuGraph();
  graph->backend()->setDumpQuantMult(true);
  // The magnitudes 1, 3, 1, 1 have mean 1.5 and deviation sqrt(12/4 - 2.25) = 0.866025. The signed
  // values have mean 0 and deviation sqrt(12/4) = 1.73205. Both deviations divide by the count of
  // 4, not by 3.
  auto x = activation(graph, "x", {1, 4}, {1.f, -3.f, 1.f, 1.f});
  integer::quantMult<257>(x, true, "W");
  // Capturing starts after the node is built, so the comparison covers just what forward prints.
  qn::test::CaptureStderr capture;
  graph->forward();
  EXPECT_EQ(capture.text(), "Name: W_QuantMultA MeanAbs: 1.5 stddevAbs: 0.866025 Mean: 0 stddev: 1.73205 MaxAbs: 3\n");
}

// Nodes built in two graph builds meet in the cache only when nothing tells them apart.
TEST(IntegerNodeCache, WhatTellsNodesApart) {
  auto graph = qn::test::cpuGraph();
  auto w = floatParam(graph, "W", {64, 64}, qn::test::randomValues(64 * 64, 1));
  auto m8 = integer::quantMult<257>(w, false, "");
  auto m16 = integer::quantMult<258>(w, false, "");
  // Both multipliers come from the same weight with the same arguments, so the width must be part
  // of what identifies them.
  EXPECT_NE(m8.get(), m16.get());
  // Equal pointers mean that the graph handed back the node it already had instead of adding a
  // second one.
  EXPECT_EQ(integer::quantMult<257>(w, false, "").get(), m8.get());

  auto plain = integer::prepareB<257>(w, m8, 0.f, false);
  auto transposed = integer::prepareB<257>(w, m8, 0.f, true);
  auto wide = integer::prepareB<258>(w, m16, 0.f, false);
  EXPECT_NE(plain.get(), transposed.get());
  EXPECT_NE(plain.get(), wide.get());
  EXPECT_EQ(integer::prepareB<257>(w, m8, 0.f, false).get(), plain.get());

  auto x = activation(graph, "x", {2, 64}, qn::test::randomValues(128, 2));
  auto y = activation(graph, "y", {2, 64}, qn::test::randomValues(128, 3));
  auto ax = integer::quantMult<257>(x, true, "W");
  auto ay = integer::quantMult<257>(y, true, "W");
  // Both nodes are called "W_QuantMultA", and the hashes agree although the inputs differ. The
  // comparison in equal must then separate them; otherwise y would be quantised with the
  // multiplier of x.
  EXPECT_EQ(ax->hash(), ay->hash());
  EXPECT_FALSE(ax->equal(ay));

  auto pa = integer::prepareA<257>(x, ax, 0.f, false);
  auto shifted = integer::prepareA<257>(x, ax, 0.f, true);
  EXPECT_EQ(shifted->name(), "x_shifted");
  EXPECT_NE(pa.get(), shifted.get());

  // The two products share their operands and differ only in the scalar, which therefore has to
  // take part in the identity.
  auto d1 = integer::integerDot<257>(pa, plain, 1.f);
  auto d2 = integer::integerDot<257>(pa, plain, 2.f);
  EXPECT_NE(d1.get(), d2.get());
  EXPECT_EQ(integer::integerDot<257>(pa, plain, 1.f).get(), d1.get());

  auto bias = floatParam(graph, "b", {1, 64}, std::vector<float>(64, 0.f));
  // Only the shifted flag differs here. These nodes are built for comparison and never computed.
  auto f1 = integer::integerAffine<257>(shifted, plain, bias, 1.f, true);
  auto f2 = integer::integerAffine<257>(shifted, plain, bias, 1.f, false);
  EXPECT_NE(f1.get(), f2.get());
  EXPECT_NE(integer::prepareBias(bias, plain, ax, m8, 1.f).get(), integer::prepareBias(bias, plain, ax, m8, 2.f).get());
  EXPECT_NE(integer::prepareFakeBias(plain, ax, m8, 1.f).get(), integer::prepareFakeBias(plain, ax, m8, 2.f).get());

  // Both lists pick eight columns, so the selections have the same type, input and shape. Only the
  // indices can tell them apart.
  std::vector<std::uint32_t> low{0, 1, 2, 3, 4, 5, 6, 7}, high{8, 9, 10, 11, 12, 13, 14, 15};
  auto s1 = integer::selectColumnsB<257>(plain, low, -1000.f);
  auto s2 = integer::selectColumnsB<257>(plain, high, -1000.f);
  EXPECT_NE(s1->hash(), s2->hash());
  EXPECT_FALSE(s1->equal(s2));
  EXPECT_EQ(integer::selectColumnsB<257>(plain, low, -1000.f).get(), s1.get());
  EXPECT_EQ(s1->shape(), tavrin::Shape({64, 8}));
}

// A test node that reports the type of a column selection.
class ColsNodeOp : public tavrin::UnaryNodeOp {
public:
  explicit ColsNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  std::string type() override { return "cols"; }
};

TEST(IntegerNodeChecks, ConstructorMessages) {
  auto graph = qn::test::cpuGraph();
  // Makes a named float weight filled with ones. The names matter, because several of the expected
  // messages quote them.
  auto w = [&](const char* name, int r, int c) {
    return floatParam(graph, name, {r, c}, std::vector<float>(std::size_t(r) * c, 1.f));
  };
  auto x = activation(graph, "x", {2, 64}, std::vector<float>(128, 1.f));
  auto mx = integer::quantMult<257>(x, true, "W");
  // Each unsuitable shape breaks a single rule. 512 x 36 has a valid depth, but 36 columns are no
  // multiple of 8. 36 x 512 is used transposed, where the 36 rows take the part of the columns.
  auto w512x36 = w("W1", 512, 36);
  auto w36x512 = w("W2", 36, 512);
  // 32 columns pass, but the depth of 40 is no multiple of 64. W5 is used transposed at 16 bits,
  // so its depth is 48, which is no multiple of 32.
  auto w40x32 = w("W3", 40, 32);
  auto w64x32 = w("W4", 64, 32);
  auto w32x48 = w("W5", 32, 48);
  auto m4 = integer::quantMult<257>(w64x32, false, "");
  auto p4 = integer::prepareB<257>(w64x32, m4, 0.f, false);
  auto pa = integer::prepareA<257>(x, mx, 0.f, false);
  auto ints = graph->constant({2, 64}, tavrin::inits::fromValue(1.f), ElementType::int32);
  // Despite the variable's name this is a plain int16 constant. It was given no name, which is why
  // the message about it says "none".
  auto packed16 = graph->constant({64, 32}, tavrin::inits::fromValue(0.f), ElementType::int16);
  auto ones = graph->constant({1, 32}, tavrin::inits::fromValue(1.f), ElementType::float32);
  // Set before any case runs, as the lambdas below are executed only in the final loop. The case
  // "bias of a selection" then calls prepareBias with this setting and a bias whose type reads
  // "cols".
  graph->backend()->setPrecomputedAlpha(true);
  auto colsBias = graph->add(NodePtr(new ColsNodeOp(ones)));

  // A faulty call wrapped in a function, the label printed when it behaves differently, and the
  // exact abort text it must produce.
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null A", [&] { integer::prepareA<257>(NodePtr(), mx, 0.f, false); }, "A cannot be null"},
      {"null A first", [&] { integer::prepareA<257>(NodePtr(), NodePtr(), 0.f, false); }, "A cannot be null"},
      {"null A multiplier", [&] { integer::prepareA<257>(x, NodePtr(), 0.f, false); },
       "Quant mult of A cannot be null"},
      {"null B", [&] { integer::prepareB<257>(NodePtr(), mx, 0.f, false); }, "B cannot be null"},
      {"null B multiplier", [&] { integer::prepareB<257>(w64x32, NodePtr(), 0.f, false); },
       "Quant mult of B cannot be null"},
      {"columns", [&] { integer::prepareB<257>(w512x36, m4, 0.f, false); },
       "Columns of matrix: param must be multiple of 8. Weight W1 has shape shape=512x36 size=18432"},
      {"rows", [&] { integer::prepareB<257>(w36x512, m4, 0.f, true); },
       "Rows of matrix: param must be multiple of 8. Weight W2 has shape shape=36x512 size=18432"},
      {"depth 8-bit", [&] { integer::prepareB<257>(w40x32, m4, 0.f, false); },
       "Depth 40 of weight W3 must be a multiple of 64"},
      {"depth 16-bit", [&] { integer::prepareB<258>(w32x48, m4, 0.f, true); },
       "Depth 48 of weight W5 must be a multiple of 32"},
      {"selection of 12", [&] { integer::selectColumnsB<257>(p4, std::vector<std::uint32_t>(12, 0), 0.f); },
       "Shortlist selected vocabulary must be a multiple of 8."},
      {"selection out of range",
       [&] {
         // Eight indices pass the check on the count, so the range check is reached. Valid columns
         // are 0 to 31, which makes 32 the first one outside.
         integer::selectColumnsB<257>(p4, {0, 1, 2, 3, 4, 5, 6, 32}, 0.f);
       },
       "Shortlist column 32 is out of range for weight W4 of 32 columns"},
      {"selection of a float weight",
       [&] {
         // The count and the indices are valid for 32 columns, which leaves the unprepared float32
         // weight as the only reason to refuse.
         integer::selectColumnsB<257>(w64x32, {0, 1, 2, 3, 4, 5, 6, 7}, 0.f);
       },
       "Columns can be selected from a weight of type ridgemul8 only, W4 is float32"},
      {"inner dimensions",
       [&] {
         // Preparing y on its own is accepted. The mismatch of 128 against 64 shows only when the
         // product brings both operands together.
         auto y = activation(graph, "y", {2, 128}, std::vector<float>(256, 1.f));
         integer::integerDot<257>(integer::prepareA<257>(y, mx, 0.f, false), p4, 1.f);
       },
       "Integer product requires inner dimensions to match in shape=2x128 size=256 * weight W4 shape=64x32 "
       "size=2048"},
      {"width of B", [&] { integer::integerDot<257>(pa, packed16, 1.f); },
       "Integer product needs a weight of type ridgemul8, got none of type int16"},
      {"small bias", [&] { integer::integerAffine<257>(pa, p4, w("b", 1, 16), 1.f, false); },
       "Bias b float32 shape=1x16 size=16 is too small for the 32 columns of weight W4"},
      {"bias of a selection", [&] { integer::prepareBias(colsBias, p4, mx, m4); }, "We shouldn't ever be here"},
      {"int32 activations", [&] { integer::integerProduct<257>(ints, w64x32, NodePtr(), false, false, 1.f, false); },
       "Combination of types A: int32 B: float32 not supported"},
      {"16-bit weight in the 8-bit chain",
       [&] { integer::integerProduct<257>(x, packed16, NodePtr(), false, false, 1.f, false); },
       "Combination of types A: float32 B: int16 not supported"},
  };
  for(const Case& k : cases)
    EXPECT_EQ(fatalMessage(k.build), k.message) << k.what;
}

TEST(IntegerNodeChecks, InferenceOnly) {
  auto graph = qn::test::cpuGraph();
  auto x = activation(graph, "x", {2, 64}, std::vector<float>(128, 1.f));
  auto w = floatParam(graph, "W", {64, 32}, std::vector<float>(2048, 1.f));
  auto b = floatParam(graph, "b", {1, 32}, std::vector<float>(32, 1.f));
  auto mx = integer::quantMult<257>(x, true, "W");
  auto mw = integer::quantMult<257>(w, false, "");
  auto pa = integer::prepareA<257>(x, mx, 0.f, false);
  auto pb = integer::prepareB<257>(w, mw, 0.f, false);
  // The list covers a multiplier, both prepared operands and both products. Asking for the
  // backward operations must abort even though nothing has been computed.
  for(NodePtr node :
      {mx, pa, pb, integer::integerDot<257>(pa, pb, 1.f), integer::integerAffine<257>(pa, pb, b, 1.f, false)})
    EXPECT_EQ(fatalMessage([&] { node->backwardOps(); }), "Only used for inference") << node->type();
}

// Options for one configure call; the precision text and the dump flag vary, the other two keys
// stay fixed.
std::shared_ptr<tavrin::Options> precision(const std::string& text, bool dump) {
  return std::make_shared<tavrin::Options>("gemm-precision", text, "dump-quantmult", dump, "clip-gemm", 0.f,
                                           "use-legacy-batching", false);
}

// Configuring anew starts from cleared flags: a narrower precision does not
// keep the first one.
TEST(IntegerChoice, ReconfiguringReplacesThePrecision) {
  auto graph = qn::test::cpuGraph();
  auto backend = graph->backend();
  // This text asks for 8 bits, the shift, the shift for all products and the stored alpha at once,
  // so a flag that survives the second call shows up below.
  backend->configure(precision("int8shiftAlphaAll", false));
  backend->configure(precision("int16", false));
  EXPECT_TRUE(backend->isInt16());
  EXPECT_FALSE(backend->isInt8() || backend->isShifted() || backend->isShiftedAll() || backend->isPrecomputedAlpha());
  // The dump flag selects the 8-bit chain even with "float32", so the next call has to clear
  // isInt8 along with the dump flag itself.
  backend->configure(precision("float32", true));
  backend->configure(precision("float32", false));
  EXPECT_FALSE(backend->isInt8() || backend->isInt16() || backend->isDumpQuantMult());
}

}  // namespace
