/*
 * Builds recurrent cells and layers on small graphs and compares what they compute with
 * hand-worked numbers or plain loops. Weights are put into the graph under the names a cell asks
 * for, with prefix "p", before the cell is built, so the cell picks them up in place of fresh
 * ones. A step then runs applyInput, applyState and graph->forward(), and values can be read after
 * that last call. The remaining tests cover parameter names and their order, how factories pass
 * options down to layers, and the exact messages of fatal checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

// The prefix "p" is what makes the weights come out as p_W, p_bf and so on. No "type" is set here:
// tests that go through a CellFactory add it, while those that construct SSRU or SRU directly do
// without it.
std::shared_ptr<Options> cellOptions(int dimInput, int dimState, bool layerNorm = false) {
  return std::make_shared<Options>("prefix", std::string("p"), "dimInput", dimInput, "dimState", dimState,
                                   "layer-normalization", layerNorm);
}

// Keeps the graph's own listing order, so comparing the result with a list checks order and count
// as well as spelling.
std::vector<std::string> paramNames(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::vector<std::string> names;
  for(const auto& p : graph->params()->getParams())
    names.push_back(p->name());
  return names;
}

// Model files store the cells' weights under these names, in this order.
TEST(RecurrentCells, CreateTheirParametersInOrder) {
  struct Case {
    const char* type;
    bool layerNorm;
    std::vector<std::string> names;
  };
  // Normalisation adds its gains after the last plain weight and leaves the earlier names where
  // they were. For "sru" the gains do not follow the weights' order: p_gammar comes before
  // p_gammaf, although p_Wf comes before p_Wr.
  const Case cases[] = {
      {"ssru", false, {"p_W", "p_Wf", "p_bf"}},
      {"ssru", true, {"p_W", "p_Wf", "p_bf", "p_gamma", "p_gammaf"}},
      {"sru", false, {"p_W", "p_Wf", "p_bf", "p_Wr", "p_br"}},
      {"sru", true, {"p_W", "p_Wf", "p_bf", "p_Wr", "p_br", "p_gamma", "p_gammar", "p_gammaf"}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.layerNorm ? " with normalisation" : ""));
    auto graph = qn::test::modelGraph();
    // Input and state widths are equal because both cell types refuse anything else.
    auto options = cellOptions(4, 4, c.layerNorm);
    options->set("type", std::string(c.type));
    tavrin::Accumulator<tavrin::rnn::CellFactory> factory(options);
    // Construction alone creates the parameters, so the graph is never run here.
    factory.construct(graph);
    EXPECT_EQ(paramNames(graph), c.names);
  }
}

// The plain cells keep gains three states wide for their state-wide projections and normalise
// with the first values: act(norm(xW) * g1 + norm(sU) * g2 + b), checked in double precision with
// the gains' further values set far off.
TEST(RecurrentCells, PlainCellsRunWithNormalisation) {
  const int S = 3;
  const std::vector<float> W{0.5f, -0.2f, 0.1f, 0.3f, 0.8f, -0.6f, -0.4f, 0.2f, 0.9f};
  const std::vector<float> U{0.2f, 0.1f, -0.3f, -0.5f, 0.4f, 0.6f, 0.7f, -0.1f, 0.2f};
  const std::vector<float> b{0.05f, -0.1f, 0.2f};
  // A cell that read the second or third block of these gains would scale by 100 or -100 and miss
  // the 1e-4 tolerance by far.
  const std::vector<float> g1{2.f, 0.5f, 1.f, 100.f, 100.f, 100.f, 100.f, 100.f, 100.f};
  const std::vector<float> g2{1.f, -1.f, 0.5f, -100.f, -100.f, -100.f, -100.f, -100.f, -100.f};
  const std::vector<float> x{0.5f, -1.f, 2.f, 1.f, 0.f, -0.5f}, s0{0.1f, 0.2f, -0.3f, 0.f, 1.f, 0.f};
  // Projects one row of the input by a row-major matrix, then normalises it to mean 0 and variance
  // 1, dividing the variance by S rather than S - 1. Row 0 of x gives xW = [-0.85, -0.5, 2.45],
  // with mean 0.367 and variance 2.19, hence about [-0.82, -0.59, 1.41]. The 1e-9 under the root
  // keeps the division finite if the projected values are equal.
  auto normalised = [&](const std::vector<float>& in, const std::vector<float>& m, int row) {
    std::vector<double> y(S, 0.0);
    for(int j = 0; j < S; ++j)
      for(int k = 0; k < S; ++k)
        y[j] += double(in[row * S + k]) * m[k * S + j];
    double mean = 0, var = 0;
    for(double v : y)
      mean += v / S;
    for(double v : y)
      var += (v - mean) * (v - mean) / S;
    for(double& v : y)
      v = (v - mean) / std::sqrt(var + 1e-9);
    return y;
  };
  for(const char* type : {"tanh", "relu"}) {
    SCOPED_TRACE(type);
    auto graph = qn::test::modelGraph();
    using tavrin::inits::fromVector;
    // These five must exist before construct is called: the cell asks for the same names and then
    // works with these values.
    graph->param("p_W", {S, S}, fromVector(W));
    graph->param("p_U", {S, S}, fromVector(U));
    graph->param("p_b", {1, S}, fromVector(b));
    graph->param("p_gamma1", {1, 3 * S}, fromVector(g1));
    graph->param("p_gamma2", {1, 3 * S}, fromVector(g2));
    auto options = cellOptions(S, S, true);
    options->set("type", std::string(type));
    tavrin::Accumulator<tavrin::rnn::CellFactory> factory(options);
    auto cell = factory.construct(graph);
    // One node serves as both output and cell of the start state. The null mask passed below
    // leaves both rows active.
    NodePtr start = graph->constant({2, S}, fromVector(s0));
    State next = cell->applyState(cell->applyInput({graph->constant({2, S}, fromVector(x))}), State{start, start},
                                  nullptr);
    graph->forward();
    std::vector<float> got;
    next.output->val()->get(got);
    ASSERT_EQ(got.size(), 6u);
    for(int row = 0; row < 2; ++row) {
      const auto xw = normalised(x, W, row), su = normalised(s0, U, row);
      for(int j = 0; j < S; ++j) {
        const double sum = xw[j] * g1[j] + su[j] * g2[j] + b[j];
        // In row 0 the first sum is about -2.98, which relu turns into 0 and tanh into -0.99; the
        // third, about 1.83, passes through relu unchanged. The data thus reaches both sides of
        // relu's corner.
        const double want = std::string(type) == "tanh" ? std::tanh(sum) : std::max(0.0, sum);
        EXPECT_NEAR(got[row * S + j], want, 1e-4) << row << " " << j;
      }
    }
  }
}

TEST(RecurrentCells, RefuseUnequalWidthsAndEmptyInput) {
  auto graph = qn::test::modelGraph();
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::rnn::SSRU(graph, cellOptions(2, 4)); }),
            "For SSRU state and input dims have to be equal");
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::rnn::SRU(graph, cellOptions(2, 4)); }),
            "For SRU state and input dims have to be equal");
  // The width check comes before the first parameter is created, so a refused cell leaves nothing
  // behind in the graph.
  EXPECT_TRUE(paramNames(graph).empty());
  // With equal widths the constructor succeeds, and the message comes from applyInput being handed
  // an empty list.
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::rnn::SSRU(graph, cellOptions(2, 2)).applyInput({}); }),
            "SSRU expects input");
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::rnn::SRU(graph, cellOptions(2, 2)).applyInput({}); }),
            "SRU expects input");
}

// One step worked by hand: xW = [2.5, 0], forget gates sigma(0) = 1/2 and sigma(ln 3) = 3/4,
// c = c0 * f + xW * (1 - f) = [2.25, -3], h = relu(c); the second sentence is masked out.
TEST(RecurrentCells, SsruStepByHand) {
  auto graph = qn::test::modelGraph();
  graph->param("p_W", {2, 2}, tavrin::inits::fromVector(std::vector<float>{0.5f, -1.f, 1.f, 0.5f}));
  // Zero weights cut the gates off from x, so the bias alone sets them: ln 3 gives 3 / (3 + 1) =
  // 0.75.
  graph->param("p_Wf", {2, 2}, tavrin::inits::fromValue(0.f));
  graph->param("p_bf", {1, 2}, tavrin::inits::fromVector(std::vector<float>{0.f, std::log(3.f)}));
  auto cell = std::make_shared<tavrin::rnn::SSRU>(graph, cellOptions(2, 2));
  // Both sentences get the same input and the same start, so a difference between their results
  // can come from the mask alone.
  NodePtr x = qn::test::constantOf(graph, {1, 1, 2, 2}, {1.f, 2.f, 1.f, 2.f});
  NodePtr c0 = qn::test::constantOf(graph, {1, 1, 2, 2}, {2.f, -4.f, 2.f, -4.f});
  NodePtr mask = qn::test::constantOf(graph, {1, 1, 2, 1}, {1.f, 0.f});
  State s = cell->applyState(cell->applyInput({x}), State{c0, c0}, mask);
  graph->forward();
  const std::vector<float> h = qn::test::valuesOf(s.output);
  const std::vector<float> c = qn::test::valuesOf(s.cell);
  // The masked sentence ends with zeros in output and cell, not with its start values 2 and -4.
  // The fused GRU and LSTM nodes differ here: they carry the previous state through a masked row.
  const std::vector<float> expectedH = {2.25f, 0.f, 0.f, 0.f};
  const std::vector<float> expectedC = {2.25f, -3.f, 0.f, 0.f};
  for(int i = 0; i < 4; ++i) {
    EXPECT_NEAR(h[i], expectedH[i], 1e-6) << i;
    EXPECT_NEAR(c[i], expectedC[i], 1e-6) << i;
  }
}

// The SSRU recurrence in plain loops over [time, batch, width] with a zero start.
std::vector<float> ssruReference(const std::vector<float>& x, const std::vector<float>& W, const std::vector<float>& Wf,
                                 const std::vector<float>& bf, int T, int B, int N, bool backward) {
  std::vector<float> out(x.size());
  // One running cell per sentence and column, kept in double so that rounding does not build up
  // over the steps.
  std::vector<double> c(static_cast<std::size_t>(B) * N, 0.0);
  for(int i = 0; i < T; ++i) {
    // With T = 4 a backward run visits t = 3, 2, 1, 0. Results are stored at t and not at i, so
    // outputs stay lined up with their inputs in both directions.
    const int t = backward ? T - 1 - i : i;
    for(int b = 0; b < B; ++b)
      for(int n = 0; n < N; ++n) {
        double xw = 0, xf = bf[n];
        for(int k = 0; k < N; ++k) {
          const double xv = x[(t * B + b) * N + k];
          xw += xv * W[k * N + n];
          xf += xv * Wf[k * N + n];
        }
        const double f = 1.0 / (1.0 + std::exp(-xf));
        // The reference is updated in place: on the right of the next line it still holds the
        // previous step's value. The cell keeps its sign between steps; the relu applies to the
        // output alone.
        double& cell = c[b * N + n];
        cell = cell * f + xw * (1.0 - f);
        out[(t * B + b) * N + n] = static_cast<float>(cell > 0 ? cell : 0.0);
      }
  }
  return out;
}

TEST(RecurrentTransducer, MatchesThePlainRecurrenceBothWays) {
  // The three sizes differ, so swapped axes would show in the shape or the values.
  const int T = 4, B = 3, N = 5;
  const auto W = qn::test::randomValues(N * N, 11);
  const auto Wf = qn::test::randomValues(N * N, 12);
  const auto bf = qn::test::randomValues(N, 13);
  const auto xv = qn::test::randomValues(T * B * N, 14);
  for(int direction : {0, 1}) {
    SCOPED_TRACE(direction == 0 ? "forward" : "backward");
    auto graph = qn::test::modelGraph();
    graph->param("p_W", {N, N}, tavrin::inits::fromVector(W));
    graph->param("p_Wf", {N, N}, tavrin::inits::fromVector(Wf));
    graph->param("p_bf", {1, N}, tavrin::inits::fromVector(bf));
    // The appended cell factory carries no options of its own; type, prefix and widths reach it
    // from the layer factory.
    auto rnn = tavrin::Accumulator<tavrin::rnn::RNNFactory>("type", std::string("ssru"), "prefix", std::string("p"),
                                                            "dimInput", N, "dimState", N, "direction", direction)
                   .appendLayer(tavrin::Accumulator<tavrin::rnn::CellFactory>())
                   .construct(graph);
    NodePtr x = qn::test::constantOf(graph, {T, B, N}, xv);
    NodePtr y = rnn->transduce(x);
    // Taken after transduce, whose run leaves these states, and before forward, so that their
    // nodes are computed in the same pass.
    auto last = rnn->lastCellStates();
    graph->forward();
    ASSERT_EQ(y->shape(), Shape({T, B, N}));
    const auto expected = ssruReference(xv, W, Wf, bf, T, B, N, direction == 1);
    const auto out = qn::test::valuesOf(y);
    for(std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], expected[i], 1e-5) << i;
    // The last state is the one at the last time position, whichever way the layer ran.
    ASSERT_EQ(last.size(), 1u);
    const auto lastOut = qn::test::valuesOf(last[0].output);
    // Time position 3 starts at element 3 * 3 * 5 = 45. In the backward run that position is
    // computed first, so its state has seen a single input.
    for(int i = 0; i < B * N; ++i)
      ASSERT_NEAR(lastOut[i], expected[(T - 1) * B * N + i], 1e-5);
  }
}

TEST(RecurrentTransducer, RefusesWhatItCannotRun) {
  auto graph = qn::test::modelGraph();
  // An RNN without layers can be constructed; the refusal comes when it is asked to run.
  auto empty = tavrin::Accumulator<tavrin::rnn::RNNFactory>().construct(graph);
  NodePtr x = qn::test::constantOf(graph, {1, 1, 2}, {1.f, 2.f});
  EXPECT_EQ(qn::test::fatalMessage([&] { empty->transduce(x); }), "0 layers in RNN");
  // Before a cell is put in, position 0 answers with null, while position 1 is a fatal check.
  tavrin::rnn::SingleLayerRNN single(graph, std::make_shared<Options>());
  EXPECT_EQ(qn::test::fatalMessage([&] { single.at(1); }), "SingleRNN only has one cell");
  EXPECT_EQ(single.at(0), nullptr);
}

TEST(CellFactories, ChooseTheCellByTypeAndChainLayers) {
  struct Case {
    const char* type;
    const char* message;
  };
  // The text "(no fatal check)" is what fatalMessage returns when the call goes through. Types
  // match exactly: capitals or a trailing space are enough to be refused.
  const Case cases[] = {
      {"ssru", "(no fatal check)"},
      {"sru", "(no fatal check)"},
      {"lstm", "(no fatal check)"},
      {"gru", "(no fatal check)"},
      {"gru-corlath", "(no fatal check)"},
      {"mlstm", "(no fatal check)"},
      {"mgru", "(no fatal check)"},
      {"tanh", "(no fatal check)"},
      {"relu", "(no fatal check)"},
      {"LSTM", "Unknown RNN cell type"},
      {"gru-corlath ", "Unknown RNN cell type"},
      {"ssru ", "Unknown RNN cell type"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The cell types share the prefix "p", so a fresh graph per type keeps one type's weights from
    // being found by the next.
    auto graph = qn::test::modelGraph();
    auto options = cellOptions(2, 2);
    options->set("type", std::string(c.type));
    tavrin::Accumulator<tavrin::rnn::CellFactory> factory(options);
    EXPECT_EQ(qn::test::fatalMessage([&] { factory.construct(graph); }), c.message);
  }

  // Layers after the first read the previous layer's width; alternating directions.
  for(int direction : {2, 3}) {
    auto graph = qn::test::modelGraph();
    // The layer factory's prefix "p" is a default: each appended cell brings its own, l0 to l3,
    // and that one must win.
    auto rnnFactory = tavrin::Accumulator<tavrin::rnn::RNNFactory>(
        "type", std::string("ssru"), "prefix", std::string("p"), "dimInput", 3, "dimState", 3, "direction", direction);
    for(int i = 0; i < 4; ++i)
      rnnFactory.appendLayer(tavrin::Accumulator<tavrin::rnn::CellFactory>()("prefix", "l" + std::to_string(i)));
    auto rnn = rnnFactory.construct(graph);
    for(int i = 0; i < 4; ++i) {
      auto options = rnn->at(i)->getOptions();
      EXPECT_EQ(options->get<int>("dimInput"), 3);
      // Direction 2 starts forward and gives 0, 1, 0, 1 over the four layers; direction 3 starts
      // backward and gives 1, 0, 1, 0.
      EXPECT_EQ(options->get<int>("direction"), (i % 2 == 1) == (direction == 2) ? 1 : 0) << i;
      EXPECT_EQ(options->get<std::string>("prefix"), "l" + std::to_string(i));
    }
  }
}

TEST(CellFactories, FixedInputsReachTheCell) {
  auto graph = qn::test::modelGraph();
  NodePtr a = qn::test::constantOf(graph, {1, 2}, {1.f, 2.f});
  NodePtr b = qn::test::constantOf(graph, {1, 3}, {1.f, 2.f, 3.f});
  auto options = cellOptions(2, 2);
  options->set("type", std::string("ssru"));
  tavrin::Accumulator<tavrin::rnn::CellFactory> factory(options);
  factory.addInput(a);
  factory.addInput(b);
  // The fixed inputs must come back as the very same nodes, in the order they were added. The cell
  // is never applied, so their widths of 2 and 3 need not fit it.
  auto lazy = factory.construct(graph)->getLazyInputs(nullptr);
  ASSERT_EQ(lazy.size(), 2u);
  EXPECT_EQ(lazy[0], a);
  EXPECT_EQ(lazy[1], b);
}

}  // namespace
