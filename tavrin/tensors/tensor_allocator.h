#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

class Allocator;
class Backend;
class Device;

/// Tensors over a workspace: one gap allocator growing in 128 MiB steps with 256-byte alignment,
/// reservations with a "[memory]" log line, and tensors built over freshly allocated pieces.
/// Single-thread object: nothing here is locked.
class TensorAllocator {
public:
  /// Over a new CPU device of the backend's identifier, without a buffer yet.
  explicit TensorAllocator(std::shared_ptr<Backend> backend);
  /// Over the given device and its current buffer.
  TensorAllocator(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device);
  ~TensorAllocator();
  TensorAllocator(const TensorAllocator&) = delete;
  TensorAllocator& operator=(const TensorAllocator&) = delete;

  /// Reserves whole growth steps, strictly more than `bytes`, and forgets every allocation.
  void reserve(std::uint64_t bytes = 0);
  /// Reserves `bytes` rounded up to the alignment, and forgets every allocation.
  void reserveExact(std::uint64_t bytes = 0);
  /// Forgets every allocation.
  void clear();
  /// The bytes a tensor of that shape and type occupies, rounded up to the alignment.
  std::size_t capacity(const Shape& shape, ElementType type = ElementType::float32);
  /// Puts a new tensor of that shape in the handle, unless it already holds one of that shape.
  void allocate(TensorPtr& t, const Shape& shape, ElementType type = ElementType::float32);
  /// One tensor {1, buffer bytes / element size} over the whole buffer; it does not follow later
  /// growth, so make it once the workspace has its final size.
  TensorPtr asTensor(ElementType type = ElementType::float32);
  /// The buffer's size in 32-bit floats.
  std::size_t size();
  std::shared_ptr<Allocator> allocator() { return allocator_; }
  Allocator* allocatorPointer() const { return allocator_.get(); }

  /// The element count of a tensor of that shape; fatal check on a negative dimension or on more
  /// than 2147483647 elements, which the kernels' signed 32-bit indexes cannot reach.
  static std::size_t elementsOf(const Shape& shape);

private:
  static std::size_t bytesOf(const Shape& shape, ElementType type);

  const std::uint64_t chunk_ = 128;
  const std::uint64_t mbyte_ = 1024 * 1024;
  const std::uint64_t growStep_ = chunk_ * mbyte_;
  const std::uint64_t alignment_ = 256;

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Allocator> allocator_;
};

}  // namespace tavrin
