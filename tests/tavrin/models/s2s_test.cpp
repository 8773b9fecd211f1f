/*
 * Builds tiny recurrent models from option sets and checks what they leave in the graph: the exact
 * set of parameter names and shapes, the context, score and alignment shapes, and the messages of
 * refused configurations. Tests start from s2sOptions, override a few options, build through
 * encode or runOneStep, and compare paramsOf with an expectation mostly assembled by addGru.
 * Parameters stay in a graph once asked for, so each layout gets a fresh graph; the alternating
 * test shares one on purpose, to run two layouts over the same weights. The factory tests look at
 * the classes and options of the models that come back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/legacy.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/s2s.h"
#include "tavrin/models/stepwise.h"
#include "tavrin/models/transformer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"

// The recurrent encoders and decoder: the parameters they ask the graph for (the names model
// files store), their shapes, and the model factory's arrangements.

namespace {

using tavrin::Options;
using tavrin::Shape;
using tavrin::models::usage;
using Params = std::map<std::string, Shape>;

// The widths differ from each other and from 2 * kRnn = 6, so a swapped or wrongly joined
// dimension shows up in a shape.
constexpr int kEmb = 4, kRnn = 3, kVocab = 10;

// The base of the tests: one bidirectional GRU layer in the encoder and one decoder layer of two
// cells, with nothing tied or normalised. Each call returns a new object, so a test can override
// options without touching another's.
std::shared_ptr<Options> s2sOptions() {
  auto o = std::make_shared<Options>();
  o->set("type", std::string("s2s"), "dim-emb", kEmb, "dim-rnn", kRnn, "dim-vocabs", std::vector<int>{kVocab, kVocab},
         "vocabs", std::vector<std::string>{"src.spm", "trg.spm"});
  o->set("enc-type", std::string("bidirectional"), "enc-cell", std::string("gru"), "enc-depth", 1, "enc-cell-depth", 1,
         "dec-cell", std::string("gru"), "dec-depth", std::size_t{1}, "dec-cell-base-depth", std::size_t{2},
         "dec-cell-high-depth", std::size_t{1});
  o->set("skip", false, "layer-normalization", false, "tied-embeddings", false, "tied-embeddings-src", false,
         "tied-embeddings-all", false, "inference", true);
  return o;
}

// Keyed by name, so comparing two maps ignores the order of creation and fails on a missing, an
// extra or a misshapen parameter. A model's parameters show up only after it has been built on the
// graph.
Params paramsOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  Params params;
  for(const auto& p : graph->params()->getParams())
    params[p->name()] = p->shape();
  return params;
}

// A GRU's weights: without input (a transition cell) there are no input weights.
void addGru(Params& params, const std::string& prefix, int dimInput, int dimState) {
  // The weights without x serve the two gates together and are twice the state's width; those with
  // x serve the candidate state. For input 4 and state 3 this gives _U 3x6, _Ux 3x3, _W 4x6, _Wx
  // 4x3, _b 1x6 and _bx 1x3.
  params[prefix + "_U"] = {dimState, 2 * dimState};
  params[prefix + "_Ux"] = {dimState, dimState};
  // Callers pass 0 for a transition cell, which works on the state alone.
  if(dimInput > 0) {
    params[prefix + "_W"] = {dimInput, 2 * dimState};
    params[prefix + "_Wx"] = {dimInput, dimState};
  }
  params[prefix + "_b"] = {1, 2 * dimState};
  params[prefix + "_bx"] = {1, dimState};
}

std::shared_ptr<tavrin::EncoderState> encode(const std::shared_ptr<tavrin::EncoderBase>& encoder,
                                             const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  // Two sentences of 3 and 2 words, the second padded, so the context is {3, 2, width}: positions,
  // sentences, width.
  auto state = encoder->build(graph, qn::test::batchOf({{1, 2, 0}, {3, 0}}));
  graph->forward();
  return state;
}

TEST(EncoderS2S, ParameterNamesPerLayout) {
  struct Case {
    const char* type;
    int depth, cellDepth;
    // (prefix, input width) per cell
    std::vector<std::pair<std::string, int>> cells;
    // 2 * S where the forward and backward stacks are joined at the end, S where layers of a
    // single direction finish the stack.
    int contextWidth;
  };
  const int S = kRnn, E = kEmb;
  // The first cell of the first layer has the bare prefix; further cells and layers add _cell2 or
  // _l2_cell1. Only a layer's first cell has an input: E at the bottom and S above it within one
  // direction. Two directions of two layers with two cells make the 8 entries of the longest row.
  // In the last row only the first layer runs both ways, so l2 reads 2 * S = 6 and l3 reads S = 3.
  const Case cases[] = {
      {"bidirectional", 1, 1, {{"encoder_bi", E}, {"encoder_bi_r", E}}, 2 * S},
      {"bi-unidirectional", 1, 1, {{"encoder_bi", E}, {"encoder_bi_r", E}}, 2 * S},
      {"bidirectional",
       2,
       1,
       {{"encoder_bi", E}, {"encoder_bi_l2_cell1", S}, {"encoder_bi_r", E}, {"encoder_bi_r_l2_cell1", S}},
       2 * S},
      {"bidirectional",
       2,
       2,
       {{"encoder_bi", E},
        {"encoder_bi_cell2", 0},
        {"encoder_bi_l2_cell1", S},
        {"encoder_bi_l2_cell2", 0},
        {"encoder_bi_r", E},
        {"encoder_bi_r_cell2", 0},
        {"encoder_bi_r_l2_cell1", S},
        {"encoder_bi_r_l2_cell2", 0}},
       2 * S},
      {"alternating",
       2,
       1,
       {{"encoder_bi", E}, {"encoder_bi_l2_cell1", S}, {"encoder_bi_r", E}, {"encoder_bi_r_l2_cell1", S}},
       2 * S},
      {"bi-unidirectional",
       3,
       1,
       {{"encoder_bi", E}, {"encoder_bi_r", E}, {"encoder_l2_cell1", 2 * S}, {"encoder_l3_cell1", S}},
       S},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " depth " << c.depth << " cells " << c.cellDepth);
    auto options = s2sOptions();
    options->set("enc-type", std::string(c.type), "enc-depth", c.depth, "enc-cell-depth", c.cellDepth);
    auto graph = qn::test::modelGraph();
    // The encoder is constructed without a graph and receives it in build(), which is when its
    // parameters are made.
    auto state = encode(std::make_shared<tavrin::EncoderS2S>(nullptr, options), graph);
    Params expected{{"encoder_Wemb", {kVocab, E}}};
    for(const auto& [prefix, input] : c.cells)
      addGru(expected, prefix, input, S);
    EXPECT_EQ(paramsOf(graph), expected);
    EXPECT_EQ(state->getContext()->shape(), Shape({3, 2, c.contextWidth}));
    EXPECT_EQ(state->getMask()->shape(), Shape({3, 2, 1}));
  }
}

TEST(EncoderLaser, EveryLayerIsBidirectionalOverTheLayerBelow) {
  auto options = s2sOptions();
  options->set("enc-depth", 2);
  auto graph = qn::test::modelGraph();
  auto state = encode(std::make_shared<tavrin::EncoderLaser>(nullptr, options), graph);
  Params expected{{"encoder_Wemb", {kVocab, kEmb}}};
  addGru(expected, "encoder_gru_l0", kEmb, kRnn);
  addGru(expected, "encoder_gru_l0_reverse", kEmb, kRnn);
  // The upper layer reads both directions of the lower one joined, 2 * 3 = 6 wide, whereas the
  // stacks of EncoderS2S stay apart and read 3.
  addGru(expected, "encoder_gru_l1", 2 * kRnn, kRnn);
  addGru(expected, "encoder_gru_l1_reverse", 2 * kRnn, kRnn);
  EXPECT_EQ(paramsOf(graph), expected);
  EXPECT_EQ(state->getContext()->shape(), Shape({3, 2, 2 * kRnn}));

  // Without layers the context is the embeddings themselves.
  options->set("enc-depth", 0);
  // Needs a graph of its own: the first one still holds the GRU weights and would fail the
  // comparison.
  auto bare = qn::test::modelGraph();
  auto embeddings = encode(std::make_shared<tavrin::EncoderLaser>(nullptr, options), bare);
  EXPECT_EQ(paramsOf(bare), (Params{{"encoder_Wemb", {kVocab, kEmb}}}));
  EXPECT_EQ(embeddings->getContext()->shape(), Shape({3, 2, kEmb}));
}

// Normalised plain cells (their gains three states wide) encode like the others.
TEST(EncoderS2S, PlainCellsWithNormalisationEncode) {
  for(const char* cell : {"tanh", "relu"}) {
    SCOPED_TRACE(cell);
    auto options = s2sOptions();
    options->set("enc-cell", std::string(cell), "layer-normalization", true);
    auto graph = qn::test::modelGraph();
    auto encoder = std::make_shared<tavrin::EncoderS2S>(nullptr, options);
    const auto state = encode(encoder, graph);
    EXPECT_EQ(state->getContext()->shape(), Shape({3, 2, 2 * kRnn}));
    // The values are read as well as the shape, because a normalisation gone wrong can give NaN or
    // infinity in a context of the right size.
    std::vector<float> context;
    state->getContext()->val()->get(context);
    for(float v : context)
      EXPECT_TRUE(std::isfinite(v));
    // Three times the state's width of 3, so 9 here; at() throws if the gain was never created.
    EXPECT_EQ(paramsOf(graph).at("encoder_bi_gamma1"), Shape({1, 3 * kRnn}));
  }
}

// The recurrent kernels run rows of the state's width: widths below 1 are refused when built.
TEST(EncoderS2S, WidthsBelowOneAreRefusedByName) {
  // Only the first pair names its type: the element type of the list is deduced from it, and bare
  // braces alone would not compile.
  for(const auto& [name, width] : {std::pair<const char*, int>{"dim-rnn", 0}, {"dim-rnn", -5}, {"dim-emb", 0}}) {
    auto options = s2sOptions();
    options->set(name, width);
    // For the second case this reads: Option 'dim-rnn' (-5) must be at least 1.
    const std::string message = "Option '" + std::string(name) + "' (" + std::to_string(width) + ") must be at least 1";
    // Both constructors refuse by themselves, with no graph and no build, so a bad width is caught
    // before any parameter exists.
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::EncoderS2S(nullptr, options); }), message);
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::DecoderS2S(nullptr, options); }), message);
  }
}

// A language-model type over a translation model's file would decode without reading its input:
// the file's encoder weights refuse it, by name.
TEST(ModelFactory, LanguageModelTypesRefuseEncoderWeights) {
  for(const char* type : {"lm", "lm-transformer"}) {
    SCOPED_TRACE(type);
    auto options = s2sOptions();
    options->set("type", std::string(type), "dim-emb", 32, "dim-rnn", 32, "dim-vocabs", std::vector<int>{256, 256});
    // Creating the model succeeds, since the options alone are valid for a language model; only
    // load() sees the file's names and can refuse them.
    auto model = tavrin::models::createModelFromOptions(options, usage::translation);
    auto graph = qn::test::modelGraph();
    // The message spells out three names and counts the rest. The total of 13 is one embedding
    // matrix plus two GRUs of six weights each, as in a single bidirectional layer.
    EXPECT_EQ(qn::test::fatalMessage([&] { model->load(graph, std::string(QN_MICRO_S2S_DIR) + "/model.npz"); }),
              "Model type '" + std::string(type)
                  + "' reads no source, but the model file holds encoder weights (encoder_Wemb, encoder_bi_U, "
                    "encoder_bi_Ux and 10 more): a translation model needs its own type");
  }
}

TEST(EncoderS2S, DepthZeroHasNoLayersToRun) {
  for(const char* type : {"bidirectional", "alternating"}) {
    SCOPED_TRACE(type);
    auto options = s2sOptions();
    options->set("enc-type", std::string(type), "enc-depth", 0);
    auto graph = qn::test::modelGraph();
    auto encoder = std::make_shared<tavrin::EncoderS2S>(nullptr, options);
    // The constructor accepts a depth of 0 and the refusal comes from build(), unlike
    // EncoderLaser, which falls back to the embeddings.
    EXPECT_EQ(qn::test::fatalMessage([&] { encoder->build(graph, qn::test::batchOf({{1, 0}})); }), "0 layers in RNN");
  }
}

// The alternating layout runs the second layer of the forward stack backwards (and the backward
// stack's forwards): over the same weights (one graph) the contexts differ.
TEST(EncoderS2S, AlternatingLayoutReversesEveryOtherLayer) {
  auto graph = qn::test::modelGraph();
  std::vector<tavrin::NodePtr> contexts;
  // The layout is built a second time to show that building again over the same weights gives the
  // same values, so the difference from the alternating one comes from the direction of its
  // layers.
  for(const char* type : {"bidirectional", "alternating", "bidirectional"}) {
    auto options = s2sOptions();
    options->set("enc-type", std::string(type), "enc-depth", 2);
    contexts.push_back(std::make_shared<tavrin::EncoderS2S>(nullptr, options)
                           ->build(graph, qn::test::batchOf({{1, 2, 3, 0}, {3, 0}}))
                           ->getContext());
  }
  // The three contexts sit in the same graph, so one pass evaluates them all.
  graph->forward();
  EXPECT_EQ(qn::test::valuesOf(contexts[0]), qn::test::valuesOf(contexts[2]));
  EXPECT_NE(qn::test::valuesOf(contexts[0]), qn::test::valuesOf(contexts[1]));
}

// Keeps the graph, the model and the last state together, so that a test can read parameters and
// alignments or take further steps on the same graph. Each run starts with a new graph.
struct DecoderRun {
  std::shared_ptr<tavrin::ExpressionGraph> graph = qn::test::modelGraph();
  std::shared_ptr<tavrin::EncoderDecoder> model;
  std::shared_ptr<tavrin::DecoderState> state;
};

// One start state and one step of the model the options describe, over two sentences.
DecoderRun runOneStep(const std::shared_ptr<Options>& options) {
  DecoderRun run;
  run.model =
      std::dynamic_pointer_cast<tavrin::EncoderDecoder>(tavrin::models::createModelFromOptions(options, usage::raw));
  auto batch = qn::test::batchOf({{1, 2, 0}, {3, 0}});
  // Two encoders need a stream each besides the target, and batchOf makes at most two, so the
  // three are put together by hand. The sources are padded to 3 and 4 words, so the encoders see
  // different lengths.
  if(options->get<std::string>("type") == "multi-s2s")
    batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{
        qn::test::subBatchOf({{1, 2, 0}, {3, 0}}), qn::test::subBatchOf({{4, 0}, {5, 6, 7, 0}}),
        qn::test::subBatchOf({{1, 0}, {1, 0}})});
  auto start = run.model->startState(run.graph, batch);
  // A first step has no earlier hypotheses or words, hence the empty lists; {0, 1} keeps both
  // sentences, with a beam of 1. The values can be read only after the forward pass that follows.
  run.state = run.model->step(run.graph, start, {}, {}, {0, 1}, 1);
  run.graph->forward();
  return run;
}

TEST(DecoderS2S, ParameterNamesPerArrangement) {
  const int S = kRnn, E = kEmb, C = 2 * kRnn;
  // The state (S) and the context (dimEnc) are both mapped to dimEnc, the bias is added there, and
  // _U_att reduces the result to one score per source position. With dimEnc = 6 the shapes are
  // 3x6, 6x6, 6x1 and 1x6.
  auto attention = [&](Params& p, const std::string& prefix, int dimEnc) {
    p[prefix + "_W_comb_att"] = {S, dimEnc};
    p[prefix + "_Wc_att"] = {dimEnc, dimEnc};
    p[prefix + "_U_att"] = {dimEnc, 1};
    p[prefix + "_b_att"] = {1, dimEnc};
  };
  // The output layer has one weight and bias for each of its inputs: 0 the embedding, 1 the state,
  // 2 the context. A width of 0 means there is no encoder and drops the third pair.
  auto common = [&](Params& p, int contextWidth) {
    p["decoder_Wemb"] = {kVocab, E};
    p["decoder_ff_logit_l1_W0"] = {E, E};
    p["decoder_ff_logit_l1_b0"] = {1, E};
    p["decoder_ff_logit_l1_W1"] = {S, E};
    p["decoder_ff_logit_l1_b1"] = {1, E};
    if(contextWidth > 0) {
      p["decoder_ff_logit_l1_W2"] = {contextWidth, E};
      p["decoder_ff_logit_l1_b2"] = {1, E};
    }
    // Stored with the vocabulary first, the same shape as decoder_Wemb, which is what lets a tied
    // embedding matrix take its place.
    p["decoder_ff_logit_l2_Wt"] = {kVocab, E};
    p["decoder_ff_logit_l2_b"] = {1, kVocab};
  };

  {
    SCOPED_TRACE("defaults");
    auto run = runOneStep(s2sOptions());
    Params expected;
    addGru(expected, "encoder_bi", E, S);
    addGru(expected, "encoder_bi_r", E, S);
    expected["encoder_Wemb"] = {kVocab, E};
    // The start state is computed from the encoder's context, from 6 down to 3.
    expected["decoder_ff_state_W"] = {C, S};
    expected["decoder_ff_state_b"] = {1, S};
    addGru(expected, "decoder_cell1", E, S);
    attention(expected, "decoder", C);
    // The attention sits between the two cells: the second takes the attended context as its
    // input, not the embedding.
    addGru(expected, "decoder_cell2", C, S);
    common(expected, C);
    EXPECT_EQ(paramsOf(run.graph), expected);
    // One state per layer, not per cell.
    EXPECT_EQ(run.state->getLayerStates().size(), 1u);
    EXPECT_EQ(run.state->getTargetPosition(), 1u);
    // Beam, time, sentence, vocabulary.
    EXPECT_EQ(run.state->getLogProbs().getLogits()->shape(), Shape({1, 1, 2, kVocab}));
    auto alignments = run.model->getDecoders()[0]->getAlignments(0);
    ASSERT_EQ(alignments.size(), 1u);
    EXPECT_EQ(alignments[0]->shape(), Shape({1, 3, 2, 1}));
    // A source position past a sentence's end gets no weight.
    const auto weights = qn::test::valuesOf(alignments[0]);
    // There are two sentences per position, so position 2 of sentence 1 is at 2 * 2 + 1 = 5, the
    // padding of the shorter sentence. Sentence 0 has its weights at 0, 2 and 4, which must sum to
    // 1.
    EXPECT_EQ(weights[2 * 2 + 1], 0.0f);  // [beam, position, sentence, 1]
    EXPECT_NEAR(weights[0] + weights[2] + weights[4], 1.0f, 1e-6f);
    // The argument selects the encoder; with only one, index 1 has nothing to return.
    EXPECT_TRUE(run.model->getDecoders()[0]->getAlignments(1).empty());
  }
  {
    SCOPED_TRACE("two decoder layers, three base cells, two high cells");
    auto options = s2sOptions();
    options->set("dec-depth", std::size_t{2}, "dec-cell-base-depth", std::size_t{3}, "dec-cell-high-depth",
                 std::size_t{2});
    auto run = runOneStep(options);
    Params expected;
    addGru(expected, "encoder_bi", E, S);
    addGru(expected, "encoder_bi_r", E, S);
    expected["encoder_Wemb"] = {kVocab, E};
    expected["decoder_ff_state_W"] = {C, S};
    expected["decoder_ff_state_b"] = {1, S};
    addGru(expected, "decoder_cell1", E, S);
    attention(expected, "decoder", C);
    addGru(expected, "decoder_cell2", C, S);
    // Only the second base cell reads the context; a third is a transition cell. The upper layer
    // starts from the 3-wide output of the layer below and then has a transition cell of its own.
    addGru(expected, "decoder_cell3", 0, S);
    addGru(expected, "decoder_l2_cell1", S, S);
    addGru(expected, "decoder_l2_cell2", 0, S);
    common(expected, C);
    EXPECT_EQ(paramsOf(run.graph), expected);
    // Two layers give two states, although there are five cells in all.
    EXPECT_EQ(run.state->getLayerStates().size(), 2u);
  }
  {
    SCOPED_TRACE("two encoders");
    auto options = s2sOptions();
    options->set("type", std::string("multi-s2s"), "dim-vocabs", std::vector<int>{kVocab, kVocab, kVocab}, "vocabs",
                 std::vector<std::string>{"a.spm", "b.spm", "c.spm"});
    auto run = runOneStep(options);
    Params expected;
    for(const std::string enc : {"encoder1", "encoder2"}) {
      addGru(expected, enc + "_bi", E, S);
      addGru(expected, enc + "_bi_r", E, S);
      expected[enc + "_Wemb"] = {kVocab, E};
    }
    // The start-state weights count encoders from 0, while the encoder and attention prefixes
    // count from 1.
    expected["decoder_ff_state_W0"] = {C, S};
    expected["decoder_ff_state_b0"] = {1, S};
    expected["decoder_ff_state_W1"] = {C, S};
    expected["decoder_ff_state_b1"] = {1, S};
    addGru(expected, "decoder_cell1", E, S);
    attention(expected, "decoder_att1", C);
    attention(expected, "decoder_att2", C);
    // The contexts of the two encoders are joined, so the second cell and the output layer read 2
    // * 6 = 12 columns.
    addGru(expected, "decoder_cell2", 2 * C, S);
    common(expected, 2 * C);
    EXPECT_EQ(paramsOf(run.graph), expected);
    EXPECT_EQ(run.model->getDecoders()[0]->getAlignments(1).size(), 1u);
  }
  {
    SCOPED_TRACE("no encoder");
    auto options = s2sOptions();
    options->set("type", std::string("lm"));
    auto run = runOneStep(options);
    Params expected;
    addGru(expected, "decoder_cell1", E, S);
    // With nothing to attend to, the second cell has no input weights. For the same reason there
    // are no decoder_ff_state weights, as no context exists to start from.
    addGru(expected, "decoder_cell2", 0, S);
    common(expected, 0);
    EXPECT_EQ(paramsOf(run.graph), expected);
    EXPECT_TRUE(run.model->getDecoders()[0]->getAlignments(0).empty());
  }
  for(bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "tied to the shared embeddings" : "tied to the target embeddings");
    auto options = s2sOptions();
    options->set("tied-embeddings", true, "tied-embeddings-src", shared);
    auto run = runOneStep(options);
    auto params = paramsOf(run.graph);
    // Neither spelling of the output matrix may exist, because the embeddings stand in for it.
    EXPECT_EQ(params.count("decoder_ff_logit_l2_Wt") + params.count("decoder_ff_logit_l2_W"), 0u);
    // Sharing with the source leaves a single Wemb without a side's prefix; otherwise the decoder
    // keeps its own matrix.
    EXPECT_EQ(params.count("Wemb"), shared ? 1u : 0u);
    EXPECT_EQ(params.count("decoder_Wemb"), shared ? 0u : 1u);
  }
}

// Corlath-style normalisation follows the model type: its parameter names appear only for it.
TEST(DecoderS2S, CorlathNormalisationFollowsTheOriginalType) {
  for(const char* type : {"s2s", "corlath"}) {
    SCOPED_TRACE(type);
    auto options = s2sOptions();
    // Both types get the same cells and options, so the type is the only possible cause of a
    // difference in names. Each name is checked under both types, present under one and absent
    // under the other.
    options->set("type", std::string(type), "layer-normalization", true, "enc-cell", std::string("gru-corlath"),
                 "dec-cell", std::string("gru-corlath"));
    auto params = paramsOf(runOneStep(options).graph);
    const bool corlath = std::string(type) == "corlath";
    EXPECT_EQ(params.count("decoder_ff_state_ln_s"), corlath ? 1u : 0u);
    EXPECT_EQ(params.count("decoder_ff_logit_l1_ln_b2"), corlath ? 1u : 0u);
    EXPECT_EQ(params.count("decoder_Wc_att_lns"), corlath ? 1u : 0u);
    EXPECT_EQ(params.count("decoder_ff_state_gamma"), corlath ? 0u : 1u);
    EXPECT_EQ(params.count("decoder_att_gamma1"), corlath ? 0u : 1u);
  }
}

// The recurrent layers hold the attention over the batch's sentences: a step over as many
// sentences reuses them, a step over fewer (finished sentences dropped) builds them anew.
TEST(DecoderS2S, ShrinkingBatchRebuildsTheRecurrentLayers) {
  auto run = runOneStep(s2sOptions());
  auto decoder = std::dynamic_pointer_cast<tavrin::DecoderS2S>(run.model->getDecoders()[0]);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->rnnBuilds(), 1u);
  // Both hypotheses continue with a word each, so the batch keeps its two sentences and the count
  // of builds stays at 1.
  auto next = run.model->step(run.graph, run.state, {0, 1}, qn::test::wordsOf({4, 5}), {0, 1}, 1);
  EXPECT_EQ(decoder->rnnBuilds(), 1u);
  EXPECT_EQ(next->getTargetPosition(), 2u);
  // Only hypothesis 1, which belongs to sentence 1, goes on. The attention has to shrink to that
  // sentence, or its rows would no longer match the state's.
  auto narrowed = run.model->step(run.graph, next, {1}, qn::test::wordsOf({6}), {1}, 1);
  EXPECT_EQ(decoder->rnnBuilds(), 2u);
  run.graph->forward();
  EXPECT_EQ(narrowed->getLogProbs().getLogits()->shape(), Shape({1, 1, 1, kVocab}));
  // The sentence dimension fell from 2 to 1 while the 3 source positions stayed.
  EXPECT_EQ(decoder->getAlignments(0).at(0)->shape(), Shape({1, 3, 1, 1}));
  decoder->clear();
  EXPECT_TRUE(decoder->getAlignments(0).empty());
}

// One row of the factory table: the requested type and what must come back. The last three fields
// are the types the encoders, the decoder and the model report in their options; an encoder type
// is left empty where there are no encoders to check.
struct Arrangement {
  const char* type;
  const char* modelClass;
  std::vector<std::pair<std::string, std::size_t>> encoders;  // prefix, index
  std::size_t decoderIndex;
  const char* encoderType;
  const char* decoderType;
  const char* modelType;
};

// Looks for the derived classes first, because they are EncoderDecoders too and the general answer
// would hide them.
std::string classOf(const std::shared_ptr<tavrin::EncoderDecoder>& model) {
  if(std::dynamic_pointer_cast<tavrin::Tolvar>(model))
    return "Tolvar";
  if(std::dynamic_pointer_cast<tavrin::Corlath>(model))
    return "Corlath";
  return "EncoderDecoder";
}

TEST(ModelFactory, RecurrentArrangements) {
  const Arrangement cases[] = {
      {"s2s", "EncoderDecoder", {{"encoder", 0}}, 1, "s2s", "s2s", "s2s"},
      {"tolvar", "Tolvar", {{"encoder", 0}}, 1, "s2s", "s2s", "tolvar"},
      {"corlath", "Corlath", {{"encoder", 0}}, 1, "s2s", "s2s", "corlath"},
      {"transformer_s2s", "EncoderDecoder", {{"encoder", 0}}, 1, "transformer", "s2s", "transformer_s2s"},
      {"lm", "EncoderDecoder", {}, 0, "", "s2s", "s2s"},
      {"multi-s2s", "EncoderDecoder", {{"encoder1", 0}, {"encoder2", 1}}, 2, "s2s", "s2s", "s2s"},
      {"shared-multi-s2s", "EncoderDecoder", {{"encoder", 0}, {"encoder", 1}}, 2, "s2s", "s2s", "s2s"},
  };
  for(const auto& c : cases)
    for(auto use : {usage::translation, usage::raw}) {
      SCOPED_TRACE(testing::Message() << c.type << " usage " << static_cast<int>(use));
      auto options = s2sOptions();
      options->set("type", std::string(c.type));
      if(std::string(c.type) == "corlath")
        options->set("enc-cell", std::string("gru-corlath"), "dec-cell", std::string("gru-corlath"));
      // The base options hold no transformer settings, so the transformer encoder is given its
      // number of heads here.
      if(std::string(c.type) == "transformer_s2s")
        options->set("transformer-heads", 1);
      auto built = tavrin::models::createModelFromOptions(options, use);
      auto stepwise = std::dynamic_pointer_cast<tavrin::models::Stepwise>(built);
      // Translation usage returns the model inside a step-wise wrapper and raw usage returns it
      // bare; unwrapping lets both go through the same checks.
      EXPECT_EQ(static_cast<bool>(stepwise), use == usage::translation);
      auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(stepwise ? stepwise->wrapped() : built);
      ASSERT_TRUE(model);
      EXPECT_EQ(classOf(model), c.modelClass);
      EXPECT_EQ(model->getOptions()->get<std::string>("original-type"), c.type);
      EXPECT_EQ(model->getOptions()->get<int>("usage"), static_cast<int>(use));
      ASSERT_EQ(model->getEncoders().size(), c.encoders.size());
      for(std::size_t i = 0; i < c.encoders.size(); ++i) {
        const auto& encoder = model->getEncoders()[i];
        const bool transformer = std::string(c.encoderType) == "transformer";
        EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<tavrin::EncoderTransformer>(encoder)), transformer);
        EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<tavrin::EncoderS2S>(encoder)), !transformer);
        // Options without a prefix or index count as the defaults encoder and 0, so the
        // single-encoder types pass whether or not the factory writes them.
        EXPECT_EQ(encoder->getOptions()->get<std::string>("prefix", "encoder"), c.encoders[i].first);
        EXPECT_EQ(encoder->getOptions()->get<std::size_t>("index", 0), c.encoders[i].second);
        EXPECT_EQ(encoder->getOptions()->get<std::string>("original-type"), c.type);
      }
      ASSERT_EQ(model->getDecoders().size(), 1u);
      const auto& decoder = model->getDecoders()[0];
      EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::DecoderS2S>(decoder));
      // The decoder's index follows the encoders: 0 with none, 1 with one, 2 with two.
      EXPECT_EQ(decoder->getOptions()->get<std::size_t>("index", 1), c.decoderIndex);
      EXPECT_EQ(decoder->getOptions()->get<std::string>("type"), c.decoderType);
      // The language model and the multi-encoder types name their layers' type instead.
      EXPECT_EQ(model->getOptions()->get<std::string>("type"), c.modelType);
    }

  auto lm = s2sOptions();
  lm->set("type", std::string("lm"), "index", std::size_t{2}, "dim-vocabs", std::vector<int>{8000, 9000});
  auto model =
      std::dynamic_pointer_cast<tavrin::EncoderDecoder>(tavrin::models::createModelFromOptions(lm, usage::raw));
  ASSERT_TRUE(model);
  // A language model has one vocabulary: the first entry is repeated up to the requested index 2,
  // which makes three entries, and the 9000 is dropped.
  EXPECT_EQ(model->getDecoders()[0]->getOptions()->get<std::vector<int>>("dim-vocabs"),
            (std::vector<int>{8000, 8000, 8000}));
  // With an empty list there is no first entry to repeat, and the factory must say so by option
  // name.
  lm->set("dim-vocabs", std::vector<int>{});
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(lm, usage::raw); }),
            "Option 'dim-vocabs' has no entry for the language model");

  // The same accumulator is used throughout, so each call replaces the type set before it, and
  // construct() builds an encoder from the latest options.
  tavrin::Accumulator<tavrin::models::EncoderFactory> encoder;
  for(const char* type : {"laser", "laser-sim"}) {
    encoder("type", std::string(type));
    EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::EncoderLaser>(encoder.construct(nullptr))) << type;
  }
  encoder("type", std::string("s2s"));
  EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::EncoderS2S>(encoder.construct(nullptr)));
}

}  // namespace
