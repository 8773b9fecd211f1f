#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace tavrin {
class History;
}

namespace tavrin::osmera {

/// 64-bit FNV-1a over the 8 bytes of a value, least significant byte first.
std::uint64_t fnv1a64(std::uint64_t value);

/// The cache key of a segment under a model: the model's id, mixed with the hash of each token.
std::uint64_t segmentHash(std::uint64_t modelId, const Words& segment);

/// A fixed, direct-mapped table of finished sentence translations keyed by segment hash; each
/// store overwrites its slot. Keys are trusted: colliding keys share a translation. The heap
/// bytes the slots keep stay within a budget: a store that goes over it empties other slots, the
/// ones neither stored nor found since the sweep last passed them first, and a translation larger
/// than the whole budget is not kept. Thread-safe: slots are
/// guarded by mutexes striped over the slot index.
class HistoryCache {
public:
  /// `slots` empty slots guarded by `mutexes` mutexes (both at least 1), keeping at most
  /// `maxBytes` bytes of translations.
  HistoryCache(std::size_t slots, std::size_t mutexes, std::size_t maxBytes = 64u << 20);

  /// The translation stored under the key, if its slot holds it.
  std::pair<bool, std::shared_ptr<History>> find(std::uint64_t key) const;

  /// Writes the translation into the key's slot, replacing what was there.
  void store(std::uint64_t key, std::shared_ptr<History> history);

  /// The slot of a key: its FNV-1a hash modulo the slot count.
  std::size_t slotOf(std::uint64_t key) const { return fnv1a64(key) % slots_.size(); }

  /// The bytes the slots keep now (History::memoryBytes of each).
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t maxBytes() const { return maxBytes_; }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::shared_ptr<History> history;
    std::size_t bytes = 0;
    mutable std::uint8_t uses = 0;  // 1 when stored, up by finds to kMostUses, down by the sweep
  };
  static constexpr std::uint8_t kMostUses = 3;
  // Empties slots from the sweep's position on, sparing `keep` and giving a used slot another
  // round per use, until the budget holds.
  void makeRoom(std::size_t keep);

  std::vector<Slot> slots_;
  mutable std::vector<std::mutex> mutexes_;
  std::size_t maxBytes_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> sweep_{0};
};

}  // namespace tavrin::osmera
