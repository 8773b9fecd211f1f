// The label-wise losses on a batch of two sentences of two positions over three words, against
// values computed by hand (and checked with PyTorch's cross_entropy and softmax): smoothing,
// masks, sentence and word weights, unlikelihood on flagged words, the rescorer's sentence and
// word scores, the reduction's counts, the fatal checks and the factory's choice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/loss.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::valuesOf;
using tavrin::NodePtr;
using tavrin::RationalLoss;
namespace inits = tavrin::inits;

// Rows in position-major order (t0 s0, t0 s1, t1 s0, t1 s1), one label each; the last one is
// padding. Cross-entropy per row: 0.4076060, log 3, 0.1698460, 1.1041306; with smoothing 0.1:
// 0.5076060, log 3, 0.3365127, 1.1207973. Unlikelihood -log(1 - p(label)): 1.0943443,
// 0.4054651, 1.8565843, 0.4027173.
const std::vector<float> kLogits = {1, 2, 0, 0, 0, 0, 2, 0, -1, 0.5f, -0.5f, 1};
// One label per row of kLogits, in the same position-major order. The padding row also needs a
// label, because its loss is computed before the mask removes it.
const std::vector<std::uint32_t> kLabels = {1, 2, 0, 0};
// The zero falls on t1 s1, so sentence 0 has two words and sentence 1 has one; the expected counts
// of 3, or 2 and 1, come from here.
const std::vector<float> kMask = {1, 1, 1, 0};
// The expected values are rounded to seven decimals and the losses are computed in float32, so
// exact comparison would be too strict.
const float kTol = 1e-5f;

struct Batch {
  // Must stay the first member: the initialisers of logits and mask create their nodes in this
  // graph, and members are initialised in declaration order.
  std::shared_ptr<tavrin::ExpressionGraph> graph = layersGraph();
  // Laid out as [positions x sentences x words], so axis -3 is time, -2 the batch and -1 the
  // vocabulary in the axis lists below.
  tavrin::Logits logits{graph->constant({2, 2, 3}, inits::fromVector(kLogits))};
  tavrin::Words labels;
  NodePtr mask = graph->constant({2, 2, 1}, inits::fromVector(kMask));
  Batch() {
    for(auto i : kLabels)
      labels.push_back(tavrin::Word::fromWordIndex(i));
  }
  // Weights as the data weighting lays them out: [1 x positions (or 1) x sentences x 1].
  NodePtr weights(const std::vector<float>& w) const {
    // Two sentences are assumed, so the list needs an even length: 2 values give one position,
    // which applies a sentence's weight to all its words, and 4 values give two positions, one
    // weight per word.
    const int positions = static_cast<int>(w.size()) / 2;
    return graph->constant({1, positions, 2, 1}, inits::fromVector(w));
  }
};

void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
  // The size check stops this helper before the loop could index past the shorter list. It leaves
  // only the helper, so the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for(std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], kTol) << i;
}

TEST(CrossEntropyLoss, SummedOverTimeAndBatch) {
  struct Case {
    std::string what;
    float smoothing;
    bool masked;
    std::vector<float> weights;  // empty: none; 2 per sentence, 4 per word
    float loss, count;
  };
  // The losses are sums of the row values listed above. Masked: 0.4076060 + 1.0986123 + 0.1698460
  // = 1.6760643. Sentence weights 2 and 0.5 give 2 * (0.5076060 + 0.3365127) + 0.5 * 1.0986123 =
  // 2.2375436. Word weights give 0.4076060 + 3 * 1.0986123 + 0.5 * 0.1698460 = 3.7883659, and the
  // padding's 7 has no effect. The count stays 3 in the weighted cases, as weights scale the loss
  // but not the number of labels.
  const Case cases[] = {
      {"unmasked: every row, count from the element ratio", 0, false, {}, 2.7801949f, 4},
      {"masked", 0, true, {}, 1.6760643f, 3},
      {"smoothed", 0.1f, true, {}, 1.9427310f, 3},
      {"smoothed, sentence weights 2 and 0.5", 0.1f, true, {2, 0.5f}, 2.2375436f, 3},
      {"word weights, padding's weight masked", 0, true, {1, 3, 0.5f, 7}, 3.7883659f, 3},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch b;
    // Summing over time and batch leaves a single element. Without a mask the count is the ratio
    // of elements before and after the sum, 4 / 1 = 4.
    tavrin::CrossEntropyLoss loss({-3, -2}, c.smoothing, 1.f);
    RationalLoss r =
        loss.apply(b.logits, b.labels, c.masked ? b.mask : nullptr, c.weights.empty() ? nullptr : b.weights(c.weights));
    b.graph->forward();
    EXPECT_EQ(r.loss()->shape().elements(), 1);
    expectNear(valuesOf(r.loss()), {c.loss});
    expectNear(valuesOf(r.count()), {c.count});
  }
}

TEST(SequenceUnlikelihoodLoss, FlaggedSentencesTakeOnlyTheUnlikelihood) {
  // Rows t0 s0, t0 s1 and t1 s0 added up; the padding row is masked out.
  const float maskedCe = 1.6760643f;
  struct Case {
    std::string what;
    std::vector<float> weights;  // per word; 0 flags a wrong word
    std::vector<float> perPosition;
    float loss;
  };
  // Weights follow the row order, so the third value belongs to the second word of sentence 0.
  // Flagging it replaces that word's cross-entropy by its unlikelihood 1.8565843 and zeroes the
  // sentence's other word, while sentence 1 keeps 1.0986123: together 2.9551966. A flag on padding
  // is masked first and switches nothing.
  const Case cases[] = {
      {"no weights: the masked cross-entropy", {}, {0.4076060f, 1.0986123f, 0.1698460f, 0}, maskedCe},
      {"nothing flagged", {1, 1, 1, 1}, {0.4076060f, 1.0986123f, 0.1698460f, 0}, maskedCe},
      {"only the padding flagged", {1, 1, 1, 0}, {0.4076060f, 1.0986123f, 0.1698460f, 0}, maskedCe},
      // Sentence 0 flags its second word: its first word contributes nothing.
      {"sentence 0 flagged", {1, 1, 0, 1}, {0, 1.0986123f, 1.8565843f, 0}, 2.9551966f},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch b;
    tavrin::SequenceUnlikelihoodLoss loss({-3, -2}, 0.f, 1.f);
    NodePtr weights = c.weights.empty() ? nullptr : b.weights(c.weights);
    // compute gives the loss before reduction and apply the reduced one; both are built before
    // forward() so that one pass evaluates them.
    NodePtr perPosition = loss.compute(b.logits, b.labels, b.mask, weights);
    RationalLoss r = loss.apply(b.logits, b.labels, b.mask, weights);
    b.graph->forward();
    expectNear(valuesOf(perPosition), c.perPosition);
    expectNear(valuesOf(r.loss()), {c.loss});
    // The count comes from the mask alone: a word whose loss was zeroed by a flag in its sentence
    // still counts.
    expectNear(valuesOf(r.count()), {3});
  }
}

TEST(RescorerLoss, SentenceAndWordScores) {
  Batch b;
  // Only the time axis is summed, which keeps one score per sentence: 0.4076060 + 0.1698460 =
  // 0.5774520 for sentence 0. The temporary loss object may go before forward(), since the
  // returned record holds the nodes.
  RationalLoss sentences = tavrin::RescorerLoss({-3}, 0.f, 1.f, false).apply(b.logits, b.labels, b.mask, nullptr);
  RationalLoss words = tavrin::RescorerLoss({-3}, 0.f, 1.f, true).apply(b.logits, b.labels, b.mask, nullptr);
  b.graph->forward();
  EXPECT_EQ(sentences.loss()->shape(), tavrin::Shape({1, 2, 1}));
  expectNear(valuesOf(sentences.loss()), {0.5774520f, 1.0986123f});
  expectNear(valuesOf(sentences.count()), {2, 1});
  EXPECT_EQ(words.loss()->shape(), tavrin::Shape({2, 2, 1}));
  expectNear(valuesOf(words.loss()), {0.4076060f, 1.0986123f, 0.1698460f, 0});
  // Word scores keep the time axis in the loss but not in the count, which remains the number of
  // words per sentence.
  EXPECT_EQ(words.count()->shape(), tavrin::Shape({1, 2, 1}));
  expectNear(valuesOf(words.count()), {2, 1});
}

TEST(LabelwiseLoss, ReduceCounts) {
  auto graph = layersGraph();
  const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
  NodePtr loss = graph->constant({4, 2, 1}, inits::fromVector(v));
  NodePtr half = graph->constant({4, 2, 1}, inits::fromVector(v), tavrin::ElementType::float16);
  // With all three axes the reduction sums everything; with an empty list it leaves the shape
  // alone, so the count is 1 per element.
  tavrin::CrossEntropyLoss all({-3, -2, -1}, 0.f, 1.f), none({}, 0.f, 1.f);
  RationalLoss summed = all.reduce(loss);
  RationalLoss unsummed = none.reduce(half);
  // Given labels become the count, reduced in the same way as the loss. Both start as float16 here
  // and must come out as float32.
  RationalLoss withLabels = none.reduce(half, half);
  graph->forward();
  EXPECT_EQ(summed.loss()->shape(), tavrin::Shape({1, 1, 1}));
  EXPECT_EQ(summed.count()->shape(), tavrin::Shape({1, 1, 1}));
  // Exact comparison is fine here: 1 to 8 and their sum 36 are represented exactly in float32, and
  // the inputs also in float16.
  EXPECT_EQ(valuesOf(summed.loss()), std::vector<float>{36});
  EXPECT_EQ(valuesOf(summed.count()), std::vector<float>{8});
  for(const RationalLoss& r : {unsummed, withLabels}) {
    EXPECT_EQ(r.loss()->valueType(), tavrin::ElementType::float32);
    EXPECT_EQ(valuesOf(r.loss()), v);
  }
  EXPECT_EQ(valuesOf(unsummed.count()), std::vector<float>(8, 1.f));
  EXPECT_EQ(withLabels.count()->valueType(), tavrin::ElementType::float32);
  EXPECT_EQ(valuesOf(withLabels.count()), v);
}

TEST(LabelwiseLoss, FatalChecks) {
  struct Case {
    std::string what;
    // Takes the batch as an argument so that the table can be built before any graph exists, and
    // each case then runs on a fresh one.
    std::function<void(Batch&)> run;
    std::string message;
  };
  // Sentence scores have no mask check of their own message: a missing mask ends in the same
  // message as reducing with null labels, whereas word scores name the mask.
  const Case cases[] = {
      {"reduce without a loss", [](Batch&) { tavrin::CrossEntropyLoss({-3}, 0, 1).reduce(nullptr); },
       "Loss has not been computed"},
      {"reduce without a loss, with labels",
       [](Batch& b) { tavrin::CrossEntropyLoss({-3}, 0, 1).reduce(nullptr, b.mask); }, "Loss has not been computed"},
      {"reduce without labels", [](Batch& b) { tavrin::CrossEntropyLoss({-3}, 0, 1).reduce(b.mask, nullptr); },
       "Labels have not been computed"},
      {"unlikelihood weights without a mask",
       [](Batch& b) {
         tavrin::SequenceUnlikelihoodLoss({-3}, 0, 1).compute(b.logits, b.labels, nullptr, b.weights({1, 1, 0, 1}));
       },
       "mask is required"},
      {"word scores without a mask",
       [](Batch& b) { tavrin::RescorerLoss({-3}, 0, 1, true).apply(b.logits, b.labels, nullptr, nullptr); },
       "Word-level CE from rescorer must have mask"},
      {"sentence scores without a mask",
       [](Batch& b) { tavrin::RescorerLoss({-3}, 0, 1, false).apply(b.logits, b.labels, nullptr, nullptr); },
       "Labels have not been computed"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch b;
    EXPECT_EQ(fatalMessage([&] { c.run(b); }), c.message);
  }
}

TEST(NewLoss, ChoosesByOptions) {
  using Opts = std::shared_ptr<tavrin::Options>;
  struct Case {
    std::string what;
    Opts options;
    bool inference;
    std::string kind;
    std::vector<int> axes;
    float smoothing, factorWeight;
    bool wordScores;
  };
  auto make = [](auto&&... kv) { return std::make_shared<tavrin::Options>(kv...); };
  // Smoothing is taken over for training but forced to 0 in inference. The rescorer gets only the
  // time axis, so that sentences keep separate scores, while the other kinds sum over the batch
  // too.
  const Case cases[] = {
      {"defaults", std::make_shared<tavrin::Options>(), false, "ce", {-3, -2}, 0, 1, false},
      {"training",
       make("cost-type", std::string("ce-mean"), "label-smoothing", 0.1f, "factor-weight", 0.5f),
       false,
       "ce",
       {-3, -2},
       0.1f,
       0.5f,
       false},
      {"no smoothing in inference", make("label-smoothing", 0.1f), true, "ce", {-3, -2}, 0, 1, false},
      {"rescoring sentences", make("cost-type", std::string("ce-rescore")), true, "rescorer", {-3}, 0, 1, false},
      {"rescoring words",
       make("cost-type", std::string("ce-rescore"), "word-scores", true),
       true,
       "rescorer",
       {-3},
       0,
       1,
       true},
      {"unlikelihood",
       make("unlikelihood-loss", true, "data-weighting", std::string("w.txt"), "data-weighting-type",
            std::string("word"), "label-smoothing", 0.2f),
       false,
       "unlikelihood",
       {-3, -2},
       0.2f,
       1,
       false},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loss = tavrin::newLoss(c.options, c.inference);
    auto ce = std::dynamic_pointer_cast<tavrin::CrossEntropyLoss>(loss);
    // All three kinds must convert to CrossEntropyLoss, so this cast cannot tell them apart; the
    // kind is read from the two more specific casts below.
    ASSERT_TRUE(ce);
    auto rescorer = std::dynamic_pointer_cast<tavrin::RescorerLoss>(loss);
    const bool unlikelihood = static_cast<bool>(std::dynamic_pointer_cast<tavrin::SequenceUnlikelihoodLoss>(loss));
    EXPECT_EQ(rescorer ? "rescorer" : unlikelihood ? "unlikelihood" : "ce", c.kind);
    EXPECT_EQ(ce->axes(), c.axes);
    // Exact float comparison holds because the option value is passed through without arithmetic.
    EXPECT_EQ(ce->labelSmoothing(), c.smoothing);
    EXPECT_EQ(ce->factorWeight(), c.factorWeight);
    if(rescorer)
      EXPECT_EQ(rescorer->wordScores(), c.wordScores);
  }
  // The unlikelihood needs word-level weights to find the flagged words.
  const std::string needs = "Unlikelihood loss training requires error annotation in form of per-target-label scores";
  // Unlike the accepted case in the table, the first set has no data weighting and the second
  // names a weight file without asking for word-level weights.
  for(const Opts& o :
      {make("unlikelihood-loss", true), make("unlikelihood-loss", true, "data-weighting", std::string("w.txt")),
       make("unlikelihood-loss", true, "data-weighting", std::string(""), "data-weighting-type", std::string("word"))})
    EXPECT_EQ(fatalMessage([&] { tavrin::newLoss(o, false); }), needs);
}

}  // namespace
