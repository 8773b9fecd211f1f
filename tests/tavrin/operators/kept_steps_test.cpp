// Decoding steps kept from the graph: two alike steps joined so that they run in turns over new
// inputs, and steps that must not be joined.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/allocator.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::values;
using tavrin::NodePtr;
namespace inits = tavrin::inits;

using tavrin::StepInput;
using tavrin::StepProgram;

// One step of a toy recurrence: the previous state's rows picked by hypothesis indices, halved,
// plus the table rows of the words; `extra` (when given) is added too.
struct ToyStep {
  NodePtr state;
};

ToyStep toyStep(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const NodePtr& table, const NodePtr& prev,
                const std::vector<std::uint32_t>& words, const std::vector<std::uint32_t>& hyps,
                const NodePtr& extra = NodePtr()) {
  NodePtr w = graph->indices(words);
  graph->markStepInput(w, StepInput::words);
  NodePtr h = graph->indices(hyps);
  graph->markStepInput(h, StepInput::hypIndices, 2);
  NodePtr picked = tavrin::index_select(tavrin::reshape(prev, {2, 3}), 0, h);
  NodePtr sum = tavrin::add(tavrin::multiplyScalar(picked, 0.5f), tavrin::index_select(table, 0, w));
  if(extra)
    sum = tavrin::add(sum, extra);
  // Kept as [1, 2, 3], as a decoder keeps its states: the next step reads it through a view.
  return {tavrin::reshape(tavrin::tanh({sum}), {1, 2, 3})};
}

NodePtr tableOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::vector<float> t(15);
  for(std::size_t i = 0; i < t.size(); ++i)
    t[i] = 0.1f * static_cast<float>(i) - 0.7f;
  return graph->constant({5, 3}, inits::fromVector(t));
}

NodePtr startOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  return graph->constant({1, 2, 3}, inits::fromVector(std::vector<float>{0.3f, -0.2f, 0.9f, -0.5f, 0.4f, 0.1f}));
}

const std::vector<std::vector<std::uint32_t>> kWords = {{1, 4}, {0, 2}, {3, 3}, {4, 1}, {2, 0}, {1, 1}, {0, 4}};
const std::vector<std::vector<std::uint32_t>> kHyps = {{0, 1}, {1, 1}, {1, 0}, {0, 0}, {1, 0}, {0, 1}, {1, 1}};

// The states of steps 1..n built one by one, as a search builds them without keeping steps.
std::vector<std::vector<float>> builtStates(std::size_t n) {
  auto graph = qn::test::cpuGraph();
  NodePtr table = tableOf(graph);
  NodePtr state = startOf(graph);
  graph->forward();
  std::vector<std::vector<float>> out;
  for(std::size_t t = 0; t < n; ++t) {
    state = toyStep(graph, table, state, kWords[t], kHyps[t]).state;
    graph->forwardPending();
    out.push_back(values(state->val()));
  }
  return out;
}

// Step t built and kept; `extra` (when not 0) is an unmarked constant of the step, of that value.
std::shared_ptr<StepProgram> kept(const std::shared_ptr<tavrin::ExpressionGraph>& graph, NodePtr& state,
                                  const NodePtr& table, std::size_t t, int extra = 0) {
  graph->beginStep();
  NodePtr constant = extra ? graph->constant({2, 3}, inits::fromValue(static_cast<float>(extra))) : NodePtr();
  state = toyStep(graph, table, state, kWords[t], kHyps[t], constant).state;
  graph->forwardPending();
  return graph->endStep();
}

TEST(GraphSteps, LinkedStepsRunInTurnsAsBuiltStepsWould) {
  const std::size_t n = kWords.size();
  const auto expected = builtStates(n);

  auto graph = qn::test::cpuGraph();
  NodePtr table = tableOf(graph);
  NodePtr state = startOf(graph);
  graph->forward();
  const NodePtr start = state;
  const std::size_t before = graph->allocator()->allocatedCount();
  auto first = kept(graph, state, table, 0);
  NodePtr firstState = state;
  auto second = kept(graph, state, table, 1);
  NodePtr secondState = state;
  ASSERT_EQ(first->inputs.size(), 2u);
  ASSERT_TRUE(tavrin::linkSteps(*first, *second));
  EXPECT_EQ(first->links.size(), 1u);  // the reshape of the previous state
  EXPECT_EQ(second->links.size(), 1u);
  EXPECT_EQ(values(firstState->val()), expected[0]);
  EXPECT_EQ(values(secondState->val()), expected[1]);

  for(std::size_t t = 2; t < n; ++t) {
    StepProgram& step = t % 2 == 0 ? *first : *second;
    for(const auto& input : step.inputs) {
      const auto& v = input.role == StepInput::words ? kWords[t] : kHyps[t];
      input.node->val()->set(v.data(), v.data() + v.size());
    }
    graph->replayStep(step);
    EXPECT_EQ(values((t % 2 == 0 ? firstState : secondState)->val()), expected[t]) << "step " << t;
  }

  // The two steps hold each other until released; released and dropped, their memory is free.
  firstState = secondState = state = NodePtr();
  tavrin::releaseStep(*first);
  tavrin::releaseStep(*second);
  first.reset();
  second.reset();
  EXPECT_EQ(graph->allocator()->allocatedCount(), before);
}

TEST(GraphSteps, OnlyTheSameComputationIsJoined) {
  struct Case {
    const char* what;
    bool otherTable;   // the second step reads another table
    bool passesOn;     // the second step reads the first one's state
    int extraFirst;    // an unmarked constant of the first step, of this value (0: none)
    int extraSecond;   // the same for the second
    bool joined;
  };
  const Case cases[] = {
      {"the same computation, an unmarked constant unchanged", false, true, 1, 1, true},
      {"an unmarked constant changes", false, true, 1, 2, false},
      {"another table", true, true, 0, 0, false},
      {"nothing passed from one to the next", false, false, 0, 0, false},
      {"another number of nodes", false, true, 0, 1, false},
  };
  for(const auto& c : cases) {
    auto graph = qn::test::cpuGraph();
    NodePtr table = tableOf(graph), other = tableOf(graph), start = startOf(graph);
    graph->forward();
    NodePtr state = start;
    auto first = kept(graph, state, table, 0, c.extraFirst);
    if(!c.passesOn)
      state = start;
    auto second = kept(graph, state, c.otherTable ? other : table, 1, c.extraSecond);
    EXPECT_EQ(tavrin::linkSteps(*first, *second), c.joined) << c.what;
    tavrin::releaseStep(*first);
    tavrin::releaseStep(*second);
  }
}

}  // namespace
