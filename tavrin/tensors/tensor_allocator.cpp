#include "tavrin/tensors/tensor_allocator.h"

#include "tavrin/common/logging.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/device.h"

namespace tavrin {

TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)),
      allocator_(std::make_shared<Allocator>(backend_->getDeviceId(), 0, growStep_, alignment_)) {}

TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device)
    : backend_(std::move(backend)),
      allocator_(std::make_shared<Allocator>(backend_->getDeviceId(), device, 0, growStep_, alignment_)) {}

TensorAllocator::~TensorAllocator() {
  clear();
}

void TensorAllocator::reserve(std::uint64_t bytes) {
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

std::size_t TensorAllocator::bytesOf(const Shape& shape, ElementType type) {
  // The element count is the shape's wrapped 32-bit product; a negative one is refused rather
  // than turned into a huge allocation.
  const int elements = shape.elements();
  ABORT_IF(elements < 0, "Shape {} has more than 2147483647 elements", shape);
  std::size_t bytes = sizeOf(type) * static_cast<std::size_t>(elements);
  if(isRidgemul(type))
    bytes += 4;
  return bytes;
}

std::size_t TensorAllocator::capacity(Shape shape, ElementType type) {
  return allocator_->alignedSize(bytesOf(shape, type));
}

void TensorAllocator::allocate(TensorPtr& t, Shape shape, ElementType type) {
  if(t && t->shape() == shape)
    return;
  auto memory = allocator_->alloc(bytesOf(shape, type));
  t = TensorPtr(new TensorBase(memory, shape, type, backend_));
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
