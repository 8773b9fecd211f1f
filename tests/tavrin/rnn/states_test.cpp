/*
 * Runs hypothesis selection and layer joining of decoder states on small constant graphs. Shapes
 * are checked on the nodes themselves, while element values are read back only after the graph's
 * forward pass. Bad input is expected to end in a fatal error whose exact text is compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/graph/expression_operators.h"
#include "tavrin/rnn/types.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::Shape;
using tavrin::rnn::State;
using tavrin::rnn::States;

struct SelectCase {
  const char* name;
  Shape input;
  std::vector<std::uint32_t> indices;
  // Beam count of the result, which may differ from the input's. The batch size follows from the
  // index count: 6 indices with beam 3 leave a batch of 2, so 2 x 4 input rows become 3 x 2.
  int beam;
  bool batchMajor;
  Shape expected;
};

// Rows are hypotheses: beam index x batch + batch index; a batch-major row carries every position.
TEST(StateSelect, ReordersRowsByHypothesis) {
  const SelectCase cases[] = {
      {"vector", {3}, {0}, 1, false, {1, 1, 1, 3}},
      {"time-major", {2, 1, 4, 8}, {7, 0, 3, 5, 1, 2}, 3, false, {3, 1, 2, 8}},
      {"batch-major", {2, 3, 5, 8}, {5, 4, 0, 1, 2, 3}, 2, true, {2, 3, 5, 8}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = qn::test::modelGraph();
    const auto values = qn::test::randomValues(c.input.elements(), 3);
    NodePtr x = qn::test::constantOf(graph, c.input, values);
    NodePtr y = State::select(x, c.indices, c.beam, c.batchMajor);
    graph->forward();
    EXPECT_EQ(y->shape(), c.expected);
    // Values per row: 8 in the time-major case, 5 * 8 = 40 in the batch-major one, where index 5
    // copies values 200 to 239 into the first row.
    const int cols = c.batchMajor ? c.input[-1] * c.input[-2] : c.input[-1];
    const auto out = qn::test::valuesOf(y);
    for(std::size_t r = 0; r < c.indices.size(); ++r)
      for(int k = 0; k < cols; ++k)
        ASSERT_EQ(out[r * cols + k], values[c.indices[r] * cols + k]) << "row " << r;
  }
}

TEST(StateSelect, EmptyStaysEmptyAndTimeMajorNeedsOneStep) {
  auto graph = qn::test::modelGraph();
  EXPECT_FALSE(State::select(NodePtr(), {0, 1}, 1, false));
  NodePtr out = qn::test::constantOf(graph, {1, 1, 2, 4}, qn::test::randomValues(8, 1));
  State s{out, NodePtr()};
  State selected = s.select({1, 0}, 1, false);
  EXPECT_TRUE(selected.output);
  EXPECT_FALSE(selected.cell);

  // The second dimension is time here; with an extent of 2 a row index would no longer name a
  // single step.
  NodePtr twoSteps = qn::test::constantOf(graph, {2, 2, 4, 8}, qn::test::randomValues(128, 1));
  EXPECT_EQ(qn::test::fatalMessage([&] {
              State::select(twoSteps, {0, 1, 2, 3, 4, 5, 6, 7}, 2, false);
            }),
            "unexpected time extent for RNN state");
  // The state has 1 beam x 2 batch entries, so index 0 passes and 9 is the one reported.
  EXPECT_EQ(qn::test::fatalMessage([&] {
              State::select(out, {0, 9}, 1, false);
            }),
            "Hypothesis index 9 out of range for 2 rows");
}

TEST(States, OutputsJoinAlongTimeAndSelectEveryLayer) {
  auto graph = qn::test::modelGraph();
  NodePtr a = qn::test::constantOf(graph, {5, 7}, qn::test::randomValues(35, 1));
  NodePtr b = qn::test::constantOf(graph, {1, 5, 7}, qn::test::randomValues(35, 2));
  EXPECT_EQ(States(1, State{a, a}).outputs()->shape(), Shape({1, 5, 7}));
  States two;
  // The layers differ in rank, {1, 5, 7} and {5, 7}, yet must stack in push order, so the first
  // joined value is b's.
  two.push_back({b, NodePtr()});
  two.push_back({a, NodePtr()});
  NodePtr joined = two.outputs();
  graph->forward();
  EXPECT_EQ(joined->shape(), Shape({2, 5, 7}));
  EXPECT_EQ(qn::test::valuesOf(joined)[0], qn::test::valuesOf(b)[0]);

  States copies(3, State{a, b});
  EXPECT_EQ(copies.size(), 3u);
  // Batch-major turns each 5 x 7 layer into one row of 35 values, which leaves 0 as the only valid
  // index.
  EXPECT_EQ(copies.select({0}, 1, true).size(), 3u);
  copies.clear();
  EXPECT_TRUE(copies.empty());
}

}  // namespace
