/*
 * Sizes tensors in checked 64-bit arithmetic and places them in the workspace of one shared
 * allocator. A shape becomes an element count, then a byte count; allocate requests that many
 * bytes and wraps the returned piece in a tensor. Reserving or clearing forgets earlier
 * allocations, so reserve first and build tensors afterwards.
 */
#include "tavrin/tensors/tensor_allocator.h"

#include <cstdint>
#include <utility>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/device.h"

namespace tavrin {

// The allocator's arguments read backend_, growStep_ and alignment_, so those members must stay
// declared before allocator_; the backend parameter is already moved from by then.
TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)),
      allocator_(std::make_shared<Allocator>(backend_->getDeviceId(), 0, growStep_, alignment_)) {}

TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device)
    : backend_(std::move(backend)),
      allocator_(std::make_shared<Allocator>(backend_->getDeviceId(), device, 0, growStep_, alignment_)) {}

TensorAllocator::~TensorAllocator() {
  // The allocator may outlive this object through allocator(), but its allocations end here.
  clear();
}

void TensorAllocator::reserve(std::uint64_t bytes) {
  // Whole steps of a size near 2^64 would wrap around to a tiny reservation.
  ABORT_IF(bytes / growStep_ >= UINT64_MAX / growStep_, "[memory] Cannot reserve {} bytes: more than the address space",
           bytes);
  // The added step keeps the result strictly above the request: 0 bytes reserve 128 MB, exactly
  // 128 MB reserve 256 MB.
  std::uint64_t steps = bytes / growStep_ + 1;
  LOG(info, "[memory] Extending reserved space to {} MB (device {})", steps * chunk_, backend_->getDeviceId());
  allocator_->reserve(steps * growStep_);
}

void TensorAllocator::reserveExact(std::uint64_t bytes) {
  std::uint64_t mb = bytes / mbyte_;
  if(mb > 0)
    LOG(info, "[memory] Reserving {} MB, device {}", mb, backend_->getDeviceId());
  else
    LOG(info, "[memory] Reserving {} B, device {}", bytes, backend_->getDeviceId());
  allocator_->reserve(bytes);
}

void TensorAllocator::clear() {
  allocator_->clear();
}

std::size_t TensorAllocator::elementsOf(const Shape& shape) {
  // Shape::elements wraps at 32 bits ({65536, 65537} gives 65536, a buffer far too small for the
  // 64-bit loops), so the count is formed here in 64 bits and refused past the limit.
  const int rank = static_cast<int>(shape.size());
  bool empty = false;
  for(int i = 0; i < rank; ++i) {
    ABORT_IF(shape[i] < 0, "Shape {} has a negative dimension", shape);
    empty = empty || shape[i] == 0;
  }
  // Must precede the product: {65536, 65536, 0} holds nothing, yet would fail the limit at its
  // second dimension.
  if(empty)
    return 0;
  std::int64_t count = 1;
  for(int i = 0; i < rank; ++i) {
    count *= shape[i];
    // Checked after each factor, so both operands stay below 2^31 and the 64-bit product cannot
    // overflow.
    ABORT_IF(count > INT32_MAX, "Shape {} has more than 2147483647 elements", shape);
  }
  return static_cast<std::size_t>(count);
}

std::size_t TensorAllocator::bytesOf(const Shape& shape, ElementType type) {
  std::size_t bytes = sizeOf(type) * elementsOf(shape);
  // These types take four bytes beyond their elements, even when empty.
  if(isRidgemul(type))
    bytes += 4;
  return bytes;
}

std::size_t TensorAllocator::capacity(const Shape& shape, ElementType type) {
  return allocator_->alignedSize(bytesOf(shape, type));
}

void TensorAllocator::allocate(TensorPtr& t, const Shape& shape, ElementType type) {
  if(t && t->shape() == shape)
    return;
  auto memory = allocator_->alloc(bytesOf(shape, type));
  t = TensorPtr(new TensorBase(std::move(memory), shape, type, backend_));
}

TensorPtr TensorAllocator::asTensor(ElementType type) {
  auto memory = allocator_->memory();
  Shape shape{1, static_cast<int>(memory->size() / sizeOf(type))};
  return TensorPtr(new TensorBase(memory, shape, type, backend_));
}

std::size_t TensorAllocator::size() {
  return allocator_->size() / sizeof(float);
}

}  // namespace tavrin
