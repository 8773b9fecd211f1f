#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrin/common/intrusive_ptr.h"
#include "tavrin/common/small_object_pool.h"

namespace tavrin {

/// One handed-out byte range of a workspace, held through counted handles. Deleting the record
/// never returns its bytes: only the allocator's free does. A view over part of another piece
/// keeps that piece alive and reads its address afresh, so it follows when the allocator moves
/// the buffer. Single-thread object: the count is not atomic.
class MemoryPiece {
public:
  using PtrType = IntrusivePtr<MemoryPiece>;

  /// A new piece over `size` bytes at `data`.
  static PtrType New(std::uint8_t* data, std::size_t size) { return PtrType(new MemoryPiece(data, size)); }
  /// A new view of `size` bytes starting `offset` bytes into `base` (itself possibly a view).
  static PtrType New(const PtrType& base, std::size_t offset, std::size_t size);

  // One per workspace allocation of every build.
  static void* operator new(std::size_t bytes) { return SmallObjectPool::allocate(bytes); }
  static void operator delete(void* p, std::size_t bytes) noexcept { SmallObjectPool::deallocate(p, bytes); }

  std::uint8_t* data() const { return base_ ? base_->data() + offset_ : data_; }
  std::size_t size() const { return size_; }

  /// Used by the allocator only: a new address (rebasing, or null after a free) and size. A
  /// view given an address of its own stops following its base.
  void set(std::uint8_t* data, std::size_t size) {
    base_.reset();
    offset_ = 0;
    data_ = data;
    size_ = size;
  }

private:
  MemoryPiece(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_;
  std::size_t size_;
  PtrType base_;
  std::size_t offset_ = 0;
  std::uint64_t references_ = 0;

  friend void intrusivePtrAddRef(MemoryPiece* piece) { ++piece->references_; }
  friend void intrusivePtrRelease(MemoryPiece* piece) {
    if(--piece->references_ == 0)
      delete piece;
  }
  friend std::uint64_t intrusivePtrUseCount(const MemoryPiece* piece) { return piece->references_; }
};

}  // namespace tavrin
