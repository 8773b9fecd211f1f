/*
 * Wraps the recurrent kernels as graph nodes, so that a whole gate computation is one node instead
 * of many small ones. The helper functions at the end create a node and register it with its
 * graph; the node then supplies closures that hand child values and gradients to the kernel. The
 * GRU and LSTM nodes collect these tensor handles when the closures are made, while the attention
 * node fetches them when its closure runs.
 */
#include "tavrin/rnn/fused_ops.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/tensors/cpu/recurrent.h"

namespace tavrin::rnn {
namespace {

std::vector<TensorPtr> valuesOf(const std::vector<NodePtr>& children) {
  std::vector<TensorPtr> values;
  values.reserve(children.size());
  for(const auto& child : children)
    values.push_back(child->val());
  return values;
}

// Gradients in child order, an empty handle for a child that is not trainable.
std::vector<TensorPtr> gradientsOf(const std::vector<NodePtr>& children) {
  std::vector<TensorPtr> gradients;
  gradients.reserve(children.size());
  // The empty handle keeps positions aligned with the children: if only b of [s, xW, sU, b] is
  // fixed, the fourth entry is empty and the first three stay in place.
  for(const auto& child : children)
    gradients.push_back(child->trainable() ? child->grad() : TensorPtr());
  return gradients;
}

// A fused node has one backward operation for all its children, so it runs whatever the
// trainability of its first child.
void runAll(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

NodePtr registered(NodePtr node) {
  auto graph = node->graph();
  // Callers go on with the handle that the graph returns, not with the node they passed in.
  return graph->add(node);
}

}  // namespace

AttentionNodeOp::AttentionNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(nodes, newShape(nodes)) {}

Shape AttentionNodeOp::newShape(const std::vector<NodePtr>& nodes) {
  Shape shape = Shape::broadcast({nodes[1]->shape(), nodes[2]->shape()});
  const Shape& va = nodes[0]->shape();
  // This has to run before the last dimension is overwritten, since K is lost after that. A
  // context of [20, 8, 512] and a state of [4, 1, 8, 512] broadcast to [4, 20, 8, 512], which
  // needs va as [512, 1] and yields [4, 20, 8, 1].
  ABORT_IF(va[-2] != shape[-1] || va[-1] != 1, "Wrong size");
  shape.set(-1, 1);
  return shape;
}

NodeOps AttentionNodeOp::forwardOps() {
  return {[this]() { AttentionForward(val(), child(0)->val(), child(1)->val(), child(2)->val()); }};
}

NodeOps AttentionNodeOp::backwardOps() {
  return {[this]() {
    // No child is tested for being trainable here, unlike in gradientsOf, so all three gradients
    // are passed on as they are.
    AttentionBackward(child(0)->grad(), child(1)->grad(), child(2)->grad(), child(0)->val(), child(1)->val(),
                      child(2)->val(), grad());
  }};
}

void AttentionNodeOp::runBackwardOps(const NodeOps& ops) {
  runAll(ops);
}

// The first child alone, the previous state, fixes the output shape; an empty list throws in at().
GRUFastNodeOp::GRUFastNodeOp(const std::vector<NodePtr>& nodes, bool final)
    : NaryNodeOp(nodes, nodes.at(0)->shape()), final_(final) {}

NodeOps GRUFastNodeOp::forwardOps() {
  const auto inputs = valuesOf(children_);
  return {[this, inputs]() { GRUFastForward(val(), inputs, final_); }};
}

NodeOps GRUFastNodeOp::backwardOps() {
  const auto inputs = valuesOf(children_);
  const auto gradients = gradientsOf(children_);
  return {[this, inputs, gradients]() { GRUFastBackward(gradients, inputs, grad(), final_); }};
}

void GRUFastNodeOp::runBackwardOps(const NodeOps& ops) {
  runAll(ops);
}

std::uint64_t GRUFastNodeOp::hash() {
  std::uint64_t seed = NaryNodeOp::hash();
  // Two steps over the same children but with different flags are different computations, so the
  // flag counts both here and in equal(), which keeps equal nodes on equal hashes.
  hashCombine(seed, final_);
  return seed;
}

bool GRUFastNodeOp::equal(NodePtr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto* other = dynamic_cast<GRUFastNodeOp*>(node.get());
  return other != nullptr && other->final_ == final_;
}

LSTMCellNodeOp::LSTMCellNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(nodes, nodes.at(0)->shape()) {}

NodeOps LSTMCellNodeOp::forwardOps() {
  const auto inputs = valuesOf(children_);
  return {[this, inputs]() { LSTMCellForward(val(), inputs); }};
}

NodeOps LSTMCellNodeOp::backwardOps() {
  const auto inputs = valuesOf(children_);
  const auto gradients = gradientsOf(children_);
  return {[this, inputs, gradients]() { LSTMCellBackward(gradients, inputs, grad()); }};
}

void LSTMCellNodeOp::runBackwardOps(const NodeOps& ops) {
  runAll(ops);
}

// The first child is the new cell, so the cell update node has to be built before this one, and
// this node's gradient reaches that update through it.
LSTMOutputNodeOp::LSTMOutputNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(nodes, nodes.at(0)->shape()) {}

NodeOps LSTMOutputNodeOp::forwardOps() {
  const auto inputs = valuesOf(children_);
  return {[this, inputs]() { LSTMOutputForward(val(), inputs); }};
}

NodeOps LSTMOutputNodeOp::backwardOps() {
  const auto inputs = valuesOf(children_);
  const auto gradients = gradientsOf(children_);
  return {[this, inputs, gradients]() { LSTMOutputBackward(gradients, inputs, grad()); }};
}

void LSTMOutputNodeOp::runBackwardOps(const NodeOps& ops) {
  runAll(ops);
}

NodePtr attOps(NodePtr va, NodePtr context, NodePtr state) {
  const int B = context->shape()[-2];
  const int T = context->shape()[-3];
  // A state of [4, 1, 8, 512] gives a beam of 4, and one of [1, 8, 512] gives 1.
  const int beam = state->shape().size() > 3 ? state->shape()[-4] : 1;
  auto scores = registered(NodePtr(new AttentionNodeOp({va, context, state})));
  // Only axes of size one move, so the element order stays the same: [4, 20, 8, 1] becomes [4, 1,
  // 20, 8], 640 scores in both.
  return reshape(scores, {beam, 1, T, B});
}

NodePtr gruOps(const std::vector<NodePtr>& nodes, bool final) {
  return registered(NodePtr(new GRUFastNodeOp(nodes, final)));
}

NodePtr lstmCellOps(const std::vector<NodePtr>& nodes) {
  return registered(NodePtr(new LSTMCellNodeOp(nodes)));
}

NodePtr lstmOutputOps(const std::vector<NodePtr>& nodes) {
  return registered(NodePtr(new LSTMOutputNodeOp(nodes)));
}

}  // namespace tavrin::rnn
