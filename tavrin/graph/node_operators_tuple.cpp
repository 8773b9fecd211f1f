/*
 * Implements a node that yields the k chosen values and, as a second tensor, the uint32 positions
 * they came from, together with the view through which other nodes read those positions.
 * allocate() prepares both tensors, forward() fills them, and backward() uses the stored positions
 * to route gradients to the child, so the tuple must live until then. freeTuple() hands its memory
 * back to the graph's allocator.
 */
#include "tavrin/graph/node_operators_tuple.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/operator_kernels.h"
#include "tavrin/tensors/tensor_allocator.h"

namespace tavrin {

void allocateTensor(ExpressionGraph& graph, TensorPtr& tensor, const Shape& shape, ElementType type) {
  // Only the shape is compared: a tensor that already has it is kept, so repeated calls do not
  // allocate again.
  if(tensor && tensor->shape() == shape)
    return;
  auto allocator = graph.allocator();
  if(!allocator)
    return;
  if(tensor)
    allocator->free(tensor->memory());  // another shape: its bytes go back first
  auto piece = allocator->alloc(TensorAllocator::elementsOf(shape), type);
  tensor = TensorPtr(new TensorBase(piece, shape, type, graph.backend()));
}

TopKNodeOp::TopKNodeOp(const NodePtr& a, int k, int axis, bool descending)
    : UnaryNodeOp(a, newShape(a, k, axis)), k_(k), axis_(axis), descending_(descending) {}

TopKNodeOp::~TopKNodeOp() {
  freeTuple();
}

// Normalises axis in place. The base class is initialised before the members, so axis_ then copies
// the normalised value: for rank 3, axis -1 is stored as 2.
Shape TopKNodeOp::newShape(const NodePtr& a, int k, int& axis) {
  Shape shape = a->shape();
  shape.dim(axis);  // an axis outside the shape stops here
  if(axis < 0)
    axis += static_cast<int>(shape.size());
  ABORT_IF(k < 0, "Cannot select {} elements", k);
  shape.set(axis, k);
  return shape;
}

void TopKNodeOp::allocate() {
  Node::allocate();
  allocateTuple();
}

void TopKNodeOp::free() {
  Node::free();
  freeTuple();
}

void TopKNodeOp::forward() {
  cpu::TopK(val(), tupleVal_, graph()->allocator(), child(0)->val(), k_, axis_, descending_);
}

void TopKNodeOp::backward() {
  if(child(0)->trainable())
    cpu::Insert(child(0)->grad(), grad(), tupleVal_, axis_);
}

std::uint64_t TopKNodeOp::hash() {
  if(hash_ != 0)
    return hash_;
  std::uint64_t seed = NaryNodeOp::hash();
  hashCombine(seed, k_);
  hashCombine(seed, axis_);
  hashCombine(seed, descending_);
  hash_ = seed;
  return hash_;
}

bool TopKNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = dynamic_cast<TopKNodeOp*>(node.get());
  return other && k_ == other->k_ && axis_ == other->axis_ && descending_ == other->descending_;
}

void TopKNodeOp::allocateTuple() {
  if(auto g = graph())
    allocateTensor(*g, tupleVal_, shape(), ElementType::uint32);
}

void TopKNodeOp::freeTuple() {
  // lock() gives null once the graph is gone, so a node that outlives it touches no allocator.
  // Resetting tupleVal_ below makes the destructor's call after free() do nothing.
  auto g = graph_.lock();
  if(!g || !tupleVal_)
    return;
  if(auto allocator = g->allocator())
    allocator->free(tupleVal_->memory());
  tupleVal_ = TensorPtr();
}

NodePtr TopKNodeOp::getTupleView() {
  return tupleView(NodePtr(this), shape(), ElementType::uint32);
}

TupleViewNodeOp::TupleViewNodeOp(const NodePtr& tuple, const Shape& shape, ElementType type)
    : UnaryNodeOp(tuple, shape, type), tuple_(tuple) {
  trainable_ = false;
}

TensorPtr& TupleViewNodeOp::val() {
  auto* tuple = dynamic_cast<TupleNode*>(tuple_.get());
  ABORT_IF(!tuple, "Could not convert to tuple?");
  return tuple->tupleVal_;
}

TensorPtr& TupleViewNodeOp::grad() {
  ABORT("There should be no gradients for tuple values");
}

}  // namespace tavrin
