#pragma once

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
/// store overwrites its slot. Keys are trusted: colliding keys share a translation. Thread-safe:
/// slots are guarded by mutexes striped over the slot index.
class HistoryCache {
public:
  /// `slots` empty slots guarded by `mutexes` mutexes (both at least 1).
  HistoryCache(std::size_t slots, std::size_t mutexes);

  /// The translation stored under the key, if its slot holds it.
  std::pair<bool, std::shared_ptr<History>> find(std::uint64_t key) const;

  /// Writes the translation into the key's slot, replacing what was there.
  void store(std::uint64_t key, std::shared_ptr<History> history);

  /// The slot of a key: its FNV-1a hash modulo the slot count.
  std::size_t slotOf(std::uint64_t key) const { return fnv1a64(key) % slots_.size(); }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::shared_ptr<History> history;
  };
  std::vector<Slot> slots_;
  mutable std::vector<std::mutex> mutexes_;
};

}  // namespace tavrin::osmera
