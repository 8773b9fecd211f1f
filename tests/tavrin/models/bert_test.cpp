// BERT batches (masking, sentence numbers), the poolers and the encoder-pooler model, and the
// factory's BERT and embedder arrangements.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/bert.h"
#include "tavrin/models/costs.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/pooler.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"
#include "tests/tavrin/models/models_test_util.h"

namespace {

using tavrin::Options;
using tavrin::Word;
using tavrin::data::BertBatch;
using tavrin::data::CorpusBatch;
using tavrin::data::SubBatch;

// </s> 0, <unk> 1, [CLS] 2, [SEP] 3, [MASK] 4, then w5 ... w15.
constexpr std::uint32_t kCls = 2, kSep = 3, kMask = 4, kVocab = 16;

struct BertData : ::testing::Test {
  BertData() {
    tavrin::enableThrowOnAbort();
    // A word's id is its line number counted from 0, so the five symbols must keep the order the
    // constants above assume: [CLS] on the third line is id 2.
    std::string text = "</s>\n<unk>\n[CLS]\n[SEP]\n[MASK]\n";
    for(std::uint32_t i = 5; i < kVocab; ++i)
      text += "w" + std::to_string(i) + "\n";
    qn::test::writeFile(dir / "vocab.txt", text);
    vocab = std::make_shared<tavrin::Vocab>(std::make_shared<Options>(), 0);
    vocab->load(dir / "vocab.txt");
  }

  // Lines padded with id 0 (mask 0), over the vocabulary; a second stream of one label per line.
  std::shared_ptr<CorpusBatch> batchOf(const std::vector<std::vector<std::uint32_t>>& lines) const {
    std::size_t width = 0;
    for(const auto& l : lines)
      width = std::max(width, l.size());
    auto sb = std::make_shared<SubBatch>(lines.size(), width, vocab);
    for(std::size_t i = 0; i < lines.size(); ++i)
      for(std::size_t k = 0; k < width; ++k) {
        // Padding shares id 0 with </s>, so the mask is the only thing that tells the two apart.
        const bool real = k < lines[i].size();
        sb->wordIds()[sb->indexOf(i, k)] = Word::fromWordIndex(real ? lines[i][k] : 0);
        sb->mask()[sb->indexOf(i, k)] = real ? 1.f : 0.f;
      }
    // Stream 1 holds the sentence labels i % 2, so three lines are labelled 0, 1, 0; it has no
    // vocabulary and a width of 1. The model tests expect these labels back as target words.
    auto labels = std::make_shared<SubBatch>(lines.size(), 1, nullptr);
    for(std::size_t i = 0; i < lines.size(); ++i) {
      labels->wordIds()[i] = Word::fromWordIndex(static_cast<std::uint32_t>(i % 2));
      labels->mask()[i] = 1.f;
    }
    return std::make_shared<CorpusBatch>(std::vector<std::shared_ptr<SubBatch>>{sb, labels});
  }

  static std::vector<std::uint32_t> idsOf(const tavrin::Words& words) {
    std::vector<std::uint32_t> ids;
    for(const Word& w : words)
      ids.push_back(w.toWordIndex());
    return ids;
  }

  qn::test::TempDir dir;
  std::shared_ptr<tavrin::Vocab> vocab;
};

TEST_F(BertData, MasksTheCeilingOfTheFractionOfTheCandidates) {
  struct Case {
    std::size_t candidates;
    float fraction;
    std::size_t masked;
  };
  // A fraction of 0.15 of 10 candidates is 1.5 and rounds up to 2; a single candidate at 0.15
  // still gives one masked word, while 20 at 0.25 is exactly 5. Fraction 0 masks nothing.
  const Case cases[] = {{10, 0.15f, 2}, {10, 0.f, 0}, {20, 0.25f, 5}, {1, 0.15f, 1}, {7, 1.f, 7}};
  for(const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.candidates) + " x " + std::to_string(c.fraction));
    // Two lines: the class symbol, candidates shared out, a separator each; specials never count.
    std::vector<std::vector<std::uint32_t>> lines(2, std::vector<std::uint32_t>{kCls});
    // Candidate i goes to line i % 2 with an id from 5 to 15, so odd counts leave the second line
    // shorter and padded: with one candidate it is just [CLS] [SEP] and a padding position.
    for(std::size_t i = 0; i < c.candidates; ++i)
      lines[i % 2].push_back(5 + static_cast<std::uint32_t>(i % 11));
    for(auto& l : lines)
      l.push_back(kSep);
    auto batch = batchOf(lines);
    // This must be a copy: the constructor below overwrites words in the same sub-batch.
    const auto before = batch->front()->wordIds();
    std::mt19937 engine(7);
    BertBatch bert(batch, engine, c.fraction, "[MASK]", "[SEP]", "[CLS]", 2);

    ASSERT_EQ(bert.maskedPositions().size(), c.masked);
    ASSERT_EQ(bert.maskedWords().size(), c.masked);
    std::set<std::uint32_t> distinct(bert.maskedPositions().begin(), bert.maskedPositions().end());
    EXPECT_EQ(distinct.size(), c.masked);
    const auto& after = batch->front()->wordIds();  // the caller's sub-batch is the one masked
    for(std::size_t i = 0; i < c.masked; ++i) {
      // Positions are flat indices into the sub-batch's word list, not positions within a
      // sentence.
      const std::uint32_t p = bert.maskedPositions()[i];
      EXPECT_EQ(bert.maskedWords()[i], before[p]);
      EXPECT_GE(before[p].toWordIndex(), 5u);  // never a class, separator, end or padding
      const std::uint32_t now = after[p].toWordIndex();
      EXPECT_TRUE(now == kMask || now >= 5) << now;
    }
    for(std::size_t p = 0; p < after.size(); ++p)
      if(!distinct.count(static_cast<std::uint32_t>(p)))
        EXPECT_EQ(after[p], before[p]) << p;
  }
}

TEST_F(BertData, MasksNothingWhenEveryWordIsASymbol) {
  // The first line ends in a real </s> (id 0, mask 1) and the second is padded with id 0 at mask
  // 0, so both kinds of zero are covered. With no candidates even fraction 1 must give empty
  // lists.
  auto batch = batchOf({{kCls, kSep, 0}, {kCls, kSep}});
  std::mt19937 engine(1);
  BertBatch bert(batch, engine, 1.f, "[MASK]", "[SEP]", "[CLS]", 2);
  EXPECT_TRUE(bert.maskedPositions().empty());
  EXPECT_TRUE(bert.maskedWords().empty());
}

// Over many draws: about 80 % become the mask, 10 % stay and 10 % become a random word that is
// never a symbol; the choices are in shuffled order.
TEST_F(BertData, ReplacementsFollowTheirProportionsAndNeverYieldSymbols) {
  std::vector<std::uint32_t> line{kCls};
  // Ids cycle through 5 to 15, and at fraction 1 all 400 are chosen, which gives the counts below
  // a fixed total.
  for(int i = 0; i < 400; ++i)
    line.push_back(5 + i % 11);
  line.push_back(kSep);
  auto batch = batchOf({line});
  const auto before = batch->front()->wordIds();
  std::mt19937 engine(11);
  BertBatch bert(batch, engine, 1.f, "[MASK]", "[SEP]", "[CLS]", 2);
  ASSERT_EQ(bert.maskedPositions().size(), 400u);
  int masks = 0, same = 0;
  for(std::uint32_t p : bert.maskedPositions()) {
    const std::uint32_t now = batch->front()->wordIds()[p].toWordIndex();
    ASSERT_TRUE(now != 0 && now != kCls && now != kSep) << now;
    // A comparison adds 1 when true. An unchanged word may come from the share that stays or from
    // a random draw that hits the same word, so slightly more than 40 are expected.
    masks += now == kMask;
    same += now == before[p].toWordIndex();
  }
  // Of 400 choices about 320 should be masks, with a standard deviation of sqrt(400 · 0.8 · 0.2) =
  // 8, so the bounds lie five deviations away on either side.
  EXPECT_GT(masks, 280);
  EXPECT_LT(masks, 360);
  EXPECT_GT(same, 20);
  EXPECT_LT(same, 90);
  // Positions in ascending order would show that no shuffle took place; 400 shuffled positions
  // have practically no chance of coming out sorted.
  EXPECT_FALSE(std::is_sorted(bert.maskedPositions().begin(), bert.maskedPositions().end()));
}

TEST_F(BertData, NumbersSentencesBySeparatorsWithinTheTypeVocabulary) {
  // Line 0: [CLS] w [SEP] w [SEP] + 2 padding; line 1: [CLS] w [SEP] [SEP] [SEP] w w (no padding).
  const std::vector<std::vector<std::uint32_t>> lines{{kCls, 5, kSep, 6, kSep}, {kCls, 7, kSep, kSep, kSep, 8, 9}};
  struct Case {
    int types;
    std::vector<std::uint32_t> line0, line1;
  };
  const Case cases[] = {{2, {0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 1, 1, 1, 1}},
                        {3, {0, 0, 0, 1, 1, 2, 2}, {0, 0, 0, 1, 2, 2, 2}}};
  for(const auto& c : cases) {
    SCOPED_TRACE(c.types);
    auto batch = batchOf(lines);
    BertBatch bert(batch, "[SEP]", "[CLS]", c.types);
    const auto& idx = bert.sentenceIndices();
    // Two lines of width 7, padding included, are numbered position by position: the entry for
    // position t is at t * 2 + line.
    ASSERT_EQ(idx.size(), 14u);
    for(std::size_t t = 0; t < 7; ++t) {
      EXPECT_EQ(idx[t * 2 + 0], c.line0[t]) << t;
      EXPECT_EQ(idx[t * 2 + 1], c.line1[t]) << t;
    }
    EXPECT_TRUE(bert.maskedPositions().empty());
  }
}

TEST_F(BertData, SymbolChecksComeBeforeAnyWordChanges) {
  struct Case {
    const char *mask, *sep, *cls, *message;
  };
  // Each row corrects one more symbol than the one before, so the messages also show the order of
  // the checks: mask, separator, class.
  const Case cases[] = {
      {"[M]", "[S]", "[C]", "BERT masking symbol [M] not found in vocabulary"},
      {"[MASK]", "[S]", "[C]", "BERT separator symbol [S] not found in vocabulary"},
      {"[MASK]", "[SEP]", "[C]", "BERT class symbol [C] not found in vocabulary"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto batch = batchOf({{kCls, 5, 6, 7, kSep}, {kCls, 8, kSep}});
    const auto before = batch->front()->wordIds();
    std::mt19937 engine(3);
    const std::string message =
        qn::test::fatalMessage([&] { BertBatch bert(batch, engine, 1.f, c.mask, c.sep, c.cls, 2); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Fraction 1 would have chosen all four candidates, so unchanged words show that the symbols
    // were looked up before masking. Without that order a caller who catches the failure would be
    // left with a masked batch.
    EXPECT_EQ(batch->front()->wordIds(), before);
  }
  auto batch = batchOf({{kCls, 5, kSep}});
  EXPECT_NE(qn::test::fatalMessage([&] {
              BertBatch bert(batch, "[S]", "[CLS]", 2);
            }).find("BERT separator symbol [S] not found in vocabulary"),
            std::string::npos);
}

// A BERT model of random weights: width 8, 2 heads, one layer, tied embeddings "Wemb".
std::shared_ptr<Options> bertOptions(const std::string& type) {
  auto o = qn::test::tinyModelOptions();
  // The second vocabulary size, 2, is the number of sentence labels. Zero dropout keeps a training
  // graph comparable with an inference graph, which the whole-batch test relies on.
  o->set("type", type, "dim-vocabs", std::vector<int>{static_cast<int>(kVocab), 2}, "enc-depth", 1,
         "tied-embeddings-all", true, "inference", false, "transformer-dropout", 0.f, "transformer-dropout-attention",
         0.f, "transformer-dropout-ffn", 0.f);
  o->set("bert-type-vocab-size", 2, "bert-class-symbol", std::string("[CLS]"), "bert-sep-symbol", std::string("[SEP]"),
         "bert-mask-symbol", std::string("[MASK]"), "bert-masking-fraction", 0.5f);
  return o;
}

TEST_F(BertData, ModelsMaskTheBatchAndScoreEveryHead) {
  for(const std::string type : {"bert", "bert-classifier"}) {
    SCOPED_TRACE(type);
    auto model = std::dynamic_pointer_cast<tavrin::BertEncoderClassifier>(
        tavrin::models::createModelFromOptions(bertOptions(type), tavrin::models::usage::raw));
    ASSERT_TRUE(model);
    auto graph = qn::test::modelGraph(false);
    auto batch = batchOf({{kCls, 5, 6, kSep, 7, 8, kSep}, {kCls, 9, 10, 11, kSep}, {kCls, 12, kSep}});
    const auto before = batch->front()->wordIds();
    // apply takes the plain corpus batch and makes the BERT batch itself; for "bert" this masks
    // the words of the caller's batch in place, for "bert-classifier" it leaves them alone.
    auto states = model->apply(graph, batch);
    graph->forward();
    if(type == "bert") {
      ASSERT_EQ(states.size(), 2u);
      // 8 candidates at 0.5: four rows of scores over the vocabulary, labelled by the old words.
      EXPECT_EQ(states[0]->getLogProbs()->shape(), tavrin::Shape({4, static_cast<int>(kVocab)}));
      EXPECT_EQ(states[0]->getTargetWords().size(), 4u);
      EXPECT_NE(batch->front()->wordIds(), before);
      EXPECT_TRUE(graph->get("masked-lm_ff_ln_scale"));
      EXPECT_TRUE(graph->get("next-sentence_ff_logit_l1_W"));
    } else {
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(batch->front()->wordIds(), before);
      EXPECT_TRUE(graph->get("classifier_ff_logit_l2_Wt"));
    }
    EXPECT_TRUE(graph->get("Wtype"));
    // The sentence head comes last in both models, so back() finds it whether or not a masked-word
    // head precedes it. Its scores have one row per sentence and one column per label.
    const auto& sentence = states.back();
    EXPECT_EQ(sentence->getLogProbs()->shape(), tavrin::Shape({1, 1, 3, 2}));
    EXPECT_EQ(idsOf(sentence->getTargetWords()), (std::vector<std::uint32_t>{0, 1, 0}));
  }
  // A plain corpus batch cannot reach the encoder.
  auto encoder = std::make_shared<tavrin::BertEncoder>(nullptr, bertOptions("bert"));
  auto graph = qn::test::modelGraph(false);
  // Built directly, the encoder gets no conversion from the model's apply, so the plain batch is
  // refused.
  EXPECT_NE(qn::test::fatalMessage([&] {
              encoder->build(graph, batchOf({{kCls, 5, kSep}}));
            }).find("Batch must be BertBatch for BERT training or fine-tuning"),
            std::string::npos);
  // An unknown type passes the constructor and is refused only in apply.
  auto unknown = std::make_shared<tavrin::BertEncoderClassifier>(bertOptions("bert-x"));
  EXPECT_NE(qn::test::fatalMessage([&] {
              unknown->apply(graph, batchOf({{kCls, 5, kSep}}));
            }).find("Unknown BERT-style model: bert-x"),
            std::string::npos);
}

// The classifier cost: one cross-entropy part per head, the masked words first.
TEST_F(BertData, ClassifierCostHasOnePartPerHeadInOrder) {
  auto options = bertOptions("bert");
  auto model = tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw);
  tavrin::models::Trainer trainer(model, std::make_shared<tavrin::models::EncoderClassifierCECost>(options));
  auto graph = qn::test::modelGraph(false);
  auto loss =
      trainer.build(graph, batchOf({{kCls, 5, 6, kSep, 7, 8, kSep}, {kCls, 9, 10, 11, kSep}, {kCls, 12, kSep}}));
  graph->forward();
  ASSERT_EQ(loss->parts().size(), 2u);
  // The counts are the numbers of labels scored: four masked words (8 candidates at 0.5), three
  // sentences, and their sum for the whole loss.
  EXPECT_EQ(qn::test::valuesOf(loss->parts()[0].count()), std::vector<float>{4.f});
  EXPECT_EQ(qn::test::valuesOf(loss->parts()[1].count()), std::vector<float>{3.f});
  EXPECT_EQ(qn::test::valuesOf(loss->count()), std::vector<float>{7.f});
}

// An inference graph encodes sentences of similar width apart; the type embeddings are numbered
// over the whole batch, so the BERT encoder keeps the batch whole, and gives the same context.
TEST_F(BertData, InferenceEncodesTheWholeBatch) {
  // Widths of 10 and 3 make the lines candidates for separate encoding. The sentence numbers form
  // one flat list over the full width, which would no longer line up with a narrower part of the
  // batch.
  auto lines = std::vector<std::vector<std::uint32_t>>{{kCls, 5, 6, kSep, 7, 8, 9, 10, 11, kSep}, {kCls, 9, kSep}};
  std::vector<std::vector<float>> contexts;
  for(bool inference : {false, true}) {
    SCOPED_TRACE(inference);
    auto options = bertOptions("bert-classifier");
    options->set("inference", inference);
    auto model = std::dynamic_pointer_cast<tavrin::BertEncoderClassifier>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    // Each pass has a fresh graph with its own initial weights, so the comparison below also
    // depends on both graphs initialising them alike.
    auto graph = qn::test::modelGraph(inference);
    auto batch = std::make_shared<BertBatch>(batchOf(lines), "[SEP]", "[CLS]", 2);
    auto state = model->getEncoders()[0]->build(graph, batch);
    graph->forward();
    contexts.push_back(qn::test::valuesOf(state->getContext()));
  }
  ASSERT_EQ(contexts[0].size(), contexts[1].size());
  for(std::size_t i = 0; i < contexts[0].size(); ++i)
    EXPECT_NEAR(contexts[0][i], contexts[1][i], 1e-5) << i;
}

TEST_F(BertData, HeadsAndEncoderRefuseWhatTheyCannotBuild) {
  auto graph = qn::test::modelGraph(false);
  // The sentence numbers here are 0 0 0 1 1 2: with three types allowed, the batch has an index 2
  // that a two-row table lacks.
  auto batch = std::make_shared<BertBatch>(batchOf({{kCls, 5, kSep, 6, kSep, 7}}), "[SEP]", "[CLS]", 3);
  auto options = bertOptions("bert");
  // Only the heads get the unsupported activation; the encoder below is built from separate
  // options.
  options->set("transformer-ffn-activation", std::string("tanh"));
  auto encoder = std::make_shared<tavrin::BertEncoder>(nullptr, bertOptions("bert"));
  auto state = encoder->build(graph, batch);
  tavrin::BertMaskedLM masked(nullptr, options->cloneWith("index", 0));
  EXPECT_NE(qn::test::fatalMessage([&] {
              masked.apply(graph, batch, {state});
            }).find("Activation function tanh not supported in BERT masked LM"),
            std::string::npos);
  tavrin::BertClassifier nsp(nullptr, options);
  EXPECT_NE(qn::test::fatalMessage([&] {
              nsp.apply(graph, batch, {state, state});
            }).find("Currently we only support a single encoder BERT model"),
            std::string::npos);
  // The head still has the unsupported activation, yet it complains of the batch: the batch type
  // is checked first. The qualified batchOf is the shared helper, not the fixture's function.
  EXPECT_NE(qn::test::fatalMessage([&] {
              masked.apply(graph, qn::test::batchOf({{5}}), {state});
            }).find("Batch must be BertBatch for BERT training"),
            std::string::npos);
  // Fixed (sinusoidal) type embeddings have rows for two sentences only.
  auto fixed = std::make_shared<tavrin::BertEncoder>(
      nullptr, bertOptions("bert")->cloneWith("bert-train-type-embeddings", false));
  EXPECT_NE(qn::test::fatalMessage([&] {
              fixed->build(graph, batch);
            }).find("Sentence index 2 has no row in the fixed type embeddings"),
            std::string::npos);
  // Two sentences use indices 0 and 1, both of which have a row. fatalMessage returns the text in
  // parentheses when nothing failed.
  auto twoTypes = std::make_shared<BertBatch>(batchOf({{kCls, 5, kSep, 6, kSep}}), "[SEP]", "[CLS]", 2);
  EXPECT_EQ(qn::test::fatalMessage([&] { fixed->build(graph, twoTypes); }), "(no fatal check)");
}

// The stored configuration leaves out the keys a model kind does not have, and no decoder
// configuration is written beside the model.
TEST_F(BertData, SavedModelsStoreOnlyTheirOwnKeys) {
  auto options = bertOptions("bert-classifier");
  // All three keys are set on shared options; what is left out depends on the model kind, as the
  // pooler below keeps transformer-pool from this same object.
  options->set("transformer-pool", true, "output-omit-bias", true, "original-type", std::string("bert-classifier"));
  auto model = std::dynamic_pointer_cast<tavrin::EncoderClassifier>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  const auto config = model->modelConfigNode();
  EXPECT_FALSE(config["transformer-pool"]);
  EXPECT_FALSE(config["output-omit-bias"]);
  // The class symbol is dropped although bertOptions sets it, while the size of the type
  // vocabulary is kept.
  EXPECT_FALSE(config["bert-class-symbol"]);
  EXPECT_EQ(config["type"].as<std::string>(), "bert-classifier");
  EXPECT_EQ(config["bert-type-vocab-size"].as<int>(), 2);

  tavrin::EncoderPooler pooler(options);
  EXPECT_TRUE(pooler.modelConfigNode()["transformer-pool"]);
  EXPECT_FALSE(pooler.modelConfigNode()["output-omit-bias"]);
  // This compares pointers: the pooler keeps the caller's object, so the filtering must not erase
  // keys from it.
  EXPECT_EQ(pooler.getOptions(), options);

  auto graph = qn::test::modelGraph(false);
  // The parameters come into being while the graph is built and get their values in forward, so
  // both steps precede save.
  model->apply(graph, batchOf({{kCls, 5, kSep}}));
  graph->forward();
  qn::test::CaptureStderr quiet;
  model->save(graph, dir / "model.npz", /*saveTranslatorConfig=*/true);
  EXPECT_TRUE(std::ifstream(dir / "model.npz").good());
  EXPECT_FALSE(std::ifstream(dir / "model.npz.decoder.yml").good());
}

// ---- poolers ----

struct Pooling : ::testing::Test {
  Pooling() { tavrin::enableThrowOnAbort(); }

  // An encoder state over [1, positions, batch, width] values and [1, positions, batch, 1] mask.
  std::shared_ptr<tavrin::EncoderState> state(int positions, int batch, int width, const std::vector<float>& values,
                                              const std::vector<float>& mask) {
    // Values run position first, then sentence, then width, which is how the literals in the tests
    // are to be read.
    return std::make_shared<tavrin::EncoderState>(qn::test::constantOf(graph, {1, positions, batch, width}, values),
                                                  qn::test::constantOf(graph, {1, positions, batch, 1}, mask), nullptr);
  }

  std::shared_ptr<tavrin::ExpressionGraph> graph = qn::test::modelGraph();
};

TEST_F(Pooling, MaxAndSliceReadTheRealWords) {
  // Two positions, two sentences, width 2; sentence 1's second position is padding holding 0.
  auto s = state(2, 2, 2, {-3, -4, 5, 6, /**/ -1, -8, 0, 0}, {1, 1, 1, 0});
  auto o = std::make_shared<Options>();
  auto maxOut = tavrin::MaxPooler(nullptr, o).apply(graph, nullptr, {s});
  auto sliceOut = tavrin::SlicePooler(nullptr, o).apply(graph, nullptr, {s});
  graph->forward();
  ASSERT_EQ(maxOut.size(), 1u);
  EXPECT_EQ(maxOut[0]->shape(), tavrin::Shape({1, 1, 2, 2}));
  // For sentence 0, max(-3, -1) = -1 and max(-4, -8) = -4, so the two components may come from
  // different positions. The slice instead takes position 0 whole, (-3, -4).
  EXPECT_EQ(qn::test::valuesOf(maxOut[0]), (std::vector<float>{-1, -4, 5, 6}));
  EXPECT_EQ(sliceOut[0]->shape(), tavrin::Shape({1, 1, 2, 2}));
  EXPECT_EQ(qn::test::valuesOf(sliceOut[0]), (std::vector<float>{-3, -4, 5, 6}));
  EXPECT_NE(qn::test::fatalMessage([&] {
              tavrin::MaxPooler(nullptr, o).apply(graph, nullptr, {s, s});
            }).find("Pooler expects exactly one encoder state"),
            std::string::npos);
}

TEST_F(Pooling, SimilarityIsTheCosineClippedAtZero) {
  // Sentence 0 anti-parallel, sentence 1 parallel; one position each.
  auto a = state(1, 2, 2, {1, 2, 3, 4}, {1, 1});
  // The vectors are -2 and 2 times those of a. The cosine ignores the size of the factor, so the
  // results are -1, clipped to 0, and 1; a plain dot product would give 50 for sentence 1.
  auto b = state(1, 2, 2, {-2, -4, 6, 8}, {1, 1});
  auto o = std::make_shared<Options>("original-type", std::string("transformer"));
  auto out = tavrin::SimPooler(nullptr, o).apply(graph, nullptr, {a, b});
  graph->forward();
  ASSERT_EQ(out.size(), 1u);
  const auto v = qn::test::valuesOf(out[0]);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 0.f);
  EXPECT_NEAR(v[1], 1.f, 1e-6);

  // "laser" pools the maximum over the real words, "transformer" takes position 0 as it is.
  auto a2 = state(2, 1, 2, {1, 0, 0, 1}, {1, 1});
  // The second position is padding with large values. The maxima over real words are (1, 1) and
  // (0, 1), cosine 1/sqrt(2); counting the padding would turn the latter into (9, 1) and give
  // about 0.78. Position 0 alone gives (1, 0) against (0, 1), which is 0.
  auto b2 = state(2, 1, 2, {0, 1, 9, -9}, {1, 0});
  for(const auto& [type, want] : std::vector<std::pair<std::string, float>>{
          {"laser", 1.f / std::sqrt(2.f)}, {"laser-sim", 1.f / std::sqrt(2.f)}, {"transformer", 0.f}}) {
    SCOPED_TRACE(type);
    auto o2 = std::make_shared<Options>("original-type", type);
    auto pooled = tavrin::SimPooler(nullptr, o2).apply(graph, nullptr, {a2, b2});
    graph->forward();
    EXPECT_NEAR(qn::test::valuesOf(pooled[0]).at(0), want, 1e-6);
  }

  struct Case {
    const char* type;
    std::size_t states;
    const char* message;
  };
  // The s2s case has a valid number of states, so it is the type that is refused. The last case
  // shows that, without rank training, a third state is refused rather than ignored.
  const Case failures[] = {{"s2s", 2, "Don't know what type of pooler to use for model type s2s"},
                           {"transformer", 1, "SimPooler expects at least two encoder states not 1"},
                           {"laser", 3, "We are expecting two inputs for similarity computation"}};
  for(const auto& c : failures) {
    SCOPED_TRACE(c.message);
    auto opts = std::make_shared<Options>("original-type", std::string(c.type));
    std::vector<std::shared_ptr<tavrin::EncoderState>> states(c.states, a);
    EXPECT_NE(
        qn::test::fatalMessage([&] { tavrin::SimPooler(nullptr, opts).apply(graph, nullptr, states); }).find(c.message),
        std::string::npos);
  }
}

TEST_F(Pooling, RankTrainingGivesTrueAndWrongPairScores) {
  const int B = 3, D = 2;
  // Sources (1, 0), (0, 1), (1, 1) against targets (2, 1), (-1, 3), (0.5, -2) give the true-pair
  // scores 2, 3 and -1.5: plain dot products, neither normalised nor clipped as in the similarity
  // mode.
  const std::vector<float> src{1, 0, 0, 1, 1, 1}, trg{2, 1, -1, 3, 0.5f, -2};
  auto o = std::make_shared<Options>("original-type", std::string("transformer"), "train-embedder-rank",
                                     std::vector<float>{0.3f, 0.f});
  auto out = tavrin::SimPooler(nullptr, o)
                 .apply(graph, nullptr, {state(1, B, D, src, {1, 1, 1}), state(1, B, D, trg, {1, 1, 1})});
  graph->forward();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->shape(), tavrin::Shape({3, 1}));
  EXPECT_EQ(out[1]->shape(), tavrin::Shape({3, 3}));
  EXPECT_EQ(out[2]->shape(), tavrin::Shape({3, 3}));
  const auto pos = qn::test::valuesOf(out[0]), neg = qn::test::valuesOf(out[1]), negT = qn::test::valuesOf(out[2]);
  for(int i = 0; i < B; ++i)
    for(int j = 0; j < B; ++j) {
      const float d = src[i * D] * trg[j * D] + src[i * D + 1] * trg[j * D + 1];
      if(i == j) {
        EXPECT_FLOAT_EQ(pos[i], d);
        // The wrong pairs join a source with the other sentences' targets; the diagonal, where the
        // true pair sits, is zeroed. Row 0 is (0, -1, 0.5).
        EXPECT_EQ(neg[i * B + j], 0.f);
      } else {
        EXPECT_FLOAT_EQ(neg[i * B + j], d);
      }
      // The third output is the same table seen from the target side, so it has to be the
      // transpose of the second.
      EXPECT_EQ(negT[j * B + i], neg[i * B + j]);
    }

  // Five inputs: the true pair and three given negatives, each seen from both sides.
  tavrin::initLoggers();
  qn::test::CaptureStderr logged;
  std::vector<std::shared_ptr<tavrin::EncoderState>> five;
  for(int k = 0; k < 5; ++k)
    five.push_back(state(1, B, D, qn::test::randomValues(B * D, 10 + k), {1, 1, 1}));
  auto provided = tavrin::SimPooler(nullptr, o).apply(graph, nullptr, five);
  graph->forward();
  ASSERT_EQ(provided.size(), 3u);
  EXPECT_EQ(provided[0]->shape(), tavrin::Shape({1, 1, 3, 1}));
  // The last dimension is now the number of given negatives, five states less two, and only
  // happens to equal the batch size. These shapes also have two leading ones that the two-state
  // outputs above lack.
  EXPECT_EQ(provided[1]->shape(), tavrin::Shape({1, 1, 3, 3}));
  EXPECT_EQ(provided[2]->shape(), tavrin::Shape({1, 1, 3, 3}));
  EXPECT_NE(logged.text().find("Using provided 3 negative examples"), std::string::npos);
}

TEST_F(Pooling, EncoderPoolerNeedsExactlyOnePoolerAndGivesNoLogits) {
  auto options = qn::test::tinyModelOptions();
  options->set("type", std::string("transformer"));
  auto model = std::make_shared<tavrin::EncoderPooler>(options);
  // The encoder is in place, so the checks below turn on the number of poolers alone: first none,
  // then two.
  model->addEncoder(std::make_shared<tavrin::EncoderTransformer>(nullptr, options));
  auto batch = qn::test::batchOf({{3, 4, 5}});
  EXPECT_NE(qn::test::fatalMessage([&] { model->apply(graph, batch); }).find("Expected exactly one pooler"),
            std::string::npos);
  model->addPooler(std::make_shared<tavrin::SlicePooler>(nullptr, options));
  model->addPooler(std::make_shared<tavrin::MaxPooler>(nullptr, options));
  EXPECT_NE(qn::test::fatalMessage([&] { model->apply(graph, batch); }).find("Expected exactly one pooler"),
            std::string::npos);
  // The model still has two poolers here, but the refusal is about logits: through the interface's
  // build it does not get as far as counting them.
  std::shared_ptr<tavrin::models::IModel> asModel = model;
  EXPECT_NE(qn::test::fatalMessage([&] { asModel->build(graph, batch); }).find("Poolers cannot produce Logits"),
            std::string::npos);
}

// ---- factory ----

std::string prefixOf(const std::shared_ptr<Options>& o, const char* fallback) {
  return o->get<std::string>("prefix", fallback);
}

TEST(EmbedderAndBertArrangements, BuildTheirEncodersAndHeads) {
  using tavrin::models::usage;
  struct Case {
    const char* type;
    usage use;
    const char* extra;  // "", "similarity" or "rank"
    std::size_t encoders;
    std::vector<std::string> heads;  // classifier prefix:type:index, or the pooler's type
  };
  // A head's index matches the stream its labels come from: masked words belong to stream 0 and
  // sentence labels to stream 1, which is why a lone classifier still has index 1.
  const Case cases[] = {
      {"bert", usage::raw, "", 1, {"masked-lm:bert-masked-lm:0", "next-sentence:bert-classifier:1"}},
      {"bert-classifier", usage::raw, "", 1, {"classifier:bert-classifier:1"}},
      {"transformer", usage::embedding, "", 1, {"slice-pooler"}},
      {"transformer", usage::embedding, "similarity", 2, {"sim-pooler"}},
      {"transformer", usage::raw, "rank", 3, {"sim-pooler"}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.extra);
    auto options = bertOptions(c.type);
    options->set("dim-vocabs", std::vector<int>{static_cast<int>(kVocab), 2});
    if(std::string(c.extra) == "similarity")
      options->set("compute-similarity", true);
    tavrin::initLoggers();
    qn::test::CaptureStderr logged;
    // Three vocabulary sizes go with three encoders. They differ, so the check on dim-vocabs below
    // shows that the first one, 16, is used for every encoder.
    if(std::string(c.extra) == "rank")
      options->set("train-embedder-rank", std::vector<float>{0.3f, 0.f}, "dim-vocabs", std::vector<int>{16, 9, 7});
    auto model = tavrin::models::createModelFromOptions(options, c.use);
    if(auto bert = std::dynamic_pointer_cast<tavrin::BertEncoderClassifier>(model)) {
      EXPECT_EQ(bert->getOptions()->get<std::string>("original-type"), c.type);
      EXPECT_EQ(bert->getOptions()->get<int>("usage"), static_cast<int>(c.use));
      ASSERT_EQ(bert->getEncoders().size(), c.encoders);
      ASSERT_TRUE(std::dynamic_pointer_cast<tavrin::BertEncoder>(bert->getEncoders()[0]));
      EXPECT_EQ(bert->getEncoders()[0]->getOptions()->get<int>("index"), 0);
      ASSERT_EQ(bert->getClassifiers().size(), c.heads.size());
      for(std::size_t i = 0; i < c.heads.size(); ++i) {
        const auto& cls = bert->getClassifiers()[i];
        const auto o = cls->getOptions();
        const bool masked = std::dynamic_pointer_cast<tavrin::BertMaskedLM>(cls) != nullptr;
        EXPECT_EQ(masked, o->get<std::string>("type") == "bert-masked-lm");
        EXPECT_EQ(
            prefixOf(o, "classifier") + ":" + o->get<std::string>("type") + ":" + std::to_string(o->get<int>("index")),
            c.heads[i]);
        EXPECT_EQ(cls->prefix(), prefixOf(o, "classifier"));
        EXPECT_EQ(o->get<std::string>("bert-mask-symbol"), "[MASK]");  // the parent's keys reach it
      }
      continue;
    }
    auto pooled = std::dynamic_pointer_cast<tavrin::EncoderPooler>(model);
    ASSERT_TRUE(pooled);
    const auto mo = pooled->getOptions();
    EXPECT_EQ(mo->get<std::string>("original-type"), c.type);
    EXPECT_EQ(mo->get<int>("usage"), static_cast<int>(c.use));
    // Round brackets make this a count and a value: as many copies of 16 as there are encoders.
    // The {16, 2} set above thus becomes {16} for one encoder and {16, 16} for two.
    EXPECT_EQ(mo->get<std::vector<int>>("dim-vocabs"), std::vector<int>(c.encoders, 16));
    EXPECT_EQ(mo->get<std::vector<std::string>>("input-types"), std::vector<std::string>(c.encoders, "sequence"));
    ASSERT_EQ(pooled->getEncoders().size(), c.encoders);
    for(std::size_t i = 0; i < c.encoders; ++i) {
      EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::EncoderTransformer>(pooled->getEncoders()[i]));
      EXPECT_EQ(pooled->getEncoders()[i]->getOptions()->get<int>("index"), static_cast<int>(i));
    }
    ASSERT_EQ(pooled->getPoolers().size(), 1u);
    const auto& pooler = pooled->getPoolers()[0];
    EXPECT_EQ(pooler->getOptions()->get<std::string>("type"), c.heads[0]);
    if(c.heads[0] == "sim-pooler")
      EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::SimPooler>(pooler));
    else
      EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::SlicePooler>(pooler));
    if(std::string(c.extra) == "rank") {
      EXPECT_NE(logged.text().find("Using 3 input fields for embedder ranking training"), std::string::npos);
    }
  }
}

TEST(EmbedderAndBertArrangements, RefuseWhatTheyCannotBuild) {
  using tavrin::models::usage;
  struct Case {
    const char* type;
    usage use;
    bool rank;
    const char* message;
  };
  // In the third case it is the rank option that brings the transformer under the embedder's
  // limits on usage; in the last the usage fits, but lm is not a type with an encoder.
  const Case cases[] = {
      {"bert", usage::translation, false, "'usage' parameter 'translation' cannot be applied to model type: bert"},
      {"bert-classifier", usage::translation, false,
       "'usage' parameter 'translation' cannot be applied to model type: bert-classifier"},
      {"transformer", usage::translation, true,
       "'usage' parameter 'translation' cannot be applied to model type: transformer"},
      {"lm", usage::embedding, false, "Unknown encoder type"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto options = bertOptions(c.type);
    if(c.rank)
      options->set("train-embedder-rank", std::vector<float>{0.3f, 0.f});
    EXPECT_NE(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(options, c.use); }).find(c.message),
              std::string::npos);
  }
  // A rank option that is neither a list nor a text is refused whatever the usage.
  for(auto use : {usage::embedding, usage::raw}) {
    auto options = bertOptions("transformer");
    // The text makes the option a map with a margin key instead of a list such as [0.3, 0]. The
    // message is compared whole, so a refusal for another reason would not pass.
    options->parse("train-embedder-rank: {margin: 1}\ncompute-similarity: true");
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(options, use); }), "Wrong node type");
  }
  // The factory accepts the type and refuses it only in construct; a null graph is enough because
  // the refusal comes before a graph is needed.
  tavrin::models::ClassifierFactory unknown("type", std::string("softmax"));
  EXPECT_NE(qn::test::fatalMessage([&] { unknown.construct(nullptr); }).find("Unknown classifier type"),
            std::string::npos);
}

}  // namespace
