#pragma once

// Nodes with a second result: top-k gives values and their uint32 positions; the tuple view
// lets other nodes consume the positions. Single-thread objects of one graph.

#include <cstdint>
#include <string>

#include "tavrin/graph/node.h"

namespace tavrin {

/// The second result of a node: a uint32 tensor of the node's shape, allocated and freed with
/// the node's value.
class TupleNode {
public:
  virtual void allocateTuple() = 0;
  virtual void freeTuple() = 0;
  /// A registered node whose value is the tuple value.
  virtual NodePtr getTupleView() = 0;

protected:
  ~TupleNode() = default;
  TensorPtr tupleVal_;

  friend class TupleViewNodeOp;
};

/// The k largest (descending) or smallest values along the last axis and their positions.
class TopKNodeOp : public UnaryNodeOp, public TupleNode {
public:
  TopKNodeOp(const NodePtr& a, int k, int axis, bool descending = true);
  ~TopKNodeOp() override;

  void allocate() override;
  void free() override;
  void forward() override;
  /// Adds the gradient of each kept value into the child's gradient at the position it came from.
  void backward() override;
  std::string type() override { return "topk"; }
  std::uint64_t hash() override;
  bool equal(NodePtr node) override;

  void allocateTuple() override;
  void freeTuple() override;
  NodePtr getTupleView() override;

private:
  static Shape newShape(const NodePtr& a, int k, int& axis);
  int k_;
  int axis_;
  bool descending_;
};

/// A node whose value is the tuple value of its child; has no gradient, allocates nothing.
class TupleViewNodeOp : public UnaryNodeOp {
public:
  TupleViewNodeOp(const NodePtr& tuple, const Shape& shape, ElementType type);

  void allocate() override {}
  void free() override {}
  void forward() override {}
  void backward() override {}
  void initGradToOne() override {}
  void initGradToZero() override {}
  /// The tuple value itself; fatal check when the child has none.
  TensorPtr& val() override;
  /// Fatal check: tuple values have no gradients.
  TensorPtr& grad() override;
  std::string type() override { return "tupleView"; }
  std::string color() override { return "grey"; }

private:
  NodePtr tuple_;
};

}  // namespace tavrin
