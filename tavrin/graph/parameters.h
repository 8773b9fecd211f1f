#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/types.h"
#include "tavrin/graph/node.h"

namespace tavrin {

class Backend;
class Device;
class TensorAllocator;

/// The parameters of one element type: their nodes by creation and by name, and one exactly
/// sized block each for values and gradients, laid out in name order. Single-thread object.
class Parameters {
public:
  explicit Parameters(ElementType acceptedType);
  virtual ~Parameters();
  Parameters(const Parameters&) = delete;
  Parameters& operator=(const Parameters&) = delete;

  /// Value and gradient memory on the given device.
  virtual void init(const std::shared_ptr<Backend>& backend, const std::shared_ptr<Device>& device);
  /// Value and gradient memory of their own.
  virtual void init(const std::shared_ptr<Backend>& backend);
  /// The first time: reserves one exact block and gives every parameter its value, by name
  /// (parameters over shared weights come with theirs and take no room).
  virtual void allocateForward();
  /// The same for gradients.
  virtual void allocateBackward();
  /// Sets the whole gradient block to 0.
  virtual void zeroGrads();
  /// One tensor over the whole value block.
  virtual TensorPtr vals();
  /// One tensor over the whole gradient block.
  virtual TensorPtr grads();
  /// Forgets every parameter; both blocks become free (the reservation stays).
  virtual void clear();

  /// Adds a node under its full name; fatal check for a taken name or another element type.
  void add(const NodePtr& node, const std::string& name);
  /// The node of that name, or an empty handle.
  NodePtr find(const std::string& name) const;
  /// The bytes every parameter needs in the allocator, each rounded to its alignment.
  std::uint64_t capacityNeeded(const std::shared_ptr<TensorAllocator>& allocator) const;

  ElementType acceptedElementType() const { return acceptedType_; }
  const std::vector<NodePtr>& getParams() const { return params_; }
  const std::map<std::string, NodePtr>& getMap() const { return named_; }
  std::uint64_t size() const { return params_.size(); }

private:
  void allocate(const std::shared_ptr<TensorAllocator>& allocator, bool values);

  ElementType acceptedType_;
  std::vector<NodePtr> params_;
  std::map<std::string, NodePtr> named_;
  std::shared_ptr<TensorAllocator> vals_;
  std::shared_ptr<TensorAllocator> grads_;
};

}  // namespace tavrin
