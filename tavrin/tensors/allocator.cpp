#include "tavrin/tensors/allocator.h"

#include <cmath>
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
  if(n > 0)
    device_->reserve(n);
  clear();
}

void Allocator::clear() {
  gaps_.clear();
  allocated_.clear();
  insertGap(Gap(device_->data(), device_->size()), false);
}

void Allocator::insertGap(Gap gap, bool merge) {
  if(merge) {
    std::vector<Gap> touching;
    for(const Gap& g : gaps_) {
      if(gap.data() + gap.size() == g.data() || g.data() + g.size() == gap.data()) {
        gap = Gap(std::less<std::uint8_t*>()(g.data(), gap.data()) ? g.data() : gap.data(), gap.size() + g.size());
        touching.push_back(g);
      }
    }
    for(const Gap& g : touching)
      gaps_.erase(g);
  }
  gaps_.insert(gap);
}

Gap Allocator::getGap(std::size_t bytes) {
  std::size_t n = alignedSize(bytes);
  auto it = gaps_.lower_bound(Gap(nullptr, n));
  while(it == gaps_.end()) {
    grow(step_);
    it = gaps_.lower_bound(Gap(nullptr, n));
  }
  Gap gap = *it;
  gaps_.erase(it);
  return gap;
}

MemoryPiece::PtrType Allocator::alloc(std::size_t bytes) {
  // A zero-byte piece would start where the next piece starts and take over its record.
  std::size_t n = bytes == 0 ? alignment_ : alignedSize(bytes);
  Gap gap = getGap(n);
  if(gap.size() > n)
    insertGap(gap.rest(n), false);
  auto piece = MemoryPiece::New(gap.data(), n);
  allocated_[gap.data()] = piece;
  return piece;
}

void Allocator::grow(std::size_t bytes) {
  std::size_t add = alignedSize(bytes);
  std::uint8_t* oldBase = device_->data();
  std::size_t oldSize = device_->size();
  device_->reserve(oldSize + add);
  std::uint8_t* newBase = device_->data();

  // Addresses are rebased by integer arithmetic: the old buffer is gone.
  auto rebase = [&](std::uint8_t* p) {
    return newBase + (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(oldBase));
  };

  std::set<Gap> moved;
  for(const Gap& g : gaps_)
    moved.insert(Gap(rebase(g.data()), g.size()));
  gaps_.swap(moved);
  insertGap(Gap(newBase + oldSize, add), true);

  std::unordered_map<std::uint8_t*, MemoryPiece::PtrType> rebased;
  rebased.reserve(allocated_.size());
  for(auto& entry : allocated_) {
    std::uint8_t* key = rebase(entry.first);
    entry.second->set(key, entry.second->size());
    rebased.emplace(key, entry.second);
  }
  allocated_.swap(rebased);
}

bool Allocator::free(std::uint8_t* ptr, std::size_t bytes) {
  std::size_t n = alignedSize(bytes);
  ABORT_IF(ptr == nullptr, "Double free?");
  auto it = allocated_.find(ptr);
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
  auto it = allocated_.find(piece->data());
  if(it == allocated_.end() || it->second != piece)
    return false;
  if(free(piece->data(), piece->size())) {
    piece->set(nullptr, 0);
    return true;
  }
  return false;
}

std::size_t Allocator::size() const {
  return device_->size();
}

MemoryPiece::PtrType Allocator::memory() {
  return MemoryPiece::New(device_->data(), device_->size());
}

}  // namespace tavrin
