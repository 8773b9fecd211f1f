/*
 * Checks that the ways of running one encoder-decoder agree: stepwise against teacher-forced,
 * batched or beamed against each sentence alone, and reloaded against original. A decoding run
 * goes startState, then step once per position with the state the last step returned, then forward
 * before scores are read. The graph holds the parameters and the nodes built so far, so comparing
 * two graphs needs copyParams or a load first, and clear comes before a model starts over on a
 * graph whose results are done with. The remaining tests cover refusals, attention capture, output
 * tying and sampling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/stepwise.h"
#include "tavrin/models/transformer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"

namespace {

using tavrin::EncoderDecoder;
using tavrin::IEncoderDecoder;
using tavrin::models::usage;

// The raw usage gives the EncoderDecoder itself, without the stepwise wrapper that the translation
// usage puts around it, so the cast can succeed.
std::shared_ptr<EncoderDecoder> rawModel(const std::shared_ptr<tavrin::Options>& options) {
  auto model = std::dynamic_pointer_cast<EncoderDecoder>(tavrin::models::createModelFromOptions(options, usage::raw));
  EXPECT_TRUE(model);
  return model;
}

// The sources have 5 and 3 words, so a batch of both pads the second by two. The targets are
// equally long, which makes each teacher-forced position a real one to compare.
const std::vector<std::vector<std::uint32_t>> kSources = {{3, 7, 2, 9, 0}, {5, 11, 0}};
const std::vector<std::vector<std::uint32_t>> kTargets = {{4, 8, 15, 0}, {6, 12, 1, 0}};

// Scores at [position, sentence] of the teacher-forced pass, [1, positions, batch, vocabulary].
float forcedAt(const std::vector<float>& all, int t, int b, int v, int dimBatch) {
  // With 16 vocabulary entries and a batch of 2, position 2, sentence 1, word 3 is at (2 * 2 + 1)
  // * 16 + 3 = 83.
  return all[(static_cast<std::size_t>(t) * dimBatch + b) * 16 + v];
}

struct Arrangement {
  const char* autoreg;
  const char* postprocess;
};

class StepwiseEqualsForced : public ::testing::TestWithParam<Arrangement> {};

// Decoding one position at a time with cached layer states must give the scores of one
// teacher-forced pass over the whole target side.
TEST_P(StepwiseEqualsForced, WithinTolerance) {
  const auto [autoreg, postprocess] = GetParam();
  auto graph = qn::test::modelGraph();
  auto model = rawModel(qn::test::tinyModelOptions(autoreg, postprocess));
  auto batch = qn::test::batchOf(kSources, kTargets);

  auto forcedLogits = model->build(graph, batch);
  graph->forward();
  // The scores are copied out here, because clear below drops the nodes of the forced pass before
  // stepwise decoding starts.
  const auto forced = qn::test::scoresOf(forcedLogits);
  ASSERT_EQ(forcedLogits.getLogits()->shape(), tavrin::Shape({1, 4, 2, 16}));

  model->clear(graph);
  auto state = model->startState(graph, batch);
  for(int t = 0; t < 4; ++t) {
    tavrin::Words previous;
    // The first step has no previous word. Step t then gets target word t - 1, so it has seen the
    // same words as position t of the forced pass.
    if(t > 0)
      previous = qn::test::wordsOf({kTargets[0][t - 1], kTargets[1][t - 1]});
    // Empty hypotheses leave the rows in their order, {0, 1} keeps both sentences in the batch,
    // and 1 is the beam size. The returned state replaces the old one, as it carries the cached
    // layers.
    state = model->step(graph, state, {}, previous, {0, 1}, 1);
    graph->forward();
    const auto stepped = qn::test::scoresOf(state->getLogProbs());
    ASSERT_EQ(stepped.size(), 2u * 16u);
    // The two paths sum in different orders (one row against the whole sequence), and the
    // parameters are a fresh random draw each run: about 20 float32 steps at scores near 4 have
    // been seen; a wrong cached state is off by far more.
    for(int b = 0; b < 2; ++b)
      for(int v = 0; v < 16; ++v)
        ASSERT_NEAR(stepped[b * 16 + v], forcedAt(forced, t, b, v, 2), 1e-4) << "t " << t << " b " << b;
    // The position counts the steps taken, and there is one cached state for each of the two
    // decoder layers.
    EXPECT_EQ(state->getTargetPosition(), static_cast<std::size_t>(t + 1));
    EXPECT_EQ(state->getLayerStates().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Autoregressive, StepwiseEqualsForced,
                         ::testing::Values(Arrangement{"self-attention", "dan"}, Arrangement{"self-attention", "nda"},
                                           Arrangement{"average-attention", "dan"},
                                           Arrangement{"average-attention", "nda"}, Arrangement{"rnn", "dan"},
                                           Arrangement{"rnn", "nda"}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the hyphens must go: "average-attention" with "dan" becomes
                           // average_attention_dan.
                           std::string name = std::string(info.param.autoreg) + "_" + info.param.postprocess;
                           for(auto& c : name)
                             if(c == '-')
                               c = '_';
                           return name;
                         });

TEST(TransformerEncoder, PaddingLeavesRealPositionsUnchanged) {
  auto graph = qn::test::modelGraph();
  auto model = rawModel(qn::test::tinyModelOptions());
  auto& encoder = model->getEncoders().at(0);
  // The same three-word sentence is encoded at width 3 and, as row 1 of the pair, at width 5. Any
  // difference in its context would have to come from the two padded positions.
  auto alone = encoder->build(graph, qn::test::batchOf({kSources[1]}));
  auto padded = encoder->build(graph, qn::test::batchOf(kSources));
  graph->forward();
  EXPECT_EQ(padded->getContext()->shape(), tavrin::Shape({1, 5, 2, 8}));
  EXPECT_EQ(padded->getMask()->shape(), tavrin::Shape({1, 5, 2, 1}));
  const auto a = qn::test::valuesOf(alone->getContext());
  const auto p = qn::test::valuesOf(padded->getContext());
  // Only the first three positions are compared, since the shorter encoding has no others. Row t *
  // 2 + 1 picks sentence 1 out of the padded batch.
  for(int t = 0; t < 3; ++t)
    for(int k = 0; k < 8; ++k)
      ASSERT_NEAR(p[(t * 2 + 1) * 8 + k], a[t * 8 + k], 1e-5) << "position " << t;
}

// Sentences of different widths are encoded in groups of similar width; every index lands in
// exactly one group, and a group's padding stays within a quarter of its words.
TEST(TransformerEncoder, GroupsSentencesOfSimilarWidth) {
  using Groups = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::vector<std::size_t> widths;
    Groups groups;
  };
  // Indices come out ordered by width, so {5, 3} gives {1, 0}. That pair just fits: 4 * 5 * 2 = 40
  // against 5 * 8 = 40. In the fifth case, width 3 may not join the two sentences of width 2, as 4
  // * 3 * 3 = 36 exceeds 5 * 7 = 35, while 9 and 12 go together with 96 against 105.
  const Case cases[] = {
      {{}, {}},
      {{5}, {{0}}},
      {{3, 3, 3}, {{0, 1, 2}}},
      {{5, 3}, {{1, 0}}},
      {{2, 9, 3, 12, 2}, {{0, 4}, {2}, {1, 3}}},
      {{1, 98, 1, 1}, {{0, 2, 3}, {1}}},
  };
  for(const auto& c : cases) {
    const Groups groups = tavrin::EncoderTransformer::lengthGroups(c.widths);
    EXPECT_EQ(groups, c.groups);
    for(const auto& g : groups) {
      std::size_t words = 0, width = 0;
      for(std::size_t i : g) {
        words += c.widths[i];
        width = std::max(width, c.widths[i]);
      }
      // The padded size, width times sentences, may be at most 5/4 of the words. Multiplying both
      // sides by 4 keeps the check in whole numbers.
      EXPECT_LE(4 * width * g.size(), 5 * words);
    }
  }
}

// Encoded in groups, each sentence's context at its real positions is the one it has alone,
// in the batch's order of sentences.
TEST(TransformerEncoder, GroupedContextsEqualEachSentenceAlone) {
  // The widths are 3, 12, 2, 10 and 2. By the grouping rule they fall into {2, 4}, {0} and {3, 1},
  // so the contexts must be put back into batch order, and padded to 12, after encoding.
  const std::vector<std::vector<std::uint32_t>> sources = {
      {3, 7, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}, {5, 0}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 0}};
  auto graph = qn::test::modelGraph();
  auto model = rawModel(qn::test::tinyModelOptions());
  auto& encoder = model->getEncoders().at(0);
  auto batched = encoder->build(graph, qn::test::batchOf(sources));
  std::vector<std::shared_ptr<tavrin::EncoderState>> alone;
  // The single encodings go into the same graph as the batched one, so they share its parameters
  // and one forward evaluates them all.
  for(const auto& s : sources)
    alone.push_back(encoder->build(graph, qn::test::batchOf({s})));
  graph->forward();
  const int n = static_cast<int>(sources.size());
  ASSERT_EQ(batched->getContext()->shape(), tavrin::Shape({1, 12, n, 8}));
  ASSERT_EQ(batched->getMask()->shape(), tavrin::Shape({1, 12, n, 1}));
  const auto b = qn::test::valuesOf(batched->getContext());
  const auto mask = qn::test::valuesOf(batched->getMask());
  for(int i = 0; i < n; ++i) {
    const auto a = qn::test::valuesOf(alone[i]->getContext());
    for(int t = 0; t < 12; ++t) {
      const bool real = t < static_cast<int>(sources[i].size());
      // The mask is laid out by step, then sentence. Sentence 2 has two words, so its entries at t
      // = 0 and 1 are 1 and the ten after them are 0.
      ASSERT_EQ(mask[t * n + i], real ? 1.f : 0.f) << "sentence " << i << " position " << t;
      // Padded positions are skipped through the loop condition: the sentence encoded alone has no
      // value there to compare with.
      for(int k = 0; real && k < 8; ++k)
        ASSERT_NEAR(b[(t * n + i) * 8 + k], a[t * 8 + k], 1e-5) << "sentence " << i << " position " << t;
    }
  }
}

// Finished sentences leave the batch between steps (the context attention keeps its projections
// of the kept rows), and a new batch of the same shape is attended afresh: every step scores as
// each sentence decoded alone.
TEST(TransformerDecoder, ShrinkingBatchScoresAsEachSentenceAlone) {
  const std::vector<std::vector<std::uint32_t>> sources = {
      {3, 7, 2, 9, 0}, {5, 11, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}};
  const std::vector<std::vector<std::uint32_t>> words = {{4, 8, 15}, {6, 12, 1}, {2, 13, 14}};
  // Per step: the sentences still in the batch, in batch order.
  const std::vector<std::vector<std::uint32_t>> present = {{0, 1, 2}, {0, 1, 2}, {0, 2}, {2}};
  for(const char* autoreg : {"self-attention", "average-attention", "rnn"}) {
    SCOPED_TRACE(autoreg);
    auto options = qn::test::tinyModelOptions(autoreg);
    auto graph = qn::test::modelGraph();
    auto model = rawModel(options);

    // A first batch of the same shape, stepped once without clearing: its projections must not
    // be taken for the second batch's.
    const std::vector<std::vector<std::uint32_t>> other = {
        {1, 1, 1, 1, 0}, {2, 2, 0}, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0}};
    // The lengths are 5, 3 and 12 as in the real batch, so a cache recognised by its shape alone
    // would be reused by mistake and spoil the scores below.
    auto first = model->startState(graph, qn::test::batchOf(other));
    model->step(graph, first, {}, {}, {0, 1, 2}, 1);
    graph->forward();

    std::vector<std::vector<float>> batched;  // per step, the scores of each present sentence
    auto state = model->startState(graph, qn::test::batchOf(sources));
    for(std::size_t t = 0; t < present.size(); ++t) {
      std::vector<std::uint32_t> hyps, batchIndices;
      tavrin::Words previous;
      if(t > 0)
        for(std::uint32_t s : present[t]) {
          // The sentence's row in the previous step's batch.
          const auto& before = present[t - 1];
          // Rows are numbered within the batch of the step before. At step 2 sentences 0 and 2
          // were rows 0 and 2 of {0, 1, 2}; at step 3 sentence 2 was row 1 of {0, 2}, so the index
          // passed is 1 and not 2.
          const auto row = static_cast<std::uint32_t>(std::find(before.begin(), before.end(), s) - before.begin());
          // With a beam of 1 a hypothesis row and its sentence's batch index are the same number,
          // so one value serves both lists.
          hyps.push_back(row);
          batchIndices.push_back(row);
          previous.push_back(tavrin::Word::fromWordIndex(words[s][t - 1]));
        }
      else
        batchIndices = {0, 1, 2};
      state = model->step(graph, state, hyps, previous, batchIndices, 1);
      graph->forward();
      batched.push_back(qn::test::scoresOf(state->getLogProbs()));
      ASSERT_EQ(batched.back().size(), present[t].size() * 16);
    }

    for(std::uint32_t s = 0; s < sources.size(); ++s) {
      auto aloneGraph = qn::test::modelGraph();
      // A new graph would draw its own random weights, so they are copied from the batched graph
      // before the model builds anything in this one.
      aloneGraph->copyParams(graph);
      auto alone = rawModel(options);
      auto st = alone->startState(aloneGraph, qn::test::batchOf({sources[s]}));
      for(std::size_t t = 0; t < present.size(); ++t) {
        const auto& p = present[t];
        // Looks up where sentence s stood in the batch at step t. Once it has left there is
        // nothing more to compare, and the loop ends: sentence 1 after two steps, sentence 0 after
        // three.
        const auto row = std::find(p.begin(), p.end(), s) - p.begin();
        if(row == static_cast<std::ptrdiff_t>(p.size()))
          break;
        st = alone->step(aloneGraph, st, {}, t ? qn::test::wordsOf({words[s][t - 1]}) : tavrin::Words{}, {0}, 1);
        aloneGraph->forward();
        const auto single = qn::test::scoresOf(st->getLogProbs());
        for(int v = 0; v < 16; ++v)
          ASSERT_NEAR(batched[t][row * 16 + v], single[v], 1e-5) << "sentence " << s << " step " << t;
      }
    }
  }
}

// Rows of a beam are hypotheses beam x batch + sentence; each must score as if decoded alone.
TEST(TransformerDecoder, BeamRowsEqualHypothesesDecodedAlone) {
  for(const char* autoreg : {"self-attention", "average-attention", "rnn"}) {
    SCOPED_TRACE(autoreg);
    auto options = qn::test::tinyModelOptions(autoreg);
    auto graph = qn::test::modelGraph();
    auto model = rawModel(options);
    const int beam = 4;
    auto state = model->startState(graph, qn::test::batchOf(kSources));
    // The first step runs with a beam of 1, so there is one row per sentence for the beam to
    // spread from.
    state = model->step(graph, state, {}, {}, {0, 1}, 1);
    // Step 2: every beam entry continues the one row of its sentence with its own word.
    const std::vector<std::uint32_t> firstWords = {3, 4, 5, 6, 7, 8, 9, 10};  // row k * 2 + b
    // Row k * 2 + b names row b as its parent, so the two rows of the first step are each copied
    // four times.
    state = model->step(graph, state, {0, 1, 0, 1, 0, 1, 0, 1}, qn::test::wordsOf(firstWords), {0, 1}, beam);
    // Step 3: the rows are re-ordered (hypothesis rows of the previous step) and extended again.
    const std::vector<std::uint32_t> parents = {6, 3, 0, 1, 2, 7, 4, 5};
    // Parents are rows of the previous step and must stay within their sentence, which means the
    // same parity with a batch of 2. Row 0 continues row 6 and row 1 continues row 3.
    const std::vector<std::uint32_t> secondWords = {11, 12, 13, 14, 15, 2, 1, 0};
    state = model->step(graph, state, parents, qn::test::wordsOf(secondWords), {0, 1}, beam);
    graph->forward();
    const auto beamScores = qn::test::scoresOf(state->getLogProbs());
    ASSERT_EQ(state->getLogProbs().getLogits()->shape(), tavrin::Shape({beam, 1, 2, 16}));

    // Rebuilds each row's history by hand. Row 0 belongs to sentence 0 and has parent 6, so alone
    // it is fed firstWords[6] = 9 and then secondWords[0] = 11. A cache reordered wrongly would
    // show up as the history of another row.
    for(int row = 0; row < beam * 2; ++row) {
      const int b = row % 2;
      const std::uint32_t parent = parents[row];
      ASSERT_EQ(static_cast<int>(parent % 2), b);
      auto aloneGraph = qn::test::modelGraph();
      aloneGraph->copyParams(graph);
      auto alone = rawModel(options);
      auto s = alone->startState(aloneGraph, qn::test::batchOf({kSources[b]}));
      s = alone->step(aloneGraph, s, {}, {}, {0}, 1);
      s = alone->step(aloneGraph, s, {}, qn::test::wordsOf({firstWords[parent]}), {0}, 1);
      s = alone->step(aloneGraph, s, {}, qn::test::wordsOf({secondWords[row]}), {0}, 1);
      aloneGraph->forward();
      const auto single = qn::test::scoresOf(s->getLogProbs());
      for(int v = 0; v < 16; ++v)
        ASSERT_NEAR(beamScores[row * 16 + v], single[v], 1e-5) << "row " << row;
    }
  }
}

// Returns the scores of two steps one after the other, 2 * 2 * 16 = 64 values. The second step
// depends on the cached layer states, so a model that differs only there is caught too.
std::vector<float> firstTwoSteps(const std::shared_ptr<IEncoderDecoder>& model,
                                 const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  auto state = model->startState(graph, qn::test::batchOf(kSources));
  state = model->step(graph, state, {}, {}, {0, 1}, 1);
  graph->forward();
  auto scores = qn::test::scoresOf(state->getLogProbs());
  state = model->step(graph, state, {0, 1}, qn::test::wordsOf({4, 9}), {0, 1}, 1);
  graph->forward();
  auto second = qn::test::scoresOf(state->getLogProbs());
  scores.insert(scores.end(), second.begin(), second.end());
  return scores;
}

TEST(EncoderDecoderModel, SaveAndReloadGiveIdenticalScores) {
  for(const char* autoreg : {"self-attention", "rnn"}) {
    SCOPED_TRACE(autoreg);
    auto options = qn::test::tinyModelOptions(autoreg);
    // The translation usage gives a model whose step returns log-probabilities, which the sum over
    // the first row confirms below.
    auto translator =
        std::dynamic_pointer_cast<IEncoderDecoder>(tavrin::models::createModelFromOptions(options, usage::translation));
    ASSERT_TRUE(translator);
    auto graph = qn::test::modelGraph();
    const auto original = firstTwoSteps(translator, graph);
    // Log-probabilities: each row's exponentials sum to 1.
    double total = 0;
    for(int v = 0; v < 16; ++v)
      total += std::exp(original[v]);
    EXPECT_NEAR(total, 1.0, 1e-5);

    const std::string base = ::testing::TempDir() + "qn_tiny_" + autoreg;
    for(const std::string ext : {".npz", ".bin"})
      translator->save(graph, base + ext);

    std::ifstream in(base + ".bin", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image is read in place, so it must be suitably aligned.
    const std::size_t alignedSize = (bytes.size() + 255) / 256 * 256;
    // Memory from aligned_alloc has to be released with free and not delete, hence the deleter.
    // The image is declared outside the loop, so it outlives the graph that maps it.
    std::unique_ptr<char, decltype(&std::free)> image(static_cast<char*>(std::aligned_alloc(256, alignedSize)),
                                                      &std::free);
    std::memcpy(image.get(), bytes.data(), bytes.size());

    // The forms are the .npz file, the .bin file, a list of items read beforehand, and the .bin
    // image mapped from memory. Each gets a new model and graph, so no weight can be left over
    // from another form.
    for(int form = 0; form < 4; ++form) {
      SCOPED_TRACE(form);
      auto reloaded = std::dynamic_pointer_cast<IEncoderDecoder>(
          tavrin::models::createModelFromOptions(qn::test::tinyModelOptions(autoreg), usage::translation));
      auto fresh = qn::test::modelGraph();
      if(form == 0)
        reloaded->load(fresh, base + ".npz");
      else if(form == 1)
        reloaded->load(fresh, base + ".bin");
      else if(form == 2)
        reloaded->load(fresh, tavrin::io::loadItems(base + ".npz"));
      else
        reloaded->mmap(fresh, image.get(), bytes.size());
      const auto again = firstTwoSteps(reloaded, fresh);
      ASSERT_EQ(again.size(), original.size());
      // The comparison is exact: the same weights put through the same operations must give the
      // same floats, so a tolerance would only hide a weight that changed in storage.
      for(std::size_t i = 0; i < again.size(); ++i)
        ASSERT_EQ(again[i], original[i]) << i;
    }
    std::remove((base + ".npz").c_str());
    std::remove((base + ".bin").c_str());
  }
}

// A decoder keeps its parameter handles from batch to batch; a model loaded again into its graph
// fills the same parameters, so the next batch must score with the values just loaded.
TEST(TransformerDecoder, ScoresWithTheValuesLoadedLast) {
  for(const char* autoreg : {"self-attention", "average-attention", "rnn"}) {
    SCOPED_TRACE(autoreg);
    auto options = qn::test::tinyModelOptions(autoreg);
    auto model = rawModel(options);
    auto graph = qn::test::modelGraph();
    const auto before = firstTwoSteps(model, graph);

    // The same parameters, every value changed.
    std::vector<tavrin::io::Item> items;
    graph->save(items);
    for(auto& item : items) {
      // Item bytes are read as float32 and changed in place. The added 0.01 also moves values that
      // are 0, which scaling alone would leave as they are.
      auto* values = reinterpret_cast<float*>(item.bytes.data());
      for(int i = 0; i < item.shape.elements(); ++i)
        values[i] = values[i] * 0.75f + 0.01f;
    }
    auto other = qn::test::modelGraph();
    other->load(items);
    const auto expected = firstTwoSteps(rawModel(options), other);
    // Makes sure that the new values change the scores. Otherwise the last check would pass even
    // for a decoder that still used the old ones.
    ASSERT_NE(expected, before);

    // Clears the first batch, then loads into the same graph with the same model object, which is
    // the case where parameter handles kept from before could be out of date.
    model->clear(graph);
    graph->load(items);
    EXPECT_EQ(firstTwoSteps(model, graph), expected);
  }
}

// Options are read once per batch: a batch started after a change decodes with the new ones,
// down to the parameters a tied layer reads.
TEST(TransformerDecoder, ReadsChangedOptionsAtTheNextBatch) {
  for(const char* autoreg : {"self-attention", "rnn"}) {
    SCOPED_TRACE(autoreg);
    auto options = qn::test::tinyModelOptions(autoreg);
    auto model = rawModel(options);
    auto graph = qn::test::modelGraph();
    const auto untied = firstTwoSteps(model, graph);

    auto tiedOptions = qn::test::tinyModelOptions(autoreg);
    // One entry per decoder layer, counted from 1: the second layer reads the parameters of the
    // first.
    tiedOptions->set("transformer-tied-layers", std::vector<std::size_t>{1, 1});
    // Runs in the same graph as the untied model, so the two differ in which parameters the second
    // layer reads and not in their values.
    const auto expected = firstTwoSteps(rawModel(tiedOptions), graph);
    ASSERT_NE(expected, untied);

    // The decoder's own set: a model copies the options it is made with.
    model->getDecoders().at(0)->getOptions()->set("transformer-tied-layers", std::vector<std::size_t>{1, 1});
    model->clear(graph);
    EXPECT_EQ(firstTwoSteps(model, graph), expected);
  }
}

// A loaded graph is marked reloaded, so that a weight missing from the file aborts instead of
// being made at random; only outside inference may ignoring the stored configuration clear it.
TEST(EncoderDecoderModel, ReloadedGraphRefusesMissingWeights) {
  struct Case {
    bool inference;
    bool ignoreModelConfig;
    bool markReloaded;
    bool refused;
  };
  // Under inference the mark holds whether or not the configuration is ignored. Outside it,
  // ignoring the configuration clears the mark, and the fifth case shows that a load which does
  // not set it lets weights be made.
  const Case cases[] = {
      {true, false, true, true},  {true, true, true, true},    {false, false, true, true},
      {false, true, true, false}, {true, false, false, false},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inference << c.ignoreModelConfig << c.markReloaded);
    auto options = qn::test::tinyModelOptions();
    options->set("inference", c.inference, "ignore-model-config", c.ignoreModelConfig, "transformer-dropout", 0.f,
                 "transformer-dropout-attention", 0.f, "transformer-dropout-ffn", 0.f);
    auto graph = qn::test::modelGraph(c.inference);
    auto model = rawModel(options);
    // An empty item list: the first weight asked for is missing.
    model->load(graph, std::vector<tavrin::io::Item>{}, c.markReloaded);
    // Loading the empty list raises nothing; the refusal comes when build asks for its first
    // weight.
    const auto message = qn::test::fatalMessage([&] { model->build(graph, qn::test::batchOf(kSources, kTargets)); });
    if(c.refused) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(message.rfind("Graph was reloaded and parameter 'Wemb'", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, "(no fatal check)");
    }
  }
}

TEST(TransformerDecoder, RefusesInconsistentSteps) {
  struct Case {
    const char* name;
    // Edits the options before the model is made, because a model copies the options it is given.
    std::function<void(tavrin::Options&)> change;
    const char* message;
  };
  // Alignment layers are counted from 1, so 0 is refused with the same message as 3 in a decoder
  // of two layers. Text other than "last" has to be a number.
  const Case cases[] = {
      {"tied layers",
       [](tavrin::Options& o) {
         o.set("transformer-tied-layers", std::vector<int>{1, 1, 2});
       },
       "Specified layer tying for 3 layers, but decoder has 2 layers"},
      {"autoreg", [](tavrin::Options& o) { o.set("transformer-decoder-autoreg", std::string("lstm")); },
       "Unknown auto-regressive layer type in transformer decoder lstm"},
      {"alignment layer",
       [](tavrin::Options& o) {
         o.set("alignment", std::string("soft"), "transformer-guided-alignment-layer", std::string("3"));
       },
       "Chosen layer for guided attention (3) larger than number of layers (2)"},
      {"alignment layer 0",
       [](tavrin::Options& o) {
         o.set("alignment", std::string("soft"), "transformer-guided-alignment-layer", std::string("0"));
       },
       "Chosen layer for guided attention (0) larger than number of layers (2)"},
      {"alignment layer text",
       [](tavrin::Options& o) {
         o.set("guided-alignment", std::string("x.txt"), "transformer-guided-alignment-layer", std::string("first"));
       },
       "Option 'transformer-guided-alignment-layer' must be 'last' or a layer number, not 'first'"},
      {"output vocabulary", [](tavrin::Options& o) { o.set("vocabs", std::vector<std::string>{"src.spm"}); },
       "Option 'vocabs' has no entry for stream 1 (it has 1)"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = qn::test::tinyModelOptions();
    c.change(*options);
    auto model = rawModel(options);
    auto graph = qn::test::modelGraph();
    // Both calls sit inside the check, so a refusal is caught whether it comes at the start of the
    // batch or at the first step.
    EXPECT_EQ(qn::test::fatalMessage([&] {
                auto state = model->startState(graph, qn::test::batchOf(kSources));
                model->step(graph, state, {}, {}, {0, 1}, 1);
              }),
              c.message);
  }

  auto model = rawModel(qn::test::tinyModelOptions());
  auto graph = qn::test::modelGraph();
  auto state = model->startState(graph, qn::test::batchOf(kSources));
  auto& decoder = model->getDecoders().at(0);
  // Puts the embeddings of the first target position into the state, here for 2 sentences and a
  // beam of 1. Calling the decoder's step directly needs this first; the model's step is called
  // without it elsewhere.
  decoder->embeddingsFromPreviousWords(graph, state, {}, 2, 1);
  EXPECT_EQ(qn::test::fatalMessage([&] { decoder->step(qn::test::modelGraph(), state); }),
            "An inconsistent graph parameter was passed to step()");
  // Three sentences of context against a query of two.
  auto other = model->startState(graph, qn::test::batchOf({{1, 0}, {2, 0}, {3, 0}}));
  decoder->embeddingsFromPreviousWords(graph, other, {}, 2, 1);
  EXPECT_EQ(qn::test::fatalMessage([&] { decoder->step(graph, other); }),
            "Context and query batch dimension do not match 3 != 2");
  // This check comes last because the shortlist stays set on the decoder. embeddingsFromBatch
  // reads a whole target side, as in training, and refuses to do so with a shortlist.
  decoder->setShortlist(std::make_shared<tavrin::data::Shortlist>(std::vector<tavrin::WordIndex>{0, 1, 2}));
  EXPECT_EQ(qn::test::fatalMessage(
                [&] { decoder->embeddingsFromBatch(graph, state, qn::test::batchOf(kSources, kTargets)); }),
            "How did a shortlist make it into training?");
}

TEST(TransformerDecoder, CapturesFirstHeadAttentionForAlignments) {
  auto options = qn::test::tinyModelOptions();
  options->set("alignment", std::string("soft"));
  auto model = rawModel(options);
  auto graph = qn::test::modelGraph();
  auto state = model->startState(graph, qn::test::batchOf(kSources));
  state = model->step(graph, state, {}, {}, {0, 1}, 1);
  state = model->step(graph, state, {0, 1, 0, 1, 0, 1}, qn::test::wordsOf({1, 2, 3, 4, 5, 6}), {0, 1}, 3);
  graph->forward();
  auto& decoder = model->getDecoders().at(0);
  auto weights = decoder->getAlignments(0);
  ASSERT_EQ(weights.size(), 1u);
  // The layout is [beam, source, sentence, target step]. After two steps there is one entry with a
  // single target step, so what is held belongs to the latest step.
  EXPECT_EQ(weights[0]->shape(), tavrin::Shape({3, 5, 2, 1}));
  const auto alignment = model->getAlignment();
  ASSERT_EQ(alignment.size(), 1u);
  // Each hypothesis' weights over the source sum to 1; padding gets none.
  const auto& a = alignment[0];
  for(int k = 0; k < 3; ++k)
    for(int b = 0; b < 2; ++b) {
      double sum = 0;
      for(int s = 0; s < 5; ++s)
        sum += a[(k * 5 + s) * 2 + b];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  // Source position 4 of sentence 1, which has three words, lies in the padding: entry (0 * 5 + 4)
  // * 2 + 1 = 9.
  EXPECT_NEAR(a[(0 * 5 + 4) * 2 + 1], 0.f, 1e-6);
  // Clearing the model also drops the captured attention, so none of it reaches the next batch.
  model->clear(graph);
  EXPECT_TRUE(decoder->getAlignments(0).empty());
}

// Each beam row's captured attention is the one the hypothesis has decoded alone.
TEST(TransformerDecoder, BeamAlignmentsEqualEachRowAlone) {
  auto options = qn::test::tinyModelOptions();
  options->set("alignment", std::string("soft"));
  auto model = rawModel(options);
  auto graph = qn::test::modelGraph();
  const std::vector<std::uint32_t> words = {1, 2, 3, 4, 5, 6};  // row k * 2 + b
  auto state = model->startState(graph, qn::test::batchOf(kSources));
  state = model->step(graph, state, {}, {}, {0, 1}, 1);
  state = model->step(graph, state, {0, 1, 0, 1, 0, 1}, qn::test::wordsOf(words), {0, 1}, 3);
  graph->forward();
  const auto batched = model->getAlignment();
  ASSERT_EQ(batched.size(), 1u);
  for(int k = 0; k < 3; ++k)
    for(int b = 0; b < 2; ++b) {
      auto aloneGraph = qn::test::modelGraph();
      aloneGraph->copyParams(graph);
      auto alone = rawModel(options);
      auto s = alone->startState(aloneGraph, qn::test::batchOf({kSources[b]}));
      s = alone->step(aloneGraph, s, {}, {}, {0}, 1);
      // Row k * 2 + b was fed its own word in the beam, so the single run gets the same one: beam
      // 2, sentence 1 takes words[5] = 6.
      s = alone->step(aloneGraph, s, {}, qn::test::wordsOf({words[k * 2 + b]}), {0}, 1);
      aloneGraph->forward();
      const auto single = alone->getAlignment();
      ASSERT_EQ(single.size(), 1u);
      // Alone there is one beam entry and one sentence, so the weights are indexed by source
      // position directly. The padded batch strides by 5 positions and 2 sentences instead.
      ASSERT_EQ(single[0].size(), kSources[b].size());
      for(std::size_t p = 0; p < kSources[b].size(); ++p)
        EXPECT_NEAR(batched[0][(k * 5 + p) * 2 + b], single[0][p], 1e-5) << "beam " << k << " sentence " << b;
    }
}

// Which matrix the output layer uses: its own, the decoder's embeddings, or the shared ones.
TEST(TransformerDecoder, TiesTheOutputMatrix) {
  struct Case {
    bool tied, src, all;
    const char* embedding;
    bool ownOutput;
  };
  // Tying everything works without the plain flag, as the third row shows. In the last row the
  // source flag makes the decoder share "Wemb", and the output follows it. The own matrix exists
  // in the first row alone.
  const Case cases[] = {
      {false, false, false, "decoder_Wemb", true},
      {true, false, false, "decoder_Wemb", false},
      {false, false, true, "Wemb", false},
      {true, true, false, "Wemb", false},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tied << c.src << c.all);
    auto options = qn::test::tinyModelOptions();
    options->set("tied-embeddings", c.tied, "tied-embeddings-src", c.src, "tied-embeddings-all", c.all);
    auto model = rawModel(options);
    auto graph = qn::test::modelGraph();
    auto state = model->startState(graph, qn::test::batchOf(kSources));
    model->step(graph, state, {}, qn::test::wordsOf({}), {0, 1}, 1);
    graph->forward();
    EXPECT_TRUE(graph->get(c.embedding));
    // Tying concerns the matrix only; the output bias is a parameter of its own in all four cases.
    EXPECT_EQ(static_cast<bool>(graph->get("decoder_ff_logit_out_Wt")), c.ownOutput);
    EXPECT_TRUE(graph->get("decoder_ff_logit_out_b"));
  }
}

}  // namespace

namespace {

// Sampling perturbs the scores before the log-softmax; the wrapper forwards everything else.
TEST(StepwiseWrapper, SamplesWithGumbelNoiseAndForwards) {
  std::shared_ptr<tavrin::ExpressionGraph> first;
  std::vector<std::vector<float>> scores;
  for(bool sampling : {false, true}) {
    auto options = qn::test::tinyModelOptions();
    options->set("output-sampling", sampling);
    auto stepwise = std::dynamic_pointer_cast<tavrin::models::Stepwise>(
        tavrin::models::createModelFromOptions(options, usage::translation));
    ASSERT_TRUE(stepwise);
    EXPECT_EQ(stepwise->getOptions(), stepwise->wrapped()->getOptions());
    auto graph = qn::test::modelGraph();
    // The first pass runs without sampling and leaves its graph here. Copying its weights before
    // the second pass builds anything means that noise alone can make the scores differ.
    if(first)
      graph->copyParams(first);  // the same weights as the plain run
    auto state = stepwise->startState(graph, qn::test::batchOf(kSources));
    EXPECT_EQ(stepwise->getShortlist(), stepwise->wrapped()->getShortlist());
    state = stepwise->step(graph, state, {}, {}, {0, 1}, 1);
    graph->forward();
    scores.push_back(qn::test::scoresOf(state->getLogProbs()));
    // Each row must still sum to 1 with sampling on, which holds because the noise goes in before
    // the log-softmax; added afterwards it would break the sum.
    for(int b = 0; b < 2; ++b) {
      double total = 0;
      for(int v = 0; v < 16; ++v)
        total += std::exp(scores.back()[b * 16 + v]);
      EXPECT_NEAR(total, 1.0, 1e-5);
    }
    EXPECT_EQ(stepwise->getAlignment(), stepwise->wrapped()->getAlignment());
    first = graph;
  }
  EXPECT_NE(scores[0], scores[1]);
}

}  // namespace
