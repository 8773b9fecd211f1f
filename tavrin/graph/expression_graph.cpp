#include "tavrin/graph/expression_graph.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iostream>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "tavrin/common/binary.h"
#include "tavrin/common/config.h"
#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/cpu/backend.h"
#include "tavrin/tensors/tensor_allocator.h"

namespace tavrin {

namespace {

bool isLongTerm(const NodePtr& node) {
  return node->memoize() && !isText(node->type(), "param");
}

// The same child objects in the same order. Ids restart with every build, so across builds only
// identity tells that two memoized nodes were built from the same inputs.
bool sameChildren(const NodePtr& a, const NodePtr& b) {
  auto& ca = a->children();
  auto& cb = b->children();
  if(ca.size() != cb.size())
    return false;
  for(std::size_t i = 0; i < ca.size(); ++i)
    if(ca[i].get() != cb[i].get())
      return false;
  return true;
}

}  // namespace

Tensors::Tensors(const std::shared_ptr<Backend>& backend)
    : tensors_(std::make_shared<TensorAllocator>(backend)), cache_(std::make_shared<TensorAllocator>(backend)) {}

Tensors::Tensors(const std::shared_ptr<Backend>& backend, const std::shared_ptr<Device>& device)
    : tensors_(std::make_shared<TensorAllocator>(backend, device)),
      cache_(std::make_shared<TensorAllocator>(backend)) {}

NodePtr Tensors::cacheLookup(const NodePtr& node) {
  const std::uint64_t hash = node->hash();

  if(isLongTerm(node)) {
    auto& entries = longterm_[hash];
    // A hash alone is no identity: on a collision it would hand one memoized value to another.
    for(const auto& cached : entries)
      if(sameChildren(node, cached) && node->equal(cached))
        return cached;
    entries.push_back(node);
  }

  if(auto* cached = shortterm_.findOrInsert(hash, node))
    return NodePtr(cached);
  return NodePtr();
}

Tensors::ShortTermTable::Entry Tensors::ShortTermTable::findOrInsert(std::uint64_t hash, const NodePtr& node) {
  if((entered_.size() + 1) * 2 > slots_.size())
    grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(hash);
  for(; slots_[i].node != nullptr; i = (i + 1) & mask)
    if(slots_[i].hash == hash && node->equal(NodePtr(slots_[i].node)))
      return slots_[i].node;
  slots_[i] = {hash, node.get()};
  entered_.push_back(i);
  return nullptr;
}

void Tensors::ShortTermTable::grow() {
  std::vector<Slot> old(slots_.size() < 1024 ? 1024 : slots_.size() * 2);
  old.swap(slots_);
  shift_ = 64;
  for(std::size_t n = slots_.size(); n > 1; n >>= 1)
    --shift_;
  // Entered again in their first order, so equal hashes keep it.
  std::vector<std::size_t> entered;
  entered.swap(entered_);
  entered_.reserve(slots_.size() / 2);
  const std::size_t mask = slots_.size() - 1;
  for(std::size_t from : entered) {
    std::size_t i = home(old[from].hash);
    while(slots_[i].node != nullptr)
      i = (i + 1) & mask;
    slots_[i] = old[from];
    entered_.push_back(i);
  }
}

void Tensors::ShortTermTable::clear() {
  for(std::size_t i : entered_)
    slots_[i] = Slot();
  entered_.clear();
}

std::size_t Tensors::MemoKeyHash::operator()(const MemoKey& k) const {
  std::uint64_t seed = static_cast<std::uint64_t>(k.kind) * 0x9e3779b97f4a7c15ULL ^ k.bits;
  for(const void* c : k.children)
    seed = (seed ^ reinterpret_cast<std::uintptr_t>(c)) * 0x100000001b3ULL;
  return static_cast<std::size_t>(seed ^ (seed >> 29));
}

NodePtr Tensors::memoized(const MemoKey& key) const {
  auto it = memo_.find(key);
  return it == memo_.end() ? NodePtr() : it->second;
}

void Tensors::rememberMemoized(const MemoKey& key, const NodePtr& node) {
  if(node && isLongTerm(node))
    memo_[key] = node;
}

void Tensors::forgetMemoized(const NodePtr& node) {
  if(!isLongTerm(node))
    return;
  memo_.clear();
  auto it = longterm_.find(node->hash());
  if(it == longterm_.end())
    return;
  auto& entries = it->second;
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const NodePtr& n) { return n.get() == node.get(); }),
                entries.end());
  if(entries.empty())
    longterm_.erase(it);
}

void Tensors::forgetDependents(const NodePtr& node) {
  // Memoized nodes keep their children, so every node computed from this one, directly or
  // through other memoized nodes, is found by sweeping the map until no new one turns up.
  memo_.clear();
  std::unordered_set<const Chainable<TensorPtr>*> stale{node.get()};
  const auto readsStale = [&](const NodePtr& n) {
    for(const auto& child : n->children())
      if(stale.count(child.get()) != 0)
        return true;
    return false;
  };
  for(bool found = true; found;) {
    found = false;
    for(auto it = longterm_.begin(); it != longterm_.end();) {
      auto& entries = it->second;
      for(auto e = entries.begin(); e != entries.end();) {
        if(readsStale(*e)) {
          stale.insert(e->get());
          e = entries.erase(e);
          found = true;
        } else {
          ++e;
        }
      }
      it = entries.empty() ? longterm_.erase(it) : std::next(it);
    }
  }
}

void Tensors::allocateForward(const NodePtr& node) {
  if(!node->val())
    (node->memoize() ? cache_ : tensors_)->allocate(node->val(), node->shape(), node->valueType());
}

void Tensors::allocateBackward(const NodePtr& node) {
  if(!node->grad())
    tensors_->allocate(node->grad(), node->shape(), node->valueType());
}

std::shared_ptr<Allocator> Tensors::allocator() {
  return tensors_->allocator();
}

Allocator* Tensors::allocatorPointer() {
  return tensors_->allocatorPointer();
}

void Tensors::clear() {
  tensors_->clear();
  shortterm_.clear();
}

ExpressionGraph::ExpressionGraph(bool inference) : inferenceOnly_(inference) {}

ExpressionGraph::~ExpressionGraph() {
  clear();
  for(auto& kv : paramsByElementType_)
    kv.second->clear();
}

void ExpressionGraph::setDevice(DeviceId deviceId, const std::shared_ptr<Device>& device) {
  if(backend_)
    return;
  backend_ = std::make_shared<cpu::Backend>(deviceId, Config::seed);

  auto params = std::make_shared<Parameters>(defaultElementType_);
  params->init(backend_);
  paramsByElementType_[defaultElementType_] = params;

  tensors_ = device ? std::make_shared<Tensors>(backend_, device) : std::make_shared<Tensors>(backend_);
}

void ExpressionGraph::setDefaultElementType(ElementType type) {
  ABORT_IF(!paramsByElementType_.empty() && type != defaultElementType_,
           "Parameter objects already exist, cannot change default type from {} to {}", defaultElementType_, type);
  defaultElementType_ = type;
}

void ExpressionGraph::reserveWorkspaceMB(std::uint64_t n) {
  // "workspace" is a user setting: 0 would wrap around to 2^64 bytes below.
  const std::uint64_t megabytes = std::max<std::uint64_t>(n, 1);
  ABORT_IF(megabytes > UINT64_MAX / 1048576, "Cannot reserve a workspace of {} MB: more than the address space",
           megabytes);
  tensors_->getAllocator()->reserve(megabytes * 1048576 - 1);
}

NodePtr ExpressionGraph::add(NodePtr node) {
  if(NodePtr found = tensors_->cacheLookup(node))
    return found;
  node->setId(count_++);
  forwardTape_.push_back(node);
  if(step_)
    step_->nodes.push_back(node);
  return node;
}

void ExpressionGraph::forward() {
  for(auto& kv : paramsByElementType_)
    kv.second->allocateForward();
  forwardPending();
}

void ExpressionGraph::forwardPending() {
  tensors_->clearShortTermCache();
  forward(forwardTape_);
}

void ExpressionGraph::forward(std::deque<NodePtr>& forwardTape) {
  try {
    while(!forwardTape.empty()) {
      // A reference: the tape holds the node until it is popped, and adding to a deque's back
      // moves none of its elements.
      const NodePtr& v = forwardTape.front();
      v->allocate();
      v->init();
      for(auto& child : v->children())
        ABORT_IF(!child->val(), "De-allocated child {} {} of {} {}", child->getId(), child->type(), v->getId(),
                 v->type());
      v->forward();
      if(v->markedForDebug())
        logDebug(v);
      // A memoized node keeps its children: they are parameters or memoized nodes that live on
      // anyway, and the node cache needs them to recognise the node in later builds.
      if(inferenceOnly_ && !step_ && !isLongTerm(v))
        v->children().clear();
      forwardTape.pop_front();
    }
  } catch(...) {
    // Otherwise the next evaluation would re-run the failed nodes over a half-used workspace.
    // The failed node goes first: clear() keeps pending parameters, and a failed one kept would
    // fail every later evaluation of the graph.
    if(!forwardTape.empty())
      forwardTape.pop_front();
    clear();
    throw;
  }
}

void ExpressionGraph::replayStep(StepProgram& step) {
  for(const NodePtr& v : step.nodes) {
    v->allocate();  // kept nodes hold their values; nothing is asked of the workspace
    v->init();      // refilled inputs run their new initializer
    v->forward();
  }
}

namespace {

using NodeIndex = std::unordered_map<const Chainable<TensorPtr>*, std::size_t>;

NodeIndex indexOf(const StepProgram& step) {
  NodeIndex index;
  index.reserve(step.nodes.size());
  for(std::size_t i = 0; i < step.nodes.size(); ++i)
    index.emplace(step.nodes[i].get(), i);
  return index;
}

// The input role of each marked node of a step, by node position; -1 for an unmarked node.
std::vector<int> inputRoles(const StepProgram& step, const NodeIndex& index) {
  std::vector<int> roles(step.nodes.size(), -1);
  for(const auto& input : step.inputs) {
    auto it = index.find(input.node.get());
    if(it == index.end())
      return {};  // an input that is not one of the step's own constants
    roles[it->second] = static_cast<int>(input.role);
  }
  return roles;
}

bool sameBytes(const NodePtr& a, const NodePtr& b) {
  const TensorPtr& x = a->val();
  const TensorPtr& y = b->val();
  if(!x || !y)
    return false;
  const std::size_t bytes = static_cast<std::size_t>(a->shape().elements()) * sizeOf(a->valueType());
  return std::memcmp(x->data(), y->data(), bytes) == 0;
}

}  // namespace

bool linkSteps(StepProgram& earlier, StepProgram& later) {
  const std::size_t n = earlier.nodes.size();
  if(n == 0 || later.nodes.size() != n || earlier.inputs.size() != later.inputs.size())
    return false;
  const NodeIndex inEarlier = indexOf(earlier);
  const NodeIndex inLater = indexOf(later);
  const std::vector<int> rolesEarlier = inputRoles(earlier, inEarlier);
  const std::vector<int> rolesLater = inputRoles(later, inLater);
  if(rolesEarlier.size() != n || rolesEarlier != rolesLater)
    return false;

  // The state links: the same edge in both steps; `earlier`'s is to read `later`'s node `sources[k]`.
  std::vector<StepProgram::Link> links;
  std::vector<std::size_t> sources;
  for(std::size_t i = 0; i < n; ++i) {
    const NodePtr& a = earlier.nodes[i];
    const NodePtr& b = later.nodes[i];
    // A memoized node is computed once; a parameter is no step's own.
    if(isLongTerm(a) || isLongTerm(b) || a->type() != b->type() || a->shape() != b->shape()
       || a->valueType() != b->valueType() || a->children().size() != b->children().size())
      return false;
    if(a->children().empty()) {
      if(!dynamic_cast<ConstantNode*>(a.get()) || !dynamic_cast<ConstantNode*>(b.get()))
        return false;
      // An unmarked constant must not change from step to step.
      if(rolesEarlier[i] < 0 && !sameBytes(a, b))
        return false;
      continue;
    }
    for(std::size_t j = 0; j < a->children().size(); ++j) {
      const NodePtr& ca = a->children()[j];
      const NodePtr& cb = b->children()[j];
      auto ia = inEarlier.find(ca.get());
      auto ib = inLater.find(cb.get());
      if(ia != inEarlier.end() || ib != inLater.end()) {
        if(ia == inEarlier.end() || ib == inLater.end() || ia->second != ib->second)
          return false;
        continue;  // an edge inside each step
      }
      auto fromEarlier = inEarlier.find(cb.get());
      if(fromEarlier != inEarlier.end()) {
        // `later` reads `earlier`'s state where `earlier` read the step before it.
        const NodePtr& source = later.nodes[fromEarlier->second];
        if(ca->shape() != source->shape() || ca->valueType() != source->valueType())
          return false;
        links.push_back({i, j});
        sources.push_back(fromEarlier->second);
        continue;
      }
      if(ca != cb)
        return false;  // the steps read different nodes from outside
    }
  }
  if(links.empty())
    return false;  // two steps that pass nothing on are no pair to run in turns
  for(std::size_t k = 0; k < links.size(); ++k)
    earlier.nodes[links[k].node]->replaceChild(links[k].child, later.nodes[sources[k]]);
  later.links = links;
  earlier.links = std::move(links);
  return true;
}

void releaseStep(StepProgram& step) {
  for(const auto& link : step.links)
    step.nodes[link.node]->replaceChild(link.child, NodePtr());
  step.links.clear();
  step.inputs.clear();
  for(const NodePtr& v : step.nodes)
    if(!isLongTerm(v))
      v->children().clear();
}

void ExpressionGraph::logDebug(const NodePtr& node) {
  if(spdlog::get("general")) {
    LOG(info, "Debug: {} op={}", node->debugMessage(), node->type());
    logAtLevel("general", "info", node->val()->debug());
  } else {
    std::cerr << "Debug: " << node->debugMessage() << " op=" << node->type() << std::endl;
    std::cerr << node->val()->debug() << std::endl;
  }
}

void ExpressionGraph::clear() {
  count_ = 0;
  step_.reset();
  // Parameters still on the tape have not been filled yet (a model loaded, then cleared before
  // its first evaluation); they stay, since readers that find them by name never register them.
  std::deque<NodePtr> pendingParams;
  for(auto& node : forwardTape_)
    if(dynamic_cast<ParamNode*>(node.get()))
      pendingParams.push_back(node);
  // Memoized nodes that never ran must not be handed out by the node cache later.
  if(tensors_)
    for(auto& node : forwardTape_)
      tensors_->forgetMemoized(node);
  forwardTape_ = std::move(pendingParams);
  if(tensors_)
    tensors_->clear();
}

NodePtr ExpressionGraph::constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init,
                                  ElementType type) {
  return add(NodePtr(new ConstantNode(shared_from_this(), shape, init, type)));
}

NodePtr ExpressionGraph::dropoutMask(float dropProb, const Shape& shape) {
  return constant(shape, inits::dropout(dropProb), defaultElementType_);
}

NodePtr ExpressionGraph::indices(const std::vector<std::uint32_t>& indicesVector) {
  return constant({static_cast<int>(indicesVector.size())}, inits::fromVector(indicesVector), ElementType::uint32);
}

NodePtr ExpressionGraph::indices(const std::vector<std::uint32_t>& indicesVector, const NodePtr& node, int axis) {
  Shape shape;
  shape.resize(node->shape().size());
  for(std::size_t i = 0; i < shape.size(); ++i)
    shape.set(static_cast<int>(i), 1);
  shape.set(axis, static_cast<int>(indicesVector.size()));
  return constant(shape, inits::fromVector(indicesVector), ElementType::uint32);
}

std::size_t ExpressionGraph::releaseUnusedWorkspace() {
  return tensors_ ? tensors_->allocatorPointer()->releaseUnusedPages() : 0;
}

std::shared_ptr<Allocator> ExpressionGraph::allocator() {
  return tensors_ ? tensors_->allocator() : nullptr;
}

void ExpressionGraph::allocateForward(const NodePtr& node) {
  if(tensors_)
    tensors_->allocateForward(node);
}

void ExpressionGraph::allocateBackward(const NodePtr& node) {
  if(tensors_)
    tensors_->allocateBackward(node);
}

std::string ExpressionGraph::fullName(const std::string& name) const {
  return namespace_.empty() ? name : namespace_ + "::" + name;
}

NodePtr ExpressionGraph::param(const std::string& pname, const Shape& shape,
                               const std::shared_ptr<inits::NodeInitializer>& init, ElementType elementType, bool fixed,
                               bool typeSpecified) {
  const std::string name = fullName(pname);
  auto [p, params] = findParams(name, elementType, typeSpecified);

  if(!params) {
    params = std::make_shared<Parameters>(elementType);
    params->init(backend_);
    paramsByElementType_[elementType] = params;
  } else if(p) {
    ABORT_IF(p->shape() != shape, "Requested shape {} for existing parameter '{}' does not match original shape {}",
             shape, name, p->shape());
    p->setTrainable(!fixed);
    add(p);
    return p;
  }

  ABORT_IF(reloaded_, "Graph was reloaded and parameter '{}' with type {} (specified: {}) is newly created", name,
           elementType, typeSpecified);

  auto other = findParams(name, defaultElementType_, false).first;
  ABORT_IF(other, "Parameter with name '{}' already exists and has type {}", name, other->valueType());

  p = add(NodePtr(new ParamNode(shared_from_this(), shape, init, elementType, fixed)));
  LOG(debug, "Created parameter {} with shape {} and type {}", name, shape, elementType);
  p->setName(name);
  params->add(p, name);
  return p;
}

std::pair<NodePtr, std::shared_ptr<Parameters>> ExpressionGraph::findParams(const std::string& name,
                                                                            ElementType elementType,
                                                                            bool typeSpecified) {
  if(typeSpecified) {
    auto it = paramsByElementType_.find(elementType);
    if(it == paramsByElementType_.end())
      return {NodePtr(), nullptr};
    return {it->second->find(name), it->second};
  }
  std::shared_ptr<Parameters> ofType;
  for(auto& kv : paramsByElementType_) {
    if(NodePtr p = kv.second->find(name))
      return {p, kv.second};
    if(kv.first == elementType)
      ofType = kv.second;
  }
  return {NodePtr(), ofType};
}

NodePtr ExpressionGraph::get(const std::string& name) {
  return findParams(fullName(name), defaultElementType_, false).first;
}

bool ExpressionGraph::holdsParamsUnder(const std::string& prefix) const {
  const std::string start = fullName(prefix) + "_";
  for(const auto& [type, params] : paramsByElementType_) {
    const auto& named = params->getMap();
    const auto it = named.lower_bound(start);
    if(it != named.end() && it->first.compare(0, start.size(), start) == 0)
      return true;
  }
  return false;
}

std::shared_ptr<Parameters> ExpressionGraph::params() {
  ABORT_IF(paramsByElementType_.empty(), "No parameter object has been created");
  auto it = paramsByElementType_.find(defaultElementType_);
  ABORT_IF(it == paramsByElementType_.end(), "Parameter object for type {} does not exist", defaultElementType_);
  return it->second;
}

void ExpressionGraph::copyParams(const std::shared_ptr<ExpressionGraph>& graph) {
  const std::string prefix = graph->namespace_.empty() ? "" : graph->namespace_ + "::";
  for(const auto& q : graph->params()->getParams()) {
    std::string name = q->name();
    // Names are re-prefixed with this graph's namespace, so the other's must go first.
    if(!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0)
      name = name.substr(prefix.size());
    param(name, q->shape(), inits::fromTensor(q->val()), q->valueType(), false, true);
  }
  forward();
}

namespace {

// The index of the first float whose exponent bits are all set (an infinity or a NaN), or n.
// Blocks are first tested whole, in a loop the compiler vectorises: a small part of a load.
template <typename Bits>
std::size_t firstNonFinite(const char* data, std::size_t n, Bits exponent) {
  constexpr std::size_t kBlock = 4096;
  const auto nonFinite = [&](std::size_t i) {
    Bits v;
    std::memcpy(&v, data + i * sizeof(Bits), sizeof(Bits));
    return (v & exponent) == exponent;
  };
  for(std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    unsigned any = 0;
    for(std::size_t i = start; i < end; ++i)
      any |= static_cast<unsigned>(nonFinite(i));
    if(any)
      for(std::size_t i = start; i < end; ++i)
        if(nonFinite(i))
          return i;
  }
  return n;
}

// A model whose weights hold a NaN or an infinity "translates" every line into nothing, or into
// one word again and again: refused when loaded, by the parameter's name.
void refuseNonFinite(const io::Item& item) {
  const std::size_t n = static_cast<std::size_t>(std::max(0, item.shape.elements()));
  std::size_t at = n;
  float value = 0.f;
  if(item.type == ElementType::float32 && item.available() >= n * 4) {
    at = firstNonFinite<std::uint32_t>(item.data(), n, 0x7f800000u);
    if(at < n)
      std::memcpy(&value, item.data() + at * 4, 4);
  } else if(item.type == ElementType::float16 && item.available() >= n * 2) {
    at = firstNonFinite<std::uint16_t>(item.data(), n, 0x7c00u);
    if(at < n) {
      std::uint16_t half;
      std::memcpy(&half, item.data() + at * 2, 2);
      value = (half & 0x3ff) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }
  } else if(isRidgemul(item.type) && item.available() >= item.size() && item.size() >= 4) {
    // Packed 8- and 16-bit weights end with their float multiplier.
    std::memcpy(&value, item.data() + item.size() - 4, 4);
    ABORT_IF(!std::isfinite(value), "Model parameter '{}' has the quantisation multiplier {}", item.name, value);
    return;
  }
  ABORT_IF(at < n, "Model parameter '{}' holds {} at element {}", item.name,
           std::isnan(value) ? "NaN" : "an infinity", at);
}

}  // namespace

void ExpressionGraph::load(const std::vector<io::Item>& items, bool markReloaded) {
  reloaded_ = false;
  for(const auto& item : items) {
    if(item.name.compare(0, 8, "special:") == 0)
      continue;
    refuseNonFinite(item);
    // Items of the default type's class (float16 and float32) take the default type; integer
    // and packed weights keep their own.
    const auto typeClass = [](ElementType t) { return (static_cast<std::uint64_t>(t) >> 8) & 0xff; };
    const ElementType type = typeClass(item.type) == typeClass(defaultElementType_) ? defaultElementType_ : item.type;

    // Loading over an existing parameter of that shape gives it the item's value, not a stale one.
    auto existing = findParams(fullName(item.name), type, true).first;
    if(!existing && inferenceOnly_ && item.mapped && item.owner && item.type == type && backend_) {
      // Shared weights: the value is the owner's memory itself, which nothing here writes.
      NodePtr p = param(item.name, item.shape, inits::fromLambda([](TensorPtr) {}), type, false, true);
      auto* bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(item.ptr));
      p->val() = TensorPtr(new TensorBase(MemoryPiece::New(bytes, item.size()), item.shape, type, backend_));
      if(std::find(sharedOwners_.begin(), sharedOwners_.end(), item.owner) == sharedOwners_.end())
        sharedOwners_.push_back(item.owner);
      continue;
    }
    auto init = inits::fromItem(item);
    if(existing && existing->shape() == item.shape)
      if(auto* leaf = dynamic_cast<LeafNode*>(existing.get())) {
        leaf->setInitializer(init);
        // Memoized values computed from the old value would be handed out again.
        if(tensors_)
          tensors_->forgetDependents(existing);
      }
    param(item.name, item.shape, init, type, false, true);
  }
  if(markReloaded)
    reloaded_ = true;
}

void ExpressionGraph::load(const std::string& name, bool markReloaded) {
  LOG(info, "Loading model from {}", name);
  load(io::loadItems(name), markReloaded);
}

void ExpressionGraph::mmap(const void* ptr, std::size_t length, bool markReloaded) {
  ABORT_IF(backend_->getDeviceId().type != DeviceType::cpu || !inferenceOnly_,
           "Memory mapping only supported for CPU inference mode");
  LOG(debug, "Memory mapping model at {}", ptr);
  std::vector<io::Item> items;
  io::binary::loadItems(ptr, length, items, true);
  load(items, markReloaded);
}

void ExpressionGraph::save(std::vector<io::Item>& items) {
  const std::string prefix = namespace_.empty() ? "" : namespace_ + "::";
  for(auto& kv : paramsByElementType_) {
    for(auto& [pname, node] : kv.second->getMap()) {
      TensorPtr value = node->val();
      ABORT_IF(!value, "Parameter {} has no value yet: evaluate the graph before saving it", pname);
      io::Item item;
      item.name = !prefix.empty() && pname.compare(0, prefix.size(), prefix) == 0 ? pname.substr(prefix.size()) : pname;
      item.shape = value->shape();
      item.type = value->type();
      // The elements only, not the padded block the parameter object gave them.
      const std::size_t bytes = requiredBytes(item.shape, item.type);
      const char* data = static_cast<const char*>(value->data());
      item.bytes.assign(data, data + bytes);
      if(item.type != ElementType::float32) {
        item.convertTo<float>();
        item.type = ElementType::float32;
      }
      items.push_back(std::move(item));
    }
  }
}

void ExpressionGraph::save(const std::string& name, const std::string& meta) {
  std::vector<io::Item> items;
  save(items);
  if(!meta.empty())
    io::appendTextItem(meta, "special:model.yml", items);
  io::saveItems(name, items);
}

}  // namespace tavrin
