// The loss accumulators: what each kind folds its parts into, which nodes it keeps, and the
// factory's choice by option.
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
using tavrin::MultiRationalLoss;
using tavrin::NodePtr;
using tavrin::RationalLoss;
namespace inits = tavrin::inits;

// Builds a fresh accumulator per call, so totals from one test cannot leak into another; the name
// goes in as the option value unchecked, which lets the factory test pass bad names through here
// too.
std::shared_ptr<MultiRationalLoss> accumulator(const std::string& type) {
  return tavrin::newMultiLoss(std::make_shared<tavrin::Options>("multi-loss-type", type));
}

TEST(MultiRationalLoss, FoldsParts) {
  struct Part {
    std::vector<float> loss;
    float count;
  };
  // Totals after one, two and three of these parts.
  const Part parts[] = {{{2, 4}, 2}, {{3, 9}, 3}, {{1, 1}, 4}};
  struct Case {
    std::string type;
    std::vector<std::vector<float>> loss;
    std::vector<float> count;
  };
  // Hand-computed totals. For "scaled" the first count, 2, stays and later losses are rescaled to
  // it: {3, 9} * 2/3 = {2, 6} gives {4, 10}, then {1, 1} * 2/4 gives {4.5, 10.5}. For "mean" each
  // loss is divided by its own count: {1, 2}, then + {1, 3}, then + {0.25, 0.25}, with the count
  // fixed at 1.
  const Case cases[] = {
      {"sum", {{2, 4}, {5, 13}, {6, 14}}, {2, 5, 9}},
      {"scaled", {{2, 4}, {4, 10}, {4.5f, 10.5f}}, {2, 2, 2}},
      {"mean", {{1, 2}, {2, 5}, {2.25f, 5.25f}}, {1, 1, 1}},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.type);
    auto graph = layersGraph();
    auto total = accumulator(k.type);
    // Before the first add both totals are null handles, so a caller has to test them before use.
    EXPECT_FALSE(total->loss());
    EXPECT_FALSE(total->count());
    std::vector<RationalLoss> added;
    // The running totals are kept as node handles after each add, because a later add makes the
    // accumulator return other nodes.
    std::vector<NodePtr> losses, counts;
    for(const Part& part : parts) {
      added.emplace_back(graph->constant({1, 2}, inits::fromVector(part.loss)),
                         graph->constant({1}, inits::fromValue(part.count)));
      total->add(added.back());
      losses.push_back(total->loss());
      counts.push_back(total->count());
    }
    // Nodes hold no values until the graph runs; one forward pass after the last add computes the
    // intermediate totals together with the final one.
    graph->forward();
    for(std::size_t i = 0; i < losses.size(); ++i) {
      EXPECT_EQ(valuesOf(losses[i]), k.loss[i]) << "after " << i + 1;
      EXPECT_EQ(valuesOf(counts[i]), std::vector<float>{k.count[i]}) << "after " << i + 1;
    }
    ASSERT_EQ(total->parts().size(), added.size());
    // Compares handles, not values: the accumulator has to keep the very nodes it was given, in
    // the order they were added.
    for(std::size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(total->parts()[i].loss(), added[i].loss());
      EXPECT_EQ(total->parts()[i].count(), added[i].count());
    }
    // Which nodes the totals are: the first part's own nodes, or one count kept throughout.
    if(k.type == "sum") {
      EXPECT_EQ(losses[0], added[0].loss());
      EXPECT_EQ(counts[0], added[0].count());
    } else if(k.type == "scaled") {
      // With a single part there is nothing to rescale, so the total is the part's own loss node,
      // and its count node serves as the reference for later parts.
      EXPECT_EQ(losses[0], added[0].loss());
      for(const NodePtr& c : counts)
        EXPECT_EQ(c, added[0].count());
    } else {
      EXPECT_EQ(counts[0]->shape(), tavrin::Shape({1}));
      for(const NodePtr& c : counts)
        EXPECT_EQ(c, counts[0]);
    }
  }
}

// The mean's count does not come from a part, so its element type has to follow the loss. The type
// is known when the node is built, hence no forward pass here.
TEST(MultiRationalLoss, MeanCountTakesTheLossType) {
  auto graph = layersGraph();
  auto total = accumulator("mean");
  const auto half = tavrin::ElementType::float16;
  NodePtr loss = graph->constant({2}, inits::fromVector(std::vector<float>{1, 3}), half);
  total->add(RationalLoss(loss, graph->constant({1}, inits::fromVector(std::vector<float>{2}), half)));
  EXPECT_EQ(total->count()->valueType(), tavrin::ElementType::float16);
}

TEST(NewMultiLoss, ChoosesByOption) {
  EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::SumMultiRationalLoss>(
      tavrin::newMultiLoss(std::make_shared<tavrin::Options>())));
  EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::SumMultiRationalLoss>(accumulator("sum")));
  EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::ScaledMultiRationalLoss>(accumulator("scaled")));
  EXPECT_TRUE(std::dynamic_pointer_cast<tavrin::MeanMultiRationalLoss>(accumulator("mean")));
  // The name is matched exactly: a capital letter or a trailing space is enough for a refusal, and
  // the message repeats the name as given.
  for(const std::string bad : {"Mean", "", "sum "})
    EXPECT_EQ(fatalMessage([&] { accumulator(bad); }), "Unknown multi-loss-type " + bad);
}

}  // namespace
