#include "osmera/translator/cache.h"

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

HistoryCache::HistoryCache(std::size_t slots, std::size_t mutexes) : slots_(slots), mutexes_(mutexes) {}

std::pair<bool, std::shared_ptr<History>> HistoryCache::find(std::uint64_t key) const {
  const std::size_t s = slotOf(key);
  std::lock_guard<std::mutex> lock(mutexes_[s % mutexes_.size()]);
  const Slot& slot = slots_[s];
  if(slot.key == key && slot.history)
    return {true, slot.history};
  return {false, nullptr};
}

void HistoryCache::store(std::uint64_t key, std::shared_ptr<History> history) {
  const std::size_t s = slotOf(key);
  std::shared_ptr<History> previous;
  {
    std::lock_guard<std::mutex> lock(mutexes_[s % mutexes_.size()]);
    previous = std::move(slots_[s].history);
    slots_[s] = {key, std::move(history)};
  }
  // The replaced translation is released outside the lock.
}

}  // namespace tavrin::osmera
