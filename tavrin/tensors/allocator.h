#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tavrin/common/types.h"
#include "tavrin/tensors/memory_piece.h"

namespace tavrin {

class Device;

/// One free block of a workspace; ordered by size, then by address.
class Gap {
public:
  Gap(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  /// The part of the gap behind its first n bytes.
  Gap rest(std::size_t n) const { return Gap(data_ + n, size_ - n); }
  bool operator<(const Gap& other) const {
    return size_ < other.size_ || (size_ == other.size_ && std::less<const std::uint8_t*>()(data_, other.data_));
  }
  bool operator==(const Gap& other) const { return data_ == other.data_ && size_ == other.size_; }

private:
  std::uint8_t* data_;
  std::size_t size_;
};

/// Cuts a device's buffer into pieces (best fit, lowest address on ties), takes them back with
/// merging of neighbouring gaps, and grows the buffer by a fixed step when no gap fits; growth
/// rebases every piece handed out. Single-thread object: nothing here is locked.
class Allocator {
public:
  /// Makes its own device of that identifier and alignment and reserves `bytes`.
  Allocator(DeviceId deviceId, std::size_t bytes, std::size_t step, std::size_t alignment = 256);
  /// Works on the given device (starting with its current buffer as one gap) and reserves `bytes`.
  Allocator(DeviceId deviceId, const std::shared_ptr<Device>& device, std::size_t bytes, std::size_t step,
            std::size_t alignment = 256);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  /// n rounded up to the alignment (0 stays 0).
  std::size_t alignedSize(std::size_t n) const;
  /// Sizes the buffer to at least `bytes` and forgets every allocation.
  void reserve(std::size_t bytes);
  /// Forgets every allocation: the whole buffer becomes one gap.
  void clear();
  /// A new piece of `bytes` rounded up to the alignment (at least one alignment unit, so that no
  /// two pieces ever share an address); grows the buffer when nothing fits.
  MemoryPiece::PtrType alloc(std::size_t bytes);
  /// A piece for `count` elements of the type.
  MemoryPiece::PtrType alloc(std::size_t count, ElementType type) { return alloc(count * sizeOf(type)); }
  /// Returns the piece at `ptr` to the free space; false (and no change) when `ptr` was not
  /// handed out here; fatal check "Double free?" for a null pointer.
  bool free(std::uint8_t* ptr, std::size_t bytes);
  /// The same through a handle; on success the record is emptied (null data, size 0).
  bool free(MemoryPiece::PtrType piece);
  /// The device buffer's size in bytes.
  std::size_t size() const;
  /// A new piece over the whole buffer; not an allocation and not moved by later growth.
  MemoryPiece::PtrType memory();
  /// Gives the system back the pages above the highest allocation made since the last call (or
  /// since the buffer was made); the buffer and what is allocated stay. Called between batches of
  /// work, it keeps a workspace resident as far as its latest work reached rather than as far as
  /// its largest ever did. Returns the bytes given back.
  std::size_t releaseUnusedPages();

  /// The free blocks in their order (for inspection).
  const std::vector<Gap>& gaps() const { return gaps_; }
  /// The number of pieces handed out and not freed.
  std::size_t allocatedCount() const { return allocated_.size(); }

private:
  void insertGap(Gap gap, bool merge);
  Gap getGap(std::size_t bytes);
  void grow(std::size_t bytes);

  std::shared_ptr<Device> device_;
  std::size_t step_;
  std::size_t alignment_;
  using Record = std::pair<std::uint8_t*, MemoryPiece::PtrType>;
  std::vector<Record>::iterator findRecord(std::uint8_t* ptr);

  // Sorted arrays rather than node containers: a graph step allocates and frees every piece of
  // its nodes, while few gaps and pieces are held at a time, so shifting a short array costs less
  // than a heap node per operation.
  std::vector<Gap> gaps_;          // by size, then address
  std::vector<Record> allocated_;  // by address
  // Offsets into the buffer: the end of the highest allocation since the last release,
  // and how far the buffer may be in memory (all of a new buffer, until the first release).
  std::size_t highWater_ = 0;
  std::size_t touched_ = 0;
};

}  // namespace tavrin
