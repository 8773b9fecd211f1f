/*
 * Keeps the parameter nodes of one element type in a list and a name map, and backs values and
 * gradients with two separate allocators. An init call has to come first, because allocating and
 * the whole-block views use those allocators directly. Both public allocation methods run the same
 * private routine, with a flag choosing the value or the gradient handle of each node.
 */
#include "tavrin/graph/parameters.h"

#include <algorithm>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/tensor_allocator.h"

namespace tavrin {

Parameters::Parameters(ElementType acceptedType) : acceptedType_(acceptedType) {
  LOG(debug, "Created parameter object of type {}", acceptedType_);
}

Parameters::~Parameters() {
  LOG(debug, "Destroyed parameter object of type {}", acceptedType_);
}

void Parameters::init(const std::shared_ptr<Backend>& backend, const std::shared_ptr<Device>& device) {
  vals_ = std::make_shared<TensorAllocator>(backend, device);
  grads_ = std::make_shared<TensorAllocator>(backend, device);
}

void Parameters::init(const std::shared_ptr<Backend>& backend) {
  vals_ = std::make_shared<TensorAllocator>(backend);
  grads_ = std::make_shared<TensorAllocator>(backend);
}

void Parameters::add(const NodePtr& node, const std::string& name) {
  LOG(debug, "Adding parameter {} to parameter object of type {}", name, acceptedType_);
  // Both checks run before either container changes, so the list and the map hold the same nodes.
  ABORT_IF(named_.count(name) != 0, "Parameter '{}' already exists", name);
  ABORT_IF(node->valueType() != acceptedType_,
           "Requested parameter type ({}) is different from chosen parameter type ({})", node->valueType(),
           acceptedType_);
  params_.push_back(node);
  named_[name] = node;
}

NodePtr Parameters::find(const std::string& name) const {
  auto it = named_.find(name);
  return it == named_.end() ? NodePtr() : it->second;
}

// Counts parameters that already hold a tensor too, unlike the sum in allocate.
std::uint64_t Parameters::capacityNeeded(const std::shared_ptr<TensorAllocator>& allocator) const {
  std::uint64_t bytes = 0;
  for(const auto& p : params_)
    bytes += allocator->capacity(p->shape(), p->valueType());
  return bytes;
}

void Parameters::allocate(const std::shared_ptr<TensorAllocator>& allocator, bool values) {
  // Fewer than 4 reserved bytes count as no reservation yet.
  if(params_.empty() || allocator->allocator()->size() >= 4)
    return;
  const auto has = [values](const NodePtr& p) { return !!(values ? p->val() : p->grad()); };
  if(std::all_of(params_.begin(), params_.end(), has))
    return;
  // Only parameters without a tensor are counted: if one of three already has its value, the block
  // is sized for the other two.
  std::uint64_t bytes = 0;
  for(const auto& p : params_)
    if(!has(p))
      bytes += allocator->capacity(p->shape(), p->valueType());
  allocator->reserveExact(bytes);
  // Reorders the member list itself, so getParams gives name order from here on. The layout then
  // doesn't depend on the order in which nodes were added.
  std::sort(params_.begin(), params_.end(), [](const NodePtr& a, const NodePtr& b) { return a->name() < b->name(); });
  for(auto& p : params_) {
    TensorPtr& tensor = values ? p->val() : p->grad();
    if(!tensor)
      allocator->allocate(tensor, p->shape(), p->valueType());
  }
}

void Parameters::allocateForward() {
  allocate(vals_, true);
}

void Parameters::allocateBackward() {
  allocate(grads_, false);
}

void Parameters::zeroGrads() {
  grads()->set(0.f);
}

TensorPtr Parameters::vals() {
  return vals_->asTensor(acceptedType_);
}

TensorPtr Parameters::grads() {
  return grads_->asTensor(acceptedType_);
}

void Parameters::clear() {
  params_.clear();
  named_.clear();
  // The allocators are null until init has run, and clear may come earlier.
  if(vals_)
    vals_->clear();
  if(grads_)
    grads_->clear();
}

}  // namespace tavrin
