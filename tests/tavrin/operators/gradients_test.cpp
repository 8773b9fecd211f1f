// The backward step of every node class against central finite differences of its forward
// step, and the cases whose exact gradients are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fatal.h"
#include "tests/tavrin/operators/gradients_test_util.h"
#include "tests/tavrin/operators/operators_test_util.h"

namespace {

using qn::test::backpropagate;
using qn::test::cpuGraph;
using qn::test::fatalMessage;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;
using Graph = std::shared_ptr<tavrin::ExpressionGraph>;
using Inputs = std::vector<NodePtr>;
using V = std::vector<float>;

// Where an input's values lie: anywhere in [-2, 2), or kept off a kink or a pole by `gap`
// (|x| >= gap, and for clip also ||x| - 1| >= gap), or positive in [0.5, 2.5).
enum class Domain { any, offZero, offClip, positive };

// Maps a sample from [-2, 2) into the domain by a fixed rule, so the same random values give the
// same inputs on each run.
float placed(float x, Domain domain) {
  // The gap is ten times the default step of 0.01, so x - step and x + step lie on the same side
  // of a kink. A difference taken across one would mix two slopes and match neither.
  const float gap = 0.1f;
  switch(domain) {
    case Domain::any:
      return x;
    case Domain::offZero:
      // Values too close to zero jump to 0.3 with their sign kept: 0.05 becomes 0.3 and -0.05
      // becomes -0.3.
      return std::fabs(x) < gap ? (x < 0 ? -0.3f : 0.3f) : x;
    case Domain::offClip: {
      const float y = placed(x, Domain::offZero);
      // Zero is cleared first, then the neighbourhood of 1. Values between 0.9 and 1.1 are
      // stretched to between 1.17 and 1.43, which is outside the gap: 0.95 becomes 1.235.
      return std::fabs(std::fabs(y) - 1.f) < gap ? y * 1.3f : y;
    }
    case Domain::positive:
      // A linear map onto [0.5, 2.5): -2 becomes 0.5 and 0 becomes 1.5.
      return 0.5f + (x + 2.f) / 2.f;
  }
  // The enumerators all return above; this line serves a value that is none of them and gives the
  // function a return on that path.
  return x;
}

// Copies the gradient out, so the result stays as it was when a later backward step changes the
// tensor. The node must have a gradient by then.
V gradOf(const NodePtr& node) {
  V v;
  node->grad()->get(v);
  return v;
}

// One expression to check. The shapes fix how many inputs there are, and input i becomes the
// parameter x[i] that build receives.
struct Case {
  std::string name;
  std::vector<Shape> shapes;
  // Called once for the gradients and then again for each moved value, so it must build the same
  // expression every time from nothing but its arguments.
  std::function<NodePtr(const Graph&, const Inputs&)> build;
  std::vector<Domain> domains = {};  // per input; missing ones are `any`
  // Half the distance between the two points of a central difference.
  float step = 1e-2f;
  // Scaled by 1 + |expected|, so it acts as an absolute bound for small gradients and a relative
  // one for large: at an expected value of 4 the allowed error is 0.01.
  double tolerance = 2e-3;
};

// Holds the graph together with its nodes, so the caller can go on working on the same graph after
// the first evaluation.
struct Evaluation {
  Graph graph;
  Inputs inputs;
  NodePtr output;
};

// A training graph whose inputs are parameters holding the values; the output evaluated.
Evaluation evaluate(const Case& c, const std::vector<std::vector<float>>& values) {
  // Inference must be off here, or the parameters would not be trained and there would be no
  // gradients to compare.
  Evaluation e{cpuGraph(/*inference=*/false), {}, {}};
  // The names x0, x1 and so on keep the parameters of one graph apart.
  for(std::size_t i = 0; i < c.shapes.size(); ++i)
    e.inputs.push_back(e.graph->param("x" + std::to_string(i), c.shapes[i], tavrin::inits::fromVector(values[i])));
  e.output = c.build(e.graph, e.inputs);
  e.graph->forward();
  return e;
}

// The loss sum(w * y) for fixed random weights w, so that every output element carries its own
// adjoint.
double weightedLoss(const NodePtr& output, const std::vector<float>& w) {
  const auto y = valuesOf(output);
  // Summed in double, because two nearly equal losses are subtracted later and rounding in the sum
  // would show up magnified by the division through the small step.
  double loss = 0;
  for(std::size_t i = 0; i < y.size(); ++i)
    loss += static_cast<double>(w[i]) * y[i];
  return loss;
}

// Takes the gradients from one backward walk, then moves each input element up and down by the
// step and compares the slope of the loss with the gradient stored for that element. The order
// matters: the gradients are copied out before the graph is cleared for the differences.
void checkAgainstDifferences(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::vector<float>> values;
  for(std::size_t i = 0; i < c.shapes.size(); ++i) {
    // The seed grows with the index, so two inputs of the same shape do not hold the same numbers.
    // Equal inputs would hide swapped gradients and put maximum and minimum on their ties.
    auto v = randomValues(c.shapes[i].elements(), 11 + static_cast<unsigned>(i));
    // Inputs beyond the end of the domain list fall back to any.
    const Domain domain = i < c.domains.size() ? c.domains[i] : Domain::any;
    for(auto& x : v)
      x = placed(x, domain);
    values.push_back(v);
  }

  Evaluation analytic = evaluate(c, values);
  const auto w = randomValues(analytic.output->shape().elements(), 5);
  // Creates the gradient tensor of the output; setting the adjoint on the next line needs it to be
  // there.
  analytic.output->initGradToZero();
  // The derivative of sum(w * y) by y is w, so w itself is the adjoint of the output. The same w
  // must be used for the loss in the differences.
  analytic.output->grad()->set(w.data(), w.data() + w.size());
  backpropagate(analytic.output);
  std::vector<V> gradients;
  for(const auto& x : analytic.inputs)
    gradients.push_back(gradOf(x));

  // A second backward step of a node over the inputs adds its contribution once more.
  const auto& children = analytic.output->children();
  // The second step is run on the output node alone, so it reaches the inputs only where all of
  // them are its direct children. For a product over a reshape, x[0] hangs below the reshape and
  // the check is skipped.
  bool direct = true;
  for(const auto& x : analytic.inputs)
    direct = direct && std::find(children.begin(), children.end(), x) != children.end();
  if(direct) {
    // The output still holds the adjoint w, so the same contribution is added again and the
    // gradient doubles. A backward step that assigns instead of adding would leave it at its old
    // value.
    analytic.output->backward();
    for(std::size_t i = 0; i < gradients.size(); ++i) {
      const auto twice = gradOf(analytic.inputs[i]);
      for(std::size_t j = 0; j < twice.size(); ++j)
        EXPECT_NEAR(twice[j], 2 * gradients[i][j], 1e-5 * (1 + std::fabs(gradients[i][j]))) << "second pass, input " << i;
    }
  }

  // The differences re-evaluate the same graph, rebuilt over the inputs after every change.
  Graph graph = analytic.graph;
  // Copied handles keep the parameters in use while the evaluated output is given up.
  const Inputs inputs = analytic.inputs;
  // The old output is let go before the graph is cleared and built anew.
  analytic.output = NodePtr();
  for(const auto& x : inputs)
    x->grad() = tavrin::TensorPtr();  // its memory goes with the workspace below
  // The loss as a function of input i alone, the others staying at their original values. The
  // steps depend on each other: clear the old expression, write the moved values, rebuild, and
  // only then run forward, so that the new numbers are read.
  auto lossAt = [&](std::size_t i, const V& v) {
    graph->clear();
    inputs[i]->val()->set(v.data(), v.data() + v.size());
    NodePtr out = c.build(graph, inputs);
    graph->forward();
    return weightedLoss(out, w);
  };
  for(std::size_t i = 0; i < c.shapes.size(); ++i) {
    for(std::size_t j = 0; j < values[i].size(); ++j) {
      // A fresh copy for each element, so that only element j is off its original value.
      V moved = values[i];
      moved[j] = values[i][j] + c.step;
      const double up = lossAt(i, moved);
      // The moved value is kept as the float it was rounded to, so that the division uses the true
      // distance between the two points. Around 2 a float step of 0.01 is not exactly 0.01, and
      // the loss answers to the rounded one.
      const float upX = moved[j];
      moved[j] = values[i][j] - c.step;
      const double down = lossAt(i, moved);
      // The central difference: the errors of second order cancel between the two sides, which a
      // one-sided difference would not give.
      const double expected = (up - down) / (static_cast<double>(upX) - moved[j]);
      EXPECT_NEAR(gradients[i][j], expected, c.tolerance * (1 + std::fabs(expected)))
          << "input " << i << " element " << j;
    }
    // Puts input i back. Without this its last element would stay one step too low while the
    // differences of the next input are taken.
    lossAt(i, values[i]);
  }
}

// The values are given in row-major order and must fill the shape. Callers use a different name
// for each parameter of a graph.
NodePtr param(const Graph& graph, const std::string& name, const Shape& shape, const std::vector<float>& values) {
  return graph->param(name, shape, tavrin::inits::fromVector(values));
}

// Makes the node class directly and not through its operator function, so that no shortcut can
// replace the node under test. The arguments are captured by value, since the returned function
// outlives this call.
template <class Op, class... Args>
std::function<NodePtr(const Graph&, const Inputs&)> unary(Args... args) {
  return [=](const Graph&, const Inputs& x) { return tavrin::makeNode<Op>(x[0], args...); };
}

// The same for two children, passed in the order of the inputs, which decides who is the numerator
// or who loses a tie.
template <class Op>
std::function<NodePtr(const Graph&, const Inputs&)> binary() {
  return [](const Graph&, const Inputs& x) { return tavrin::makeNode<Op>(x[0], x[1]); };
}

// Lists the expressions with small shapes, because the work grows with the number of elements:
// each one costs two forward runs.
std::vector<Case> nodeCases() {
  std::vector<Case> cases;
  // The full matrix is 3x4. The smaller operand is a row or a column, so its gradient has to be
  // summed over the axis that was broadcast: over 3 rows for rowB and over 4 columns for colB.
  const Shape mn{3, 4}, rowB{1, 4}, colB{3, 1};
  const std::vector<std::pair<const char*, std::vector<Shape>>> broadcasts = {
      {"[m,n] [m,n]", {mn, mn}}, {"[m,n] [1,n]", {mn, rowB}}, {"[m,n] [m,1]", {mn, colB}}, {"[1,n] [m,n]", {rowB, mn}}};
  // The last pair has the small operand first, which checks that the reduction is done for the
  // first child too and not just for the second.
  for(const auto& [shapes, s] : broadcasts) {
    const std::string on = std::string(" ") + shapes;
    cases.push_back({"plus" + on, s, binary<tavrin::PlusNodeOp>()});
    cases.push_back({"minus" + on, s, binary<tavrin::MinusNodeOp>()});
    cases.push_back({"mult" + on, s, binary<tavrin::MultNodeOp>()});
    // The divisor lies in [0.5, 2.5), away from the pole at 0, where the step would no longer be
    // small against the value.
    cases.push_back({"div" + on, s, binary<tavrin::DivNodeOp>(), {Domain::any, Domain::positive}});
    cases.push_back({"logaddexp" + on, s, binary<tavrin::LogAddExpNodeOp>()});
    cases.push_back({"max" + on, s, binary<tavrin::MaximumNodeOp>()});
    cases.push_back({"min" + on, s, binary<tavrin::MinimumNodeOp>()});
    // Multiplies and sums along the last axis, so a broadcast operand is expanded before the sum
    // and its gradient is reduced again on the way back.
    cases.push_back({"scalar-product" + on, s, [](const Graph&, const Inputs& x) {
                       return tavrin::scalarProduct(x[0], x[1], -1);
                     }});
    cases.push_back({"tanh of two" + on, s, [](const Graph&, const Inputs& x) { return tavrin::tanh({x[0], x[1]}); }});
  }
  // The sum now runs over the 3 rows, while the column operand broadcasts over the 4 columns.
  cases.push_back({"scalar-product axis 0", {mn, colB}, [](const Graph&, const Inputs& x) {
                     return tavrin::scalarProduct(x[0], x[1], 0);
                   }});
  // The number of children of tanh varies, so one to five are covered. The last input is a single
  // row; with n = 1 it is the sole input.
  for(int n = 1; n <= 5; ++n) {
    std::vector<Shape> s(n, mn);
    s.back() = rowB;
    cases.push_back({"tanh of " + std::to_string(n), s, [](const Graph&, const Inputs& x) { return tavrin::tanh(x); }});
  }

  // The four transposition cases of each product; a is 2x3 and b 3x4 before transposing.
  for(int t = 0; t < 4; ++t) {
    // The bits of t name the operands to transpose: 0 is neither, 1 is a, 2 is b and 3 is both.
    const bool ta = t & 1, tb = t & 2;
    const std::string on = std::string(" transA=") + (ta ? "1" : "0") + " transB=" + (tb ? "1" : "0");
    // A transposed operand is stored with its axes swapped, so the product is 2x4 in all four
    // cases and the inner length stays 3.
    const Shape a = ta ? Shape{3, 2} : Shape{2, 3};
    const Shape b = tb ? Shape{4, 3} : Shape{3, 4};
    cases.push_back({"dot" + on, {a, b}, [=](const Graph&, const Inputs& x) {
                       return tavrin::makeNode<tavrin::DotNodeOp>(x[0], x[1], ta, tb, 0.5f);
                     }});
    // The bias is a single row added to both rows of the product, so its gradient is a sum over
    // them.
    cases.push_back({"affine" + on, {a, b, {1, 4}}, [=](const Graph&, const Inputs& x) {
                       return tavrin::affine(x[0], x[1], x[2], ta, tb, 0.5f);
                     }});
    // A batch axis of 2 in front; each of the two products is again 2x3 by 3x4 after transposing.
    const Shape ba = ta ? Shape{2, 3, 2} : Shape{2, 2, 3};
    const Shape bb = tb ? Shape{2, 4, 3} : Shape{2, 3, 4};
    cases.push_back({"bdot" + on, {ba, bb}, [=](const Graph&, const Inputs& x) {
                       return tavrin::bdot(x[0], x[1], ta, tb, 0.5f);
                     }});
    // One matrix b serves both batches of a, so its gradient must collect the shares of the two
    // products.
    const Shape one = tb ? Shape{1, 4, 3} : Shape{1, 3, 4};
    cases.push_back({"bdot, b repeated," + on, {ba, one}, [=](const Graph&, const Inputs& x) {
                       return tavrin::bdot(x[0], x[1], ta, tb, 0.5f);
                     }});
  }
  // The first two axes of the left operand count as 2 * 2 = 4 rows for the matrix product.
  cases.push_back({"dot over leading axes", {{2, 2, 3}, {3, 4}}, [](const Graph&, const Inputs& x) {
                     return tavrin::dot(x[0], x[1]);
                   }});

  // One child.
  const Shape u{2, 5};
  cases.push_back({"scalar_add", {u}, unary<tavrin::ScalarAddNodeOp>(0.7f)});
  cases.push_back({"scalar_mult", {u}, unary<tavrin::ScalarMultNodeOp>(-1.5f)});
  // The cast goes to the type the input already has. The cast function would return its input,
  // while the node made directly still has to pass its gradient on.
  cases.push_back({"cast", {u}, unary<tavrin::CastNodeOp>(ElementType::float32)});
  // The bound 1 is the kink that offClip keeps away from.
  cases.push_back({"clip", {u}, unary<tavrin::ClipNodeOp>(1.f), {Domain::offClip}});
  cases.push_back({"sigmoid", {u}, unary<tavrin::SigmoidNodeOp>()});
  cases.push_back({"tanh", {u}, [](const Graph&, const Inputs& x) { return tavrin::tanh({x[0]}); }});
  cases.push_back({"ReLU", {u}, unary<tavrin::ReLUNodeOp>(), {Domain::offZero}});
  cases.push_back({"PReLU", {u}, unary<tavrin::PReLUNodeOp>(0.2f), {Domain::offZero}});
  cases.push_back({"swish", {u}, unary<tavrin::SwishNodeOp>(1.f)});
  cases.push_back({"gelu", {u}, [](const Graph&, const Inputs& x) { return tavrin::gelu(x[0]); }});
  cases.push_back({"log", {u}, unary<tavrin::LogNodeOp>(), {Domain::positive}});
  cases.push_back({"exp", {u}, unary<tavrin::ExpNodeOp>()});
  cases.push_back({"sin", {u}, unary<tavrin::SinNodeOp>()});
  // The input stays at 0.5 or above, where the root is smooth; near 0 its slope grows without
  // limit.
  cases.push_back({"sqrt", {u}, unary<tavrin::SqrtNodeOp>(1e-3f), {Domain::positive}});
  cases.push_back({"square", {u}, unary<tavrin::SquareNodeOp>()});
  cases.push_back({"negate", {u}, unary<tavrin::NegNodeOp>()});
  cases.push_back({"abs", {u}, unary<tavrin::AbsNodeOp>(), {Domain::offZero}});
  cases.push_back({"softmax", {u}, [](const Graph&, const Inputs& x) { return tavrin::softmax(x[0]); }});
  cases.push_back({"logsoftmax", {u}, [](const Graph&, const Inputs& x) { return tavrin::logsoftmax(x[0]); }});

  // Reductions over the last and the first axis.
  const char* reductions[] = {"sum", "mean", "rms", "meanSqr", "min", "max", "prod", "logSumExp"};
  for(int op = 0; op < 8; ++op)
    for(int axis : {-1, 0}) {
      const std::string name = std::string(reductions[op]) + " axis " + std::to_string(axis);
      cases.push_back({name, {{3, 4}}, unary<tavrin::ReduceNodeOp>(axis, op)});
    }

  // Selection: repeated indices add.
  cases.push_back({"rows", {{5, 4}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::makeNode<tavrin::RowsNodeOp>(x[0], g->indices({3, 0, 3}));
                   }});
  // The same with column 5 taken twice, and columns 0, 2, 3 and 4 left out.
  cases.push_back({"cols", {{2, 6}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::makeNode<tavrin::ColsNodeOp>(x[0], g->indices({5, 1, 5}));
                   }});
  // The index tensor is 2x1 with one entry per row; both rows take their element at column 2.
  cases.push_back({"gather axis -1", {{2, 3}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::gather(x[0], -1, qn::test::indices(g, {2, 1}, {2, 2}));
                   }});
  // One row of indices serves both rows of the input, and index 1 occurs twice in it, so
  // broadcasting and repetition meet in one gradient.
  cases.push_back({"gather, indices broadcast", {{2, 3}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::gather(x[0], 1, qn::test::indices(g, {1, 3}, {1, 2, 1}));
                   }});
  // Along axis 0 the entry in column j picks the row from which column j is read: the first index
  // row {2, 2} takes row 2 for both columns.
  cases.push_back({"gather axis 0", {{3, 2}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::gather(x[0], 0, qn::test::indices(g, {2, 2}, {2, 2, 0, 1}));
                   }});

  // Normalisation, gating, losses.
  cases.push_back({"layer_normalization", {{3, 5}, {1, 5}, {1, 5}}, [](const Graph&, const Inputs& x) {
                     return tavrin::layerNorm(x[0], x[1], x[2], 1e-3f);
                   }});
  // An empty pointer stands for the missing bias; the node then has two inputs to train.
  cases.push_back({"layer_normalization without bias", {{3, 5}, {1, 5}}, [](const Graph&, const Inputs& x) {
                     return tavrin::layerNorm(x[0], x[1], NodePtr(), 1e-3f);
                   }});
  // Gain and bias of 1x1 spread over all 15 elements, so each of their gradients is one sum over
  // the whole tensor.
  cases.push_back({"layer_normalization, single gain", {{3, 5}, {1, 1}, {1, 1}}, [](const Graph&, const Inputs& x) {
                     return tavrin::layerNorm(x[0], x[1], x[2], 1e-3f);
                   }});
  cases.push_back({"highway", {{2, 3}, {2, 3}, {2, 3}}, [](const Graph&, const Inputs& x) {
                     return tavrin::highway(x[0], x[1], x[2]);
                   }});
  // Without and with label smoothing. The 2x3 leading axes give six rows, which need six labels,
  // each below the 5 classes.
  for(float alpha : {0.f, 0.1f})
    cases.push_back({"x-ent alpha " + std::to_string(alpha), {{2, 3, 5}}, [=](const Graph& g, const Inputs& x) {
                       return tavrin::crossEntropy(x[0], g->indices({4, 0, 2, 2, 1, 3}), alpha);
                     }});
  cases.push_back({"unlikelihood", {{1, 2, 3, 5}}, [](const Graph& g, const Inputs& x) {
                     return tavrin::unlikelihood(x[0], g->indices({4, 0, 2, 2, 1, 3}));
                   }});
  // The weights are at least 0.5, so the sum of three that divides the result stays at 1.5 or
  // more. Weights of either sign could bring it close to zero.
  cases.push_back({"weighted average", {{3, 2, 4}, {3, 2, 1}}, [](const Graph&, const Inputs& x) {
                     return tavrin::weightedAverage(x[0], x[1]);
                   }, {Domain::any, Domain::positive}});

  // Rearrangements and views; each view is followed by a product so that its gradient is
  // reached through the child's memory.
  cases.push_back({"transpose 2d", {{2, 3}}, [](const Graph&, const Inputs& x) { return tavrin::transpose(x[0]); }});
  // The permutation 2 0 1 is not its own inverse, unlike 1 0 2 and 0 2 1 3, so it tells whether
  // the backward step inverts the axes or merely applies them again.
  cases.push_back({"transpose 1 0 2", {{2, 3, 4}}, unary<tavrin::TransposeNodeOp>(std::vector<int>{1, 0, 2})});
  cases.push_back({"transpose 2 0 1", {{2, 3, 4}}, unary<tavrin::TransposeNodeOp>(std::vector<int>{2, 0, 1})});
  cases.push_back({"transpose 0 2 1 3", {{2, 3, 2, 4}}, unary<tavrin::TransposeNodeOp>(std::vector<int>{0, 2, 1, 3})});
  cases.push_back({"reshape", {{2, 3}, {3, 2}}, [](const Graph&, const Inputs& x) {
                     return tavrin::multiply(tavrin::reshape(x[0], {3, 2}), x[1]);
                   }});
  // The view covers columns 2 to 4. Columns 0, 1 and 5 lie outside and must end with a zero
  // gradient, not with leftover memory.
  cases.push_back({"sliceView", {{1, 6}, {1, 3}}, [](const Graph&, const Inputs& x) {
                     return tavrin::multiply(tavrin::sliceView(x[0], 1, tavrin::Slice(2, 5)), x[1]);
                   }});
  // Positions filled with 0.5 come from no input and pass nothing back, and elements shifted out
  // of the tensor get zero.
  cases.push_back({"shift", {{2, 3}}, [](const Graph&, const Inputs& x) { return tavrin::shift(x[0], {0, 1}, 0.5f); }});
  // The parts differ in length along the joined axis, so a backward step that splits the adjoint
  // in equal pieces would fail.
  cases.push_back({"concat last axis", {{2, 3}, {2, 2}}, [](const Graph&, const Inputs& x) {
                     return tavrin::concatenate({x[0], x[1]}, -1);
                   }});
  cases.push_back({"concat first axis", {{2, 3}, {1, 3}}, [](const Graph&, const Inputs& x) {
                     return tavrin::concatenate({x[0], x[1]}, 0);
                   }});
  cases.push_back({"concat middle axis", {{2, 1, 3}, {2, 2, 3}}, [](const Graph&, const Inputs& x) {
                     return tavrin::concatenate({x[0], x[1]}, 1);
                   }});
  // The two values picked in each row carry the gradient. The others get zero, as a small step in
  // them leaves the output alone.
  cases.push_back({"topk", {{2, 5}}, unary<tavrin::TopKNodeOp>(2, -1, true)});
  return cases;
}

// Failures are expectations, not assertions, so one bad case does not keep the rest from running;
// the trace adds the name of the case to its messages.
TEST(Gradients, EveryNodeClassAgreesWithFiniteDifferences) {
  for(const auto& c : nodeCases())
    checkAgainstDifferences(c);
}

// One node over parameters with the given values, evaluated, its gradient set, and walked back.
struct Backward {
  Graph graph = cpuGraph(false);
  std::vector<NodePtr> inputs;
  NodePtr output;

  // Appends the next input; the order of the calls fixes the index used by build and by grad.
  // Returning the object lets the calls be chained, and all inputs must be added before run.
  Backward& with(const Shape& shape, const std::vector<float>& values) {
    inputs.push_back(param(graph, "x" + std::to_string(inputs.size()), shape, values));
    return *this;
  }
  // The adjoint is given in row-major order and needs one number for each element of the output.
  Backward& run(const std::function<NodePtr(const Graph&, const Inputs&)>& build, const std::vector<float>& adjoint,
                int passes = 1) {
    output = build(graph, inputs);
    // Values come first: the backward walk reads what the forward step has computed.
    graph->forward();
    output->initGradToZero();
    output->grad()->set(adjoint.data(), adjoint.data() + adjoint.size());
    for(int i = 0; i < passes; ++i)
      backpropagate(output);
    return *this;
  }
  // A copy of the gradient of input i. It asks for an input that is trained; for the others the
  // tests look at the pointer itself.
  std::vector<float> grad(std::size_t i) {
    std::vector<float> v;
    inputs[i]->grad()->get(v);
    return v;
  }
};

TEST(Gradients, ExactCases) {
  // Softmax of [0, 0] is (0.5, 0.5); the adjoint (1, 0) gives (0.25, -0.25).
  EXPECT_EQ(Backward().with({1, 2}, {0, 0}).run(unary<tavrin::SoftmaxNodeOp>(), {1, 0}).grad(0), (V{0.25f, -0.25f}));
  // Kinks: nothing passes at 0 for ReLU and abs, alpha * g for PReLU, nothing at |x| = c for clip.
  EXPECT_EQ(Backward().with({1, 3}, {-1, 0, 2}).run(unary<tavrin::ReLUNodeOp>(), {1, 1, 1}).grad(0), (V{0, 0, 1}));
  // At -1 the slope is -1 and at 2 it is 1. At 0, where the slope jumps, zero is the chosen
  // answer.
  EXPECT_EQ(Backward().with({1, 3}, {-1, 0, 2}).run(unary<tavrin::AbsNodeOp>(), {1, 1, 1}).grad(0), (V{-1, 0, 1}));
  // The point 0 belongs to the negative side, so both -1 and 0 get 0.25.
  EXPECT_EQ(Backward().with({1, 3}, {-1, 0, 2}).run(unary<tavrin::PReLUNodeOp>(0.25f), {1, 1, 1}).grad(0),
            (V{0.25f, 0.25f, 1}));
  // With the bound 2, 1.5 is inside and passes its adjoint, 2 lies on the bound and -3 beyond it,
  // and both of those give 0.
  EXPECT_EQ(Backward().with({1, 3}, {1.5f, 2, -3}).run(unary<tavrin::ClipNodeOp>(2.f), {1, 1, 1}).grad(0),
            (V{1, 0, 0}));
  // Ties of maximum and minimum go wholly to the second child.
  for(auto build : {binary<tavrin::MaximumNodeOp>(), binary<tavrin::MinimumNodeOp>()}) {
    // Both inputs hold 2, so the result does not show which one was chosen. Passing the adjoint to
    // one side alone keeps the sum of the two gradients at 1.
    Backward tie;
    tie.with({1, 1}, {2}).with({1, 1}, {2}).run(build, {1});
    EXPECT_EQ(tie.grad(0), V{0});
    EXPECT_EQ(tie.grad(1), V{1});
  }
  // A comparison passes nothing back.
  Backward compared;
  compared.with({1, 2}, {1, 2}).with({1, 2}, {1, 3});
  // x[0] reaches the result through the sum and through the comparison. Its gradient is just the
  // adjoint of the sum, and x[1], seen by the comparison alone, ends with zeros.
  compared.run([](const Graph&, const Inputs& x) { return tavrin::add(x[0], tavrin::eq(x[0], x[1])); }, {1, 2});
  EXPECT_EQ(compared.grad(0), (V{1, 2}));
  EXPECT_EQ(compared.grad(1), (V{0, 0}));
  // Div: 6 / 3 gives 1/3 and -6/9.
  Backward div;
  div.with({1, 1}, {6}).with({1, 1}, {3}).run(binary<tavrin::DivNodeOp>(), {1});
  EXPECT_FLOAT_EQ(div.grad(0)[0], 1.f / 3);
  // The derivative of a / b by b is -a / (b * b), which is -6 / 9 here.
  EXPECT_FLOAT_EQ(div.grad(1)[0], -6.f / 9);
  // Repeated rows and columns add up.
  EXPECT_EQ(Backward()
                .with({3, 2}, V(6, 0))
                .run([](const Graph& g, const Inputs& x) { return tavrin::makeNode<tavrin::RowsNodeOp>(x[0], g->indices({2, 0, 2})); },
                     {1, 2, 3, 4, 5, 6})
                .grad(0),
            (V{3, 4, 0, 0, 6, 8}));
  // Both result columns come from column 2, so it gets 1 + 2 = 3 in the first row and 3 + 4 = 7 in
  // the second.
  EXPECT_EQ(Backward()
                .with({2, 3}, V(6, 0))
                .run([](const Graph& g, const Inputs& x) { return tavrin::makeNode<tavrin::ColsNodeOp>(x[0], g->indices({2, 2})); },
                     {1, 2, 3, 4})
                .grad(0),
            (V{0, 0, 3, 0, 0, 7}));
  // Element 0 is read twice and gets 1 + 2, element 2 gets 3, and element 1 is never read.
  EXPECT_EQ(Backward()
                .with({1, 3}, V(3, 0))
                .run([](const Graph& g, const Inputs& x) {
                  return tavrin::gather(x[0], 1, qn::test::indices(g, {1, 3}, {0, 0, 2}));
                }, {1, 2, 3})
                .grad(0),
            (V{3, 0, 3}));
  // The affine bias gradient is the column sums of g.
  Backward affine;
  // The product of 2x1 and 1x2 is 2x2, so the adjoint is [1, 2] over [3, 4] and the column sums
  // are 1 + 3 = 4 and 2 + 4 = 6.
  affine.with({2, 1}, {1, 1}).with({1, 2}, {1, 1}).with({1, 2}, {0, 0});
  affine.run([](const Graph&, const Inputs& x) { return tavrin::affine(x[0], x[1], x[2]); }, {1, 2, 3, 4});
  EXPECT_EQ(affine.grad(2), (V{4, 6}));
  // Highway with t = 0: g/2 to both inputs and g/4 (a - b) to the gate.
  Backward highway;
  // The sigmoid of 0 is 0.5 and its slope 0.25. With g = 2 the inputs get 1 each, and the gate
  // gets 2 * 0.25 * (3 - 1) = 1.
  highway.with({1, 1}, {3}).with({1, 1}, {1}).with({1, 1}, {0});
  highway.run([](const Graph&, const Inputs& x) { return tavrin::highway(x[0], x[1], x[2]); }, {2});
  EXPECT_EQ(highway.grad(0), V{1});
  EXPECT_EQ(highway.grad(1), V{1});
  EXPECT_EQ(highway.grad(2), V{1});
  // Max over [2, 5, 3]: the 5 gets the adjoint.
  EXPECT_EQ(Backward().with({1, 3}, {2, 5, 3}).run(unary<tavrin::ReduceNodeOp>(-1, 5), {1}).grad(0), (V{0, 1, 0}));
  // meanSqr and rms of [3, 4] with g = 1: [3, 4] / 2 and [3, 4] / (2 sqrt(12.5)).
  EXPECT_EQ(Backward().with({1, 2}, {3, 4}).run(unary<tavrin::ReduceNodeOp>(-1, 3), {1}).grad(0), (V{3, 4}));
  // The mean of the squares is (9 + 16) / 2 = 12.5, whose root appears in both expected values.
  const V rms = Backward().with({1, 2}, {3, 4}).run(unary<tavrin::ReduceNodeOp>(-1, 2), {1}).grad(0);
  EXPECT_FLOAT_EQ(rms[0], 3 / (2 * std::sqrt(12.5f)));
  EXPECT_FLOAT_EQ(rms[1], 4 / (2 * std::sqrt(12.5f)));
}

// A step's scores under a shortlist: each row's log-softmax over its sentence's own columns (row 1
// over all of them), the others the lowest float; the gradient flows to the row's own columns only.
TEST(Gradients, LogSoftmaxOnEachRowsOwnColumns) {
  // The column lists differ in length, 3 and 4 entries, so a step that assumes one width for all
  // rows would show.
  const std::vector<std::uint32_t> first{0, 2, 5}, third{1, 2, 3, 4};
  // A null pointer means that the row has no list of its own and uses all columns. The lambda
  // hands out the addresses of the vectors above, which live to the end of the test.
  auto columns = [&](std::size_t row) -> const std::vector<std::uint32_t>* {
    return row == 0 ? &first : row == 2 ? &third : nullptr;
  };
  const int beams = 2, rows = 3, cols = 6;
  V x(beams * rows * cols), adjoint(x.size());
  for(std::size_t i = 0; i < x.size(); ++i) {
    // A spread of values between -3 and 3 without a random source, so that the columns of a row
    // differ.
    x[i] = std::sin(1.7f * static_cast<float>(i)) * 3.f;
    adjoint[i] = std::cos(0.9f * static_cast<float>(i));
  }
  Backward b;
  b.with({beams, rows, cols}, x).run([&](const Graph&, const Inputs& in) { return tavrin::logsoftmaxOnColumns(in[0], columns); },
                                     adjoint);
  V y;
  b.output->val()->get(y);
  const V g = b.grad(0);
  for(int r = 0; r < beams * rows; ++r) {
    std::vector<std::uint32_t> own;
    // Rows repeat for each beam, so the list belongs to r modulo rows: r = 5 is row 2 of the
    // second beam and uses the third list.
    if(const auto* c = columns(static_cast<std::size_t>(r % rows)))
      own = *c;
    else
      for(std::uint32_t k = 0; k < cols; ++k)
        own.push_back(k);
    const std::size_t at = static_cast<std::size_t>(r) * cols;
    // The largest own score is subtracted before the exponential, so the largest term is 1 and the
    // sum cannot overflow.
    double m = -1e30, sum = 0, adjSum = 0;
    for(auto k : own)
      m = std::max(m, double(x[at + k]));
    for(auto k : own) {
      sum += std::exp(x[at + k] - m);
      adjSum += adjoint[at + k];
    }
    for(std::uint32_t k = 0; k < cols; ++k) {
      const bool mine = std::find(own.begin(), own.end(), k) != own.end();
      if(!mine) {
        // Exact values are expected off the list: the lowest float, which is finite unlike minus
        // infinity, and a gradient of exactly zero.
        EXPECT_EQ(y[at + k], std::numeric_limits<float>::lowest()) << r << " " << k;
        EXPECT_EQ(g[at + k], 0.f) << r << " " << k;
        continue;
      }
      const double logp = x[at + k] - m - std::log(sum);
      EXPECT_NEAR(y[at + k], logp, 1e-5) << r << " " << k;
      // The gradient of a log-softmax is the adjoint minus p times the sum of the adjoints, and
      // that sum runs over the row's own columns. Taking in the foreign ones would shift the whole
      // row.
      EXPECT_NEAR(g[at + k], adjoint[at + k] - std::exp(logp) * adjSum, 1e-5) << r << " " << k;
    }
  }
}

// A highway broadcasts a smaller input forward, but its gradient passes write at the result's
// shape: a smaller input that trains is refused when the node is made, not at the first backward.
TEST(Gradients, AHighwayRefusesASmallerTrainedInput) {
  auto graph = cpuGraph(false);
  auto x = param(graph, "x", {2, 4}, V(8, 1.f)), y = param(graph, "y", {2, 4}, V(8, 2.f));
  auto gate = param(graph, "gate", {1, 4}, V(4, 0.f));
  // The gate is the third input, counted from 1 in the message. No forward or backward step is
  // run, so the error comes from making the node.
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::highway(x, y, gate); }),
            "Highway input 3 of shape=1x4 size=4 is smaller than the result shape=2x4 size=8: it cannot be trained");
  // A constant gate, or any in an inference graph, has no gradient to write.
  tavrin::highway(x, y, graph->constant({1, 4}, tavrin::inits::fromValue(0.f)));
  // The same shapes are accepted for parameters here, because an inference graph trains nothing.
  auto inference = cpuGraph(true);
  tavrin::highway(param(inference, "x", {2, 4}, V(8, 1.f)), param(inference, "y", {2, 4}, V(8, 2.f)),
                  param(inference, "gate", {1, 4}, V(4, 0.f)));
}

TEST(Gradients, CrossEntropyRowsSumToZero) {
  // [10, 0, 0] with label 0: p - e, which sums to 0 over the row, also with smoothing.
  for(float alpha : {0.f, 0.1f}) {
    // The adjoint is a single 1, since the loss has one element per row.
    Backward ce;
    ce.with({1, 3}, {10, 0, 0}).run([=](const Graph& g, const Inputs& x) {
      return tavrin::crossEntropy(x[0], g->indices({0}), alpha);
    }, {1});
    const auto gradient = ce.grad(0);
    // The sum of the exponentials after dividing by exp(10), so the probability of class 0 is 1 /
    // z.
    const double z = 1 + 2 * std::exp(-10.0);
    // Smoothing lowers the target of the label to 1 - alpha + alpha / 3. The gradient is the
    // probability minus this target, so alpha = 0.1 adds about 0.0667 to the value without
    // smoothing.
    EXPECT_NEAR(gradient[0], 1 / z - 1 + (1 - 1.0 / 3) * alpha, 1e-6);
    // Probabilities and targets both sum to 1 over the row, so their differences cancel.
    EXPECT_NEAR(gradient[0] + gradient[1] + gradient[2], 0, 1e-6);
  }
}

TEST(Gradients, CrossEntropyChecksItsLabels) {
  auto graph = cpuGraph(false);
  auto logits = param(graph, "x", {2, 3, 5}, V(30, 0.f));
  auto labels = graph->indices({0, 1, 2, 3, 4, 0});
  // Two calls with the same logits, labels and alpha must return one node, which the pointers
  // show.
  EXPECT_EQ(tavrin::crossEntropy(logits, labels, 0.1f), tavrin::crossEntropy(logits, labels, 0.1f));
  // The axis of the classes shrinks to 1, and the leading axes stay.
  EXPECT_EQ(tavrin::crossEntropy(logits, labels, 0.1f)->shape(), Shape({2, 3, 1}));
  // The labels must be uint32. The count of six is right here, so the type alone is what gets
  // refused.
  auto signedLabels = graph->constant({6}, tavrin::inits::fromValue(0.f), ElementType::int32);
  EXPECT_EQ(fatalMessage([&] { tavrin::crossEntropy(logits, signedLabels, 0.f); }),
            "Requested type (uint32) and underlying type (int32) do not match");
  // Leading axes of 2 * 3 make six examples against five labels.
  EXPECT_EQ(fatalMessage([&] { tavrin::crossEntropy(logits, graph->indices({0, 1, 2, 3, 4}), 0.f); }),
            "Number of examples and labels does not match: 6 != 5");
}

TEST(Gradients, SharedInputsAddAndUntrainedNodesGetNone) {
  // x0 feeds a cast and, registered later (so walked back first), a product: both shares add
  // up, the cast's included. The fixed parameter x1 and the constant, concatenated as well, get
  // no gradient tensor at all.
  Backward shared;
  shared.with({1, 2}, {1, 2}).with({1, 2}, {3, 4});
  // Set before the expression is built, so the nodes over x1 already see that it is fixed.
  shared.inputs[1]->setTrainable(false);
  shared.run([](const Graph& g, const Inputs& x) {
    NodePtr c = qn::test::input(g, {1, 2}, {5, 6});
    NodePtr cast = tavrin::makeNode<tavrin::CastNodeOp>(x[0], ElementType::float32);
    NodePtr product = tavrin::multiply(x[0], x[1]);
    // Three parts of 1x2 are joined to 1x6, hence the six ones in the adjoint.
    return tavrin::concatenate({tavrin::add(product, tavrin::multiply(cast, c)), c, x[1]}, -1);
  }, V(6, 1.f));
  // The product passes x1 = (3, 4) and the path through the cast passes c = (5, 6). Losing either
  // one would leave half of the sum.
  EXPECT_EQ(shared.grad(0), (V{3 + 5, 4 + 6}));
  EXPECT_FALSE(shared.inputs[1]->grad());
  // Looks at the nodes the backward walk visits, so the constant made inside the lambda is checked
  // without a handle to it.
  for(auto& node : qn::test::reverseTape(shared.output)) {
    if(node->type() == "const") {
      EXPECT_FALSE(node->grad()) << node->getId();
    }
  }
}

TEST(Gradients, AConstantFirstChildStopsNoOtherGradient) {
  // The first cell of a recurrence is a constant: the highway still trains its input and gate,
  // and a layer normalisation over a constant still trains its gain and bias.
  Backward highway;
  // The trained inputs here are the second input of the highway, 1, and its gate, 0; the constant
  // 3 takes the first place. The input gets 2 * 0.5 = 1 and the gate 2 * 0.25 * (3 - 1) = 1.
  highway.with({1, 1}, {1}).with({1, 1}, {0});
  highway.run([](const Graph& g, const Inputs& x) {
    return tavrin::highway(qn::test::input(g, {1, 1}, {3}), x[0], x[1]);
  }, {2});
  EXPECT_EQ(highway.grad(0), V{1});
  EXPECT_EQ(highway.grad(1), V{1});
  Backward norm;
  // The constant [1, 3] has mean 2 and deviation 1, so it normalises to (-1, 1), which is the
  // gradient of the gain under an adjoint of ones. The bias gets the adjoint as it is.
  norm.with({1, 2}, {2, 2}).with({1, 2}, {0, 0});
  norm.run([](const Graph& g, const Inputs& x) {
    return tavrin::layerNorm(qn::test::input(g, {1, 2}, {1, 3}), x[0], x[1], 0.f);
  }, {1, 1});
  EXPECT_EQ(norm.grad(0), (V{-1, 1}));
  EXPECT_EQ(norm.grad(1), (V{1, 1}));
}

TEST(Gradients, ClipGradientBoundsTheChildsGradient) {
  Backward clipped;
  clipped.with({1, 4}, {1, 1, 1, 1});
  clipped.run([](const Graph&, const Inputs& x) { return tavrin::makeNode<tavrin::ClipGradientNodeOp>(x[0], 1.f); },
              {0.5f, -3, 1, 0});
  // The bound 1 acts on each element by itself: -3 becomes -1, while 0.5 and the 1 on the bound
  // pass unchanged. Scaling by the norm would have changed them all.
  EXPECT_EQ(clipped.grad(0), (V{0.5f, -1, 1, 0}));
  // Going forward the node leaves the values alone; its bound concerns the gradient.
  EXPECT_EQ(valuesOf(clipped.output), (V{1, 1, 1, 1}));
}

TEST(Gradients, SparseProductStopsWhereTheKernelHasNoTransposedForm) {
  // Only D gets a gradient, through the transposed sparse product, which the CPU kernel lacks.
  Backward csr;
  csr.with({2, 3}, V(6, 1.f));
  EXPECT_EQ(fatalMessage([&] {
              csr.run([](const Graph& g, const Inputs& x) {
                // The matrix is 2x2 with the values 1 and 2 in columns 0 and 1. The offsets 0, 1,
                // 2 give each row one entry, so it is the diagonal matrix of 1 and 2.
                return tavrin::csr_dot({2, 2}, qn::test::input(g, {2}, {1, 2}), g->indices({0, 1}),
                                       g->indices({0, 1, 2}), x[0]);
              }, V(6, 1.f));
            }),
            "CSRProd for transS=true, swapOperands=false is not yet implemented for CPU");
}

}  // namespace
