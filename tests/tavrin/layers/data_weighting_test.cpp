// Data weighting: the constant a batch's weights become, by level, and the two fatal checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/weight.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::valuesOf;

// A source of width 4 and a target of the given width, both of `sentences` sentences.
std::shared_ptr<tavrin::data::CorpusBatch> batchOf(std::size_t sentences, std::size_t targetWidth,
                                                   const std::vector<float>& weights) {
  // The source sits at index 0 and the target at index 1. Their widths differ (4 against 5 in the
  // tests below), so word-level weights shaped after the source would show up as a wrong shape or
  // a wrong expected count.
  auto batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{
      std::make_shared<tavrin::data::SubBatch>(sentences, 4, nullptr),
      std::make_shared<tavrin::data::SubBatch>(sentences, targetWidth, nullptr)});
  batch->setDataWeights(weights);
  return batch;
}

TEST(DataWeighting, Weights) {
  struct Case {
    std::string level;
    std::size_t sentences, targetWidth;
    std::vector<float> weights;
    tavrin::Shape shape;
  };
  // Word level needs one weight for each sentence and target position, so 2 sentences of width 5
  // take ten.
  const std::vector<float> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Case cases[] = {
      {"sentence", 3, 5, {0.5f, 1, 2}, {1, 1, 3, 1}},
      {"word", 2, 5, ten, {1, 5, 2, 1}},
      {"Sentence", 2, 5, ten, {1, 5, 2, 1}},  // only the exact "sentence" is per sentence
      {"", 2, 5, ten, {1, 5, 2, 1}},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto graph = layersGraph();
    auto node = tavrin::DataWeighting(c.level).getWeights(graph, batchOf(c.sentences, c.targetWidth, c.weights));
    graph->forward();
    EXPECT_EQ(node->shape(), c.shape);
    // The values come back in the order given, without transposing. For shape {1, 5, 2, 1} the
    // sentence runs fastest, so the fourth weight, 4, belongs to position 1 of sentence 1.
    EXPECT_EQ(valuesOf(node), c.weights);
  }
}

TEST(DataWeighting, FatalChecks) {
  struct Case {
    std::string level;
    std::vector<float> weights;
    std::string message;
  };
  // With 2 sentences of target width 5, word level expects 10 weights and sentence level 2. An
  // empty vector gets a message of its own at both levels instead of being reported as a size of
  // 0.
  const Case cases[] = {
      {"word", {1, 2, 3, 4, 5, 6}, "Number of sentence/word-level weights (6) does not match tensor size (10)"},
      {"sentence", {1, 2, 3}, "Number of sentence/word-level weights (3) does not match tensor size (2)"},
      {"word", {}, "Vector of weights is unexpectedly empty!"},
      {"sentence", {}, "Vector of weights is unexpectedly empty!"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto graph = layersGraph();
    // The batch is built inside the checked call too, and setDataWeights takes the wrong counts
    // without complaint; the message comes from the weighting, which is where sizes are compared.
    EXPECT_EQ(fatalMessage([&] { tavrin::DataWeighting(c.level).getWeights(graph, batchOf(2, 5, c.weights)); }),
              c.message);
  }
}

}  // namespace
