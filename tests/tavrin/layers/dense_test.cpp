// Dense layers, the two inline helpers and MLPs: parameter names, activation codes, the three
// normalisation epsilons, and how an MLP factory's options reach its members.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/data/shortlist.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/layers/constructors.h"
#include "tavrin/layers/generic.h"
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
using tavrin::Options;
using tavrin::mlp::Dense;
using tavrin::mlp::DenseFactory;
using tavrin::mlp::MLPFactory;
using tavrin::mlp::OutputFactory;
namespace inits = tavrin::inits;

// The parameter names of a graph.
std::set<std::string> paramNames(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  // Parameters are kept in one collection per element type, so all of them are walked. The set
  // makes the comparison independent of the order of creation.
  std::set<std::string> names;
  for(const auto& [type, params] : graph->paramsByElementType())
    for(const auto& [name, node] : params->getMap())
      names.insert(name);
  return names;
}

// The default list form of a one-input layer.
TEST(UnaryLayer, ListFormTakesOneInput) {
  // Overriding one overload of apply hides the others of that name, so the using declaration is
  // needed for the list form to be callable on an Identity.
  struct Identity : tavrin::IUnaryLayer {
    using IUnaryLayer::apply;
    NodePtr apply(NodePtr x) override { return x; }
  };
  auto graph = layersGraph();
  NodePtr x = graph->constant({2, 3}, inits::fromValue(0.5f));
  Identity layer;
  // Node pointers are compared: the list form must hand over the very node that the one-input form
  // returns, without a copy or an extra operation around it.
  EXPECT_EQ(layer.apply(std::vector<NodePtr>{x}), x);
  // Two inputs are refused rather than the second being dropped silently, and an empty list has
  // its own message.
  EXPECT_EQ(fatalMessage([&] { layer.apply(std::vector<NodePtr>{x, x}); }), "Not implemented");
  EXPECT_EQ(fatalMessage([&] { layer.apply(std::vector<NodePtr>{}); }), "No inputs");
}

TEST(Dense, ParameterNames) {
  struct Case {
    int inputs;
    bool layerNorm, corlathNorm;
    std::set<std::string> names;
  };
  // One input gives bare names, while several give each name the index of its input, normalisation
  // parameters included. The flag "corlath-normalization" only chooses between the two kinds of
  // normalisation: without "layer-normalization" it adds no parameter, as the fifth row shows.
  const Case cases[] = {
      {1, false, false, {"p_W", "p_b"}},
      {2, false, false, {"p_W0", "p_b0", "p_W1", "p_b1"}},
      {1, true, false, {"p_W", "p_b", "p_gamma"}},
      {1, true, true, {"p_W", "p_b", "p_ln_s", "p_ln_b"}},
      {1, false, true, {"p_W", "p_b"}},
      {2, true, true, {"p_W0", "p_b0", "p_ln_s0", "p_ln_b0", "p_W1", "p_b1", "p_ln_s1", "p_ln_b1"}},
  };
  for(const auto& c : cases) {
    auto graph = layersGraph();
    std::vector<NodePtr> inputs;
    // The inputs have widths 3 and 4, so a weight made for the wrong input has a visibly wrong
    // shape.
    for(int i = 0; i < c.inputs; ++i)
      inputs.push_back(graph->constant({2, 3 + i}, inits::fromValue(0.5f)));
    // Activation 1 is tanh, the one code in ActivationCodes that works for two inputs as well as
    // one, so it serves all the rows here.
    auto layer = Accumulator<DenseFactory>("prefix", "p", "dim", 4, "activation", 1, "layer-normalization", c.layerNorm,
                                           "corlath-normalization", c.corlathNorm)
                     .construct(graph);
    NodePtr y = layer->apply(inputs);
    EXPECT_EQ(paramNames(graph), c.names) << c.inputs << " inputs, ln " << c.layerNorm << ", cn " << c.corlathNorm;
    EXPECT_EQ(y->shape(), tavrin::Shape({2, 4}));
    // The weight of input i has that input's width.
    EXPECT_EQ(graph->get(c.inputs == 1 ? "p_W" : "p_W1")->shape(), tavrin::Shape({2 + c.inputs, 4}));
  }
}

TEST(Dense, ActivationCodes) {
  struct Case {
    int code;
    const char* one;  // node type over one input, or the fatal message
    const char* two;  // the same over two inputs
  };
  // The codes 9 and -1 lie outside the listed activations and act like 0, a plain affine layer.
  // Codes 2, 4 and 5 are refused for one input too, and over two inputs just tanh is accepted.
  const Case cases[] = {
      {0, "affine", "Not implemented"},          {1, "tanh", "tanh"},
      {2, "Not implemented", "Not implemented"}, {3, "ReLU", "Not implemented"},
      {4, "Not implemented", "Not implemented"}, {5, "Not implemented", "Not implemented"},
      {6, "swish", "Not implemented"},           {9, "affine", "Not implemented"},
      {-1, "affine", "Not implemented"},
  };
  for(const auto& c : cases)
    for(int inputs : {1, 2}) {
      auto graph = layersGraph();
      std::vector<NodePtr> xs;
      for(int i = 0; i < inputs; ++i)
        xs.push_back(graph->constant({2, 3}, inits::fromValue(0.5f)));
      Dense layer(graph, std::make_shared<Options>("prefix", "d", "dim", 4, "activation", c.code));
      // This stays empty when apply ends in a fatal check, because the assignment is then never
      // reached. The comparison below uses that to choose between the node type and the message.
      std::string got;
      const std::string message = fatalMessage([&] { got = layer.apply(xs)->type(); });
      EXPECT_EQ(got.empty() ? message : got, inputs == 1 ? c.one : c.two) << "code " << c.code << ", " << inputs;
      // The parameters of every input exist even when the combination fails.
      EXPECT_EQ(graph->get(inputs == 1 ? "d_W" : "d_W1") != nullptr, true);
    }
}

TEST(Dense, RequiredOptionsAndInputs) {
  auto graph = layersGraph();
  NodePtr x = graph->constant({2, 3}, inits::fromValue(0.5f));
  // Construction and application share one checked call, so these checks fix the message but not
  // which of the two steps raises it.
  EXPECT_EQ(fatalMessage([&] { Dense(graph, std::make_shared<Options>("dim", 2)).apply(x); }),
            "Required option 'prefix' has not been set");
  EXPECT_EQ(fatalMessage([&] { Dense(graph, std::make_shared<Options>("prefix", "q")).apply(x); }),
            "Required option 'dim' has not been set");
  EXPECT_EQ(fatalMessage([&] {
              Dense(graph, std::make_shared<Options>("prefix", "q", "dim", 2)).apply(std::vector<NodePtr>{});
            }),
            "No inputs");
}

// Layer normalisation of each row: gain * (v - mean) / sqrt(var + eps) + bias, gain 1, bias b.
std::vector<float> normalised(const std::vector<float>& v, int cols, const std::vector<float>& bias, float eps) {
  // The variance divides by the number of columns, not by one less, and eps is added under the
  // root. A row {1, 3} with eps 0 has mean 2 and variance 1 and becomes {-1, 1}. The bias is a
  // single row used for all rows, and an empty one counts as zero.
  std::vector<float> out(v.size());
  for(std::size_t r = 0; r * cols < v.size(); ++r) {
    double mean = 0, var = 0;
    for(int c = 0; c < cols; ++c)
      mean += v[r * cols + c];
    mean /= cols;
    for(int c = 0; c < cols; ++c)
      var += (v[r * cols + c] - mean) * (v[r * cols + c] - mean);
    var /= cols;
    for(int c = 0; c < cols; ++c)
      out[r * cols + c] =
          static_cast<float>((v[r * cols + c] - mean) / std::sqrt(var + eps) + (bias.empty() ? 0.0 : bias[c]));
  }
  return out;
}

// Inputs whose projections differ by about 1e-3 within a row, so that the epsilons 1e-5, 1e-6
// and 1e-9 give clearly different results.
TEST(Dense, NormalisationEpsilons) {
  constexpr int kRows = 2, kIn = 3, kOut = 4;
  const std::vector<float> x = {1.0f, 0.5f, -0.25f, 0.75f, -1.0f, 0.5f};
  // Scaling the weights by 1e-3 puts the row variance near the size of the epsilons. At a variance
  // of 1e-6, eps 1e-5 divides by about 3.3e-3, eps 1e-6 by 1.4e-3 and eps 1e-9 by 1.0e-3. With
  // unscaled weights the three results would nearly coincide and the test could not separate them.
  std::vector<float> W = randomValues(kIn * kOut, 11);
  for(auto& w : W)
    w *= 1e-3f;
  // The entries differ between columns on purpose: a constant bias would vanish when the mean is
  // subtracted, and normalising before or after adding it could not be told apart by the row's
  // shape.
  const std::vector<float> b = {2e-4f, -1e-4f, 3e-4f, 0.0f};
  // Two references are kept because the variants normalise different things: the bare product, or
  // the product with the bias already added.
  const auto product = qn::test::referenceProduct(x, W, {}, kRows, kIn, kOut, false);
  const auto affined = qn::test::referenceProduct(x, W, b, kRows, kIn, kOut, false);

  struct Case {
    const char* name;
    bool corlath;
    bool helper;  // layerNormWithParams over the affine product
    float eps;
  };
  const Case cases[] = {
      {"corlath", true, false, 1e-5f}, {"plain", false, false, 1e-9f}, {"helper", false, true, 1e-6f}};
  for(const auto& c : cases) {
    auto graph = layersGraph();
    NodePtr input = graph->constant({kRows, kIn}, inits::fromVector(x));
    // The weight and bias must be in the graph before the layer asks for them by name; otherwise
    // the layer would create its own values and the references would not apply.
    presetParam(graph, "n_W", {kIn, kOut}, W);
    presetParam(graph, "n_b", {1, kOut}, b);
    NodePtr y;
    std::vector<float> expected;
    if(c.helper) {
      y = tavrin::layerNormWithParams(tavrin::denseWithParams(input, "n", "", kOut), "n", "");
      expected = normalised(affined, kOut, {}, c.eps);
      EXPECT_TRUE(graph->get("n_ln_scale"));
      EXPECT_TRUE(graph->get("n_ln_bias"));
    } else {
      // The normalisation's own parameters are not preset, so the expected values depend on the
      // gain starting at one and any normalisation bias at zero.
      Dense layer(graph, std::make_shared<Options>("prefix", "n", "dim", kOut, "layer-normalization", true,
                                                   "corlath-normalization", c.corlath));
      y = layer.apply(input);
      // The corlath variant normalises the affine product; the plain one normalises the bare
      // product and adds the bias afterwards.
      expected = c.corlath ? normalised(affined, kOut, {}, c.eps) : normalised(product, kOut, b, c.eps);
    }
    graph->forward();
    const auto got = valuesOf(y);
    // The bound for the right epsilon is ten times tighter than the distance demanded from the
    // wrong ones below, so no result can satisfy both for the same reference.
    EXPECT_LT(qn::test::maxAbsDiff(got, expected), 2e-3f) << c.name;
    // Another epsilon is far off: the inputs tell them apart.
    for(float other : {1e-5f, 1e-6f, 1e-9f})
      if(other != c.eps) {
        // Everything but the epsilon stays as in the expected values, the choice of product and
        // the place of the bias included, so a large difference can be put down to the epsilon
        // alone.
        const auto wrong =
            c.corlath || c.helper ? normalised(affined, kOut, {}, other) : normalised(product, kOut, b, other);
        EXPECT_GT(qn::test::maxAbsDiff(got, wrong), 2e-2f) << c.name << " vs eps " << other;
      }
  }
}

TEST(Dense, HelperWithoutDropoutIsTheAffineProduct) {
  // The embedding tests use the same kind of graph, layersGraph(false), to see dropout at work. A
  // result node of type "affine" here therefore shows that the helper adds no dropout when none is
  // asked for.
  auto graph = layersGraph(false);
  NodePtr x = graph->constant({2, 3}, inits::fromValue(0.5f));
  // The suffix goes after the parameter letter, so prefix "h" and suffix "_1" give h_W_1 and
  // h_b_1.
  NodePtr y = tavrin::denseWithParams(x, "h", "_1", 5);
  EXPECT_EQ(y->type(), "affine");
  EXPECT_TRUE(graph->get("h_W_1"));
  EXPECT_TRUE(graph->get("h_b_1"));
  // The function is applied to the finished affine node, so the node returned is the activation's
  // and has its type.
  NodePtr act = tavrin::denseWithParams(x, "g", "", 5, [](NodePtr a) { return tavrin::relu(a); });
  EXPECT_EQ(act->type(), "ReLU");
}

TEST(MLP, FactoryOptionsFillTheMembersGaps) {
  auto graph = layersGraph();
  NodePtr x = graph->constant({2, 3}, inits::fromVector(randomValues(6, 12)));
  // The hidden layer has a prefix of its own and the output layer has none, which lets one MLP
  // show both sides of the merge.
  auto dense = Accumulator<DenseFactory>("prefix", "q_ff_logit_l1", "dim", 4, "activation", 1);
  auto output = Accumulator<OutputFactory>("dim", 7);
  // Options given to the MLP factory are copied only into members that lack them: the output layer
  // takes "q_ff_logit_l2", while the dense layer keeps "q_ff_logit_l1". A merge that overwrote
  // would give both layers the same parameter names.
  auto mlp = Accumulator<MLPFactory>("prefix", "q_ff_logit_l2").appendLayer(dense).appendLayer(output).construct(graph);

  NodePtr scores = mlp->applyAsLogits(std::vector<NodePtr>{x}).getLogits();
  EXPECT_EQ(scores->shape(), tavrin::Shape({2, 7}));
  // A dense layer names its weight with W, an output layer with Wt. Comparing the whole set also
  // shows that the second way of applying the MLP starts from exactly these four parameters.
  EXPECT_EQ(paramNames(graph),
            (std::set<std::string>{"q_ff_logit_l1_W", "q_ff_logit_l1_b", "q_ff_logit_l2_Wt", "q_ff_logit_l2_b"}));
  // The merge wrote into the option sets of the accumulators appended.
  EXPECT_EQ(dense.opt<std::string>("prefix"), "q_ff_logit_l1");
  EXPECT_EQ(output.opt<std::string>("prefix"), "q_ff_logit_l2");

  // Applied as layers, the MLP gives the same scores; a shortlist reaches the output layer.
  NodePtr applied = mlp->apply(x);
  graph->forward();
  EXPECT_EQ(valuesOf(applied), valuesOf(scores));
  // The shortlist keeps two of the seven output words, so the scores shrink to 2 columns. It stays
  // in force for later applications until clear() is called, after which the full width of 7
  // returns.
  mlp->setShortlist(std::make_shared<tavrin::data::Shortlist>(std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(mlp->applyAsLogits(x).getLogits()->shape(), tavrin::Shape({2, 2}));
  mlp->clear();
  EXPECT_EQ(mlp->applyAsLogits(x).getLogits()->shape(), tavrin::Shape({2, 7}));
}

TEST(MLP, LastLayerWithoutScores) {
  auto graph = layersGraph();
  NodePtr x = graph->constant({2, 3}, inits::fromValue(0.5f));
  // The factory gets no options at all, which is enough here because both members bring their own
  // prefix and size.
  auto mlp = Accumulator<MLPFactory>()
                 .appendLayer(Accumulator<DenseFactory>("prefix", "a", "dim", 4))
                 .appendLayer(Accumulator<DenseFactory>("prefix", "b", "dim", 2))
                 .construct(graph);
  EXPECT_EQ(mlp->apply(x)->shape(), tavrin::Shape({2, 2}));
  // Applying the layers works with a dense layer at the end; only asking for scores needs a last
  // layer that can produce them.
  EXPECT_EQ(fatalMessage([&] { mlp->applyAsLogits(x); }),
            "MLP::applyAsLogits() was called on an MLP whose last layer is not an IUnaryLogitLayer");
  // A null shortlist is refused as well: the outcome depends on the kind of the last layer, not on
  // the argument.
  EXPECT_EQ(fatalMessage([&] { mlp->setShortlist(nullptr); }),
            "setShortlist() called on an MLP with an output layer that does not support short lists");
  // Clearing must be accepted for an MLP that cannot take a shortlist, so callers may clear
  // without knowing the kind of the last layer.
  mlp->clear();
  // An MLP without layers can be constructed; the refusal comes when it is applied.
  auto empty = Accumulator<MLPFactory>().construct(graph);
  EXPECT_EQ(fatalMessage([&] { empty->apply(x); }), "MLP has no layers");
}

TEST(MLP, FirstLayerTakesTheWholeList) {
  auto graph = layersGraph();
  // The widths differ, so the first layer needs a separate weight for each input and cannot use
  // one for both.
  NodePtr a = graph->constant({2, 3}, inits::fromValue(0.5f));
  NodePtr b = graph->constant({2, 5}, inits::fromValue(0.25f));
  // The first layer uses activation 1 because the default affine form refuses two inputs. It
  // reduces both to one node of width 4, and the output layer then sees a single input.
  auto mlp = Accumulator<MLPFactory>()
                 .appendLayer(Accumulator<DenseFactory>("prefix", "t", "dim", 4, "activation", 1))
                 .appendLayer(Accumulator<OutputFactory>("prefix", "o", "dim", 6))
                 .construct(graph);
  EXPECT_EQ(mlp->applyAsLogits(std::vector<NodePtr>{a, b}).getLogits()->shape(), tavrin::Shape({2, 6}));
  EXPECT_TRUE(graph->get("t_W0"));
  EXPECT_TRUE(graph->get("t_W1"));
}

}  // namespace
