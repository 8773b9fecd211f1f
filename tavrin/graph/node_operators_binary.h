#pragma once

// Operator nodes over two or more children: matrix products, element-wise arithmetic and
// comparisons, row/column/gather selection, layer normalisation, highway gating, concatenation
// and caller-supplied lambdas. Like every node, they are single-thread objects of one graph.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/graph/node.h"

namespace tavrin {

/// y = scalar * op(a) * op(b), one float product over the flattened rows of a.
class DotNodeOp : public NaryNodeOp {
public:
  DotNodeOp(const NodePtr& a, const NodePtr& b, bool transA, bool transB, float scalar);

  /// a's shape with its last dimension from op(b); fatal check on mismatching inner dimensions.
  static Shape newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "dot"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  bool transA_;
  bool transB_;
  float scalar_;
};

/// y = scalar * op(a) * op(b) + bias, the bias added to every row through the ones column.
class AffineNodeOp : public NaryNodeOp {
public:
  /// nodes = {a, b, bias, ones}.
  AffineNodeOp(const std::vector<NodePtr>& nodes, bool transA, bool transB, float scalar);

  static Shape newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB);

  NodeOps forwardOps() override;
  /// Gradients of a, b and the bias (the column sums of the gradient), each added.
  NodeOps backwardOps() override;
  std::string type() override { return "affine"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  bool transA_;
  bool transB_;
  float scalar_;
};

/// A stack of products over the matrices of the last two axes; b's matrices repeat over a's.
class DotBatchedNodeOp : public NaryNodeOp {
public:
  DotBatchedNodeOp(const NodePtr& a, const NodePtr& b, bool transA, bool transB, float scalar);

  /// a's shape with op(a)'s rows and op(b)'s columns; fatal checks on inner dimensions and on a
  /// batch count of b that is neither 1 nor a divisor of a's.
  static Shape newShape(const NodePtr& a, const NodePtr& b, bool transA, bool transB);

  NodeOps forwardOps() override;
  /// A b repeated over the items of a gets the sum of the items' gradients.
  NodeOps backwardOps() override;
  std::string type() override { return "bdot"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  bool transA_;
  bool transB_;
  float scalar_;
};

/// A sparse matrix in compressed-row form (values, uint32 indices, uint32 offsets) times a
/// dense node.
class CSRDotNodeOp : public NaryNodeOp {
public:
  CSRDotNodeOp(const Shape& S_shape, const NodePtr& S_values, const NodePtr& S_indices, const NodePtr& S_offsets,
               const NodePtr& D, bool transS, bool swapOperands);

  static Shape newShape(const Shape& S_shape, const NodePtr& S_values, const NodePtr& S_indices,
                        const NodePtr& S_offsets, const NodePtr& D, bool transS, bool swapOperands);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "csr_dot"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  bool transS_;
  bool swapOperands_;
};

/// The sum of a * b along one axis (broadcasting), which keeps extent 1.
class ScalarProductNodeOp : public NaryNodeOp {
public:
  ScalarProductNodeOp(const NodePtr& a, const NodePtr& b, int axis);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "scalar-product"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  static Shape newShape(const NodePtr& a, const NodePtr& b, int& axis);
  int axis_;
};

/// a + b with broadcasting.
class PlusNodeOp : public ElementBinaryNodeOp {
public:
  PlusNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "+"; }
};

/// a - b with broadcasting.
class MinusNodeOp : public ElementBinaryNodeOp {
public:
  MinusNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "-"; }
};

/// a * b with broadcasting.
class MultNodeOp : public ElementBinaryNodeOp {
public:
  MultNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "*"; }
};

/// a / b with broadcasting.
class DivNodeOp : public ElementBinaryNodeOp {
public:
  DivNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "/"; }
};

/// log(exp(a) + exp(b)) without overflow.
class LogAddExpNodeOp : public ElementBinaryNodeOp {
public:
  LogAddExpNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "logaddexp"; }
};

/// The larger of a and b.
class MaximumNodeOp : public ElementBinaryNodeOp {
public:
  MaximumNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "max"; }
};

/// The smaller of a and b.
class MinimumNodeOp : public ElementBinaryNodeOp {
public:
  MinimumNodeOp(const NodePtr& a, const NodePtr& b) : ElementBinaryNodeOp(a, b) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "min"; }
};

/// 1 where sign(a - b) equals the comparison code (-1, 0, 1), inverted when negated; else 0.
/// A NaN on either side compares as equal. Passes no gradient.
class CmpNodeOp : public ElementBinaryNodeOp {
public:
  CmpNodeOp(const NodePtr& a, const NodePtr& b, int comparison, bool negated);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override { return {}; }
  /// "lt", "eq", "gt" or, negated, "ge", "ne", "le"; fatal check for another code.
  std::string type() override;
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

protected:
  std::uint64_t typeHash() override { return typeHashOf(type()); }  // the type follows the arguments

private:
  int comparison_;
  bool negated_;
};

/// Whole rows of a matrix, in the order of a uint32 index list.
class RowsNodeOp : public NaryNodeOp {
public:
  RowsNodeOp(const NodePtr& a, const NodePtr& indices);
  static Shape newShape(const NodePtr& a, const NodePtr& indices);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "rows"; }
};

/// Whole columns of a matrix, in the order of a uint32 index list.
class ColsNodeOp : public NaryNodeOp {
public:
  ColsNodeOp(const NodePtr& a, const NodePtr& indices);
  static Shape newShape(const NodePtr& a, const NodePtr& indices);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "cols"; }
};

/// Entries along one axis picked by a uint32 index tensor of the same rank, which may have
/// extent 1 on the other axes.
class GatherNodeOp : public NaryNodeOp {
public:
  GatherNodeOp(const NodePtr& a, int axis, const NodePtr& indices);
  static Shape newShape(const NodePtr& a, int axis, const NodePtr& indices);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "gather"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  int axis_;
};

/// The cross-entropy of every row of the logits against its label, with label smoothing alpha:
/// (1 - alpha) * (-log p(label)) + alpha * (mean over the row of -log p). One value per row.
class CrossEntropyNodeOp : public NaryNodeOp {
public:
  /// Fatal checks: labels not uint32, or not one per row of the logits.
  CrossEntropyNodeOp(const NodePtr& logits, const NodePtr& labels, float labelSmoothing, ElementType outputType);
  NodeOps forwardOps() override;
  /// One operation, for the logits; the labels get no gradient.
  NodeOps backwardOps() override;
  std::string type() override { return "x-ent"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  static Shape newShape(const NodePtr& logits);
  float labelSmoothing_;
};

/// Each row normalised to zero mean and unit variance, times a gain, plus an optional bias.
class LayerNormalizationOp : public NaryNodeOp {
public:
  /// nodes = {x, gain} or {x, gain, bias}.
  LayerNormalizationOp(const std::vector<NodePtr>& nodes, float eps);
  NodeOps forwardOps() override;
  /// One operation, in the place of the first trainable child, fills every trainable child's
  /// gradient: also the gain's and bias's over an input that is not trained.
  NodeOps backwardOps() override;
  std::string type() override { return "layer_normalization"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  float eps_;
};

/// sigmoid(t) * a + (1 - sigmoid(t)) * b for the children {a, b, t}.
class HighwayNodeOp : public NaryNodeOp {
public:
  explicit HighwayNodeOp(const std::vector<NodePtr>& nodes);
  NodeOps forwardOps() override;
  /// One operation per child; each child's gradient must have the node's shape.
  NodeOps backwardOps() override;
  std::string type() override { return "highway"; }
};

/// Its children joined along one axis.
class ConcatenateNodeOp : public NaryNodeOp {
public:
  ConcatenateNodeOp(const std::vector<NodePtr>& nodes, int axis);
  void forward() override;
  void backward() override;
  std::string type() override { return "concat"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  static Shape newShape(const std::vector<NodePtr>& nodes, int& axis);
  int axis_;
};

/// A node whose value a caller-supplied function computes from the children. Never trainable,
/// never merged with another node.
class LambdaNodeOp : public NaryNodeOp {
public:
  using LambdaFunctor = std::function<void(NodePtr, const std::vector<NodePtr>&)>;

  LambdaNodeOp(const std::vector<NodePtr>& nodes, const Shape& shape, ElementType type, LambdaFunctor forward);
  void forward() override;
  /// Fatal check: no backward function is ever given.
  void backward() override;
  std::string type() override { return "lambda"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  std::unique_ptr<LambdaFunctor> forward_;
  std::unique_ptr<LambdaFunctor> backward_;
};

}  // namespace tavrin
