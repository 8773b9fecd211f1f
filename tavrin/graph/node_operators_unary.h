#pragma once

// Operator nodes over one child: scalar arithmetic, casts, clipping, activations and unary
// maths, softmax and reductions, transposes, shifts, and the views that lie over their child's
// memory (reshape, slice, gradient clip). Single-thread objects of one graph.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/graph/node.h"

namespace tavrin {

/// A one-child element-wise node with one float attribute that takes part in hash and equality.
class UnaryScalarNodeOp : public UnaryNodeOp {
public:
  UnaryScalarNodeOp(const NodePtr& a, float attribute) : UnaryNodeOp(a), attribute_(attribute) {}
  std::uint64_t hash() override;
  /// Same class and attributes equal as floats (0 equals -0, NaN equals nothing).
  bool equal(NodePtr node) override;

protected:
  float attribute_;
};

/// x + scalar.
class ScalarAddNodeOp : public UnaryScalarNodeOp {
public:
  ScalarAddNodeOp(const NodePtr& a, float scalar) : UnaryScalarNodeOp(a, scalar) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "scalar_add"; }
};

/// x * scalar.
class ScalarMultNodeOp : public UnaryScalarNodeOp {
public:
  ScalarMultNodeOp(const NodePtr& a, float scalar) : UnaryScalarNodeOp(a, scalar) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "scalar_mult"; }
};

/// The child converted to another element type (the node's value type).
class CastNodeOp : public UnaryNodeOp {
public:
  CastNodeOp(const NodePtr& a, ElementType type) : UnaryNodeOp(a, type) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "cast"; }
};

/// x bounded to [-c, c].
class ClipNodeOp : public UnaryScalarNodeOp {
public:
  ClipNodeOp(const NodePtr& a, float clipValue) : UnaryScalarNodeOp(a, clipValue) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "clip"; }
};

/// The logistic sigmoid.
class SigmoidNodeOp : public UnaryNodeOp {
public:
  explicit SigmoidNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "sigmoid"; }
};

/// tanh of the broadcast sum of all children.
class TanhNodeOp : public NaryNodeOp {
public:
  explicit TanhNodeOp(const std::vector<NodePtr>& nodes);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "tanh"; }
  std::string color() override { return "yellow"; }
};

/// max(x, 0).
class ReLUNodeOp : public UnaryNodeOp {
public:
  explicit ReLUNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "ReLU"; }
};

/// x for positive x, alpha * x otherwise.
class PReLUNodeOp : public UnaryScalarNodeOp {
public:
  PReLUNodeOp(const NodePtr& a, float alpha) : UnaryScalarNodeOp(a, alpha) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "PReLU"; }
};

/// x * sigmoid(factor * x).
class SwishNodeOp : public UnaryScalarNodeOp {
public:
  SwishNodeOp(const NodePtr& a, float factor = 1.f) : UnaryScalarNodeOp(a, factor) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "swish"; }
};

/// Natural logarithm.
class LogNodeOp : public UnaryNodeOp {
public:
  explicit LogNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "log"; }
};

/// Exponential.
class ExpNodeOp : public UnaryNodeOp {
public:
  explicit ExpNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "exp"; }
};

/// Sine.
class SinNodeOp : public UnaryNodeOp {
public:
  explicit SinNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "sin"; }
};

/// sqrt(epsilon + x).
class SqrtNodeOp : public UnaryScalarNodeOp {
public:
  SqrtNodeOp(const NodePtr& a, float epsilon) : UnaryScalarNodeOp(a, epsilon) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "sqrt"; }
};

/// x * x.
class SquareNodeOp : public UnaryNodeOp {
public:
  explicit SquareNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "square"; }
};

/// -x.
class NegNodeOp : public UnaryNodeOp {
public:
  explicit NegNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "negate"; }
};

/// |x|.
class AbsNodeOp : public UnaryNodeOp {
public:
  explicit AbsNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "abs"; }
};

/// Softmax along the last axis.
class SoftmaxNodeOp : public UnaryNodeOp {
public:
  explicit SoftmaxNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "softmax"; }
};

/// Log-softmax along the last axis.
class LogSoftmaxNodeOp : public UnaryNodeOp {
public:
  explicit LogSoftmaxNodeOp(const NodePtr& a) : UnaryNodeOp(a) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "logsoftmax"; }
};

/// The columns a row of scores may choose among: for a row of the second-to-last axis, the
/// ascending columns, or null for all of them. Read at every forward, so a caller may change
/// what it answers between runs of one graph.
using RowColumns = std::function<const std::vector<std::uint32_t>*(std::size_t row)>;

/// Log-softmax of each row over its own columns only (see RowColumns), the others set to the
/// lowest float: a row's values are those its own columns alone would give.
class LogSoftmaxOnColumnsNodeOp : public UnaryNodeOp {
public:
  LogSoftmaxOnColumnsNodeOp(const NodePtr& a, RowColumns columns) : UnaryNodeOp(a), columns_(std::move(columns)) {}
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "logsoftmax_on_columns"; }
  /// Each node answers its own caller: never merged with another.
  bool equal(NodePtr node) override { return node.get() == this; }

private:
  // f(offset of the row's first value, row length, the row's columns or null) for every row.
  void forEachRow(const std::function<void(std::size_t, int, const std::vector<std::uint32_t>*)>& f);

  RowColumns columns_;
  std::vector<float> row_;
};

/// One axis collapsed to extent 1 by a reduction: 0 sum, 1 mean, 2 rms, 3 meanSqr, 4 min,
/// 5 max, 6 prod, 7 logSumExp.
class ReduceNodeOp : public UnaryNodeOp {
public:
  ReduceNodeOp(const NodePtr& a, int axis, int opCode);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override;
  std::string color() override { return "orange"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

protected:
  std::uint64_t typeHash() override { return typeHashOf(type()); }  // the type follows the arguments

private:
  static Shape newShape(const NodePtr& a, int axis);
  int axis_;
  int opCode_;
  int reducedDim_;
};

/// The child with its axes permuted: result axis i is the child's axis axes[i].
class TransposeNodeOp : public UnaryNodeOp {
public:
  TransposeNodeOp(const NodePtr& a, const std::vector<int>& axes);
  /// Fatal checks unless axes is a permutation of 0 ... rank - 1.
  static Shape newShape(const NodePtr& a, const std::vector<int>& axes);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "transpose"; }
  std::string color() override { return "orange"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  // The axes normalised once, for both the shape and the node.
  struct Normalised {};
  TransposeNodeOp(Normalised, const NodePtr& a, std::vector<int> perm);
  static Shape permutedShape(const NodePtr& a, const std::vector<int>& perm);

  std::vector<int> axes_;
  std::vector<int> axesBack_;
};

/// The shared parts of the nodes that lie over their child's memory: no allocation, no kernel,
/// value and gradient rebuilt over the child's tensors at every request.
class ViewNodeOp : public UnaryNodeOp {
public:
  ViewNodeOp(const NodePtr& a, const Shape& shape);
  void allocate() override {}
  void free() override {}
  void forward() override {}
  void backward() override {}
  void initGradToOne() override { viewed_->initGradToOne(); }
  void initGradToZero() override { viewed_->initGradToZero(); }
  TensorPtr& val() override;
  TensorPtr& grad() override;
  std::string color() override { return "grey"; }
  /// The view follows the new child.
  void replaceChild(std::size_t i, const NodePtr& node) override;

protected:
  /// The byte range of the child's tensor this view covers: offset and length.
  virtual std::int64_t byteOffset() const { return 0; }
  /// The view's tensor over the child's tensor; the same piece when the offset is 0.
  TensorPtr viewOf(const TensorPtr& source);

  NodePtr viewed_;  // keeps the child alive after the graph empties the child list

private:
  // The child's tensor and memory val_ was made over: while they are the same, val_ is kept.
  // Held, so that neither address can come back as another tensor's or piece's.
  TensorPtr viewedVal_;
  MemoryPiece::PtrType viewedMemory_;
};

/// The child's elements under another shape of the same element count.
class ReshapeNodeOp : public ViewNodeOp {
public:
  ReshapeNodeOp(const NodePtr& a, const Shape& shape);
  std::string type() override { return "reshape"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;
};

/// The child's value unchanged; its gradient is clipped to [-c, c] on the way back.
class ClipGradientNodeOp : public ViewNodeOp {
public:
  ClipGradientNodeOp(const NodePtr& a, float clipValue);
  /// Clips the child's gradient in place: an element g with c <= |g| becomes sign(g) * c.
  void backward() override;
  std::string type() override { return "clipGradient"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  float clipValue_;
};

/// Positions begin ... end - 1 along one axis, step 1; end 2147483647 stands for the end of the
/// axis.
struct Slice {
  static constexpr int END = 2147483647;
  int begin = 0;
  int end = END;
  int stride = 1;

  Slice() = default;
  Slice(int b, int e, int s = 1) : begin(b), end(e), stride(s) {}
  /// The single position i.
  explicit Slice(int i) : begin(i), end(i + 1 == 0 ? END : i + 1), stride(1) {}
  bool operator==(const Slice& other) const {
    return begin == other.begin && end == other.end && stride == other.stride;
  }
};

/// A contiguous block of the child along one axis, lying in the child's memory.
class SliceViewNodeOp : public ViewNodeOp {
public:
  SliceViewNodeOp(const NodePtr& a, int axis, Slice slice);
  /// Normalises axis and slice in place; fatal checks for strides, non-contiguous blocks and
  /// positions outside 0 <= begin <= end <= extent.
  static Shape newShape(const NodePtr& a, int& axis, Slice& slice);
  std::string type() override { return "sliceView"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

protected:
  std::int64_t byteOffset() const override { return byteOffset_; }

private:
  Slice slice_;
  int axis_;
  std::int64_t byteOffset_;
  std::int64_t byteSize_;
};

/// The child moved by a flat offset (the per-axis shifts times the strides), padded.
class ShiftNodeOp : public UnaryNodeOp {
public:
  ShiftNodeOp(const NodePtr& a, const Shape& shift, float padValue);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  std::string type() override { return "shift"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

private:
  Shape shift_;
  float padValue_;
};

}  // namespace tavrin
