#include "tavrin/tensors/allocator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/device.h"

namespace tavrin {

MemoryPiece::PtrType MemoryPiece::New(const PtrType& base, std::size_t offset, std::size_t size) {
  PtrType view(new MemoryPiece(nullptr, size));
  view->base_ = base;
  view->offset_ = offset;
  return view;
}

Allocator::Allocator(DeviceId deviceId, std::size_t bytes, std::size_t step, std::size_t alignment)
    : device_(DispatchDevice(deviceId, alignment)), step_(step), alignment_(alignment) {
  reserve(bytes);
}

Allocator::Allocator(DeviceId /*deviceId*/, const std::shared_ptr<Device>& device, std::size_t bytes, std::size_t step,
                     std::size_t alignment)
    : device_(device), step_(step), alignment_(alignment) {
  reserve(bytes);
}

std::size_t Allocator::alignedSize(std::size_t n) const {
  // Integer rounding: the same as rounding in double precision below 2^53, exact above it.
  return (n + alignment_ - 1) / alignment_ * alignment_;
}

void Allocator::reserve(std::size_t bytes) {
  std::size_t n = alignedSize(bytes);
  if(n > 0) {
    device_->reserve(n);
    // A buffer from the heap may be in memory anywhere: reused, or written by the copy.
    touched_ = device_->size();
  }
  clear();
}

void Allocator::clear() {
  gaps_.clear();
  allocated_.clear();
  insertGap(Gap(device_->data(), device_->size()), false);
}

void Allocator::insertGap(Gap gap, bool merge) {
  if(merge) {
    // Gaps never touch one another, so at most one ends where this one starts and one starts
    // where it ends; both are taken into it.
    auto before = gaps_.end(), after = gaps_.end();
    for(auto it = gaps_.begin(); it != gaps_.end(); ++it) {
      if(it->data() + it->size() == gap.data())
        before = it;
      else if(gap.data() + gap.size() == it->data())
        after = it;
    }
    const bool hasBefore = before != gaps_.end(), hasAfter = after != gaps_.end();
    std::uint8_t* start = hasBefore ? before->data() : gap.data();
    std::size_t size = gap.size() + (hasBefore ? before->size() : 0) + (hasAfter ? after->size() : 0);
    // The later one first, so that the earlier iterator stays valid.
    if(hasBefore && hasAfter && after < before)
      std::swap(before, after);
    if(hasAfter)
      gaps_.erase(after);
    if(hasBefore)
      gaps_.erase(before);
    gap = Gap(start, size);
  }
  gaps_.insert(std::lower_bound(gaps_.begin(), gaps_.end(), gap), gap);
}

Gap Allocator::getGap(std::size_t bytes) {
  std::size_t n = alignedSize(bytes);
  auto it = std::lower_bound(gaps_.begin(), gaps_.end(), Gap(nullptr, n));
  while(it == gaps_.end()) {
    grow(step_);
    it = std::lower_bound(gaps_.begin(), gaps_.end(), Gap(nullptr, n));
  }
  Gap gap = *it;
  gaps_.erase(it);
  return gap;
}

std::vector<Allocator::Record>::iterator Allocator::findRecord(std::uint8_t* ptr) {
  auto it = std::lower_bound(allocated_.begin(), allocated_.end(), ptr, [](const Record& r, std::uint8_t* p) {
    return std::less<std::uint8_t*>()(r.first, p);
  });
  return it != allocated_.end() && it->first == ptr ? it : allocated_.end();
}

MemoryPiece::PtrType Allocator::alloc(std::size_t bytes) {
  // A zero-byte piece would start where the next piece starts and take over its record.
  std::size_t n = bytes == 0 ? alignment_ : alignedSize(bytes);
  Gap gap = getGap(n);
  if(gap.size() > n)
    insertGap(gap.rest(n), false);
  highWater_ = std::max(highWater_, static_cast<std::size_t>(gap.data() - device_->data()) + n);
  auto piece = MemoryPiece::New(gap.data(), n);
  // The gap was free, so no record has its address.
  auto at = std::lower_bound(allocated_.begin(), allocated_.end(), gap.data(), [](const Record& r, std::uint8_t* p) {
    return std::less<std::uint8_t*>()(r.first, p);
  });
  allocated_.insert(at, Record(gap.data(), piece));
  return piece;
}

void Allocator::grow(std::size_t bytes) {
  std::size_t add = alignedSize(bytes);
  std::uint8_t* oldBase = device_->data();
  std::size_t oldSize = device_->size();
  device_->reserve(oldSize + add);
  touched_ = device_->size();
  std::uint8_t* newBase = device_->data();

  // Addresses are rebased by integer arithmetic: the old buffer is gone.
  auto rebase = [&](std::uint8_t* p) {
    return newBase + (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(oldBase));
  };

  // Rebasing moves every address by the same amount: both orders stand.
  for(Gap& g : gaps_)
    g = Gap(rebase(g.data()), g.size());
  insertGap(Gap(newBase + oldSize, add), true);

  for(auto& entry : allocated_) {
    entry.first = rebase(entry.first);
    entry.second->set(entry.first, entry.second->size());
  }
}

bool Allocator::free(std::uint8_t* ptr, std::size_t bytes) {
  std::size_t n = alignedSize(bytes);
  ABORT_IF(ptr == nullptr, "Double free?");
  auto it = findRecord(ptr);
  if(it == allocated_.end())
    return false;
  allocated_.erase(it);
  insertGap(Gap(ptr, n), true);
  return true;
}

bool Allocator::free(MemoryPiece::PtrType piece) {
  ABORT_IF(piece->data() == nullptr, "Double free?");
  // A piece that outlived clear() may name an address that now belongs to another piece: only
  // the recorded piece itself frees its block.
  std::uint8_t* ptr = piece->data();
  auto it = findRecord(ptr);
  if(it == allocated_.end() || it->second != piece)
    return false;
  // The record found is the one free(ptr, bytes) would find again.
  const std::size_t n = alignedSize(piece->size());
  allocated_.erase(it);
  insertGap(Gap(ptr, n), true);
  piece->set(nullptr, 0);
  return true;
}

std::size_t Allocator::size() const {
  return device_->size();
}

MemoryPiece::PtrType Allocator::memory() {
  return MemoryPiece::New(device_->data(), device_->size());
}

std::size_t Allocator::releaseUnusedPages() {
  // All the rest of the buffer: the page that holds the end of what was touched is free too.
  const std::size_t released =
      touched_ > highWater_ ? device_->releasePages(highWater_, device_->size() - highWater_) : 0;
  touched_ = highWater_;
  // What is still allocated starts the next round's mark.
  highWater_ = 0;
  if(!allocated_.empty()) {
    const Record& last = allocated_.back();
    highWater_ = static_cast<std::size_t>(last.first - device_->data()) + last.second->size();
  }
  return released;
}

}  // namespace tavrin
