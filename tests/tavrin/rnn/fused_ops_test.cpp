// The fused recurrent nodes against the same step built from ordinary graph operators, their
// backward steps against central finite differences, and their registration and shape checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/graph/expression_operators.h"
#include "tavrin/rnn/fused_ops.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/operators/gradients_test_util.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace {

using qn::test::constantOf;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::NodePtr;
using tavrin::Shape;
using Graph = std::shared_ptr<tavrin::ExpressionGraph>;
using V = std::vector<float>;

// Used as a mask value. A node that multiplied by the mask would spread NaN over the row, so
// finite results show that the mask is merely tested.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

V scaled(V v, float factor) {
  for(auto& x : v)
    x *= factor;
  return v;
}

// The size check returns from this helper alone, so a caller carries on after a mismatch; it
// guards the indexing below.
void expectNear(const V& actual, const V& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for(std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
}

// Row masks: none, or one row each of 0, 1 and NaN (NaN counts as active).
struct Mask {
  const char* name;
  V values;   // empty: no mask child
  V factors;  // what the reference multiplies by
};
// The reference does multiply by its mask, so the NaN row needs the factor 1 there; 1 - NaN would
// spoil it. Without a mask the factors are ones, which reduces the blend to the updated value.
const Mask kMasks[] = {{"no mask", {}, {1, 1, 1}}, {"mask 0, 1, NaN", {0, 1, kNaN}, {0, 1, 1}}};
// Tied to the masks above, which hold one entry per row; changing it means changing them too.
constexpr int kRows = 3;

// Gate blocks of width n for kRows rows, each block its own constant, and the joins the fused
// nodes read.
struct Projections {
  // The reference reads these separate blocks and the fused nodes read the joins below, so both
  // sides work on the same numbers.
  std::vector<NodePtr> x, u, b;  // per block: [rows, n], [rows, n], [1, n]
  NodePtr xW, sU, bias;
};

Projections projections(const Graph& graph, int blocks, int n, unsigned seed) {
  Projections p;
  for(int q = 0; q < blocks; ++q) {
    // Each block uses three neighbouring seeds and blocks lie ten apart, so no two constants share
    // a seed: with seed 20, block 1 takes 30, 31 and 32.
    const unsigned s = seed + 10 * static_cast<unsigned>(q);
    p.x.push_back(constantOf(graph, {kRows, n}, scaled(randomValues(kRows * n, s), 2.f)));
    p.u.push_back(constantOf(graph, {kRows, n}, scaled(randomValues(kRows * n, s + 1), 2.f)));
    p.b.push_back(constantOf(graph, {1, n}, scaled(randomValues(n, s + 2), 2.f)));
  }
  // Joined along the last axis, block q fills columns q * n to (q + 1) * n - 1. Three blocks of
  // width 5 make a [3, 15] node.
  p.xW = tavrin::concatenate(p.x, -1);
  p.sU = tavrin::concatenate(p.u, -1);
  p.bias = tavrin::concatenate(p.b, -1);
  return p;
}

// The sum of one block before its activation; the single bias row is broadcast over the rows.
NodePtr gate(const Projections& p, int q) {
  return tavrin::add(tavrin::add(p.x[q], p.u[q]), p.b[q]);
}

// m * updated + (1 - m) * previous.
NodePtr masked(const Graph& graph, const Mask& mask, NodePtr updated, NodePtr previous) {
  // Reads the factors and not the raw mask values, so the NaN row counts as 1.
  auto m = constantOf(graph, {kRows, 1}, mask.factors);
  return tavrin::add(tavrin::multiply(m, updated), tavrin::multiply(tavrin::scalarMinus(1.f, m), previous));
}

TEST(FusedRecurrentNodes, GruStepEqualsItsComposition) {
  const int n = 5;
  for(bool final : {false, true}) {
    for(const auto& mask : kMasks) {
      SCOPED_TRACE(std::string(final ? "final, " : "not final, ") + mask.name);
      auto graph = qn::test::modelGraph();
      auto s = constantOf(graph, {kRows, n}, randomValues(kRows * n, 1));
      auto p = projections(graph, 3, n, 20);
      std::vector<NodePtr> children{s, p.xW, p.sU, p.bias};
      if(!mask.values.empty())
        children.push_back(constantOf(graph, {kRows, 1}, mask.values));
      auto fused = tavrin::rnn::gruOps(children, final);

      // Blocks are read in the order reset gate, update gate, candidate. This order is part of
      // what the fused node expects of its joined inputs.
      auto r = tavrin::sigmoid(gate(p, 0));
      auto z = tavrin::sigmoid(gate(p, 1));
      // With the flag on, the candidate's bias is added before the reset gate multiplies; with it
      // off, the bias is added afterwards, untouched by the gate.
      auto h = final ? tavrin::tanh({tavrin::add(tavrin::multiply(tavrin::add(p.u[2], p.b[2]), r), p.x[2])})
                     : tavrin::tanh({tavrin::add(tavrin::add(tavrin::multiply(p.u[2], r), p.x[2]), p.b[2])});
      // The update gate weighs the old state: z near 1 keeps s, z near 0 takes the candidate h.
      auto mixed = tavrin::add(tavrin::multiply(tavrin::scalarMinus(1.f, z), h), tavrin::multiply(z, s));
      auto reference = masked(graph, mask, mixed, s);

      graph->forward();
      EXPECT_EQ(fused->shape(), Shape({kRows, n}));
      expectNear(valuesOf(fused), valuesOf(reference), 1e-6f);
      if(!mask.values.empty()) {  // the masked row is the previous state, bit for bit
        const auto out = valuesOf(fused);
        const auto prev = valuesOf(s);
        // Row 0 is the one with mask 0, so its values are the first n of both arrays.
        for(int k = 0; k < n; ++k)
          EXPECT_EQ(out[k], prev[k]);
      }
    }
  }
}

// The flag moves the candidate's bias into the reset product: the results differ unless that
// bias is zero.
TEST(FusedRecurrentNodes, GruFinalMattersOnlyThroughTheCandidateBias) {
  // The two forms differ inside the tanh by b * (1 - r), with b the candidate's bias and r the
  // reset gate. A zero b removes that term, and what is left is rounding.
  const int n = 4;
  for(bool zeroBias : {false, true}) {
    SCOPED_TRACE(zeroBias ? "zero candidate bias" : "candidate bias");
    auto graph = qn::test::modelGraph();
    auto s = constantOf(graph, {kRows, n}, randomValues(kRows * n, 1));
    auto xW = constantOf(graph, {kRows, 3 * n}, scaled(randomValues(kRows * 3 * n, 2), 2.f));
    auto sU = constantOf(graph, {kRows, 3 * n}, scaled(randomValues(kRows * 3 * n, 3), 2.f));
    // The bias holds three blocks of n = 4. Zeroing from 2 * n on clears entries 8 to 11, the
    // candidate's, and leaves both gates' biases in place.
    auto bv = scaled(randomValues(3 * n, 4), 2.f);
    if(zeroBias)
      std::fill(bv.begin() + 2 * n, bv.end(), 0.f);
    auto b = constantOf(graph, {1, 3 * n}, bv);
    auto on = tavrin::rnn::gruOps({s, xW, sU, b}, true);
    auto off = tavrin::rnn::gruOps({s, xW, sU, b}, false);
    graph->forward();
    const auto a = valuesOf(on);
    const auto c = valuesOf(off);
    // The largest difference is judged, since single elements may agree by chance, for instance
    // where the reset gate is close to 1.
    float largest = 0.f;
    for(std::size_t i = 0; i < a.size(); ++i)
      largest = std::max(largest, std::fabs(a[i] - c[i]));
    if(zeroBias)
      EXPECT_LT(largest, 1e-6f);
    else
      EXPECT_GT(largest, 1e-3f);
  }
}

// Widths 8, 12 and 6 take the 8-wide, 4-wide and scalar code.
TEST(FusedRecurrentNodes, LstmStepEqualsItsCompositionAtEveryWidth) {
  for(int n : {8, 12, 6}) {
    for(const auto& mask : kMasks) {
      SCOPED_TRACE("width " + std::to_string(n) + ", " + mask.name);
      auto graph = qn::test::modelGraph();
      auto c = constantOf(graph, {kRows, n}, scaled(randomValues(kRows * n, 1), 2.f));
      auto p = projections(graph, 4, n, 30);
      std::vector<NodePtr> children{c, p.xW, p.sU, p.bias};
      if(!mask.values.empty())
        children.push_back(constantOf(graph, {kRows, 1}, mask.values));
      auto cell = tavrin::rnn::lstmCellOps(children);
      // The output node reads the new cell, not c, and uses the fourth block of the same joined
      // inputs. It takes no mask of its own.
      auto output = tavrin::rnn::lstmOutputOps({cell, p.xW, p.sU, p.bias});

      // Blocks are read in the order forget gate, input gate, candidate, output gate.
      auto f = tavrin::sigmoid(gate(p, 0));
      auto i = tavrin::sigmoid(gate(p, 1));
      auto g = tavrin::tanh({gate(p, 2)});
      auto o = tavrin::sigmoid(gate(p, 3));
      auto refCell = masked(graph, mask, tavrin::add(tavrin::multiply(f, c), tavrin::multiply(i, g)), c);
      // The reference output is taken from the masked cell, so a masked row gives o * tanh(c) of
      // the cell it kept, and not zero.
      auto refOutput = tavrin::multiply(o, tavrin::tanh({refCell}));

      graph->forward();
      EXPECT_EQ(cell->shape(), Shape({kRows, n}));
      EXPECT_EQ(output->shape(), Shape({kRows, n}));
      expectNear(valuesOf(cell), valuesOf(refCell), 1e-6f);
      expectNear(valuesOf(output), valuesOf(refOutput), 1e-6f);
      if(!mask.values.empty()) {  // the masked row keeps its cell
        const auto out = valuesOf(cell);
        const auto prev = valuesOf(c);
        for(int k = 0; k < n; ++k)
          EXPECT_EQ(out[k], prev[k]);
      }
    }
  }
}

// The same per-column gate inputs through the 8-wide (n 8), 4-wide (n 12) and scalar (n 6)
// code give the same first six columns; saturating inputs stay finite.
TEST(FusedRecurrentNodes, LstmWidthsAgree) {
  const int widths[] = {8, 12, 6};
  // The smallest of the widths, so these columns exist in every run.
  const int common = 6;
  // Column values by (row, block, column).
  auto value = [](int seed, int row, int block, int col) {
    // Depends on row, block and column but not on n; otherwise the runs would not share inputs.
    // Values stay within -30 to 30.
    return 30.f * std::sin(0.7f * static_cast<float>(seed + 13 * row + 5 * block + col));
  };
  std::vector<V> cells, outputs;
  for(int n : widths) {
    SCOPED_TRACE("width " + std::to_string(n));
    auto graph = qn::test::modelGraph();
    V c(kRows * n), xW(kRows * 4 * n), sU(kRows * 4 * n), b(4 * n);
    for(int r = 0; r < kRows; ++r)
      for(int k = 0; k < n; ++k) {
        c[r * n + k] = value(1, r, 0, k) / 10.f;
        for(int q = 0; q < 4; ++q) {
          // A row spans 4 * n values and block q starts q * n into it. For n = 12, row 1, block 2,
          // column 3 lies at 48 + 24 + 3 = 75.
          xW[r * 4 * n + q * n + k] = 4.f * value(2, r, q, k);  // up to 120: saturating
          sU[r * 4 * n + q * n + k] = value(3, r, q, k) / 10.f;
          b[q * n + k] = value(4, 0, q, k) / 10.f;
        }
      }
    auto nc = constantOf(graph, {kRows, n}, c);
    auto nxW = constantOf(graph, {kRows, 4 * n}, xW);
    auto nsU = constantOf(graph, {kRows, 4 * n}, sU);
    auto nb = constantOf(graph, {1, 4 * n}, b);
    auto cell = tavrin::rnn::lstmCellOps({nc, nxW, nsU, nb, constantOf(graph, {kRows, 1}, {1, 0, kNaN})});
    auto output = tavrin::rnn::lstmOutputOps({cell, nxW, nsU, nb});
    graph->forward();
    V cv, ov;
    const auto allC = valuesOf(cell);
    const auto allO = valuesOf(output);
    for(int r = 0; r < kRows; ++r)
      for(int k = 0; k < common; ++k) {
        // Drops the columns beyond the common six, so each width leaves 3 * 6 = 18 values that can
        // be compared index by index.
        cv.push_back(allC[r * n + k]);
        ov.push_back(allO[r * n + k]);
      }
    // Gate sums near 120 are past the point where exp overflows a float, at about 88.7. An
    // activation that divides one such result by another would give NaN here.
    for(float x : cv)
      EXPECT_TRUE(std::isfinite(x));
    for(float x : ov)
      EXPECT_TRUE(std::isfinite(x));
    cells.push_back(cv);
    outputs.push_back(ov);
  }
  // Starts at 1 because entry 0, the run of width 8, is the yardstick.
  for(std::size_t w = 1; w < cells.size(); ++w) {
    SCOPED_TRACE("width " + std::to_string(widths[w]) + " against 8");
    expectNear(cells[w], cells[0], 1e-6f);
    expectNear(outputs[w], outputs[0], 1e-6f);
  }
}

// Scores of two state steps against one context: each step sees the whole context.
TEST(FusedRecurrentNodes, AttentionEqualsItsComposition) {
  const int T = 3, B = 2, K = 4;
  struct Case {
    const char* name;
    Shape state;
    Shape expected;
  };
  // The first axis of the scores counts the state steps. A state with three axes is treated as one
  // step and still gives four axes.
  const Case cases[] = {{"beam 2", {2, 1, B, K}, {2, 1, T, B}}, {"three axes", {1, B, K}, {1, 1, T, B}}};
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = qn::test::modelGraph();
    auto va = constantOf(graph, {K, 1}, randomValues(K, 1));
    auto context = constantOf(graph, {T, B, K}, scaled(randomValues(T * B * K, 2), 2.f));
    auto state = constantOf(graph, c.state, scaled(randomValues(c.state.elements(), 3), 2.f));
    auto scores = tavrin::rnn::attOps(va, context, state);
    // For beam 2 the sum broadcasts to [2, T, B, K] and the product with va gives [2, T, B, 1],
    // while attOps gives [2, 1, T, B]. Just the unit axis sits elsewhere, so the flat values line
    // up and can be compared without reshaping.
    auto reference = tavrin::dot(tavrin::tanh({tavrin::add(context, state)}), va);
    graph->forward();
    EXPECT_EQ(scores->shape(), c.expected);
    expectNear(valuesOf(scores), valuesOf(reference), 1e-6f);
  }
}

// A model stored with a state width of 0 gives steps of width 0: nothing to run, nothing to
// divide by (the process used to end with SIGFPE).
TEST(FusedRecurrentNodes, WidthZeroStepsRunNothing) {
  auto graph = qn::test::modelGraph();
  auto state = constantOf(graph, {kRows, 0}, V{});
  // Keeps the row count and drops the columns, so the nodes see well-formed shapes that hold no
  // elements.
  auto empty = [&](int width) { return constantOf(graph, {kRows, width}, V{}); };
  auto gru = tavrin::rnn::gruOps({state, empty(0), empty(0), constantOf(graph, {1, 0}, V{})}, false);
  auto cell = tavrin::rnn::lstmCellOps({state, empty(0), empty(0), constantOf(graph, {1, 0}, V{})});
  auto output = tavrin::rnn::lstmOutputOps({state, empty(0), empty(0), constantOf(graph, {1, 0}, V{})});
  // The width disappears from the scores' shape, so there are still 3 * 2 = 6 of them, unlike the
  // other nodes, whose results are empty.
  auto scores = tavrin::rnn::attOps(constantOf(graph, {0, 1}, V{}), constantOf(graph, {3, 2, 0}, V{}),
                                    constantOf(graph, {1, 2, 0}, V{}));
  graph->forward();
  EXPECT_EQ(gru->shape().elements(), 0);
  EXPECT_EQ(cell->shape().elements(), 0);
  EXPECT_EQ(output->shape().elements(), 0);
  EXPECT_EQ(valuesOf(scores), V(6, 0.f));  // scores over no features: 0
}

TEST(FusedRecurrentNodes, AttentionRefusesAVectorThatDoesNotFit) {
  // The context is 4 wide, so va has to be [4, 1]. The shapes break this in turn: a second column,
  // a length of 5, and the right number of elements lying the wrong way.
  const Shape vectors[] = {{4, 2}, {5, 1}, {1, 4}};
  for(const auto& shape : vectors) {
    SCOPED_TRACE(shape.toString());
    auto graph = qn::test::modelGraph();
    auto va = constantOf(graph, shape, V(shape.elements(), 0.5f));
    auto context = constantOf(graph, {3, 2, 4}, V(24, 0.1f));
    auto state = constantOf(graph, {2, 1, 2, 4}, V(16, 0.2f));
    // The refusal comes while the node is being built; the graph is never run.
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::rnn::attOps(va, context, state); }), "Wrong size");
  }
}

// Equal nodes are merged by the graph; the flag is part of what makes GRU steps equal.
TEST(FusedRecurrentNodes, GraphMergesOnlyEqualSteps) {
  auto graph = qn::test::modelGraph();
  auto s = constantOf(graph, {2, 3}, randomValues(6, 1));
  auto xW = constantOf(graph, {2, 9}, randomValues(18, 2));
  auto sU = constantOf(graph, {2, 9}, randomValues(18, 3));
  auto b = constantOf(graph, {1, 9}, randomValues(9, 4));
  auto on = tavrin::rnn::gruOps({s, xW, sU, b}, true);
  // Compares node pointers: the second call must hand back the existing node.
  EXPECT_EQ(tavrin::rnn::gruOps({s, xW, sU, b}, true), on);
  auto off = tavrin::rnn::gruOps({s, xW, sU, b}, false);
  EXPECT_NE(off, on);
  // The flag has to count in both hash and equality. If it were left out of both, the second
  // request would receive the first step, with the candidate's bias in the wrong place.
  EXPECT_NE(off->hash(), on->hash());
  EXPECT_FALSE(on->equal(off));
  EXPECT_EQ(tavrin::rnn::gruOps({s, xW, sU, b}, false), off);

  auto xW4 = constantOf(graph, {2, 12}, randomValues(24, 5));
  auto sU4 = constantOf(graph, {2, 12}, randomValues(24, 6));
  auto b4 = constantOf(graph, {1, 12}, randomValues(12, 7));
  auto cell = tavrin::rnn::lstmCellOps({s, xW4, sU4, b4});
  EXPECT_EQ(tavrin::rnn::lstmCellOps({s, xW4, sU4, b4}), cell);
  EXPECT_EQ(tavrin::rnn::lstmOutputOps({cell, xW4, sU4, b4}), tavrin::rnn::lstmOutputOps({cell, xW4, sU4, b4}));

  auto va = constantOf(graph, {3, 1}, randomValues(3, 8));
  auto context = constantOf(graph, {4, 2, 3}, randomValues(24, 9));
  auto scores = tavrin::rnn::attOps(va, context, s);
  // attOps returns a node laid over the one that does the work, so the comparison goes to child 0,
  // the "Att-ops" node itself.
  EXPECT_EQ(tavrin::rnn::attOps(va, context, s)->child(0), scores->child(0));
  EXPECT_EQ(scores->child(0)->type(), "Att-ops");
}

// ---- Backward steps against central finite differences ----

// One input of a gradient case: a parameter (gets a gradient) or a constant (does not).
struct Input {
  Shape shape;
  V values;
  bool trainable = true;
};

struct GradientCase {
  std::string name;
  std::vector<Input> inputs;
  // Called once per graph, so it must build from the nodes it is given and hold on to none from an
  // earlier call.
  std::function<NodePtr(const std::vector<NodePtr>&)> build;
};

// Holds the graph together with its nodes, because their values and gradients are read, and in the
// probe rewritten, after evaluate has returned.
struct Evaluation {
  Graph graph;
  std::vector<NodePtr> inputs;
  NodePtr output;
};

// Builds the inputs from the given values, lets the case build its node on top, and runs the graph
// forward once. The values are passed apart from the case, in the order of its inputs.
Evaluation evaluate(const GradientCase& c, const std::vector<V>& values) {
  // Inference mode is off because gradients are needed afterwards.
  Evaluation e{std::make_shared<tavrin::ExpressionGraph>(/*inference=*/false), {}, {}};
  e.graph->setDevice({0, tavrin::DeviceType::cpu});
  e.graph->reserveWorkspaceMB(1);
  for(std::size_t i = 0; i < c.inputs.size(); ++i) {
    const auto& in = c.inputs[i];
    // The index in the name keeps parameters apart; two under one name would become one.
    e.inputs.push_back(in.trainable
                           ? e.graph->param("x" + std::to_string(i), in.shape, tavrin::inits::fromVector(values[i]))
                           : constantOf(e.graph, in.shape, values[i]));
  }
  e.output = c.build(e.inputs);
  e.graph->forward();
  return e;
}

// Turns the output into one number whose derivative by output element i is w[i]. Unequal weights
// keep errors in different elements from cancelling as they could in a plain sum. Adding up in
// double spares the small differences taken later.
double weightedLoss(const NodePtr& output, const V& w) {
  const auto y = valuesOf(output);
  double loss = 0;
  for(std::size_t i = 0; i < y.size(); ++i)
    loss += static_cast<double>(w[i]) * y[i];
  return loss;
}

void checkAgainstDifferences(const GradientCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<V> values;
  for(const auto& in : c.inputs)
    values.push_back(in.values);
  Evaluation analytic = evaluate(c, values);
  const auto w = randomValues(analytic.output->shape().elements(), 5);
  // Starts the backward pass from w instead of ones, which makes the resulting gradients those of
  // weightedLoss. The gradient has to exist before it can be set, and be set before backpropagate
  // reads it.
  analytic.output->initGradToZero();
  analytic.output->grad()->set(w.data(), w.data() + w.size());
  qn::test::backpropagate(analytic.output);
  // Entries of constant inputs stay empty, as those have no gradient to read.
  std::vector<V> gradients(c.inputs.size());
  for(std::size_t i = 0; i < c.inputs.size(); ++i)
    if(c.inputs[i].trainable)
      analytic.inputs[i]->grad()->get(gradients[i]);

  // A second backward step of a node over the inputs adds its contribution once more.
  const auto& children = analytic.output->children();
  // True when the output node sits right on the inputs. The two-node LSTM step and attention,
  // whose result lies over the "Att-ops" node, fail this test: one backward call there would not
  // reach every input.
  bool direct = true;
  for(const auto& x : analytic.inputs)
    direct = direct && std::find(children.begin(), children.end(), x) != children.end();
  if(direct) {
    // The output's gradient still holds w, so a node that adds to its children's gradients doubles
    // them, while one that assigns would leave them as they were.
    analytic.output->backward();
    for(std::size_t i = 0; i < c.inputs.size(); ++i) {
      if(!c.inputs[i].trainable)
        continue;
      V twice;
      analytic.inputs[i]->grad()->get(twice);
      for(std::size_t k = 0; k < twice.size(); ++k)
        EXPECT_NEAR(twice[k], 2 * gradients[i][k], 1e-5f) << "input " << i << " element " << k << " added twice";
    }
  }

  // The differences rerun the operators of a second graph, one parameter value moved at a time.
  Evaluation probe = evaluate(c, values);
  auto tape = qn::test::reverseTape(probe.output);
  // The tape runs from the output down; reversed, it puts children before the nodes that read
  // them, as a forward pass needs.
  std::reverse(tape.begin(), tape.end());
  auto lossWith = [&](std::size_t i, const V& v) {
    // Overwrites the input's value in place and recomputes what lies above it. Nodes without
    // children are passed over, so the value just written stays.
    probe.inputs[i]->val()->set(v.data(), v.data() + v.size());
    for(auto& node : tape)
      if(!node->children().empty())
        node->forward();
    return weightedLoss(probe.output, w);
  };
  // A compromise for float arithmetic: a smaller step would magnify rounding in the division by 2
  // * step, a larger one would add curvature error. A value of 1.0 is tried at 1.01 and 0.99, and
  // the loss difference is divided by 0.02.
  const float step = 1e-2f;
  for(std::size_t i = 0; i < c.inputs.size(); ++i) {
    if(!c.inputs[i].trainable)
      continue;
    const V& grad = gradients[i];
    for(std::size_t k = 0; k < values[i].size(); ++k) {
      V moved = values[i];
      moved[k] = values[i][k] + step;
      const double plus = lossWith(i, moved);
      moved[k] = values[i][k] - step;
      const double minus = lossWith(i, moved);
      EXPECT_NEAR(grad[k], (plus - minus) / (2.0 * step), 2e-3) << "input " << i << " element " << k;
    }
    // Puts the input back before the next one is moved. Otherwise its last element would stay 0.01
    // too low and the later differences would be taken at another point.
    lossWith(i, values[i]);
  }
}

TEST(FusedRecurrentNodes, BackwardStepsMatchFiniteDifferences) {
  // Kept small because every trainable value costs two reruns: the first GRU case has 6 + 18 + 18
  // + 6 = 48 values, hence 96 reruns.
  const int n = 2;
  const int R = kRows;
  auto rows = [](int cols, unsigned seed) { return Input{{R, cols}, scaled(randomValues(R * cols, seed), 1.5f)}; };
  auto bias = [](int cols, unsigned seed) { return Input{{1, cols}, scaled(randomValues(cols, seed), 1.5f)}; };
  // A constant, since a step is not differentiated by its mask. In the row with 0 the gradient has
  // to go to the previous state alone, and the NaN row must behave like an active one.
  const Input mask{{R, 1}, {0, 1, kNaN}, false};
  // Turns an input into a constant, which has no gradient. The backward step must then leave that
  // child out and still serve the others correctly.
  auto fixed = [](Input in) {
    in.trainable = false;
    return in;
  };
  using Nodes = std::vector<NodePtr>;
  const std::vector<GradientCase> cases = {
      {"GRU final",
       {rows(n, 1), rows(3 * n, 2), rows(3 * n, 3), bias(3 * n, 4), mask},
       [](const Nodes& x) { return tavrin::rnn::gruOps(x, true); }},
      {"GRU not final",
       {rows(n, 1), rows(3 * n, 2), rows(3 * n, 3), bias(3 * n, 4), mask},
       [](const Nodes& x) { return tavrin::rnn::gruOps(x, false); }},
      {"GRU, previous state fixed",
       {fixed(rows(n, 1)), rows(3 * n, 2), rows(3 * n, 3), bias(3 * n, 4), mask},
       [](const Nodes& x) { return tavrin::rnn::gruOps(x, false); }},
      {"GRU without mask, sU fixed",
       {rows(n, 1), rows(3 * n, 2), fixed(rows(3 * n, 3)), bias(3 * n, 4)},
       [](const Nodes& x) { return tavrin::rnn::gruOps(x, true); }},
      {"LSTM cell",
       {rows(n, 1), rows(4 * n, 2), rows(4 * n, 3), bias(4 * n, 4), mask},
       [](const Nodes& x) { return tavrin::rnn::lstmCellOps(x); }},
      {"LSTM step, sU fixed",
       {rows(n, 1), rows(4 * n, 2), fixed(rows(4 * n, 3)), bias(4 * n, 4), mask},
       [](const Nodes& x) {
         // Here xW and the bias feed both nodes, so their gradients are sums of two contributions,
         // and the cell's own gradient has to pass on to the previous state. The mask, x[4], goes
         // to the cell node alone.
         auto cell = tavrin::rnn::lstmCellOps(x);
         return tavrin::rnn::lstmOutputOps({cell, x[1], x[2], x[3]});
       }},
      {"LSTM cell, previous cell fixed",
       {fixed(rows(n, 1)), rows(4 * n, 2), rows(4 * n, 3), bias(4 * n, 4), mask},
       [](const Nodes& x) { return tavrin::rnn::lstmCellOps(x); }},
      {"LSTM output",
       {rows(n, 1), rows(4 * n, 2), rows(4 * n, 3), bias(4 * n, 4)},
       [](const Nodes& x) { return tavrin::rnn::lstmOutputOps(x); }},
      {"attention",
       {{{3, 1}, randomValues(3, 1)}, {{4, 2, 3}, randomValues(24, 2)}, {{2, 3}, randomValues(6, 3)}},
       [](const Nodes& x) { return tavrin::rnn::attOps(x[0], x[1], x[2]); }},
  };
  for(const auto& c : cases)
    checkAgainstDifferences(c);
}

}  // namespace
