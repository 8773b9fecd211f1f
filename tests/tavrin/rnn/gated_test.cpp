/*
 * Builds each gated cell on a small CPU graph and compares its parameters and steps with expected
 * tables and with plain-loop arithmetic. A typical test loads known weights into the graph under
 * the cell's own parameter names, constructs the cell from an option set, chains applyInput into
 * applyState, runs forward and then reads the node values. That order matters: weights have to be
 * in the graph before the cell is constructed, and values can be read only after forward. Tensors
 * are flat row-major vectors, with the gates laid side by side as column blocks of the state
 * width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/expression_operators.h"
#include "tavrin/rnn/cells.h"
#include "tavrin/rnn/constructors.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Shape;
using tavrin::rnn::State;

// The prefix "p" is fixed, which is why the expected parameter names start with "p_". The caller
// gets a shared object and adds "type", "final" or "dropout" to it before a cell is constructed
// from it.
std::shared_ptr<Options> cellOptions(int dimInput, int dimState, bool layerNorm = false) {
  return std::make_shared<Options>("prefix", std::string("p"), "dimInput", dimInput, "dimState", dimState,
                                   "layer-normalization", layerNorm);
}

struct ParamInfo {
  std::string name;
  Shape shape;
  // EXPECT_EQ on two vectors of ParamInfo uses this element by element, so a changed name, shape,
  // count or position makes the comparison fail.
  bool operator==(const ParamInfo& o) const { return name == o.name && shape == o.shape; }
};

// GoogleTest picks this up when it prints a mismatch, so a failing case shows readable names and
// shapes instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ParamInfo& p) {
  return os << p.name << " " << p.shape.toString();
}

// Nothing is sorted here, so the order in which the graph reports its parameters is part of what
// the tests pin down.
std::vector<ParamInfo> paramsOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::vector<ParamInfo> params;
  for(const auto& p : graph->params()->getParams())
    params.push_back({p->name(), p->shape()});
  return params;
}

// Model files store the gated cells' weights under these names, shapes and order.
TEST(GatedCellParameters, NamesOrderAndShapesPerType) {
  // N is the input width and S the state width. With N = 0 the cell has no input, and the expected
  // lists then lack the W matrices and gamma1.
  struct Case {
    const char* type;
    int N, S;
    bool layerNorm;
    std::vector<ParamInfo> params;
  };
  // Widths follow from the number of blocks. For a GRU with S = 3, p_U holds two gates in 2 * 3 =
  // 6 columns, p_Ux the candidate in 3, and a gamma row spans all three blocks with 9. The LSTM
  // keeps its four blocks in one matrix, hence 12 columns.
  const Case cases[] = {
      {"gru", 0, 3, true, {{"p_U", {3, 6}}, {"p_Ux", {3, 3}}, {"p_b", {1, 6}}, {"p_bx", {1, 3}}, {"p_gamma2", {1, 9}}}},
      {"gru",
       512,
       3,
       true,
       {{"p_U", {3, 6}},
        {"p_Ux", {3, 3}},
        {"p_W", {512, 6}},
        {"p_Wx", {512, 3}},
        {"p_b", {1, 6}},
        {"p_bx", {1, 3}},
        {"p_gamma1", {1, 9}},
        {"p_gamma2", {1, 9}}}},
      {"lstm", 2, 3, false, {{"p_U", {3, 12}}, {"p_W", {2, 12}}, {"p_b", {1, 12}}}},
      {"lstm", 0, 3, true, {{"p_U", {3, 12}}, {"p_b", {1, 12}}, {"p_gamma2", {1, 12}}}},
      {"gru-corlath",
       2,
       3,
       true,
       {{"p_U", {3, 6}},
        {"p_Ux", {3, 3}},
        {"p_W", {2, 6}},
        {"p_Wx", {2, 3}},
        {"p_b", {1, 6}},
        {"p_bx", {1, 3}},
        {"p_W_lns", {1, 6}},
        {"p_W_lnb", {1, 6}},
        {"p_Wx_lns", {1, 3}},
        {"p_Wx_lnb", {1, 3}},
        {"p_U_lns", {1, 6}},
        {"p_U_lnb", {1, 6}},
        {"p_Ux_lns", {1, 3}},
        {"p_Ux_lnb", {1, 3}}}},
      {"mgru",
       256,
       512,
       false,
       {{"p_U", {512, 1024}},
        {"p_Ux", {512, 512}},
        {"p_W", {256, 1024}},
        {"p_Wx", {256, 512}},
        {"p_b", {1, 1024}},
        {"p_bx", {1, 512}},
        {"p_Um", {512, 512}},
        {"p_Wm", {256, 512}},
        {"p_bm", {1, 512}},
        {"p_bwm", {1, 512}}}},
      {"mlstm",
       2,
       3,
       true,
       {{"p_U", {3, 12}},
        {"p_W", {2, 12}},
        {"p_b", {1, 12}},
        {"p_gamma1", {1, 12}},
        {"p_gamma2", {1, 12}},
        {"p_Um", {3, 3}},
        {"p_Wm", {2, 3}},
        {"p_bm", {1, 3}},
        {"p_bwm", {1, 3}},
        {"p_gamma1m", {1, 3}},
        {"p_gamma2m", {1, 3}}}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " N=" + std::to_string(c.N) + (c.layerNorm ? " normalised" : ""));
    // A fresh graph per case is needed because the cases share the prefix "p": names such as p_U
    // would otherwise meet again with other shapes.
    auto graph = qn::test::modelGraph();
    auto options = cellOptions(c.N, c.S, c.layerNorm);
    options->set("type", std::string(c.type));
    // Constructing the cell is enough to register its parameters, so they are read without a step
    // or a forward pass. The returned cell itself is not kept.
    tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
    EXPECT_EQ(paramsOf(graph), c.params);
  }
}

double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// Projections a = x W + b and a += s U in plain loops; cols columns per row.
std::vector<double> project(const std::vector<float>& x, const std::vector<float>& W, const std::vector<float>& s,
                            const std::vector<float>& U, int rows, int N, int S, int cols) {
  // Rows are sentences and the result is [rows, cols], row-major. No bias enters the sums; callers
  // add theirs afterwards, because its place in the formula depends on the cell.
  std::vector<double> a(static_cast<std::size_t>(rows) * cols, 0.0);
  for(int r = 0; r < rows; ++r)
    for(int k = 0; k < cols; ++k) {
      // With N = 0 this loop never runs, so x and W may be empty; the same holds for s and U with
      // S = 0. gruReference relies on this to get the two products separately.
      for(int j = 0; j < N; ++j)
        a[r * cols + k] += x[r * N + j] * W[j * cols + k];
      for(int j = 0; j < S; ++j)
        a[r * cols + k] += s[r * S + j] * U[j * cols + k];
    }
  return a;
}

// Row-major weights of one GRU: U is [S, 2S] and W is [N, 2S] for the two gates, Ux is [S, S] and
// Wx is [N, S] for the candidate, and b and bx hold 2S and S biases. randomGru fills the fields by
// position, so their order must stay in step with it.
struct GruWeights {
  std::vector<float> U, Ux, W, Wx, b, bx;
};

// Joins [rows, a] and [rows, c] column blocks into [rows, a + c].
std::vector<float> joinColumns(const std::vector<float>& l, int a, const std::vector<float>& r, int c, int rows) {
  // With a = 2, c = 1 and one row, l = {1, 2} and r = {3} give {1, 2, 3}: the first a columns of a
  // row come from l, the next c from r.
  std::vector<float> out(static_cast<std::size_t>(rows) * (a + c));
  for(int i = 0; i < rows; ++i) {
    for(int k = 0; k < a; ++k)
      out[i * (a + c) + k] = l[i * a + k];
    for(int k = 0; k < c; ++k)
      out[i * (a + c) + a + k] = r[i * c + k];
  }
  return out;
}

// A GRU step in plain loops; masked rows keep the previous output.
std::vector<float> gruReference(const GruWeights& w, const std::vector<float>& x, const std::vector<float>& s,
                                const std::vector<float>& mask, int B, int N, int S, bool final) {
  // After joining, each row has 3S columns: the reset gate in 0 to S-1, the update gate in S to
  // 2S-1 and the candidate in 2S to 3S-1. The offsets below depend on this layout.
  const auto W = joinColumns(w.W, 2 * S, w.Wx, S, N);
  const auto U = joinColumns(w.U, 2 * S, w.Ux, S, S);
  const auto bias = joinColumns(w.b, 2 * S, w.bx, S, 1);
  // Input and state products stay apart because the reset gate scales the state part of the
  // candidate but not the input part.
  const auto xW = project(x, W, {}, {}, B, N, 0, 3 * S);
  const auto sU = project({}, {}, s, U, B, 0, S, 3 * S);
  std::vector<float> h(static_cast<std::size_t>(B) * S);
  for(int r = 0; r < B; ++r)
    for(int k = 0; k < S; ++k) {
      const double* a = &xW[r * 3 * S];
      const double* u = &sU[r * 3 * S];
      const double rg = sigmoid(a[k] + u[k] + bias[k]);
      const double z = sigmoid(a[S + k] + u[S + k] + bias[S + k]);
      // "final" decides whether the reset gate also scales the candidate's bias. With a = 0, u =
      // 1, bias = 2 and rg = 0.5 the final form is tanh((1 + 2) * 0.5) = tanh(1.5), the other
      // tanh(0.5 + 2) = tanh(2.5).
      const double cand = final ? std::tanh(a[2 * S + k] + (u[2 * S + k] + bias[2 * S + k]) * rg)
                                : std::tanh(a[2 * S + k] + u[2 * S + k] * rg + bias[2 * S + k]);
      const double prev = s[r * S + k];
      // The update gate z weighs the previous state and 1 - z the candidate, so z near 1 keeps the
      // old value. A masked row skips the mix and copies prev.
      h[r * S + k] = static_cast<float>(mask[r] != 0 ? (1 - z) * cand + z * prev : prev);
    }
  return h;
}

// Uses the six seeds from seed to seed + 5, so that no two weights share a sequence. Callers take
// their other seeds outside that range, such as 30 and 31 beside 20.
GruWeights randomGru(int N, int S, unsigned seed) {
  return {qn::test::randomValues(S * 2 * S, seed),     qn::test::randomValues(S * S, seed + 1),
          qn::test::randomValues(N * 2 * S, seed + 2), qn::test::randomValues(N * S, seed + 3),
          qn::test::randomValues(2 * S, seed + 4),     qn::test::randomValues(S, seed + 5)};
}

// Must run before the cell is constructed on this graph. The names carry the prefix set by
// cellOptions, and the cell finds the loaded weights through them.
void loadGru(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const GruWeights& w, int N, int S) {
  using tavrin::inits::fromVector;
  graph->param("p_U", {S, 2 * S}, fromVector(w.U));
  graph->param("p_Ux", {S, S}, fromVector(w.Ux));
  graph->param("p_W", {N, 2 * S}, fromVector(w.W));
  graph->param("p_Wx", {N, S}, fromVector(w.Wx));
  graph->param("p_b", {1, 2 * S}, fromVector(w.b));
  graph->param("p_bx", {1, S}, fromVector(w.bx));
}

// The GRU and, without normalisation, the legacy GRU both compute the plain-loop step, with
// the candidate's bias placed by "final"; a masked sentence keeps its previous output.
TEST(GatedCells, GruStepsMatchLoopsAndKeepMaskedOutputs) {
  // The three sizes differ, so an index that mixes up batch, input and state widths changes the
  // result instead of passing unnoticed.
  const int B = 2, N = 3, S = 4;
  const auto w = randomGru(N, S, 20);
  const auto x = qn::test::randomValues(B * N, 30);
  const auto s = qn::test::randomValues(B * S, 31);
  // The first sentence takes the step and the second is masked out.
  const std::vector<float> mask = {1.f, 0.f};
  for(const char* type : {"gru", "gru-corlath"}) {
    for(bool final : {false, true}) {
      SCOPED_TRACE(std::string(type) + (final ? " final" : ""));
      auto graph = qn::test::modelGraph();
      loadGru(graph, w, N, S);
      auto options = cellOptions(N, S);
      options->set("type", std::string(type), "final", final);
      auto cell = tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
      NodePtr prev = qn::test::constantOf(graph, {1, B, S}, s);
      NodePtr c0 = qn::test::constantOf(graph, {1, B, S}, s);
      State next = cell->applyState(cell->applyInput({qn::test::constantOf(graph, {1, B, N}, x)}), State{prev, c0},
                                    qn::test::constantOf(graph, {1, B, 1}, mask));
      graph->forward();
      // Compares nodes, not values: a GRU has no cell state of its own and must hand on the very
      // node it was given, even with a mask.
      EXPECT_EQ(next.cell, c0);
      const auto h = qn::test::valuesOf(next.output);
      const auto expected = gruReference(w, x, s, mask, B, N, S, final);
      ASSERT_EQ(h.size(), expected.size());
      for(std::size_t i = 0; i < h.size(); ++i)
        EXPECT_NEAR(h[i], expected[i], 1e-5) << i;
      // h[4] to h[7] are the masked second sentence. They must equal the start state exactly,
      // which the 1e-5 tolerance above would not show.
      for(int k = 0; k < S; ++k)
        EXPECT_EQ(h[S + k], s[S + k]);
    }
  }
}

// An LSTM step in plain loops, blocks forget, input, candidate, output; masked rows keep the
// previous cell and output o * tanh of it.
TEST(GatedCells, LstmStepMatchesLoopsAndKeepsMaskedCells) {
  const int B = 2, N = 3, S = 4;
  const auto W = qn::test::randomValues(N * 4 * S, 40);
  const auto U = qn::test::randomValues(S * 4 * S, 41);
  const auto b = qn::test::randomValues(4 * S, 42);
  const auto x = qn::test::randomValues(B * N, 43);
  const auto s = qn::test::randomValues(B * S, 44);
  const auto c = qn::test::randomValues(B * S, 45);
  // Here the first sentence is the masked one, so the exact check at the end of the test reads row
  // 0.
  const std::vector<float> mask = {0.f, 1.f};
  auto graph = qn::test::modelGraph();
  graph->param("p_U", {S, 4 * S}, tavrin::inits::fromVector(U));
  graph->param("p_W", {N, 4 * S}, tavrin::inits::fromVector(W));
  graph->param("p_b", {1, 4 * S}, tavrin::inits::fromVector(b));
  auto options = cellOptions(N, S);
  options->set("type", std::string("lstm"));
  auto cell = tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
  State next =
      cell->applyState(cell->applyInput({qn::test::constantOf(graph, {1, B, N}, x)}),
                       State{qn::test::constantOf(graph, {1, B, S}, s), qn::test::constantOf(graph, {1, B, S}, c)},
                       qn::test::constantOf(graph, {1, B, 1}, mask));
  graph->forward();
  // One call sums the input and state products, since no LSTM gate acts inside the sum. The 4S
  // columns are the four blocks, and b is added per block below.
  const auto a = project(x, W, s, U, B, N, S, 4 * S);
  const auto h = qn::test::valuesOf(next.output);
  const auto cNew = qn::test::valuesOf(next.cell);
  for(int r = 0; r < B; ++r)
    for(int k = 0; k < S; ++k) {
      const double* g = &a[r * 4 * S];
      const double f = sigmoid(g[k] + b[k]);
      const double i = sigmoid(g[S + k] + b[S + k]);
      const double cand = std::tanh(g[2 * S + k] + b[2 * S + k]);
      const double o = sigmoid(g[3 * S + k] + b[3 * S + k]);
      // With f = 0.5, c = 0.4, i = 0.5 and cand = 0.2 an active row gets 0.2 + 0.1 = 0.3, while a
      // masked row stays at 0.4.
      const double cell = mask[r] != 0 ? f * c[r * S + k] + i * cand : c[r * S + k];
      EXPECT_NEAR(cNew[r * S + k], cell, 1e-5) << r << " " << k;
      // The mask holds back the cell but not the output: a masked row still gets this step's
      // output gate applied to its old cell, so its output can differ from the previous one.
      EXPECT_NEAR(h[r * S + k], o * std::tanh(cell), 1e-5) << r << " " << k;
    }
  for(int k = 0; k < S; ++k)
    EXPECT_EQ(cNew[k], c[k]);
}

// Without an input the GRU family and the LSTM read one cached zero node per state shape.
TEST(GatedCells, InputlessCellsStepOnZeros) {
  const int B = 2, S = 3;
  for(const char* type : {"gru", "lstm"}) {
    SCOPED_TRACE(type);
    auto graph = qn::test::modelGraph();
    auto options = cellOptions(0, S);
    options->set("type", std::string(type));
    auto cell = tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
    NodePtr s0 = qn::test::constantOf(graph, {1, B, S}, qn::test::randomValues(B * S, 50));
    // An inputless cell accepts an empty list and returns an empty one, which is what applyState
    // is given below.
    EXPECT_TRUE(cell->applyInput({}).empty());
    // Passing an input to a cell with dimInput 0 is a fatal error, and the message names the cell
    // by its prefix.
    EXPECT_EQ(qn::test::fatalMessage([&] { cell->applyInput({s0}); }), "Cell p has no input but was given 1 inputs");
    State first = cell->applyState({}, State{s0, s0});
    State second = cell->applyState({}, State{s0, s0});
    // Equal steps are merged by the graph, which only holds when the zero input is shared.
    EXPECT_EQ(first.output, second.output);
    graph->forward();
    EXPECT_EQ(first.output->shape(), Shape({1, B, S}));
  }
}

// The multiplicative cells add their own projection of the joined input and need an input.
TEST(GatedCells, MultiplicativeInputProjections) {
  for(const char* type : {"mgru", "mlstm"}) {
    SCOPED_TRACE(type);
    auto graph = qn::test::modelGraph();
    auto options = cellOptions(256, 512);
    options->set("type", std::string(type));
    auto cell = tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
    // Two inputs of width 128 are joined to the 256 columns that dimInput announces; neither would
    // fit alone.
    NodePtr a = graph->constant({2, 1, 128}, tavrin::inits::fromValue(0.1f));
    NodePtr b = graph->constant({2, 1, 128}, tavrin::inits::fromValue(0.2f));
    auto xs = cell->applyInput({a, b});
    ASSERT_EQ(xs.size(), 2u);
    // The first projection belongs to the base cell: three blocks of 512 make 1536 for the GRU,
    // four make 2048 for the LSTM. The second is the multiplicative one, a single block of 512.
    EXPECT_EQ(xs[0]->shape(), Shape({2, 1, std::string(type) == "mgru" ? 1536 : 2048}));
    EXPECT_EQ(xs[1]->shape(), Shape({2, 1, 512}));
    // Both types are expected to fail with this same text, the GRU variant included.
    EXPECT_EQ(qn::test::fatalMessage([&] { cell->applyInput({}); }), "Multiplicative LSTM expects input");
  }
}

// The multiplicative GRU is the GRU stepping from (x Wm + bwm) * (s Um + bm).
TEST(GatedCells, MultiplicativeGruStepsFromTheProduct) {
  const int B = 2, N = 3, S = 4;
  const auto w = randomGru(N, S, 60);
  const auto Um = qn::test::randomValues(S * S, 70);
  const auto Wm = qn::test::randomValues(N * S, 71);
  const auto bm = qn::test::randomValues(S, 72);
  const auto bwm = qn::test::randomValues(S, 73);
  const auto x = qn::test::randomValues(B * N, 74);
  const auto s = qn::test::randomValues(B * S, 75);
  auto graph = qn::test::modelGraph();
  loadGru(graph, w, N, S);
  graph->param("p_Um", {S, S}, tavrin::inits::fromVector(Um));
  graph->param("p_Wm", {N, S}, tavrin::inits::fromVector(Wm));
  graph->param("p_bm", {1, S}, tavrin::inits::fromVector(bm));
  graph->param("p_bwm", {1, S}, tavrin::inits::fromVector(bwm));
  // The cell type is named directly instead of going through the factory, so the options need no
  // "type". The weights above must already be in the graph.
  tavrin::rnn::Multiplicative<tavrin::rnn::GRU> cell(graph, cellOptions(N, S));
  const std::vector<float> mask = {1.f, 0.f};
  State next =
      cell.apply({qn::test::constantOf(graph, {1, B, N}, x)}, State{qn::test::constantOf(graph, {1, B, S}, s), {}},
                 qn::test::constantOf(graph, {1, B, 1}, mask));
  graph->forward();
  std::vector<float> m(static_cast<std::size_t>(B) * S);
  for(int r = 0; r < B; ++r)
    for(int k = 0; k < S; ++k) {
      // Both sums start from their bias, so after the loops xm is x Wm + bwm and sm is s Um + bm.
      double xm = bwm[k], sm = bm[k];
      for(int j = 0; j < N; ++j)
        xm += x[r * N + j] * Wm[j * S + k];
      for(int j = 0; j < S; ++j)
        sm += s[r * S + j] * Um[j * S + k];
      m[r * S + k] = static_cast<float>(xm * sm);
    }
  // The product m takes the place of the previous state throughout. For the masked second sentence
  // the expected output is therefore m, not s.
  const auto expected = gruReference(w, x, m, mask, B, N, S, false);
  const auto h = qn::test::valuesOf(next.output);
  for(std::size_t i = 0; i < h.size(); ++i)
    EXPECT_NEAR(h[i], expected[i], 1e-5) << i;
}

TEST(GatedCells, LegacyGruKnowsEncoderCellsByPrefix) {
  // With normalisation an encoder transition cell hands its candidate bias to the fused node.
  struct Case {
    const char* prefix;
    bool encoder;
  };
  // Only the prefix differs between the cases that matter here: "encode" lacks the last letter of
  // "encoder" and must be treated like a decoder cell.
  const Case cases[] = {{"encoder_bi", true}, {"encode", false}, {"decoder_cell1", false}};
  for(const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const int S = 2;
    auto graph = qn::test::modelGraph();
    // Both biases are equal on purpose of the check below: normalisation subtracts their mean, 5 -
    // 5 = 0, so a bias that passes through it vanishes while one added later stays 5.
    graph->param(std::string(c.prefix) + "_bx", {1, S}, tavrin::inits::fromVector(std::vector<float>{5.f, 5.f}));
    auto options = std::make_shared<Options>("prefix", std::string(c.prefix), "dimInput", 0, "dimState", S,
                                             "layer-normalization", true, "transition", true);
    tavrin::rnn::GRUCorlath cell(graph, options);
    // A zero start state: C and D normalise to 0 and only the biases can move the result.
    NodePtr s0 = graph->constant({1, 1, S}, tavrin::inits::fromValue(0.f));
    State next = cell.applyState({}, State{s0, {}});
    graph->forward();
    // Encoder: C = 0 + b = 0 (gates 1/2), candidate tanh(0 * 1/2 + 5) mixed with 1/2 of 0;
    // other cells: the biases went through normalisation, so everything is 0.
    const double expected = c.encoder ? 0.5 * std::tanh(5.0) : 0.0;
    for(float v : qn::test::valuesOf(next.output))
      EXPECT_NEAR(v, expected, 1e-5);
  }
}

// Where the normalised legacy GRU puts its biases, by role. With a zero input and a zero state
// every product is 0, so a bias added before normalisation shows as its normalised pattern, one
// added after it or in the fused node as itself, and a missing one as 0.
TEST(GatedCells, LegacyGruPlacesItsBiasesByRole) {
  const int S = 2;
  const std::vector<float> b = {1.f, 3.f, 0.f, 4.f}, bx = {1.f, 3.f};
  // Layer normalisation without scale or shift: subtract the mean and divide by the root of the
  // population variance plus 1e-5. For {1, 3} the mean is 2 and the variance 1, giving about {-1,
  // 1}.
  auto norm = [](const std::vector<float>& v) {
    double mean = 0, var = 0;
    for(float x : v)
      mean += x / v.size();
    for(float x : v)
      var += (x - mean) * (x - mean) / v.size();
    std::vector<double> out;
    for(float x : v)
      out.push_back((x - mean) / std::sqrt(var + 1e-5));
    return out;
  };
  // Gate and candidate biases are normalised as separate rows, as they belong to separate
  // products. Normalising the joined six values would give other numbers.
  const auto Lb = norm(b), Lbx = norm(bx);
  const std::vector<double> zero3(3 * S, 0.0);
  auto join = [](std::vector<double> l, const std::vector<double>& r) {
    l.insert(l.end(), r.begin(), r.end());
    return l;
  };
  const std::vector<double> normalised = join(Lb, Lbx);
  // Covers the gates only, with zeros in the candidate columns; candidateBias is its counterpart
  // with zeros in the gate columns. Together they place each raw bias once.
  const std::vector<double> raw = {b[0], b[1], b[2], b[3], 0.0, 0.0};
  const std::vector<double> candidateBias = {0, 0, 0, 0, bx[0], bx[1]};
  struct Case {
    const char* prefix;
    bool transition, final;
    // What the biases contribute to the input product, the state product and the fused node. Each
    // vector has 3S = 6 entries in the order reset gate, update gate, candidate.
    std::vector<double> xW, sU, fused;
  };
  const Case cases[] = {
      {"decoder", false, true, zero3, normalised, zero3},   // state side
      {"decoder", true, false, zero3, normalised, zero3},   // state side
      {"decoder", false, false, normalised, zero3, zero3},  // input side
      {"encoder", false, false, normalised, zero3, zero3},  // input side
      {"encoder", true, false, zero3, raw, candidateBias},  // after normalisation, fused node
      {"encoder", true, true, zero3, raw, candidateBias},  {"encoder", false, true, zero3, zero3, zero3},  // not added
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.transition ? " transition" : "") + (c.final ? " final" : ""));
    auto graph = qn::test::modelGraph();
    graph->param(std::string(c.prefix) + "_b", {1, 2 * S}, tavrin::inits::fromVector(b));
    graph->param(std::string(c.prefix) + "_bx", {1, S}, tavrin::inits::fromVector(bx));
    auto options = std::make_shared<Options>("prefix", std::string(c.prefix), "dimInput", 1, "dimState", S,
                                             "layer-normalization", true, "transition", c.transition, "final", c.final);
    tavrin::rnn::GRUCorlath cell(graph, options);
    // A zero input and a zero state leave the biases as the sole source of a nonzero output.
    NodePtr x = graph->constant({1, 1, 1}, tavrin::inits::fromValue(0.f));
    NodePtr s0 = graph->constant({1, 1, S}, tavrin::inits::fromValue(0.f));
    State next = cell.apply({x}, State{s0, {}});
    graph->forward();
    const auto h = qn::test::valuesOf(next.output);
    ASSERT_EQ(h.size(), static_cast<std::size_t>(S));
    for(int k = 0; k < S; ++k) {
      // For the encoder transition without "final" and k = 0, z = sigmoid(0) = 0.5 and cand =
      // tanh(1), about 0.762, so the output should be about 0.381.
      const double rg = sigmoid(c.xW[k] + c.sU[k] + c.fused[k]);
      const double z = sigmoid(c.xW[S + k] + c.sU[S + k] + c.fused[S + k]);
      const double cand = c.final ? std::tanh(c.xW[2 * S + k] + (c.sU[2 * S + k] + c.fused[2 * S + k]) * rg)
                                  : std::tanh(c.xW[2 * S + k] + c.sU[2 * S + k] * rg + c.fused[2 * S + k]);
      // The usual z * prev term is missing because the previous state is 0.
      EXPECT_NEAR(h[k], (1 - z) * cand, 1e-4) << k;
    }
  }
}

// Dropout reaches the base cell's products only: the multiplicative projection of the input is
// the plain affine product.
TEST(GatedCells, MultiplicativeProjectionTakesNoDropout) {
  const int N = 3, S = 4, B = 2;
  const auto Wm = qn::test::randomValues(N * S, 80);
  const auto bwm = qn::test::randomValues(S, 81);
  const auto x = qn::test::randomValues(B * N, 82);
  for(const char* type : {"mgru", "mlstm"}) {
    SCOPED_TRACE(type);
    // Inference is switched off here, unlike in the other tests of this file, because dropout is a
    // training-time operation.
    auto graph = qn::test::modelGraph(false);
    // Just the two parameters of the multiplicative projection are loaded. The base cell's weights
    // do not affect xs[1], the one result compared.
    graph->param("p_Wm", {N, S}, tavrin::inits::fromVector(Wm));
    graph->param("p_bwm", {1, S}, tavrin::inits::fromVector(bwm));
    auto options = cellOptions(N, S);
    options->set("type", std::string(type), "dropout", 0.9f);
    auto cell = tavrin::Accumulator<tavrin::rnn::CellFactory>(options).construct(graph);
    auto xs = cell->applyInput({qn::test::constantOf(graph, {1, B, N}, x)});
    graph->forward();
    const auto xWm = qn::test::valuesOf(xs[1]);
    for(int r = 0; r < B; ++r)
      for(int k = 0; k < S; ++k) {
        double e = bwm[k];
        for(int j = 0; j < N; ++j)
          e += x[r * N + j] * Wm[j * S + k];
        // At a dropout rate of 0.9 a mask on x or on the product would move the values far beyond
        // this tolerance.
        EXPECT_NEAR(xWm[r * S + k], e, 1e-5);
      }
  }
}

}  // namespace
