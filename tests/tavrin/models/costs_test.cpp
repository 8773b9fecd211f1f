// The training costs: guided alignment, the encoder-decoder, classifier and rank costs, and the
// trainer that binds a model to its cost.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/costs.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/pooler.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::Options;

// An EXPECT failure does not leave the function, so an empty result must not be indexed. The NAN
// returned instead also fails the caller's near and finiteness checks.
float scalarOf(const NodePtr& node) {
  const auto v = qn::test::valuesOf(node);
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? NAN : v[0];
}

// One sentence of three source positions (the last padding) and two target words; attention and
// alignment laid out [1, source, sentence, target].
struct Guided : ::testing::Test {
  Guided() { tavrin::enableThrowOnAbort(); }

  // batchOf serves just to make the target side, stream 1. The source side is built by hand as one
  // sentence of width 3 with mask {1, 1, 0} and a word count of 2, so that the last position is
  // padding.
  std::shared_ptr<tavrin::data::CorpusBatch> batch(std::vector<float> alignment) {
    auto b = qn::test::batchOf({{4, 5}}, {{6, 7}});
    auto src = std::make_shared<tavrin::data::SubBatch>(1, 3, nullptr);
    src->mask() = {1, 1, 0};
    src->setWords(2);
    auto with =
        std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{src, (*b)[1]});
    with->setGuidedAlignment(std::move(alignment));
    return with;
  }

  std::shared_ptr<Options> options(const std::string& cost, float weight, const std::string& multi) {
    return std::make_shared<Options>("guided-alignment-cost", cost, "guided-alignment-weight", weight,
                                     "multi-loss-type", multi);
  }

  // Pairs run over the two target words, one pair per source position: {0.6, 0.2}, {0.3, 0.7},
  // {0.1, 0.1}. Each target word's attention sums to 1, padding included.
  const std::vector<float> attention{0.6f, 0.2f, 0.3f, 0.7f, 0.1f, 0.1f};
  // Target word 0 aligned to both real words and the padding (real sum 2); word 1 to word 1 only.
  const std::vector<float> alignment{1, 0, 1, 1, 1, 0};
  std::shared_ptr<tavrin::ExpressionGraph> graph = qn::test::modelGraph();
};

TEST_F(Guided, CrossEntropyNormalisesPerTargetWordAndWeightsTheCountUnderSum) {
  // Word 0's weights halve (padding included); word 1's sum is 1 and stays.
  const std::vector<float> normalised{0.5f, 0, 0.5f, 1, 0.5f, 0};
  // Reference value: 0.5 * 0.511 + 0.5 * 1.204 + 1 * 0.357 + 0.5 * 2.303, about 2.365. The 1e-6
  // inside the logarithm is part of the cost and has to match.
  double ce = 0;
  for(std::size_t i = 0; i < attention.size(); ++i)
    ce -= normalised[i] * std::log(static_cast<double>(attention[i]) + 1e-6);
  struct Case {
    float weight;
    const char* multi;
    float loss, count;
  };
  // The count starts as the two target words. Under "sum" it is multiplied by the weight as the
  // loss is, 2 * 0.5 = 1; under "mean" and "scaled" it stays 2.
  const Case cases[] = {{0.5f, "sum", static_cast<float>(0.5 * ce), 1.f},
                        {0.5f, "mean", static_cast<float>(0.5 * ce), 2.f},
                        {0.5f, "scaled", static_cast<float>(0.5 * ce), 2.f},
                        {1.f, "sum", static_cast<float>(ce), 2.f}};
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.multi) + " " + std::to_string(c.weight));
    NodePtr att = qn::test::constantOf(graph, {1, 3, 1, 2}, attention);
    auto loss = tavrin::guidedAlignmentCost(graph, batch(alignment), options("ce", c.weight, c.multi), att);
    graph->forward();
    EXPECT_NEAR(scalarOf(loss.loss()), c.loss, 1e-5);
    EXPECT_FLOAT_EQ(scalarOf(loss.count()), c.count);
    // A weight of 1 adds no multiplication node, so the type of the loss node shows whether the
    // weight was applied.
    EXPECT_EQ(loss.loss()->type() == "scalar_mult", c.weight != 1.f);
  }
}

TEST_F(Guided, SquaredErrorAndProductUseTheAlignmentsAsTheyStand) {
  // The squared differences sum to 1.6, so mse is 0.8. The products sum to 0.6 + 0.3 + 0.7 + 0.1 =
  // 1.7, so the "mult" cost is -log(1.7), about -0.531; a negative loss is expected here.
  double mse = 0, dot = 0;
  for(std::size_t i = 0; i < attention.size(); ++i) {
    mse += 0.5 * std::pow(attention[i] - alignment[i], 2);
    dot += attention[i] * alignment[i];
  }
  struct Case {
    const char* cost;
    double loss;
  };
  for(const Case& c : {Case{"mse", mse}, Case{"mult", -std::log(dot + 1e-6)}}) {
    SCOPED_TRACE(c.cost);
    NodePtr att = qn::test::constantOf(graph, {1, 3, 1, 2}, attention);
    auto loss = tavrin::guidedAlignmentCost(graph, batch(alignment), options(c.cost, 2.f, "mean"), att);
    graph->forward();
    EXPECT_NEAR(scalarOf(loss.loss()), 2 * c.loss, 1e-5);
    // These costs count the cells of the attention matrix, 3 * 1 * 2 = 6, and not the two target
    // words that cross-entropy counts.
    EXPECT_FLOAT_EQ(scalarOf(loss.count()), 6.f);
  }
}

TEST_F(Guided, RefusesMismatchedShapes) {
  struct Case {
    const char* cost;
    tavrin::Shape shape;
    std::size_t alignmentLength;
    const char* message;
  };
  // Each row breaks one rule and satisfies those checked before it. The second and third shapes
  // still hold six values, so they pass the length check and fail on the beam of 2 and on two
  // source positions against the batch's three. The last row has fitting shapes and an unknown
  // cost name.
  const Case cases[] = {
      {"ce", {1, 3, 1, 2}, 5, "Attention-matrix and alignment shapes differ??"},
      {"ce", {2, 3, 1, 1}, 6, "Guided alignments with beam??"},
      {"ce", {1, 2, 1, 3}, 6, "Attention-matrix and batch shapes differ??"},
      {"xent", {1, 3, 1, 2}, 6, "Unknown alignment cost type: xent"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    NodePtr att = qn::test::constantOf(graph, c.shape, attention);
    std::vector<float> a(alignment.begin(), alignment.begin() + c.alignmentLength);
    EXPECT_EQ(
        qn::test::fatalMessage([&] { tavrin::guidedAlignmentCost(graph, batch(a), options(c.cost, 1, "sum"), att); }),
        c.message);
  }
}

// Dropout is set to 0 throughout, so that building outside inference brings no dropout noise into
// the losses.
std::shared_ptr<Options> trainingOptions(const std::string& type) {
  auto o = qn::test::tinyModelOptions();
  o->set("type", type, "inference", false, "transformer-dropout", 0.f, "transformer-dropout-attention", 0.f,
         "transformer-dropout-ffn", 0.f, "cost-type", std::string("ce-sum"));
  return o;
}

TEST(EncoderDecoderCost, AddsTheGuidedPartOnlyWhenAskedOutsideInference) {
  tavrin::enableThrowOnAbort();
  const std::vector<std::vector<std::uint32_t>> src{{3, 4, 5}, {6, 7}}, trg{{8, 9}, {10, 11, 12}};
  struct Case {
    const char* guided;
    bool inference;
    std::size_t parts;
  };
  const Case cases[] = {{"none", false, 1}, {"ce", false, 2}, {"ce", true, 1}};
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.guided) + (c.inference ? " inference" : ""));
    auto options = trainingOptions("transformer");
    options->set("guided-alignment", std::string(c.guided), "guided-alignment-cost", std::string("ce"),
                 "guided-alignment-weight", 0.5f);
    auto model = tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw);
    auto graph = qn::test::modelGraph(false);
    auto batch = qn::test::batchOf(src, trg);
    // Every target word aligned to the first source word.
    std::vector<float> alignment(3 * 2 * 3, 0.f);
    // The layout is [source, sentence, target], so the outer index 0 selects the first source
    // word: its six cells are entries 0 to 5 of 18. The shorter sentence's padded target slot is
    // filled as well.
    for(std::size_t b = 0; b < 2; ++b)
      for(std::size_t t = 0; t < 3; ++t)
        alignment[(0 * 2 + b) * 3 + t] = 1.f;
    batch->setGuidedAlignment(std::move(alignment));
    // Only the cost sees the changed flag; the model was made with inference off in each case. The
    // third case therefore shows that the cost itself leaves the guided part out.
    auto costOptions = options->cloneWith("inference", c.inference);
    tavrin::models::Trainer trainer(model, std::make_shared<tavrin::models::EncoderDecoderCECost>(costOptions));
    auto loss = trainer.build(graph, batch);
    graph->forward();
    ASSERT_EQ(loss->parts().size(), c.parts);
    // The targets have 2 and 3 words; the padding of the shorter one is not counted.
    EXPECT_FLOAT_EQ(scalarOf(loss->parts()[0].count()), 5.f);
    if(c.parts == 2) {
      EXPECT_FLOAT_EQ(scalarOf(loss->parts()[1].count()), 2.5f);  // 5 target words × 0.5
      EXPECT_GT(scalarOf(loss->parts()[1].loss()), 0.f);
    }
    EXPECT_TRUE(std::isfinite(scalarOf(loss->loss())));
  }

  // A decoder without encoders attends to nothing and saves no alignments.
  auto options = trainingOptions("lm-transformer");
  options->set("guided-alignment", std::string("ce"), "guided-alignment-cost", std::string("ce"),
               "guided-alignment-weight", 1.f);
  auto lm = tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw);
  auto graph = qn::test::modelGraph(false);
  tavrin::models::EncoderDecoderCECost cost(options);
  EXPECT_EQ(qn::test::fatalMessage([&] {
              cost.apply(lm, graph, qn::test::batchOf({{3, 4}}));
            }),
            "Model does not seem to support alignments");
}

// An encoder-pooler that hands back fixed score tensors.
class FixedScores : public tavrin::EncoderPoolerBase {
public:
  // The graph and batch given to apply are ignored, so the score nodes must be created in the very
  // graph that the test later runs forward on.
  explicit FixedScores(std::vector<NodePtr> scores) : scores_(std::move(scores)) {}
  void load(std::shared_ptr<tavrin::ExpressionGraph>, const std::string&, bool) override {}
  void save(std::shared_ptr<tavrin::ExpressionGraph>, const std::string&, bool) override {}
  void clear(std::shared_ptr<tavrin::ExpressionGraph>) override {}
  void mmap(std::shared_ptr<tavrin::ExpressionGraph>, const void*, std::size_t, bool) override {}
  std::vector<NodePtr> apply(std::shared_ptr<tavrin::ExpressionGraph>, std::shared_ptr<tavrin::data::CorpusBatch>,
                             bool) override {
    return scores_;
  }
  std::shared_ptr<Options> getOptions() override { return std::make_shared<Options>(); }

private:
  std::vector<NodePtr> scores_;
};

TEST(RankCost, IsTheSoftmaxMarginLossOfBothDirections) {
  tavrin::enableThrowOnAbort();
  const int B = 3, N = 3;
  const std::vector<float> pos{2.f, -1.f, 0.5f};
  // negB is negA transposed, the same scores seen from the other direction. The zeros on the
  // diagonal take part in the sums and the maximum like the other entries.
  const std::vector<float> negA{0, 1.5f, -2, 0.3f, 0, 4, 1, 1, 0};
  const std::vector<float> negB{0, 0.3f, 1, 1.5f, 0, 1, -2, 4, 0};
  struct Case {
    float margin, normalizer;
  };
  for(const Case& c : {Case{0.f, 0.f}, Case{0.3f, 0.f}, Case{0.3f, 1.f}, Case{0.2f, 2.f}}) {
    SCOPED_TRACE(std::to_string(c.margin) + " " + std::to_string(c.normalizer));
    double want = 0;
    for(int i = 0; i < B; ++i) {
      // The largest score of the row, over the positive and both sets of negatives, is subtracted
      // everywhere. It cancels in log(e^p + s) - p but keeps the exponentials small. In row 1, top
      // is 4, so p is -1 - 4 - margin.
      double top = pos[i];
      for(int j = 0; j < N; ++j)
        top = std::max({top, static_cast<double>(negA[i * N + j]), static_cast<double>(negB[i * N + j])});
      const double p = pos[i] - top - c.margin;
      for(const auto* neg : {&negA, &negB}) {
        double s = 0;
        for(int j = 0; j < N; ++j)
          s += std::exp((*neg)[i * N + j] - top);
        // A normalizer of 0 keeps the plain sum. Otherwise the mean over the N negatives is
        // scaled: with 2 and N = 3, s becomes s * 2 / 3.
        if(c.normalizer != 0.f)
          s = s / N * c.normalizer;
        want += std::log(std::exp(p) + s) - p;
      }
    }
    auto graph = qn::test::modelGraph(false);
    auto model = std::make_shared<FixedScores>(std::vector<NodePtr>{qn::test::constantOf(graph, {B, 1}, pos),
                                                                    qn::test::constantOf(graph, {B, N}, negA),
                                                                    qn::test::constantOf(graph, {B, N}, negB)});
    tavrin::models::EncoderPoolerRankCost cost(false, c.margin, c.normalizer);
    auto loss = cost.apply(model, graph, qn::test::batchOf({{3}}));
    graph->forward();
    ASSERT_EQ(loss->parts().size(), 1u);
    EXPECT_NEAR(scalarOf(loss->loss()), want, 1e-5 * std::max(1.0, std::fabs(want)));
    // One count per row of scores, not per direction. The batch passed in has a single sentence,
    // so the 3 comes from the score tensors.
    EXPECT_FLOAT_EQ(scalarOf(loss->count()), 3.f);
  }

  auto graph = qn::test::modelGraph(false);
  auto two = std::make_shared<FixedScores>(
      std::vector<NodePtr>{qn::test::constantOf(graph, {1, 1}, {1}), qn::test::constantOf(graph, {1, 1}, {1})});
  EXPECT_EQ(qn::test::fatalMessage([&] {
              tavrin::models::EncoderPoolerRankCost(false, 0, 0).apply(two, graph, qn::test::batchOf({{3}}));
            }),
            "Three dot products required for margin loss");
  // The same two tensors are passed here, yet the message is about inference, so that check comes
  // before the number of tensors is looked at.
  EXPECT_EQ(qn::test::fatalMessage(
                [&] { tavrin::models::EncoderPoolerRankCost(true, 0, 0).apply(two, graph, qn::test::batchOf({{3}})); }),
            "Rank training does not work in inference mode");
  // Margin and normalizer come from the option's two values.
  auto fromOptions = std::make_shared<Options>("train-embedder-rank", std::vector<float>{0.5f, 2.f});
  auto three = std::make_shared<FixedScores>(std::vector<NodePtr>{qn::test::constantOf(graph, {1, 1}, {1}),
                                                                  qn::test::constantOf(graph, {1, 1}, {0}),
                                                                  qn::test::constantOf(graph, {1, 1}, {0})});
  auto loss = tavrin::models::EncoderPoolerRankCost(fromOptions).apply(three, graph, qn::test::batchOf({{3}}));
  graph->forward();
  // top 1, p = -0.5, each side log(e^-0.5 + 2 e^-1) + 0.5.
  const double side = std::log(std::exp(-0.5) + 2 * std::exp(-1.0)) + 0.5;
  EXPECT_NEAR(scalarOf(loss->loss()), 2 * side, 1e-5);
}

}  // namespace
