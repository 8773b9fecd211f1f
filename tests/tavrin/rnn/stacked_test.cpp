/*
 * Checks the plain tanh and ReLU cells against loop arithmetic, then how stacks of cells and extra
 * inputs are run and built. Stacks are assembled both by hand, from ready cells, and through
 * factories, where widths and options pass from the network or stack to the cells. A recording
 * input stands between the cells to show which state reaches it and how wide its result is. Many
 * checks compare node pointers or parameter shapes, so they need no forward pass; reading values
 * does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/expression_operators.h"
#include "tavrin/rnn/cells.h"
#include "tavrin/rnn/constructors.h"
#include "tavrin/rnn/rnn.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Shape;
using tavrin::rnn::State;

// The fixed prefix "p" suits tests with one cell per graph. A second cell in the same graph needs
// another prefix, or the two would ask for the same parameter names.
std::shared_ptr<Options> cellOptions(int dimInput, int dimState, bool layerNorm = false) {
  return std::make_shared<Options>("prefix", std::string("p"), "dimInput", dimInput, "dimState", dimState,
                                   "layer-normalization", layerNorm);
}

struct ParamInfo {
  std::string name;
  Shape shape;
  // Lets EXPECT_EQ compare whole parameter lists, in which position counts as well as name and
  // shape.
  bool operator==(const ParamInfo& o) const { return name == o.name && shape == o.shape; }
};

std::ostream& operator<<(std::ostream& os, const ParamInfo& p) {
  return os << p.name << " " << p.shape.toString();
}

// Keeps the graph's own order, so a cell that creates its parameters in another order no longer
// matches the tables.
std::vector<ParamInfo> paramsOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::vector<ParamInfo> params;
  for(const auto& p : graph->params()->getParams())
    params.push_back({p->name(), p->shape()});
  return params;
}

// Model files store the weights of each cell type under these names, shapes and order.
TEST(CellParameters, NamesOrderAndShapesPerType) {
  struct Case {
    const char* type;
    int dimInput;
    bool layerNorm;
    std::vector<ParamInfo> params;
  };
  const int S = 3;
  // The gamma rows are three state widths long, 1 x 9 for S = 3, although the weights have just S
  // columns. A cell without input has neither p_W nor p_gamma1.
  const Case cases[] = {
      {"tanh", 2, false, {{"p_U", {S, S}}, {"p_W", {2, S}}, {"p_b", {1, S}}}},
      {"tanh", 0, true, {{"p_U", {S, S}}, {"p_b", {1, S}}, {"p_gamma2", {1, 3 * S}}}},
      {"relu",
       2,
       true,
       {{"p_U", {S, S}}, {"p_W", {2, S}}, {"p_b", {1, S}}, {"p_gamma1", {1, 3 * S}}, {"p_gamma2", {1, 3 * S}}}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " N=" + std::to_string(c.dimInput) + (c.layerNorm ? " normalised" : ""));
    auto graph = qn::test::modelGraph();
    auto options = cellOptions(c.dimInput, S, c.layerNorm);
    options->set("type", std::string(c.type));
    tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
    EXPECT_EQ(paramsOf(graph), c.params);
  }
}

// h = f(x W + s U + b) computed in plain loops, for one step over B sentences.
std::vector<float> plainStep(const std::vector<float>& x, const std::vector<float>& s, const std::vector<float>& W,
                             const std::vector<float>& U, const std::vector<float>& b, int B, int N, int S, bool relu) {
  std::vector<float> h(static_cast<std::size_t>(B) * S);
  for(int r = 0; r < B; ++r)
    for(int k = 0; k < S; ++k) {
      // The sum starts from the bias, then takes in the N input terms and the S state terms before
      // the activation is applied.
      double a = b[k];
      for(int j = 0; j < N; ++j)
        a += x[r * N + j] * W[j * S + k];
      for(int j = 0; j < S; ++j)
        a += s[r * S + j] * U[j * S + k];
      h[r * S + k] = static_cast<float>(relu ? std::max(a, 0.0) : std::tanh(a));
    }
  return h;
}

// One step of the plain cells against the loops; a masked sentence gives 0, a masked Tanh step
// drops the cell and ReLU keeps it.
TEST(PlainCells, StepMatchesLoopsAndMaskGivesZero) {
  const int B = 2, N = 3, S = 4;
  const auto W = qn::test::randomValues(N * S, 1);
  const auto U = qn::test::randomValues(S * S, 2);
  const auto b = qn::test::randomValues(S, 3);
  const auto x = qn::test::randomValues(B * N, 4);
  const auto s = qn::test::randomValues(B * S, 5);
  for(bool relu : {false, true}) {
    for(bool masked : {false, true}) {
      SCOPED_TRACE(std::string(relu ? "relu" : "tanh") + (masked ? " masked" : ""));
      auto graph = qn::test::modelGraph();
      graph->param("p_U", {S, S}, tavrin::inits::fromVector(U));
      graph->param("p_W", {N, S}, tavrin::inits::fromVector(W));
      graph->param("p_b", {1, S}, tavrin::inits::fromVector(b));
      std::shared_ptr<tavrin::rnn::Cell> cell;
      if(relu)
        cell = std::make_shared<tavrin::rnn::ReLU>(graph, cellOptions(N, S));
      else
        cell = std::make_shared<tavrin::rnn::Tanh>(graph, cellOptions(N, S));
      NodePtr xs = qn::test::constantOf(graph, {1, B, N}, x);
      NodePtr prev = qn::test::constantOf(graph, {1, B, S}, s);
      NodePtr c0 = qn::test::constantOf(graph, {1, B, S}, s);
      // A null node means no mask at all; otherwise the first sentence is active and the second
      // masked.
      NodePtr mask = masked ? qn::test::constantOf(graph, {1, B, 1}, {1.f, 0.f}) : NodePtr();
      State next = cell->applyState(cell->applyInput({xs}), State{prev, c0}, mask);
      graph->forward();
      auto expected = plainStep(x, s, W, U, b, B, N, S, relu);
      // Row 1 starts at index S = 4, so h[4] to h[7] are expected to be 0. Unlike the gated cells,
      // these do not carry the previous output over.
      if(masked)
        std::fill(expected.begin() + S, expected.end(), 0.f);
      const auto h = qn::test::valuesOf(next.output);
      ASSERT_EQ(h.size(), expected.size());
      for(std::size_t i = 0; i < h.size(); ++i)
        EXPECT_NEAR(h[i], expected[i], 1e-5) << i;
      // Node identity again: the incoming cell is handed on in three of the four combinations, and
      // masked Tanh returns a null cell.
      EXPECT_EQ(next.cell, (masked && !relu) ? NodePtr() : c0);
    }
  }
}

// An input that remembers what it was given and returns a fixed-width constant.
class RecordingInput : public tavrin::rnn::CellInput {
public:
  RecordingInput(std::shared_ptr<tavrin::ExpressionGraph> graph, std::shared_ptr<Options> options, int dim)
      : CellInput(std::move(options)), graph_(std::move(graph)), dim_(dim) {}
  void clear() override { ++clears; }
  NodePtr apply(State state) override {
    // Stores the node itself, so a test can later compare it with the output of a particular cell.
    seen.push_back(state.output);
    // The result depends on dim_ alone, not on the state. Its batch size of 2 is fixed, so the
    // tests feed two sentences.
    return graph_->constant({1, 2, dim_}, tavrin::inits::fromValue(0.5f));
  }
  int dimOutput() override { return dim_; }

  std::vector<NodePtr> seen;
  int clears = 0;

private:
  std::shared_ptr<tavrin::ExpressionGraph> graph_;
  int dim_;
};

class RecordingInputFactory : public tavrin::rnn::InputFactory {
public:
  using InputFactory::InputFactory;
  std::shared_ptr<tavrin::rnn::CellInput> construct(std::shared_ptr<tavrin::ExpressionGraph> graph) override {
    // The "width" option becomes the input's dimOutput, the number a stack factory adds up for the
    // next cell.
    return std::make_shared<RecordingInput>(graph, options_, opt<int>("width"));
  }
};

TEST(StackedCell, RunsEachCellOnWhatTheInputsBeforeItProduced) {
  auto graph = qn::test::modelGraph();
  auto first = std::make_shared<tavrin::rnn::Tanh>(graph, cellOptions(2, 3));
  auto options2 = cellOptions(5, 3);
  // A separate prefix keeps this cell's weights apart from the first cell's, whose U is also 3 x 3
  // and would otherwise share its name.
  options2->set("prefix", std::string("q"));
  auto second = std::make_shared<tavrin::rnn::ReLU>(graph, options2);
  // Its width of 5 equals the second cell's dimInput, since that cell reads nothing but this
  // result.
  auto input = std::make_shared<RecordingInput>(graph, std::make_shared<Options>(), 5);
  auto trailing = std::make_shared<RecordingInput>(graph, std::make_shared<Options>(), 1);

  // Stays empty until the end of the test, where it becomes a stack led by an input.
  auto stack = std::make_shared<tavrin::rnn::StackedCell>(graph, std::make_shared<Options>());
  auto stacked = std::make_shared<tavrin::rnn::StackedCell>(graph, std::make_shared<Options>());
  for(auto s : std::vector<std::shared_ptr<tavrin::rnn::Stackable>>{first, input, second, trailing})
    stacked->push_back(s);
  NodePtr x = qn::test::constantOf(graph, {1, 2, 2}, {1.f, 2.f, 3.f, 4.f});
  NodePtr s0 = graph->constant({1, 2, 3}, tavrin::inits::fromValue(0.f));
  State out = stacked->applyState(stacked->applyInput({x}), State{s0, s0});
  // The input saw the first cell's state; the second cell took it as its previous state and
  // produced the result; the trailing input's result stays pending.
  ASSERT_EQ(input->seen.size(), 1u);
  ASSERT_EQ(trailing->seen.size(), 1u);
  // The trailing input runs after the last cell and sees the stack's final output.
  EXPECT_EQ(trailing->seen[0], out.output);
  EXPECT_NE(input->seen[0], out.output);
  EXPECT_EQ(out.output->shape(), Shape({1, 2, 3}));
  EXPECT_EQ(stacked->pendingInputs().size(), 1u);
  stacked->clear();
  // clear reaches both inputs once, 1 + 1 = 2, yet the pending result of the trailing input
  // survives it.
  EXPECT_EQ(input->clears + trailing->clears, 2);
  EXPECT_EQ(stacked->pendingInputs().size(), 1u);
  graph->forward();
  for(float v : qn::test::valuesOf(out.output))
    EXPECT_GE(v, 0.f);

  // The lazy inputs are the first cell's; a stack led by an input has none to give.
  stacked->setLazyInputs({[x](std::shared_ptr<tavrin::rnn::RNN>) { return x; }});
  // The callback ignores its network argument, so passing null is enough to get x back.
  EXPECT_EQ(first->getLazyInputs(nullptr), std::vector<NodePtr>{x});
  EXPECT_EQ(stacked->getLazyInputs(nullptr), std::vector<NodePtr>{x});
  // With an input in first place there is no cell to hold lazy inputs, so both reading and setting
  // them are fatal, even for an empty list.
  stack->push_back(input);
  EXPECT_EQ(qn::test::fatalMessage([&] { stack->getLazyInputs(nullptr); }), "First stackable should be of type Cell");
  EXPECT_EQ(qn::test::fatalMessage([&] { stack->setLazyInputs({}); }), "First stackable should be of type Cell");
}

// Stacked factories chain the widths: the first cell reads the stack's input, every later one
// what the inputs before it give; only the first cell gets the stack's input callbacks.
TEST(StackedCellFactory, ChainsInputWidths) {
  auto graph = qn::test::modelGraph();
  tavrin::Accumulator<tavrin::rnn::CellFactory> cell1, cell2, cell3;
  // The cells set just their prefix; type and dimState come from the stack's options.
  cell1("prefix", std::string("c1"));
  cell2("prefix", std::string("c2"));
  cell3("prefix", std::string("c3"));
  tavrin::Accumulator<RecordingInputFactory> in1, in2;
  in1("width", 7);
  in2("width", 4);
  NodePtr fixed = qn::test::constantOf(graph, {1, 2}, {1.f, 2.f});
  tavrin::Accumulator<tavrin::rnn::StackedCellFactory> stackFactory;
  stackFactory("type", std::string("tanh"))("dimInput", 512)("dimState", 3);
  stackFactory.addInput(fixed);
  // Each push_back returns the longer copy, which shares the options.
  auto full =
      stackFactory.push_back(cell1).push_back(in1).push_back(cell2).push_back(in1).push_back(in2).push_back(cell3);
  auto stacked = std::dynamic_pointer_cast<tavrin::rnn::StackedCell>(full.construct(graph));
  ASSERT_NE(stacked, nullptr);
  // The order is cell, input, cell, input, input, cell, and -1 marks the inputs. The second cell
  // reads 7 columns and the third 7 + 4 = 11, while 512 goes to the first cell alone.
  const int expected[] = {512, -1, 7, -1, -1, 11};
  for(int i = 0; i < 6; ++i) {
    if(expected[i] < 0)
      continue;
    EXPECT_EQ(stacked->at(i)->getOptions()->get<int>("dimInput"), expected[i]) << i;
  }
  EXPECT_EQ(stacked->getLazyInputs(nullptr), std::vector<NodePtr>{fixed});
  EXPECT_TRUE(stacked->at(2)->as<tavrin::rnn::Cell>()->getLazyInputs(nullptr).empty());
  // The weights are built with the chained width, not just the option: one row per input column,
  // 11 in all.
  EXPECT_EQ(graph->get("c3_W")->shape(), Shape({11, 3}));

  // A stack led by an input hands its callbacks to no cell.
  auto graph2 = qn::test::modelGraph();
  tavrin::Accumulator<tavrin::rnn::StackedCellFactory> led;
  led("type", std::string("tanh"))("dimInput", 2)("dimState", 3)("prefix", std::string("p"));
  led.addInput(fixed);
  auto ledStack =
      std::dynamic_pointer_cast<tavrin::rnn::StackedCell>(led.push_back(in2).push_back(cell1).construct(graph2));
  // The cell is at index 1, behind the input, and so does not receive the callback added to the
  // stack.
  EXPECT_TRUE(ledStack->at(1)->as<tavrin::rnn::Cell>()->getLazyInputs(nullptr).empty());
  // The stack's own width and the input's add up.
  EXPECT_EQ(graph2->get("c1_W")->shape(), Shape({2 + 4, 3}));
}

// A stacked layer of a network builds its whole stack, also when appended as a layer.
TEST(StackedCellFactory, BuildsAStackedLayerOfANetwork) {
  auto graph = qn::test::modelGraph();
  tavrin::Accumulator<tavrin::rnn::CellFactory> cell1("prefix", std::string("c1"));
  tavrin::Accumulator<tavrin::rnn::CellFactory> cell2("prefix", std::string("c2"));
  tavrin::Accumulator<RecordingInputFactory> input("width", 2);
  // The stack is given no type or widths of its own; they have to come from the network below.
  auto stack =
      tavrin::Accumulator<tavrin::rnn::StackedCellFactory>().appendLayer(cell1).appendLayer(input).appendLayer(cell2);
  auto rnn = tavrin::Accumulator<tavrin::rnn::RNNFactory>("type", std::string("relu"), "dimInput", 3, "dimState", 4)
                 .appendLayer(stack)
                 .construct(graph);
  auto stacked = std::dynamic_pointer_cast<tavrin::rnn::StackedCell>(rnn->at(0));
  ASSERT_NE(stacked, nullptr);
  // The network's width of 3 reaches the first cell, and the second takes the 2 columns of the
  // input before it.
  EXPECT_EQ(stacked->at(0)->getOptions()->get<int>("dimInput"), 3);
  EXPECT_EQ(stacked->at(2)->getOptions()->get<int>("dimInput"), 2);
  // Two rows from the input's width, four columns from the network's dimState.
  EXPECT_EQ(graph->get("c2_W")->shape(), Shape({2, 4}));
}

}  // namespace
