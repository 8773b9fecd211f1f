#pragma once

// The functions layers and models build graphs with. Each constructs one operator node (or a
// short fixed chain) and registers it with the graph of its first operand, which may answer
// with an equal node built before; a few return an operand unchanged where nothing would
// change. They run on the thread that owns the graph and lock nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node.h"
#include "tavrin/graph/node_operators_binary.h"
#include "tavrin/graph/node_operators_tuple.h"
#include "tavrin/graph/node_operators_unary.h"

namespace tavrin {

using NodePtrList = std::vector<NodePtr>;

/// Constructs a T from the arguments and registers it; returns the node the graph keeps.
template <class T, typename... Args>
NodePtr makeNode(Args&&... args) {
  T* made = new T(std::forward<Args>(args)...);
  NodePtr node(made);
  return made->liveGraph()->add(std::move(node));
}

/// A constant with the node's shape and value type, filled by the initialiser.
NodePtr constantOfSameShape(NodePtr a, const std::shared_ptr<inits::NodeInitializer>& init);
/// Marks the node as a checkpoint and returns it.
NodePtr checkpoint(NodePtr a);

// Element-wise arithmetic between nodes (broadcasting).
/// a + b.
NodePtr add(NodePtr a, NodePtr b);
/// a - b.
NodePtr subtract(NodePtr a, NodePtr b);
/// a * b.
NodePtr multiply(NodePtr a, NodePtr b);
/// a / b.
NodePtr divide(NodePtr a, NodePtr b);
/// The larger of a and b.
NodePtr maximum(NodePtr a, NodePtr b);
/// 1 where a == b, else 0.
NodePtr eq(NodePtr a, NodePtr b);

// With a float scalar.
/// a + s; a itself for s == 0.
NodePtr addScalar(NodePtr a, float s);
/// a - s; a itself for s == 0.
NodePtr subtractScalar(NodePtr a, float s);
/// s - a: the negation alone for s == 0.
NodePtr scalarMinus(float s, NodePtr a);
/// a * s; a itself for s == 1.
NodePtr multiplyScalar(NodePtr a, float s);
NodePtr multiplyScalar(float s, NodePtr a);
/// a * (1 / s); a itself when 1 / s == 1.
NodePtr divideScalar(NodePtr a, float s);
/// max(s, b) through a {1} constant of the graph's default element type.
NodePtr maximum(float s, NodePtr b);
/// a == s through a {1} constant of a's element type.
NodePtr eq(NodePtr a, float s);

// Unary maths and activations.
/// a bounded to [-c, c]; a itself for c == 0.
NodePtr clip(NodePtr a, float c);
/// Natural logarithm.
NodePtr log(NodePtr a);
/// Exponential.
NodePtr exp(NodePtr a);
/// -a.
NodePtr negate(NodePtr a);
/// sqrt(a + eps).
NodePtr sqrt(NodePtr a, float eps = 0.f);
/// a * a.
NodePtr square(NodePtr a);
/// The logistic sigmoid.
NodePtr sigmoid(NodePtr a);
/// max(a, 0).
NodePtr relu(NodePtr a);
/// a * sigmoid(a).
NodePtr swish(NodePtr a);
/// x * sigmoid(1.702 x).
NodePtr gelu(NodePtr a);
/// tanh of the broadcast sum of the nodes.
NodePtr tanh(const NodePtrList& nodes);
NodePtr tanh(NodePtr a, NodePtr b, NodePtr c);
/// Softmax along the last axis.
NodePtr softmax(NodePtr a);
/// Softmax where mask is 1; positions where it is 0 get half the lowest value added first.
NodePtr softmax(NodePtr a, NodePtr mask);
/// Log-softmax along the last axis.
NodePtr logsoftmax(NodePtr a);
/// Log-softmax of each row over the columns `columns` names for it (all where it answers null),
/// the other columns the lowest float. Rows are counted along the second-to-last axis.
NodePtr logsoftmaxOnColumns(NodePtr a, RowColumns columns);
/// x times a Bernoulli mask of drop probability p; x itself for p == 0.
NodePtr dropout(NodePtr x, float dropProb, const Shape& shape);

// List forms, as layers apply an activation chosen by name: one node only, except tanh.
NodePtr plus(const NodePtrList& nodes);
NodePtr swish(const NodePtrList& nodes);
NodePtr relu(const NodePtrList& nodes);
NodePtr sigmoid(const NodePtrList& nodes);
NodePtr leakyrelu(const NodePtrList& nodes);
NodePtr prelu(const NodePtrList& nodes);

// Shapes, slices and indices.
/// A view of a under another shape of the same element count; a itself for its own shape.
NodePtr reshape(NodePtr a, const Shape& shape);
/// A view of a with one axis.
NodePtr flatten(NodePtr a);
/// a with 1s prepended up to n axes.
NodePtr ensureAxes(NodePtr a, int n);
inline NodePtr ensureAxes3(NodePtr a) {
  return ensureAxes(std::move(a), 3);
}
inline NodePtr ensureAxes4(NodePtr a) {
  return ensureAxes(std::move(a), 4);
}
/// The last two axes exchanged.
NodePtr transpose(NodePtr a);
/// Result axis i is a's axis axes[i].
NodePtr transpose(NodePtr a, const std::vector<int>& axes);
/// Axes i and j exchanged, as a reshape when no data moves.
NodePtr swapAxes(NodePtr a, int axis1, int axis2);
/// The nodes joined along one axis.
NodePtr concatenate(const NodePtrList& nodes, int axis = 0);
/// n copies of a along axis -4.
NodePtr repeat(NodePtr a, std::size_t repeats);
/// Entries along an axis picked by a uint32 index node of a's rank.
NodePtr gather(NodePtr a, int axis, NodePtr indices);
/// Rows, columns or a general gather by a 1-D uint32 index node.
NodePtr index_select(NodePtr a, int axis, NodePtr indices);
NodePtr index_select(NodePtr a, int axis, const std::vector<std::uint32_t>& indices);
/// A view where the slice is one block of memory, else a copy.
NodePtr slice(NodePtr a, int axis, Slice slice);
/// A view of one contiguous block of a.
NodePtr sliceView(NodePtr a, int axis, Slice slice);
/// A copy of the slice's positions through a gather.
NodePtr sliceCopy(NodePtr a, int axis, Slice slice);
/// The sum along an axis, kept with extent 1; a itself when the axis has extent 1.
NodePtr sum(NodePtr a, int axis = 0);
/// The mean along an axis, as sum.
NodePtr mean(NodePtr a, int axis = 0);
/// The maximum along an axis, as sum.
NodePtr max(NodePtr a, int axis);
/// a converted to another element type; a itself when it has that type.
NodePtr cast(NodePtr a, ElementType type = ElementType::float32);
/// a moved by per-axis offsets in flat element order, padded.
NodePtr shift(NodePtr a, const Shape& shifts, float padValue = 0.f);
/// A node whose value is the second result of a tuple node.
NodePtr tupleView(NodePtr tuple, const Shape& shape, ElementType type);
/// A node whose value the function computes from the nodes; no gradient.
NodePtr lambda(const NodePtrList& nodes, const Shape& shape, ElementType type, LambdaNodeOp::LambdaFunctor forward);

// Products.
/// op(a) * op(b) * scale, in float or (by the backend's settings and b's type) integer.
NodePtr dot(NodePtr a, NodePtr b, bool transA = false, bool transB = false, float scale = 1.f);
/// op(a) * op(b) * scale + bias.
NodePtr affine(NodePtr a, NodePtr b, NodePtr bias, bool transA = false, bool transB = false, float scale = 1.f);
/// Products of the matrices of the last two axes; b's matrices repeat over a's.
NodePtr bdot(NodePtr a, NodePtr b, bool transA = false, bool transB = false, float scale = 1.f);
/// A compressed-row sparse matrix times a dense node.
NodePtr csr_dot(const Shape& A_shape, NodePtr Avalues, NodePtr Aindices, NodePtr Aoffsets, NodePtr B);
/// The sum of a * b along an axis.
NodePtr scalarProduct(NodePtr a, NodePtr b, int axis);

// Losses.
/// The float32 cross-entropy of every row of the logits against its uint32 label, with label
/// smoothing (0: none).
NodePtr crossEntropy(NodePtr logits, NodePtr indices, float labelSmoothing);
/// -log(1 - softmax(logits)) at each position's label; logits of at least three axes, one label
/// per position of their axes -3 and -2.
NodePtr unlikelihood(NodePtr logits, NodePtr indices);

// Normalisation and averaging.
/// sum(values * weights) / sum(weights) along axis -3.
NodePtr weightedAverage(NodePtr values, NodePtr weights);
/// Layer normalisation of x's rows with a gain and an optional (empty) bias.
NodePtr layerNorm(NodePtr x, NodePtr gamma, NodePtr beta, float eps);
/// sigmoid(t) * a + (1 - sigmoid(t)) * b.
NodePtr highway(NodePtr a, NodePtr b, NodePtr t);

}  // namespace tavrin
