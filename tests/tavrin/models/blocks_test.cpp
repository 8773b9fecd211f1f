/*
 * Checks the transformer's building blocks and the decoder states against values worked out by
 * hand or by a plain transpose. The value checks follow one path: constants go into a graph from
 * modelGraph, the block under test adds nodes, forward evaluates them, and valuesOf reads the
 * numbers back. Computed nodes have values only once forward has run, whereas refusals and
 * parameter shapes can be checked as soon as a block is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/states.h"
#include "tavrin/models/transformer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"

namespace {

using tavrin::EncoderTransformer;
using tavrin::NodePtr;
using tavrin::Shape;
using Blocks = tavrin::Transformer<tavrin::EncoderBase>;

TEST(TransformerBlocks, AdditiveMaskAndCausalMask) {
  auto graph = qn::test::modelGraph();
  NodePtr mask = qn::test::constantOf(graph, {1, 3, 1, 4}, {1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0});
  NodePtr additive = Blocks::additiveAttentionMask(mask);
  EncoderTransformer encoder(graph, qn::test::tinyModelOptions());
  NodePtr causal = encoder.causalMask(3);
  NodePtr one = encoder.causalMask(1);
  graph->forward();
  EXPECT_EQ(additive->shape(), Shape({3, 1, 1, 4}));
  // A mask value of 1 becomes 0, which leaves an attention score unchanged when added; a 0 becomes
  // -1e8, which a softmax turns into practically no weight. The last row, {1, 0, 0, 0}, gives {0,
  // -1e8, -1e8, -1e8}.
  const std::vector<float> expected = {0, 0, -1e8f, -1e8f, 0, 0, 0, 0, 0, -1e8f, -1e8f, -1e8f};
  EXPECT_EQ(qn::test::valuesOf(additive), expected);
  EXPECT_EQ(causal->shape(), Shape({1, 3, 3}));
  // Row i holds ones up to column i, so step 1 of 3 reads {1, 1, 0}: the step before it and
  // itself.
  EXPECT_EQ(qn::test::valuesOf(causal), (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(qn::test::valuesOf(one), std::vector<float>{1});
}

// Sines in the first half of a row, cosines in the second, inc = ln(10000) / (half - 1), for the
// absolute position start + row; the embeddings are scaled by sqrt(width) first.
TEST(TransformerBlocks, SinusoidalPositions) {
  struct Case {
    int start;
    int steps;
    int width;
  };
  for(const Case c : {Case{0, 3, 8}, Case{7, 1, 8}, Case{2, 2, 6}}) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.steps << " " << c.width);
    auto graph = qn::test::modelGraph();
    EncoderTransformer encoder(graph, qn::test::tinyModelOptions());
    const auto values = qn::test::randomValues(c.steps * 2 * c.width, 5);
    NodePtr x = qn::test::constantOf(graph, {c.steps, 2, c.width}, values);
    NodePtr y = encoder.addPositionEncodings(x, c.start, false);
    graph->forward();
    const auto out = qn::test::valuesOf(y);
    const float half = c.width / 2.f;
    // For width 8, half is 4 and inc is 9.2103 / 3 = 3.070; for width 6 it is 9.2103 / 2 = 4.605.
    // Width 2 would divide by zero.
    const float inc = std::log(10000.f) / (half - 1.f);
    const int h = static_cast<int>(half);
    for(int t = 0; t < c.steps; ++t)
      for(int b = 0; b < 2; ++b)
        for(int k = 0; k < c.width; ++k) {
          float signal = 0.f;
          const float p = static_cast<float>(c.start + t);
          if(k < h)
            signal = std::sin(p * std::exp(-k * inc));
          else if(k - h < h)
            signal = std::cos(p * std::exp(-(k - h) * inc));
          const std::size_t i = (t * 2 + b) * c.width + k;
          const float scaled = values[i] * std::sqrt(static_cast<float>(c.width));
          ASSERT_NEAR(out[i], scaled + signal, 1e-5) << t << " " << b << " " << k;
        }
  }
}

TEST(TransformerBlocks, LearnedPositionsStartAtTheGivenRowAndClamp) {
  auto graph = qn::test::modelGraph();
  const std::vector<float> table = qn::test::randomValues(4 * 2, 9);
  // The table enters the graph under this name before the encoder builds anything, so the lookups
  // read these known rows and not freshly made ones.
  graph->param("Wpos", {4, 2}, tavrin::inits::fromVector(table));
  auto options = qn::test::tinyModelOptions();
  EncoderTransformer encoder(graph, options);
  // A zero input leaves the position rows alone in the output, whatever factor the input is scaled
  // by.
  NodePtr x = qn::test::constantOf(graph, {3, 1, 2}, {0, 0, 0, 0, 0, 0});
  NodePtr fromStart = encoder.addPositionEncodings(x, 0, true);
  NodePtr later = encoder.addPositionEncodings(x, 2, true);
  graph->forward();
  EXPECT_EQ(qn::test::valuesOf(fromStart), std::vector<float>(table.begin(), table.begin() + 6));
  // Rows 2, 3 and 3 again: positions past the table repeat its last row.
  const std::vector<float> expected = {table[4], table[5], table[6], table[7], table[6], table[7]};
  EXPECT_EQ(qn::test::valuesOf(later), expected);
}

TEST(TransformerBlocks, ProcessingTextsAndActivations) {
  auto graph = qn::test::modelGraph();
  EncoderTransformer encoder(graph, qn::test::tinyModelOptions());
  NodePtr x = qn::test::constantOf(graph, {1, 2, 3, 8}, qn::test::randomValues(48, 2));
  NodePtr prev = qn::test::constantOf(graph, {1, 2, 3, 8}, qn::test::randomValues(48, 3));
  // Compares node pointers: with no operation, or with dropout at 0, the input node itself comes
  // back.
  EXPECT_EQ(encoder.preProcess("p", "", x, 0.f), x);
  EXPECT_EQ(encoder.preProcess("p", "d", x, 0.f), x);
  for(const char* ops : {"a", "h", "x"})
    EXPECT_EQ(qn::test::fatalMessage([&] { encoder.preProcess("p", ops, x, 0.f); }),
              std::string("Unknown pre-processing operation '") + ops + "'");
  EXPECT_EQ(qn::test::fatalMessage([&] { encoder.postProcess("p", "dax", x, prev, 0.f); }),
            "Unknown pre-processing operation 'x'");
  EXPECT_EQ(qn::test::fatalMessage([&] { Blocks::activationByName("Relu"); }), "Invalid activation name 'Relu'");

  // "dan": norm(x + prev); "nda": norm(x) + prev.
  NodePtr dan = encoder.postProcess("q", "dan", x, prev, 0.f);
  NodePtr nda = encoder.postProcess("q", "nda", x, prev, 0.f);
  NodePtr swapped = Blocks::swapTimeAndBatchAxes(Blocks::swapTimeAndBatchAxes(x));
  graph->forward();
  EXPECT_EQ(swapped->shape(), x->shape());
  const auto xv = qn::test::valuesOf(x), pv = qn::test::valuesOf(prev);
  const auto danv = qn::test::valuesOf(dan), ndav = qn::test::valuesOf(nda);
  // Works on its own copy of the row and divides the variance by the row's size. The 1e-6 under
  // the root keeps a constant row finite: its deviations are 0, so it comes out as zeros.
  auto norm = [](std::vector<double> row) {
    double mean = 0, var = 0;
    for(double v : row)
      mean += v / row.size();
    for(double v : row)
      var += (v - mean) * (v - mean) / row.size();
    for(double& v : row)
      v = (v - mean) / std::sqrt(var + 1e-6);
    return row;
  };
  for(int r = 0; r < 6; ++r) {
    std::vector<double> sum(8), plain(8);
    for(int k = 0; k < 8; ++k) {
      sum[k] = xv[r * 8 + k] + pv[r * 8 + k];
      plain[k] = xv[r * 8 + k];
    }
    const auto a = norm(sum), b = norm(plain);
    for(int k = 0; k < 8; ++k) {
      EXPECT_NEAR(danv[r * 8 + k], a[k], 1e-4);
      EXPECT_NEAR(ndav[r * 8 + k], b[k] + pv[r * 8 + k], 1e-4);
    }
  }
  EXPECT_TRUE(graph->get("q_ln_scale"));
  EXPECT_FALSE(graph->get("q_ln_scale_pre"));
}

TEST(TransformerBlocks, FeedForwardDepthAndNames) {
  struct Case {
    int depth;
    const char* activation;
    const char* message;
  };
  // Depth 0 with "tanh" reports the activation and not the depth, so the name is checked before
  // the depth.
  const Case cases[] = {
      {2, "relu", "(no fatal check)"},
      {1, "gelu", "(no fatal check)"},
      {0, "relu", "Filter depth 0 is smaller than 1"},
      {0, "tanh", "Invalid activation name 'tanh'"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    auto graph = qn::test::modelGraph();
    auto options = qn::test::tinyModelOptions();
    options->set("transformer-ffn-depth", c.depth, "transformer-ffn-activation", std::string(c.activation));
    EncoderTransformer encoder(graph, options);
    NodePtr x = qn::test::constantOf(graph, {1, 1, 2, 8}, qn::test::randomValues(16, 2));
    EXPECT_EQ(qn::test::fatalMessage([&] { encoder.LayerFFN("f", x); }), c.message);
    if(c.depth >= 1) {
      EXPECT_TRUE(graph->get("f_W" + std::to_string(c.depth)));
      // With depth 1 the single matrix maps width 8 straight back to 8. With depth 2, f_W1 widens
      // 8 to 16 and f_W2 comes last.
      EXPECT_EQ(graph->get("f_W1")->shape(), Shape({8, c.depth == 1 ? 8 : 16}));
      EXPECT_TRUE(graph->get("f_ffn_ln_scale"));
    }
  }
}

// Swapping time and batch, splitting and merging heads move the values as a transpose does,
// whichever axes are 1 (then no data moves).
TEST(TransformerBlocks, AxisSwapsMoveValuesAsATranspose) {
  const Shape shapes[] = {{2, 3, 4, 4}, {2, 1, 3, 4}, {2, 3, 1, 4}, {1, 1, 1, 4}};
  for(const Shape& shape : shapes) {
    SCOPED_TRACE(shape.toString());
    auto graph = qn::test::modelGraph();
    NodePtr x = qn::test::constantOf(graph, shape, qn::test::randomValues(shape.elements(), 5));
    NodePtr swapped = Blocks::swapTimeAndBatchAxes(x);
    NodePtr transposed = tavrin::transpose(x, {0, 2, 1, 3});
    // [beam, batch, steps, model] with 2 heads, and back.
    NodePtr heads = Blocks::separateHeads(x, 2);
    // For [2, 3, 4, 4] this views the values as [6, 4, 2, 2], beam and batch folded together, then
    // moves heads before steps to get [6, 2, 4, 2].
    NodePtr headsByTranspose =
        tavrin::transpose(tavrin::reshape(x, {shape[0] * shape[1], shape[2], 2, shape[3] / 2}), {0, 2, 1, 3});
    // Splitting folded beam and batch into one axis, and 6 could be 2 x 3 or 3 x 2, so merging
    // must be told the beam size.
    NodePtr merged = Blocks::mergeHeads(heads, shape[0]);
    graph->forward();
    EXPECT_EQ(swapped->shape(), transposed->shape());
    EXPECT_EQ(qn::test::valuesOf(swapped), qn::test::valuesOf(transposed));
    EXPECT_EQ(heads->shape(), headsByTranspose->shape());
    EXPECT_EQ(qn::test::valuesOf(heads), qn::test::valuesOf(headsByTranspose));
    EXPECT_EQ(merged->shape(), shape);
    EXPECT_EQ(qn::test::valuesOf(merged), qn::test::valuesOf(x));
  }
}

TEST(ModelStates, SelectNarrowsEncoderStatesAndReordersLayers) {
  auto graph = qn::test::modelGraph();
  auto batch = qn::test::batchOf({{1, 2}, {3, 4}, {5, 6}});
  const auto contextValues = qn::test::randomValues(2 * 3 * 4, 1);
  NodePtr context = qn::test::constantOf(graph, {1, 2, 3, 4}, contextValues);
  // Step by step the mask reads {1, 1, 1} and {1, 0, 1}. The one padded position belongs to
  // sentence 1, so a batch without that sentence has a mask of ones.
  NodePtr mask = qn::test::constantOf(graph, {1, 2, 3, 1}, {1, 1, 1, 1, 0, 1});
  auto encoderState = std::make_shared<tavrin::EncoderState>(context, mask, batch);
  EXPECT_EQ(encoderState->getAttendedContext(), encoderState->getContext());

  NodePtr cached = qn::test::constantOf(graph, {1, 3, 5, 4}, qn::test::randomValues(60, 2));
  auto state = std::make_shared<tavrin::TransformerState>(tavrin::rnn::States(2, {cached, NodePtr()}), tavrin::Logits(),
                                                          std::vector{encoderState}, batch);
  state->setTargetPosition(5);
  state->setPreviousWordEmbeddings(cached);

  // The arguments are hypothesis rows, batch indices and beam size. Reordering rows while all
  // three sentences stay leaves the encoder state the same object. The target position is carried
  // over; the previous embeddings are not.
  auto all = state->select({2, 0, 1}, {0, 1, 2}, 1);
  EXPECT_EQ(all->getEncoderStates()[0], encoderState);
  EXPECT_EQ(all->getTargetPosition(), 5u);
  EXPECT_FALSE(all->getPreviousWordEmbeddings());
  EXPECT_FALSE(all->getTargetMask());
  EXPECT_TRUE(all->getTargetWords().empty());
  // The type must survive select, because a plain DecoderState reads its layer states in another
  // layout, as the end of this test shows.
  ASSERT_TRUE(std::dynamic_pointer_cast<tavrin::TransformerState>(all));

  auto narrowed = state->select({0, 2}, {0, 2}, 1);
  auto narrowedEncoder = narrowed->getEncoderStates()[0];
  EXPECT_NE(narrowedEncoder, encoderState);
  graph->forward();
  EXPECT_EQ(narrowedEncoder->getContext()->shape(), Shape({1, 2, 2, 4}));
  EXPECT_EQ(qn::test::valuesOf(narrowedEncoder->getMask()), (std::vector<float>{1, 1, 1, 1}));
  const auto nc = qn::test::valuesOf(narrowedEncoder->getContext());
  // Row 1 of the narrowed batch is sentence 2 of the original: at t = 1, k = 0, value (1 * 2 + 1)
  // * 4 = 12 comes from (1 * 3 + 2) * 4 = 20.
  for(int t = 0; t < 2; ++t)
    for(int k = 0; k < 4; ++k) {
      EXPECT_EQ(nc[(t * 2 + 0) * 4 + k], contextValues[(t * 3 + 0) * 4 + k]);
      EXPECT_EQ(nc[(t * 2 + 1) * 4 + k], contextValues[(t * 3 + 2) * 4 + k]);
    }
  EXPECT_EQ(narrowed->getLayerStates()[0].output->shape(), Shape({1, 2, 5, 4}));
  EXPECT_FALSE(narrowed->getLayerStates()[1].cell);

  // A plain decoder state treats its layer states as time-major with one step.
  auto plain = std::make_shared<tavrin::DecoderState>(tavrin::rnn::States(1, {cached, cached}), tavrin::Logits(),
                                                      std::vector{encoderState}, batch);
  // The refusal comes even though rows and sentences keep their places, so the extent is checked
  // without any narrowing.
  EXPECT_EQ(qn::test::fatalMessage([&] {
              plain->select({0, 1, 2}, {0, 1, 2}, 1);
            }),
            "unexpected time extent for RNN state");
}

}  // namespace
