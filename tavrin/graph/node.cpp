/*
 * Runs graph nodes, manages their tensor memory and gives them the hashes and equality by which
 * equal nodes can be recognised. Evaluation asks a node for its operation list and runs it between
 * recorder calls; value and gradient tensors come from the graph on demand and go back to its
 * allocator on free or destruction. Operator nodes derive their flags and hash from their
 * children, so children must be complete before a parent is built. Leaves instead hash by address
 * and are filled once by an initializer.
 */
#include "tavrin/graph/node.h"

#include <sstream>
#include <typeinfo>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/allocator.h"

namespace tavrin {

Node::Node(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape, ElementType valueType)
    : graph_(graph), graphPointer_(graph.get()), shape_(shape), valueType_(valueType) {}

Node::Node(SameGraphAs same, const Shape& shape, ElementType valueType)
    : graph_(same.sibling.graph_), graphPointer_(same.sibling.graphPointer_), shape_(shape), valueType_(valueType) {}

Node::~Node() {
  freeTensors();
}

void Node::forward() {
  if(recorder_)
    recorder_->start(recorderHash_);
  runForwardOps(forwardOps());
  if(recorder_)
    recorder_->stop(recorderHash_, recorderStop_);
}

void Node::backward() {
  if(recorder_)
    recorder_->start(recorderHash_);
  runBackwardOps(backwardOps());
  // Unlike forward, which reports every end and passes the flag along, this reports an end only
  // when the flag is set; a recorder can therefore see a start with no stop from this node.
  if(recorder_ && recorderStop_)
    recorder_->stop(recorderHash_, true);
}

void Node::runForwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

// Operation i writes the gradient of child i, so the list must follow child order and be no longer
// than the children. With children (weight, constant), operation 0 runs and operation 1 is
// skipped.
void Node::runBackwardOps(const NodeOps& ops) {
  for(std::size_t i = 0; i < ops.size(); ++i)
    if(child(i)->trainable())
      ops[i]();
}

void Node::allocate() {
  // The reference count lives in the node, so a fresh handle from `this` joins the existing
  // owners. Some other handle must already hold the node, or dropping this temporary would delete
  // it.
  if(!val_)
    liveGraph()->allocateForward(NodePtr(this));
}

void Node::free() {
  freeTensors();
}

void Node::freeTensors() {
  if(!destroy_)
    return;
  // The weak reference expires before the graph's destructor runs, so nodes torn down with their
  // graph stop here and their handles simply go with the members.
  ExpressionGraph* g = liveGraph();
  if(!g)
    return;
  for(TensorPtr* tensor : {&val_, &adj_}) {
    if(!*tensor)
      continue;
    // The memory is reached through the handle, so it has to be returned before the handle is
    // cleared.
    if(Allocator* allocator = g->allocatorPointer())
      allocator->free((*tensor)->memory());
    *tensor = nullptr;
  }
}

void Node::initGradToOne() {
  // An existing gradient is left as it is; only a newly allocated one is filled.
  if(!adj_) {
    graph()->allocateBackward(NodePtr(this));
    adj_->set(1.0f);
  }
}

// A node used by several parents can be asked repeatedly: the first call allocates and zeroes,
// later ones keep what has accumulated.
void Node::initGradToZero() {
  if(!adj_) {
    graph()->allocateBackward(NodePtr(this));
    adj_->set(0.0f);
  }
}

float Node::scalar() {
  return val_->scalar();
}

// The outer angle brackets make this a Graphviz HTML-like label. An unnamed trainable parameter
// with id 7 shows as param (7/1).
std::string Node::label() {
  std::ostringstream label;
  label << "<" << type();
  if(name() != "none")
    label << "<br/>\"" << name() << "\"";
  label << " (" << getId() << "/" << (trainable() ? 1 : 0) << ")>";
  return label.str();
}

std::string Node::graphviz() {
  std::ostringstream out;
  // The node's address serves as its Graphviz identifier, which lets edges refer to nodes printed
  // elsewhere.
  out << "\"" << this << "\" [shape=\"" << graphvizShape() << "\", label=" << label() << ", style=\"filled\", "
      << (isCheckpoint_ ? "penwidth=3, " : "penwidth=1, ") << "fillcolor=\"" << color() << "\"];\n";
  for(auto&& child : children())
    out << "\"" << child.get() << "\" -> \"" << this << "\";\n";
  if(subtape_)
    for(auto&& node : *subtape_)
      out << "\"" << node.get() << "\" -> \"" << this << "\" [style=dotted];\n";
  out << "\n";
  return out.str();
}

void Node::setRecorder(std::shared_ptr<NodeRecorder> recorder, std::uint64_t recorderHash, bool stop) {
  recorder_ = std::move(recorder);
  recorderHash_ = recorderHash;
  recorderStop_ = stop;
}

namespace {

// The first child supplies the graph; an empty list is a fault of the operator building the node.
// Node is the one implementation of the node interface, so every child is a Node.
Node::SameGraphAs graphOfFirst(const std::vector<NodePtr>& nodes) {
  ABORT_IF(nodes.empty(), "NaryNodeOp has no children");
  return {static_cast<const Node&>(*nodes.front())};
}

const Shape& shapeOfFirst(const std::vector<NodePtr>& nodes) {
  ABORT_IF(nodes.empty(), "NaryNodeOp has no children");
  return nodes.front()->shape();
}

}  // namespace

NaryNodeOp::NaryNodeOp(std::vector<NodePtr> nodes, const Shape& shape, ElementType valueType)
    : Node(graphOfFirst(nodes), shape, valueType) {
  // Moved only now, because the base constructor above still reads the first child from the list.
  children_ = std::move(nodes);
  bool anyTrainable = false;
  bool allMemoized = true;
  for(const auto& child : children_) {
    anyTrainable = anyTrainable || child->trainable();
    allMemoized = allMemoized && child->memoize();
  }
  // One trainable child is enough to need gradients, but a single child that is not memoized rules
  // out memoizing the result. Both flags are taken once; changing a child's flag later does not
  // reach this node.
  trainable_ = anyTrainable;
  memoize_ = allMemoized;
}

NaryNodeOp::NaryNodeOp(const std::vector<NodePtr>& nodes, const Shape& shape)
    : NaryNodeOp(nodes, shape, commonType(nodes)) {}

// Each helper checks for an empty list itself, since these arguments are evaluated in no fixed
// order.
NaryNodeOp::NaryNodeOp(const std::vector<NodePtr>& nodes) : NaryNodeOp(nodes, shapeOfFirst(nodes), commonType(nodes)) {}

ElementType NaryNodeOp::commonType(const std::vector<NodePtr>& nodes) {
  ABORT_IF(nodes.empty(), "NaryNodeOp has no children");
  const ElementType type = nodes[0]->valueType();
  for(std::size_t i = 1; i < nodes.size(); ++i)
    ABORT_IF(nodes[i]->valueType() != type, "Child {} has different type (first: {} != child: {})", i, type,
             nodes[i]->valueType());
  return type;
}

ElementType NaryNodeOp::commonType(const NodePtr& a, const NodePtr& b) {
  const ElementType type = a->valueType();
  ABORT_IF(b->valueType() != type, "Child {} has different type (first: {} != child: {})", 1, type, b->valueType());
  return type;
}

std::uint64_t NaryNodeOp::hash() {
  // Zero means not yet computed. Once cached, the hash ignores later changes of name or children.
  if(hash_ != 0)
    return hash_;
  // Most operator nodes keep the default name, whose hash is the same every time.
  static const std::uint64_t unnamed = hashValue(std::string("none"));
  const std::string& ownName = name();
  std::uint64_t seed = isText(ownName, "none") ? unnamed : hashValue(ownName);
  // Must stay in step with hashCombine; it is written out because typeHash() already supplies a
  // hash, which hashCombine would hash again.
  seed ^= typeHash() + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);  // hashCombine(seed, type())
  hashCombine(seed, valueType());
  for(auto&& child : children())
    hashCombine(seed, child->hash());
  hash_ = seed;
  return hash_;
}

std::uint64_t NaryNodeOp::typeHash() {
  // Direct-mapped by class: a slot holds the last class that hashed there. Per thread, as every
  // graph belongs to one thread.
  struct Slot {
    const std::type_info* type = nullptr;
    std::uint64_t hash = 0;
  };
  static thread_local std::array<Slot, 64> slots;
  const std::type_info& type = typeid(*this);
  // Type objects at 0x1000 and 0x1400 both land in slot 0 (256 and 320 modulo 64). The full
  // pointer comparison below catches this, so a collision costs a recomputation, not a wrong hash.
  Slot& slot = slots[(reinterpret_cast<std::uintptr_t>(&type) >> 4) % slots.size()];
  if(slot.type != &type)
    slot = {&type, typeHashOf(this->type())};
  return slot.hash;
}

// Children are compared by id without descending into them. Shape and operator arguments are not
// compared, so a class whose result depends on them has to cover them in its own override.
bool NaryNodeOp::equal(NodePtr node) {
  if(type() != node->type() || name() != node->name() || valueType() != node->valueType())
    return false;
  if(children().size() != node->children().size())
    return false;
  for(std::size_t i = 0; i < children().size(); ++i)
    if(children()[i]->getId() != node->children()[i]->getId())
      return false;
  return true;
}

UnaryNodeOp::UnaryNodeOp(const NodePtr& a, const Shape& shape, ElementType valueType)
    : NaryNodeOp({a}, shape, valueType) {}
UnaryNodeOp::UnaryNodeOp(const NodePtr& a, ElementType valueType) : NaryNodeOp({a}, a->shape(), valueType) {}
UnaryNodeOp::UnaryNodeOp(const NodePtr& a, const Shape& shape) : NaryNodeOp({a}, shape, a->valueType()) {}
UnaryNodeOp::UnaryNodeOp(const NodePtr& a) : NaryNodeOp({a}, a->shape(), a->valueType()) {}

ElementBinaryNodeOp::ElementBinaryNodeOp(const NodePtr& a, const NodePtr& b)
    : NaryNodeOp({a, b}, Shape::broadcast(a->shape(), b->shape()), commonType(a, b)) {}

LeafNode::LeafNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
                   const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType)
    : Node(graph, shape, valueType), init_(init) {
  init_->setAllocator(graph->allocator());
}

LeafNode::~LeafNode() = default;

void LeafNode::init() {
  if(!initialized_) {
    init_->apply(val_);
    initialized_ = true;
  }
  // The initializer may hold source data, so it is let go after use. `val_` must be allocated
  // before the first call.
  init_.reset();
}

void LeafNode::setInitializer(const std::shared_ptr<inits::NodeInitializer>& init) {
  init_ = init;
  if(auto g = graph())
    init_->setAllocator(g->allocator());
  // Clearing the flag makes the next init() overwrite the value through the new initializer.
  initialized_ = false;
}

std::uint64_t LeafNode::hash() {
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  return hashValue(static_cast<std::uint64_t>(address));
}

ParamNode::ParamNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
                     const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType, bool fixed)
    : LeafNode(graph, shape, init, valueType) {
  trainable_ = !fixed;
  // In an inference graph, operators built solely from memoized parameters become memoized too,
  // through the NaryNodeOp constructor.
  memoize_ = graph->isInference();
}

void ParamNode::allocate() {
  ABORT_IF(!val_, "Parameters should be allocated by their graph. Parameter {} was not", name());
}

bool ParamNode::equal(NodePtr node) {
  return dynamic_cast<ParamNode*>(node.get()) != nullptr && node->name() == name();
}

ConstantNode::ConstantNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
                           const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType)
    : LeafNode(graph, shape, init, valueType) {
  // Nodes start out trainable, so this must be cleared for runBackwardOps to skip the constant's
  // gradient.
  trainable_ = false;
}

}  // namespace tavrin
