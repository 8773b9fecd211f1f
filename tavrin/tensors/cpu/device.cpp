#include "tavrin/tensors/device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/memory_pages.h"
#include "tavrin/common/logging.h"

namespace tavrin {
namespace cpu {

void* genericMalloc(std::size_t alignment, std::size_t bytes) {
  void* ptr = nullptr;
  // The C runtime refuses alignments that are not powers of two; ask it only for valid ones.
  // Powers of two below the pointer size are raised to it, which keeps the promised alignment.
  const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
  std::size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  if(!powerOfTwo || posix_memalign(&ptr, align, bytes == 0 ? 1 : bytes) != 0)
    ptr = nullptr;
  ABORT_IF(ptr == nullptr, "Failed to allocate memory on CPU");
  return ptr;
}

void genericFree(void* ptr) {
  std::free(ptr);
}

Device::~Device() {
  genericFree(data_);
}

void Device::reserve(std::size_t bytes) {
  std::size_t n = (bytes + alignment_ - 1) / alignment_ * alignment_;
  ABORT_IF(n < size_ || n == 0, "New size must be larger than old size and larger than 0");
  auto* fresh = static_cast<std::uint8_t*>(genericMalloc(alignment_, n));
  if(data_) {
    std::memcpy(fresh, data_, size_);
    genericFree(data_);
  }
  data_ = fresh;
  size_ = n;
}

std::size_t Device::releasePages(std::size_t offset, std::size_t bytes) {
  if(offset >= size_)
    return 0;
  return platform::releasePages(data_ + offset, std::min(bytes, size_ - offset));
}

}  // namespace cpu
}  // namespace tavrin
