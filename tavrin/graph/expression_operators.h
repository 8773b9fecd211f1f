#pragma once

// The functions layers and models build graphs with. Each constructs one operator node (or a
// short fixed chain) and registers it with the graph of its first operand, which may answer
// with an equal node built before; a few return an operand unchanged where nothing would
// change. They run on the thread that owns the graph and lock nothing.

#include <cstdint>
#include <functional>
#include <memory>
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
  NodePtr node(new T(std::forward<Args>(args)...));
  auto graph = node->graph();
  return graph->add(node);
}

/// A constant with the node's shape and value type, filled by the initialiser.
NodePtr constantOfSameShape(NodePtr a, const std::shared_ptr<inits::NodeInitializer>& init);
/// Marks the node as a checkpoint and returns it.
NodePtr checkpoint(NodePtr a);

// Element-wise arithmetic between nodes (broadcasting).
NodePtr add(NodePtr a, NodePtr b);
NodePtr subtract(NodePtr a, NodePtr b);
NodePtr multiply(NodePtr a, NodePtr b);
NodePtr divide(NodePtr a, NodePtr b);
NodePtr maximum(NodePtr a, NodePtr b);
/// 1 where a == b, else 0.
NodePtr eq(NodePtr a, NodePtr b);

// With a float scalar.
NodePtr addScalar(NodePtr a, float s);
NodePtr subtractScalar(NodePtr a, float s);
/// s - a.
NodePtr scalarMinus(float s, NodePtr a);
NodePtr multiplyScalar(NodePtr a, float s);
NodePtr multiplyScalar(float s, NodePtr a);
NodePtr divideScalar(NodePtr a, float s);
/// max(s, b) through a {1} constant of the graph's default element type.
NodePtr maximum(float s, NodePtr b);
/// a == s through a {1} constant of a's element type.
NodePtr eq(NodePtr a, float s);

// Unary maths and activations.
NodePtr clip(NodePtr a, float c);
NodePtr log(NodePtr a);
NodePtr exp(NodePtr a);
NodePtr negate(NodePtr a);
NodePtr sqrt(NodePtr a, float eps = 0.f);
NodePtr square(NodePtr a);
NodePtr sigmoid(NodePtr a);
NodePtr relu(NodePtr a);
NodePtr swish(NodePtr a);
/// x * sigmoid(1.702 x).
NodePtr gelu(NodePtr a);
NodePtr tanh(const NodePtrList& nodes);
NodePtr tanh(NodePtr a, NodePtr b, NodePtr c);
NodePtr softmax(NodePtr a);
/// Softmax where mask is 1; positions where it is 0 get half the lowest value added first.
NodePtr softmax(NodePtr a, NodePtr mask);
NodePtr logsoftmax(NodePtr a);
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
NodePtr reshape(NodePtr a, const Shape& shape);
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
NodePtr transpose(NodePtr a, const std::vector<int>& axes);
/// Axes i and j exchanged, as a reshape when no data moves.
NodePtr swapAxes(NodePtr a, int axis1, int axis2);
NodePtr concatenate(const NodePtrList& nodes, int axis = 0);
/// n copies of a along axis -4.
NodePtr repeat(NodePtr a, std::size_t repeats);
NodePtr gather(NodePtr a, int axis, NodePtr indices);
/// Rows, columns or a general gather by a 1-D uint32 index node.
NodePtr index_select(NodePtr a, int axis, NodePtr indices);
NodePtr index_select(NodePtr a, int axis, const std::vector<std::uint32_t>& indices);
/// A view where the slice is one block of memory, else a copy.
NodePtr slice(NodePtr a, int axis, Slice slice);
NodePtr sliceView(NodePtr a, int axis, Slice slice);
NodePtr sliceCopy(NodePtr a, int axis, Slice slice);
NodePtr sum(NodePtr a, int axis = 0);
NodePtr mean(NodePtr a, int axis = 0);
NodePtr max(NodePtr a, int axis);
NodePtr cast(NodePtr a, ElementType type = ElementType::float32);
NodePtr shift(NodePtr a, const Shape& shifts, float padValue = 0.f);
NodePtr tupleView(NodePtr tuple, const Shape& shape, ElementType type);
NodePtr lambda(const NodePtrList& nodes, const Shape& shape, ElementType type, LambdaNodeOp::LambdaFunctor forward);

// Products.
/// op(a) * op(b) * scale, in float or (by the backend's settings and b's type) integer.
NodePtr dot(NodePtr a, NodePtr b, bool transA = false, bool transB = false, float scale = 1.f);
/// op(a) * op(b) * scale + bias.
NodePtr affine(NodePtr a, NodePtr b, NodePtr bias, bool transA = false, bool transB = false, float scale = 1.f);
NodePtr bdot(NodePtr a, NodePtr b, bool transA = false, bool transB = false, float scale = 1.f);
NodePtr csr_dot(const Shape& A_shape, NodePtr Avalues, NodePtr Aindices, NodePtr Aoffsets, NodePtr B);
NodePtr scalarProduct(NodePtr a, NodePtr b, int axis);

// Normalisation and averaging.
/// sum(values * weights) / sum(weights) along axis -3.
NodePtr weightedAverage(NodePtr values, NodePtr weights);
/// Layer normalisation of x's rows with a gain and an optional (empty) bias.
NodePtr layerNorm(NodePtr x, NodePtr gamma, NodePtr beta, float eps);
NodePtr highway(NodePtr a, NodePtr b, NodePtr t);

}  // namespace tavrin
