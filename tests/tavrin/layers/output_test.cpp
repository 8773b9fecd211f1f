// The output layer against loop-computed products: full and shortlisted scores, the legacy
// untransposed weight, ties, omitted bias, the shortlist lifecycle and the refused options.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/shortlist.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/constructors.h"
#include "tavrin/layers/output.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::Accumulator;
using tavrin::NodePtr;
using tavrin::data::Shortlist;
using tavrin::mlp::Output;
using tavrin::mlp::OutputFactory;
namespace inits = tavrin::inits;

// Rows, depth and classes all differ, so a swapped axis shows up as a wrong shape.
constexpr int kRows = 3;
constexpr int kDepth = 6;
constexpr int kClasses = 20;

// One layout and shortlist combination. The cases set at most one of the three flags, and the test
// checks legacy before tie, so a case with both would preset the legacy weight alone.
struct OutputCase {
  const char* name;
  bool legacy;    // the graph holds "out_W" [depth x classes] already
  bool tie;       // tied to "Wemb" [classes x depth]
  bool omitBias;  // "output-omit-bias"
  // Class ids to score, in output column order; an empty list means no shortlist is set and every
  // class is scored.
  std::vector<std::uint32_t> shortlist;
};

class OutputScores : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputScores, EqualLoopProduct) {
  const OutputCase& c = GetParam();
  auto graph = layersGraph();
  const auto xValues = randomValues(kRows * kDepth, 1);
  const auto wValues = randomValues(kClasses * kDepth, 2);
  const auto bValues = randomValues(kClasses, 3);
  NodePtr x = graph->constant({kRows, kDepth}, inits::fromVector(xValues));
  // The preset name decides which path the layer takes, so the parameters must be in the graph
  // before the layer is applied. The same random buffer serves both layouts and is merely read in
  // a different order.
  if(c.legacy)
    presetParam(graph, "out_W", {kDepth, kClasses}, wValues);
  else if(c.tie)
    presetParam(graph, "Wemb", {kClasses, kDepth}, wValues);
  else
    presetParam(graph, "out_Wt", {kClasses, kDepth}, wValues);
  if(!c.omitBias)
    presetParam(graph, "out_b", {1, kClasses}, bValues);

  Accumulator<OutputFactory> factory("prefix", "out", "dim", kClasses, "output-omit-bias", c.omitBias);
  auto layer = std::dynamic_pointer_cast<Output>((c.tie ? factory.tieTransposed("Wemb") : factory).construct(graph));
  // Stops the test here if the factory built some other type; the calls below would dereference a
  // null pointer.
  ASSERT_TRUE(layer);
  std::shared_ptr<Shortlist> shortlist;
  if(!c.shortlist.empty()) {
    shortlist = std::make_shared<Shortlist>(c.shortlist);
    layer->setShortlist(shortlist);
  }
  NodePtr scores = layer->applyAsLogits(x).getLogits();
  graph->forward();

  // Without a shortlist the reference covers classes 0 to 19 in order, so both kinds of case share
  // the loop below.
  std::vector<std::uint32_t> classes = c.shortlist;
  if(classes.empty())
    for(std::uint32_t i = 0; i < kClasses; ++i)
      classes.push_back(i);
  // The selected classes' weights as rows [k x depth], and their bias.
  std::vector<float> selected, bias;
  for(std::uint32_t cls : classes) {
    // Gathers one class as a contiguous row. For class 3 and k = 2 the legacy layout reads 2 * 20
    // + 3 = 43, a column walk, while the transposed one reads 3 * 6 + 2 = 20.
    for(int k = 0; k < kDepth; ++k)
      selected.push_back(c.legacy ? wValues[k * kClasses + cls] : wValues[cls * kDepth + k]);
    if(!c.omitBias)
      bias.push_back(bValues[cls]);
  }
  const int k = static_cast<int>(classes.size());
  const auto expected = qn::test::referenceProduct(xValues, selected, bias, kRows, kDepth, k, true);
  // A shortlist narrows the scores themselves: five ids give [3 x 5], and column j belongs to the
  // j-th id, not to class j.
  EXPECT_EQ(scores->shape(), tavrin::Shape({kRows, k}));
  EXPECT_LT(qn::test::maxAbsDiff(valuesOf(scores), expected), 1e-5f);

  // Checks that the layer created no parameter it did not need. A tied layer leaves "out_Wt"
  // absent, a legacy one keeps to "out_W", and an omitted bias must not appear under its name.
  EXPECT_EQ(graph->get("out_Wt") != nullptr, !c.legacy && !c.tie) << "out_Wt";
  EXPECT_EQ(graph->get("out_W") != nullptr, c.legacy) << "out_W";
  EXPECT_EQ(graph->get("out_b") != nullptr, !c.omitBias) << "out_b";
}

// The lambda turns each case's name into part of the test name, so names must be unique and made
// of letters, digits and underscores. Twelve ids are not a multiple of 8, which the integer paths
// refuse but the float path accepts.
INSTANTIATE_TEST_SUITE_P(
    Output, OutputScores,
    ::testing::Values(
        OutputCase{"full", false, false, false, {}}, OutputCase{"shortlisted", false, false, false, {0, 3, 4, 9, 17}},
        OutputCase{"twelve_on_float_path", false, false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 19}},
        OutputCase{"legacy", true, false, false, {}},
        OutputCase{"legacy_shortlisted", true, false, false, {2, 5, 6, 18}}, OutputCase{"tied", false, true, false, {}},
        OutputCase{"tied_shortlisted", false, true, false, {1, 8}}, OutputCase{"omit_bias", false, false, true, {}},
        OutputCase{"omit_bias_shortlisted", false, false, true, {7, 10, 13}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// The layer's plain apply reads the one group whole.
TEST(Output, PlainApplyIsTheLogits) {
  // The three successful calls share the weight and bias made by the first, which is why their
  // results can be compared for exact equality.
  auto graph = layersGraph();
  NodePtr x = graph->constant({2, kDepth}, inits::fromVector(randomValues(2 * kDepth, 4)));
  Output layer(graph, std::make_shared<tavrin::Options>("prefix", "o", "dim", 5));
  NodePtr viaLogits = layer.applyAsLogits(x).getLogits();
  NodePtr one = layer.apply(x);
  NodePtr list = layer.apply(std::vector<NodePtr>{x});
  // The list form takes a single input; two inputs are refused while the graph is being built, so
  // the nodes made earlier can still be computed.
  EXPECT_EQ(fatalMessage([&] { layer.apply(std::vector<NodePtr>{x, x}); }), "Not implemented");
  graph->forward();
  EXPECT_EQ(valuesOf(one), valuesOf(viaLogits));
  EXPECT_EQ(valuesOf(list), valuesOf(viaLogits));
}

TEST(Output, ShortlistLifecycle) {
  auto graph = layersGraph();
  NodePtr x = graph->constant({1, kDepth}, inits::fromVector(randomValues(kDepth, 5)));
  Output layer(graph, std::make_shared<tavrin::Options>("prefix", "o", "dim", kClasses));
  auto first = std::make_shared<Shortlist>(std::vector<std::uint32_t>{1, 2, 3});
  auto second = std::make_shared<Shortlist>(std::vector<std::uint32_t>{1, 2, 3, 4, 5});

  layer.setShortlist(first);
  // The shape is known as soon as the node is built, so this test never runs the graph.
  EXPECT_EQ(layer.applyAsLogits(x).getLogits()->shape()[-1], 3);
  layer.setShortlist(first);  // every step hands the same shortlist again
  EXPECT_EQ(layer.applyAsLogits(x).getLogits()->shape()[-1], 3);
  // Once a shortlist is held, a different one is refused, and so is null: dropping it counts as a
  // change too. The columns already selected from weight and bias would otherwise no longer match.
  EXPECT_EQ(fatalMessage([&] { layer.setShortlist(second); }),
            "Output shortlist cannot be changed except after clear()");
  EXPECT_EQ(fatalMessage([&] { layer.setShortlist(nullptr); }),
            "Output shortlist cannot be changed except after clear()");

  // Releases the shortlist along with what was selected for it, so the next apply scores all 20
  // classes.
  layer.clear();
  EXPECT_EQ(layer.applyAsLogits(x).getLogits()->shape()[-1], kClasses);
  // Accepted although the layer was applied in between: a full apply does not pin the absence of a
  // shortlist.
  layer.setShortlist(second);
  EXPECT_EQ(layer.applyAsLogits(x).getLogits()->shape()[-1], 5) << "the caches are rebuilt after clear";
  layer.clear();
  layer.setShortlist(nullptr);
  EXPECT_EQ(layer.applyAsLogits(x).getLogits()->shape()[-1], kClasses);
}

// The tie may be replaced freely until the first apply reads it. From then on just the same node
// is accepted, and both another node and null are refused.
TEST(Output, TieIsFixedOnceWeightsExist) {
  auto graph = layersGraph();
  NodePtr x = graph->constant({1, kDepth}, inits::fromVector(randomValues(kDepth, 6)));
  NodePtr wemb = presetParam(graph, "Wemb", {kClasses, kDepth}, randomValues(kClasses * kDepth, 7));
  NodePtr other = presetParam(graph, "other", {kClasses, kDepth}, randomValues(kClasses * kDepth, 8));
  Output layer(graph, std::make_shared<tavrin::Options>("prefix", "o", "dim", kClasses));
  layer.tieTransposed(other);
  layer.tieTransposed(wemb);  // replaced before the first apply
  layer.applyAsLogits(x);
  // The layer took "Wemb" as its weight, so no projection of its own was created.
  EXPECT_FALSE(graph->get("o_Wt"));
  layer.tieTransposed(wemb);
  EXPECT_EQ(fatalMessage([&] { layer.tieTransposed(other); }),
            "Tied output projection cannot be changed once weights have been created");
  EXPECT_EQ(fatalMessage([&] { layer.tieTransposed(nullptr); }),
            "Tied output projection cannot be changed once weights have been created");

  // An empty name in the factory makes no tie.
  auto untied = Accumulator<OutputFactory>("prefix", "u", "dim", kClasses).tieTransposed("").construct(graph);
  // Weights are made on the first apply, not in construct, so "u_Wt" can be looked up only after
  // this call.
  untied->applyAsLogits(x);
  EXPECT_TRUE(graph->get("u_Wt"));
}

TEST(Output, RefusedOptions) {
  struct Case {
    std::shared_ptr<tavrin::Options> options;
    const char* message;
  };
  // Each message names what the layer looked for, which is not always the option's text:
  // "target.fm" is reported as "target.fl". A negative lemma size is refused like a positive one,
  // and a missing prefix or dim is reported as a required option.
  const Case cases[] = {
      {std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "output-approx-knn", std::vector<int>{4}),
       "Option 'output-approx-knn' needs k and a number of hash bits, got 1 value(s)"},
      {std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "vocab", "target.fsv"),
       "File 'target.fsv' does not exist"},
      {std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "vocab", "target.fm"),
       "File 'target.fl' does not exist"},
      {std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "lemma-dim-emb", 5),
       "--lemma-dim-emb requires a factored vocabulary"},
      {std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "lemma-dim-emb", -1),
       "--lemma-dim-emb requires a factored vocabulary"},
      {std::make_shared<tavrin::Options>("dim", 8), "Required option 'prefix' has not been set"},
      {std::make_shared<tavrin::Options>("prefix", "o"), "Required option 'dim' has not been set"},
  };
  for(const auto& c : cases) {
    // A new graph per case keeps parameters made before one refusal, such as "o_Wt", from being
    // found by the next layer with the same prefix.
    auto graph = layersGraph();
    NodePtr x = graph->constant({1, 4}, inits::fromValue(1.0f));
    // Stays outside fatalMessage because construction does not check the options; even a missing
    // prefix surfaces at the first apply.
    Output layer(graph, c.options);
    EXPECT_EQ(fatalMessage([&] { layer.applyAsLogits(x); }), c.message);
  }

  // An empty "output-approx-knn" list or a plain vocabulary path is no refusal.
  auto graph = layersGraph();
  NodePtr x = graph->constant({1, 4}, inits::fromValue(1.0f));
  Output layer(graph, std::make_shared<tavrin::Options>("prefix", "o", "dim", 8, "output-approx-knn",
                                                        std::vector<int>{}, "vocab", "target.spm"));
  // This text is what fatalMessage returns when nothing was refused. The vocabulary path is not
  // opened here: "target.spm" passes, while the ".fsv" and ".fm" names above lead to a file
  // lookup.
  EXPECT_EQ(fatalMessage([&] { layer.applyAsLogits(x); }), "(no fatal check)");
  // The weight and bias made before the lemma check stay.
  auto lemma = layersGraph();
  Output lemmaLayer(lemma, std::make_shared<tavrin::Options>("prefix", "l", "dim", 8, "lemma-dim-emb", 5));
  // The returned message is ignored, since the same refusal is compared above; the call matters
  // for what it leaves in the graph.
  fatalMessage([&] { lemmaLayer.applyAsLogits(lemma->constant({1, 4}, inits::fromValue(1.0f))); });
  EXPECT_TRUE(lemma->get("l_Wt"));
  EXPECT_TRUE(lemma->get("l_b"));
}

}  // namespace
