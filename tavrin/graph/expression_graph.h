#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tavrin/graph/node.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/graph/parameters.h"

namespace tavrin {

class Allocator;
class Backend;
class Device;
class TensorAllocator;

/// A graph's workspace: the memory of node values (ordinary and memoized) and the node cache
/// that merges equal nodes. Single-thread object, owned by one graph.
class Tensors {
public:
  explicit Tensors(const std::shared_ptr<Backend>& backend);
  Tensors(const std::shared_ptr<Backend>& backend, const std::shared_ptr<Device>& device);

  /// The registered node equal to this one, or an empty handle after recording it.
  NodePtr cacheLookup(const NodePtr& node);
  /// Drops a memoized node from the long-term map (it was cleared away before it ran).
  void forgetMemoized(const NodePtr& node);
  /// Drops from the long-term map every memoized node computed from this one (its value changed).
  void forgetDependents(const NodePtr& node);
  /// Gives the node a value from the workspace (memoized nodes: from the cache memory).
  void allocateForward(const NodePtr& node);
  /// Gives the node a gradient from the workspace.
  void allocateBackward(const NodePtr& node);

  std::shared_ptr<TensorAllocator> getAllocator() { return tensors_; }
  /// The gap allocator behind the workspace memory.
  std::shared_ptr<Allocator> allocator();
  /// The same without a counted handle, for the per-node paths.
  Allocator* allocatorPointer();

  /// Frees every workspace block and forgets the nodes of this build.
  void clear();
  void clearShortTermCache() { shortterm_.clear(); }

  /// What a builder of a memoized node knows before building it: its kind, its children and one
  /// scalar argument (as bits).
  struct MemoKey {
    int kind = 0;
    std::array<const void*, 4> children{};
    std::uint32_t bits = 0;
    bool operator==(const MemoKey& o) const { return kind == o.kind && children == o.children && bits == o.bits; }
  };
  /// The memoized node registered under the key and still cached, else null.
  NodePtr memoized(const MemoKey& key) const;
  /// Records the node that registering a node of that key gave, when it is a cached one.
  void rememberMemoized(const MemoKey& key, const NodePtr& node);

private:
  /// The nodes of the build under way by hash: an open-addressing table that keeps its room from
  /// build to build, so that registering a node allocates nothing. Equal hashes are met in the
  /// order they were entered.
  class ShortTermTable {
  public:
    using Entry = Chainable<TensorPtr>*;
    /// The first entered node of that hash equal to `node`, else null after entering `node`.
    Entry findOrInsert(std::uint64_t hash, const NodePtr& node);
    void clear();

  private:
    struct Slot {
      std::uint64_t hash = 0;
      Entry node = nullptr;
    };
    void grow();
    std::size_t home(std::uint64_t hash) const {
      return static_cast<std::size_t>(hash * 0x9e3779b97f4a7c15ULL >> shift_);
    }

    std::vector<Slot> slots_;
    std::vector<std::size_t> entered_;  // used slots in the order they were filled
    unsigned shift_ = 64;
  };

  std::shared_ptr<TensorAllocator> tensors_;
  std::shared_ptr<TensorAllocator> cache_;
  // Plain pointers: every node entered here is also on the forward tape, which holds it, and
  // the table is emptied whenever the tape is consumed or cleared.
  ShortTermTable shortterm_;
  std::unordered_map<std::uint64_t, std::vector<NodePtr>> longterm_;
  // Weight preparations are asked for again at every step: found here, they are not built only to
  // be replaced by the cached node. Emptied whenever a node leaves the long-term map; the nodes
  // keep their children, so no key's address is reused while it is here.
  struct MemoKeyHash {
    std::size_t operator()(const MemoKey& k) const;
  };
  std::unordered_map<MemoKey, NodePtr, MemoKeyHash> memo_;
};

/// What an input of a decoding step holds: the values that change from one step to the next.
enum class StepInput { pathScores, hypIndices, words, position };

/// The nodes one decoding step put on the tape, in order, kept with their values and children, so
/// that the same step can run again over new inputs instead of being built again. Made by
/// ExpressionGraph::beginStep/endStep; two alike steps in a row are joined by linkSteps.
struct StepProgram {
  struct Input {
    NodePtr node;  // a constant of the step
    StepInput role;
    std::int64_t value;  // hypIndices: the rows they index; position: the first position
  };
  /// Child `child` of node `node` reads the other step's node: the edges linkSteps made or found.
  struct Link {
    std::size_t node;
    std::size_t child;
  };
  std::vector<NodePtr> nodes;
  std::vector<Input> inputs;
  std::vector<Link> links;
};

/// Whether two steps built one after the other (`later` reading `earlier`'s state) are the same
/// computation but for their marked inputs: the same operators, shapes and children, every other
/// constant equal. If so, `earlier` is made to read `later`'s nodes where `later` reads
/// `earlier`'s, so that the two run in turns; else nothing changes and the result is false.
bool linkSteps(StepProgram& earlier, StepProgram& later);
/// Lets go of what a step holds beyond its nodes' values: the edges between two linked steps
/// (which hold each other) and the children that evaluation would have let go of.
void releaseStep(StepProgram& step);

/// The computation graph: registers nodes with de-duplication, evaluates them forward over a
/// tape, holds the workspace and the named parameters (one object per element type), and loads
/// and saves parameters. Always owned through a shared handle. A single-thread object: one
/// graph per worker, no locks, non-atomic node counts.
class ExpressionGraph : public std::enable_shared_from_this<ExpressionGraph> {
public:
  explicit ExpressionGraph(bool inference = false);
  virtual ~ExpressionGraph();
  ExpressionGraph(const ExpressionGraph&) = delete;
  ExpressionGraph& operator=(const ExpressionGraph&) = delete;

  /// Creates backend, default parameter object and workspace on the first call; later calls do
  /// nothing. A given device holds the node values.
  virtual void setDevice(DeviceId deviceId = {}, const std::shared_ptr<Device>& device = nullptr);
  /// Fatal check when parameter objects exist and the type differs from the current default.
  void setDefaultElementType(ElementType type);
  ElementType getDefaultElementType() const { return defaultElementType_; }

  /// Reserves the workspace in whole 128 MB steps covering n MB (0 counts as 1).
  void reserveWorkspaceMB(std::uint64_t n);
  /// Gives the system back the workspace pages above what the work since the last call reached
  /// (Allocator::releaseUnusedPages); values still held are kept. Returns the bytes given back.
  std::size_t releaseUnusedWorkspace();

  std::shared_ptr<Backend> backend() const { return backend_; }
  bool isInference() const { return inferenceOnly_; }

  /// Registers a node; returns it, or the equal node registered before. Callers use the result.
  NodePtr add(NodePtr node);
  /// Gives a parameter this build's next id, as registering it again would, without putting it
  /// on the tape: an inference graph filled it at its first build.
  void numberAgain(const NodePtr& param) { param->setId(count_++); }
  /// The cached memoized node registered under the key, else null (see Tensors::memoized).
  NodePtr memoized(const Tensors::MemoKey& key) const { return tensors_->memoized(key); }
  /// Records what add() gave for a node of that key; only cached nodes are kept.
  void rememberMemoized(const Tensors::MemoKey& key, const NodePtr& node) { tensors_->rememberMemoized(key, node); }

  /// Starts keeping the nodes this build puts on the tape, with their children, as a step that
  /// can run again; endStep, after the step's evaluation, hands them over.
  void beginStep() { step_ = std::make_shared<StepProgram>(); }
  std::shared_ptr<StepProgram> endStep() { return std::move(step_); }
  /// Marks a constant of the step being kept as one of its inputs; nothing when no step is kept.
  void markStepInput(const NodePtr& constant, StepInput role, std::int64_t value = 0) {
    if(step_)
      step_->inputs.push_back({constant, role, value});
  }
  /// Evaluates a kept step's nodes again, in order, over their own values (the inputs refilled).
  void replayStep(StepProgram& step);

  /// Allocates the parameters (once), then evaluates the pending nodes.
  void forward();
  /// Evaluates the pending nodes only.
  void forwardPending();

  /// Empties the tape and the workspace; ids restart at 0. Parameters (those not filled yet stay
  /// pending) and memoized nodes stay.
  void clear();

  /// A constant of that shape filled by the initializer at its first evaluation.
  NodePtr constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init, ElementType type);
  NodePtr constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init) {
    return constant(shape, init, defaultElementType_);
  }
  /// A constant holding a dropout mask of drop probability p.
  NodePtr dropoutMask(float dropProb, const Shape& shape);
  /// A uint32 constant of shape {n} holding the indices.
  NodePtr indices(const std::vector<std::uint32_t>& indicesVector);
  /// The same, shaped like the node with every axis 1 except `axis`, which holds the n indices.
  NodePtr indices(const std::vector<std::uint32_t>& indicesVector, const NodePtr& node, int axis);

  /// The gap allocator of the workspace; empty before setDevice.
  std::shared_ptr<Allocator> allocator();
  /// The same without a counted handle (null before setDevice): every node frees through it.
  Allocator* allocatorPointer() { return tensors_ ? tensors_->allocatorPointer() : nullptr; }
  void allocateForward(const NodePtr& node);
  void allocateBackward(const NodePtr& node);

  /// The named parameter, created (prefixed with the namespace) when it does not exist yet.
  NodePtr param(const std::string& pname, const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                ElementType elementType, bool fixed, bool typeSpecified);
  NodePtr param(const std::string& pname, const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                bool fixed = false) {
    return param(pname, shape, init, defaultElementType_, fixed, false);
  }
  NodePtr param(const std::string& pname, const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                ElementType elementType) {
    return param(pname, shape, init, elementType, false, true);
  }
  /// The parameter of that name (namespace applied), or an empty handle.
  NodePtr get(const std::string& name);
  /// The parameter object of the default element type.
  std::shared_ptr<Parameters> params();
  /// The parameter of that full name and the object it belongs (or would belong) to.
  std::pair<NodePtr, std::shared_ptr<Parameters>> findParams(const std::string& name, ElementType elementType,
                                                             bool typeSpecified);
  /// Copies the other graph's default-type parameters with their values, under this namespace.
  virtual void copyParams(const std::shared_ptr<ExpressionGraph>& graph);
  void setParamNamespace(const std::string& newNamespace) { namespace_ = newNamespace; }
  const std::map<ElementType, std::shared_ptr<Parameters>>& paramsByElementType() const { return paramsByElementType_; }

  /// Creates one parameter per model item ("special:" items skipped) filled at the next forward.
  /// In an inference graph a new parameter of an item whose memory has an owner (io::shareItems)
  /// reads that memory in place, and the graph holds the owner while it lives.
  void load(const std::vector<io::Item>& items, bool markReloaded = true);
  /// The same from a ".npz" or ".bin" model file.
  void load(const std::string& name, bool markReloaded = true);
  /// The same from a binary-format model image of `length` bytes in memory. CPU inference only.
  void mmap(const void* ptr, std::size_t length, bool markReloaded = true);
  /// Appends every parameter as a float32 item, names without this graph's namespace.
  void save(std::vector<io::Item>& items);
  /// Writes the parameters (and the configuration text, when not empty) to a model file.
  void save(const std::string& name, const std::string& meta = "");
  void setReloadedFlag(bool reloaded) { reloaded_ = reloaded; }
  /// Whether the parameters came from a model file, so that none may be newly created.
  bool reloaded() const { return reloaded_; }
  /// Whether some parameter of any element type is named `prefix` + "_" + something (namespace
  /// applied).
  bool holdsParamsUnder(const std::string& prefix) const;

private:
  void forward(std::deque<NodePtr>& forwardTape);
  void logDebug(const NodePtr& node);
  std::string fullName(const std::string& name) const;

  std::uint64_t count_ = 0;
  std::deque<NodePtr> forwardTape_;  // a deque: a node added costs no heap block of its own
  std::shared_ptr<Tensors> tensors_;
  ElementType defaultElementType_ = ElementType::float32;
  bool inferenceOnly_;
  bool reloaded_ = false;
  std::map<ElementType, std::shared_ptr<Parameters>> paramsByElementType_;
  std::shared_ptr<Backend> backend_;
  std::string namespace_;
  std::vector<std::shared_ptr<const void>> sharedOwners_;  // memory that parameters read in place
  // The step being kept, between beginStep and endStep.
  std::shared_ptr<StepProgram> step_;
};

}  // namespace tavrin
