#include "osmera/translator/cache.h"

#include "tavrin/translator/history.h"

namespace tavrin::osmera {

std::uint64_t fnv1a64(std::uint64_t value) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for(int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::uint64_t segmentHash(std::uint64_t modelId, const Words& segment) {
  std::uint64_t seed = modelId;
  for(Word word : segment) {
    const std::uint64_t h = fnv1a64(word.toWordIndex());
    seed ^= h + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

HistoryCache::HistoryCache(std::size_t slots, std::size_t mutexes, std::size_t maxBytes)
    : slots_(slots), mutexes_(mutexes), maxBytes_(maxBytes) {}

std::pair<bool, std::shared_ptr<History>> HistoryCache::find(std::uint64_t key) const {
  const std::size_t s = slotOf(key);
  std::lock_guard<std::mutex> lock(mutexes_[s % mutexes_.size()]);
  const Slot& slot = slots_[s];
  if(slot.key == key && slot.history) {
    if(slot.uses < kMostUses)
      ++slot.uses;
    return {true, slot.history};
  }
  return {false, nullptr};
}

void HistoryCache::store(std::uint64_t key, std::shared_ptr<History> history) {
  const std::size_t size = history ? history->memoryBytes() : 0;
  // One translation larger than the whole budget would empty every other slot for nothing.
  if(size > maxBytes_)
    return;
  const std::size_t s = slotOf(key);
  std::shared_ptr<History> previous;
  {
    std::lock_guard<std::mutex> lock(mutexes_[s % mutexes_.size()]);
    Slot& slot = slots_[s];
    previous = std::move(slot.history);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    bytes_.fetch_sub(slot.bytes, std::memory_order_relaxed);
    slot = {key, std::move(history), size, 1};
  }
  if(bytes_.load(std::memory_order_relaxed) > maxBytes_)
    makeRoom(s);
  // The replaced translation is released outside the lock.
}

void HistoryCache::makeRoom(std::size_t keep) {
  // A clock over the slots: the sweep counts down a used slot and empties one it finds at 0, so
  // what is found again and again (a document being repeated) stays while the rest of a long
  // session goes. kMostUses + 1 rounds bring every slot to 0.
  for(std::size_t visited = 0;
      visited < (kMostUses + 1u) * slots_.size() && bytes_.load(std::memory_order_relaxed) > maxBytes_; ++visited) {
    const std::size_t s = sweep_.fetch_add(1, std::memory_order_relaxed) % slots_.size();
    if(s == keep)
      continue;
    std::shared_ptr<History> dropped;
    {
      std::lock_guard<std::mutex> lock(mutexes_[s % mutexes_.size()]);
      Slot& slot = slots_[s];
      if(!slot.history)
        continue;
      if(slot.uses > 0) {
        --slot.uses;
        continue;
      }
      dropped = std::move(slot.history);
      bytes_.fetch_sub(slot.bytes, std::memory_order_relaxed);
      slot.bytes = 0;
    }
  }
}

}  // namespace tavrin::osmera
