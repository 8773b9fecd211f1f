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

std::shared_ptr<StepProgram> kept(const std::shared_ptr<tavrin::ExpressionGraph>& graph, NodePtr& state,
                                  const NodePtr& table, std::size_t t, const NodePtr& extra = NodePtr()) {
  graph->beginStep();
  state = toyStep(graph, table, state, kWords[t], kHyps[t], extra).state;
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

TEST(GraphSteps, StepsThatAreNotTheSameComputationStayApart) {
  struct Case {
    const char* what;
    std::function<bool(const std::shared_ptr<tavrin::ExpressionGraph>&)> link;
  };
  const Case cases[] = {
      {"an unmarked constant changes",
       [](const std::shared_ptr<tavrin::ExpressionGraph>& g) {
         NodePtr table = tableOf(g), state = startOf(g);
         g->forward();
         auto a = kept(g, state, table, 0, g->constant({2, 3}, inits::fromValue(1.f)));
         auto b = kept(g, state, table, 1, g->constant({2, 3}, inits::fromValue(2.f)));
         return tavrin::linkSteps(*a, *b);
       }},
      {"another table",
       [](const std::shared_ptr<tavrin::ExpressionGraph>& g) {
         NodePtr table = tableOf(g), other = tableOf(g), state = startOf(g);
         g->forward();
         auto a = kept(g, state, table, 0);
         auto b = kept(g, state, other, 1);
         return tavrin::linkSteps(*a, *b);
       }},
      {"nothing passed from one to the next",
       [](const std::shared_ptr<tavrin::ExpressionGraph>& g) {
         NodePtr table = tableOf(g), start = startOf(g);
         g->forward();
         NodePtr s1 = start, s2 = start;
         auto a = kept(g, s1, table, 0);
         auto b = kept(g, s2, table, 1);
         return tavrin::linkSteps(*a, *b);
       }},
      {"another number of nodes",
       [](const std::shared_ptr<tavrin::ExpressionGraph>& g) {
         NodePtr table = tableOf(g), state = startOf(g);
         g->forward();
         auto a = kept(g, state, table, 0);
         auto b = kept(g, state, table, 1, g->constant({2, 3}, inits::fromValue(1.f)));
         return tavrin::linkSteps(*a, *b);
       }},
  };
  for(const auto& c : cases)
    EXPECT_FALSE(c.link(qn::test::cpuGraph())) << c.what;
}

}  // namespace
