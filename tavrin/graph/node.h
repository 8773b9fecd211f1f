#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/common/intrusive_ptr.h"
#include "tavrin/common/shape.h"
#include "tavrin/common/small_object_pool.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

class ExpressionGraph;

namespace inits {
class NodeInitializer;
}

/// 64-bit FNV-1a over bytes, continuing from `basis`. Inline: every node hashes its name and type.
inline std::uint64_t fnv1a(const void* bytes, std::size_t length, std::uint64_t basis = 0xcbf29ce484222325ULL) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint64_t h = basis;
  for(std::size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

/// Whether the text is that literal: one length check and a fixed-size comparison, where
/// comparing with a C string measures the literal first.
template <std::size_t N>
bool isText(const std::string& text, const char (&literal)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

/// The FNV-1a hash of one value as node hashes see it: a string's characters, an integer's or
/// element type's little-endian bytes, a float's bytes with -0 taken as +0, a bool's one byte.
template <typename T>
std::uint64_t hashValue(const T& value) {
  if constexpr(std::is_same_v<T, std::string>) {
    return fnv1a(value.data(), value.size());
  } else if constexpr(std::is_same_v<T, bool>) {
    const unsigned char byte = value ? 1 : 0;
    return fnv1a(&byte, 1);
  } else if constexpr(std::is_same_v<T, float>) {
    const float positive = value == 0.0f ? 0.0f : value;
    return fnv1a(&positive, sizeof(positive));
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "no node hash for this type");
    return fnv1a(&value, sizeof(value));  // x86-64 is little-endian
  }
}

/// Mixes the hash of a value into a seed: seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2).
template <typename T>
void hashCombine(std::uint64_t& seed, const T& value) {
  seed ^= hashValue(value) + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
}

/// Operations a node runs: forward steps in order, or one gradient step per child. Every node
/// makes one at every evaluation, so the first few are held inline rather than in a heap block.
class NodeOps {
public:
  using Op = std::function<void()>;

  NodeOps() = default;
  NodeOps(std::initializer_list<Op> ops) {
    for(const Op& op : ops)
      push_back(op);
  }
  /// n copies of op.
  NodeOps(std::size_t n, const Op& op) {
    for(std::size_t i = 0; i < n; ++i)
      push_back(op);
  }

  void push_back(Op op) {
    if(!spilled_ && size_ < kInline) {
      inline_[size_++] = std::move(op);
      return;
    }
    if(!spilled_) {
      more_.reserve(2 * kInline);
      for(Op& held : inline_)
        more_.push_back(std::move(held));
      spilled_ = true;
    }
    more_.push_back(std::move(op));
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Op* begin() { return spilled_ ? more_.data() : inline_.data(); }
  Op* end() { return begin() + size_; }
  const Op* begin() const { return spilled_ ? more_.data() : inline_.data(); }
  const Op* end() const { return begin() + size_; }
  Op& operator[](std::size_t i) { return begin()[i]; }
  const Op& operator[](std::size_t i) const { return begin()[i]; }

private:
  static constexpr std::size_t kInline = 3;  // an affine node's three gradients
  std::array<Op, kInline> inline_;
  std::vector<Op> more_;  // all of them, once there are more than kInline
  std::size_t size_ = 0;
  bool spilled_ = false;
};

/// Observer of node evaluation; nodes call start before and stop after their operations.
class NodeRecorder {
public:
  virtual ~NodeRecorder() = default;
  virtual void start(std::uint64_t hash) = 0;
  virtual void stop(std::uint64_t hash, bool stop) = 0;
};

/// The interface of every graph node over a tensor handle type. Nodes are single-thread objects:
/// their reference count, cached hash and tensors are used by the one thread owning the graph.
template <class DataType>
class Chainable {
public:
  using Ptr = IntrusivePtr<Chainable>;
  using Tape = std::list<Ptr>;

  Chainable() = default;
  Chainable(const Chainable&) = delete;
  Chainable& operator=(const Chainable&) = delete;
  virtual ~Chainable() = default;
  // Every build makes and drops hundreds of nodes.
  static void* operator new(std::size_t bytes) { return SmallObjectPool::allocate(bytes); }
  static void operator delete(void* p, std::size_t bytes) noexcept { SmallObjectPool::deallocate(p, bytes); }

  virtual void forward() = 0;
  virtual void backward() = 0;
  virtual NodeOps forwardOps() = 0;
  virtual NodeOps backwardOps() = 0;
  virtual void allocate() = 0;
  virtual void free() = 0;
  virtual void init() = 0;
  virtual void initGradToOne() {}
  virtual void initGradToZero() {}
  virtual bool trainable() = 0;
  virtual void setTrainable(bool trainable) = 0;
  virtual bool memoize() = 0;
  virtual void setMemoize(bool memoize) = 0;
  virtual void setId(std::uint64_t id) = 0;
  virtual std::uint64_t getId() = 0;
  virtual std::shared_ptr<ExpressionGraph> graph() = 0;
  virtual Shape& shape() = 0;
  virtual ElementType& valueType() = 0;
  virtual std::vector<Ptr>& children() = 0;
  virtual Ptr child(std::size_t i) = 0;
  /// Reads `node` in place of child i from now on (a kept decoding step reading another step's
  /// nodes); an empty handle lets go of the child.
  virtual void replaceChild(std::size_t i, const Ptr& node) = 0;
  virtual DataType& val() = 0;
  virtual DataType& grad() = 0;
  virtual float scalar() = 0;
  virtual std::string type() = 0;
  virtual std::string color() = 0;
  virtual std::string graphvizShape() = 0;
  virtual std::string label() = 0;
  virtual std::string graphviz() = 0;
  virtual void setName(const std::string& name) = 0;
  virtual const std::string& name() const = 0;
  virtual void debug(const std::string& message) = 0;
  virtual bool markedForDebug() = 0;
  virtual const std::string& debugMessage() = 0;
  virtual std::uint64_t hash() = 0;
  virtual bool equal(Ptr other) = 0;
  virtual void setRecorder(std::shared_ptr<NodeRecorder> recorder, std::uint64_t recorderHash, bool stop) = 0;
  virtual void markCheckpoint() = 0;
  virtual bool isCheckpoint() const = 0;
  virtual void setSubtape(std::shared_ptr<Tape> subtape) = 0;
  virtual std::shared_ptr<Tape> getSubtape() = 0;

private:
  std::uint64_t references_ = 0;

  friend void intrusivePtrAddRef(Chainable* node) { ++node->references_; }
  friend void intrusivePtrRelease(Chainable* node) {
    if(--node->references_ == 0)
      delete node;
  }
  friend std::uint64_t intrusivePtrUseCount(const Chainable* node) { return node->references_; }
};

using NodePtr = IntrusivePtr<Chainable<TensorPtr>>;

/// The base of every node: id, flags, children, shape, type, name, value and gradient handles.
/// Keeps only a weak reference to its graph. Single-thread object with a non-atomic count.
class Node : public Chainable<TensorPtr> {
public:
  Node(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape, ElementType valueType);
  /// A node of the same graph as `sibling`.
  struct SameGraphAs {
    const Node& sibling;
  };
  Node(SameGraphAs same, const Shape& shape, ElementType valueType);
  /// Returns the value and gradient memory to the workspace, then drops everything.
  ~Node() override;

  void forward() override;
  void backward() override;
  NodeOps forwardOps() override { return {}; }
  NodeOps backwardOps() override { return {}; }
  /// Asks the graph for a value tensor when there is none.
  void allocate() override;
  /// Returns value and gradient memory to the graph's workspace (when allowed), empties both.
  void free() override;
  void init() override {}
  void initGradToOne() override;
  void initGradToZero() override;

  bool trainable() override { return trainable_; }
  void setTrainable(bool trainable) override { trainable_ = trainable; }
  bool memoize() override { return memoize_; }
  void setMemoize(bool memoize) override { memoize_ = memoize; }
  void setId(std::uint64_t id) override { id_ = id; }
  std::uint64_t getId() override { return id_; }
  std::shared_ptr<ExpressionGraph> graph() override { return graph_.lock(); }
  /// The graph while it lives, or null once it is gone or going; unlike graph() it takes no
  /// counted handle, whose atomic count every node would pay several times per build.
  ExpressionGraph* liveGraph() const { return graph_.expired() ? nullptr : graphPointer_; }
  Shape& shape() override { return shape_; }
  ElementType& valueType() override { return valueType_; }
  std::vector<NodePtr>& children() override { return children_; }
  NodePtr child(std::size_t i) override { return children_[i]; }
  void replaceChild(std::size_t i, const NodePtr& node) override { children_[i] = node; }
  TensorPtr& val() override { return val_; }
  TensorPtr& grad() override { return adj_; }
  float scalar() override;

  std::string color() override { return "orange"; }
  std::string graphvizShape() override { return "box"; }
  /// "<type<br/>"name" (id/trainable)>"; the name part only for nodes not named "none".
  std::string label() override;
  /// The node's Graphviz line and its incoming edges.
  std::string graphviz() override;

  void setName(const std::string& name) override { name_ = name; }
  const std::string& name() const override { return name_; }
  void debug(const std::string& message) override {
    debugMessage_ = message;
    markedForDebug_ = true;
  }
  bool markedForDebug() override { return markedForDebug_; }
  const std::string& debugMessage() override { return debugMessage_; }

  void setRecorder(std::shared_ptr<NodeRecorder> recorder, std::uint64_t recorderHash, bool stop) override;
  void markCheckpoint() override { isCheckpoint_ = true; }
  bool isCheckpoint() const override { return children_.empty() || isCheckpoint_; }
  void setSubtape(std::shared_ptr<Tape> subtape) override { subtape_ = std::move(subtape); }
  std::shared_ptr<Tape> getSubtape() override { return subtape_; }

  virtual void runForwardOps(const NodeOps& ops);
  /// Runs operation i only when child i is trainable.
  virtual void runBackwardOps(const NodeOps& ops);
  virtual void increaseEdges(std::uint64_t edges = 1) { edges_ += edges; }
  virtual void decreaseEdges(std::uint64_t edges = 1) { edges_ -= edges; }
  virtual std::uint64_t edges() { return edges_; }

protected:
  /// The Node form of free, which the destructor runs whatever a subclass overrides.
  void freeTensors();

  std::uint64_t id_ = 0;
  std::uint64_t edges_ = 0;
  bool trainable_ = true;
  bool destroy_ = true;  // may free: view nodes sharing a child's memory clear it
  bool memoize_ = false;
  std::vector<NodePtr> children_;
  std::weak_ptr<ExpressionGraph> graph_;
  ExpressionGraph* graphPointer_;  // read only while graph_ has not expired
  Shape shape_;
  ElementType valueType_;
  std::string name_ = "none";
  TensorPtr val_;
  TensorPtr adj_;
  bool markedForDebug_ = false;
  std::string debugMessage_;
  std::shared_ptr<Tape> subtape_;
  bool isCheckpoint_ = false;
  std::shared_ptr<NodeRecorder> recorder_;
  std::uint64_t recorderHash_ = 0;
  bool recorderStop_ = false;
};

/// The base of operator nodes: children, element-type agreement, a cached structural hash and
/// id-based equality. Abstract: concrete operators supply type() and their operations.
class NaryNodeOp : public Node {
public:
  NaryNodeOp(std::vector<NodePtr> nodes, const Shape& shape, ElementType valueType);
  NaryNodeOp(const std::vector<NodePtr>& nodes, const Shape& shape);
  explicit NaryNodeOp(const std::vector<NodePtr>& nodes);

  /// The element type every child shares; fatal check for no children or a mismatch.
  static ElementType commonType(const std::vector<NodePtr>& nodes);
  /// The same for two children, without building a list.
  static ElementType commonType(const NodePtr& a, const NodePtr& b);

  std::vector<NodePtr>& children() override { return children_; }
  /// FNV-1a of the name, then type, value type and the children's hashes combined; cached.
  std::uint64_t hash() override;
  /// Same type, name, value type and children by id.
  bool equal(NodePtr node) override;

protected:
  /// hashValue(type()). Most classes return one literal, so the hash is kept per class; a class
  /// whose type depends on its arguments overrides this with typeHashOf(type()).
  virtual std::uint64_t typeHash();
  static std::uint64_t typeHashOf(const std::string& type) { return hashValue(type); }

  std::uint64_t hash_ = 0;
};

/// An operator over exactly one child.
class UnaryNodeOp : public NaryNodeOp {
public:
  UnaryNodeOp(const NodePtr& a, const Shape& shape, ElementType valueType);
  UnaryNodeOp(const NodePtr& a, ElementType valueType);
  UnaryNodeOp(const NodePtr& a, const Shape& shape);
  explicit UnaryNodeOp(const NodePtr& a);

  std::string color() override { return "yellow"; }
};

/// An element-wise operator over two children whose shapes broadcast.
class ElementBinaryNodeOp : public NaryNodeOp {
public:
  ElementBinaryNodeOp(const NodePtr& a, const NodePtr& b);

  std::string color() override { return "yellow"; }
};

/// Shared parts of the two leaves: an initializer run once at the first evaluation, an address
/// hash, no recorder.
class LeafNode : public Node {
public:
  LeafNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
           const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType);
  ~LeafNode() override;

  /// Runs the initializer on the value once, then releases it.
  void init() override;
  /// FNV-1a of the node's address.
  std::uint64_t hash() override;
  void setRecorder(std::shared_ptr<NodeRecorder>, std::uint64_t, bool) override {}

  /// Replaces the initializer and lets it run again at the next evaluation (a reloaded value).
  void setInitializer(const std::shared_ptr<inits::NodeInitializer>& init);

protected:
  std::shared_ptr<inits::NodeInitializer> init_;
  bool initialized_ = false;
};

/// A named model weight. Its value belongs to the graph's Parameters object; the node never
/// allocates. Single-thread object.
class ParamNode : public LeafNode {
public:
  ParamNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
            const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType, bool fixed = false);

  /// Fatal check when the parameter object has not given the node its value.
  void allocate() override;
  std::string type() override { return "param"; }
  std::string color() override { return "orangered"; }
  std::string graphvizShape() override { return "hexagon"; }
  /// True only for another parameter node of the same name.
  bool equal(NodePtr node) override;
};

/// A tensor built at run time (indices, masks, tables), valued from the workspace and filled by
/// its initializer. Equal only to itself. Single-thread object.
class ConstantNode : public LeafNode {
public:
  ConstantNode(const std::shared_ptr<ExpressionGraph>& graph, const Shape& shape,
               const std::shared_ptr<inits::NodeInitializer>& init, ElementType valueType);

  std::string type() override { return "const"; }
  std::string color() override { return "white"; }
  std::string graphvizShape() override { return "diamond"; }
  bool equal(NodePtr node) override { return node.get() == this; }
};

}  // namespace tavrin
