#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin {

/// A minimal-probe perfect hash over a fixed set of distinct 64-bit keys (hash and displace):
/// every key of the set gets its own slot of a power-of-two table. Immutable after construction;
/// lookups are thread-safe.
class PerfectHash {
public:
  PerfectHash(const uint64_t* keys, size_t count);
  explicit PerfectHash(const std::vector<uint64_t>& keys) : PerfectHash(keys.data(), keys.size()) {}

  /// The slot of a key; for a key outside the set, some slot below size().
  uint32_t slotOf(uint64_t key) const;
  /// The slot count.
  uint64_t size() const { return slotCount_; }

  uint64_t bucketCount() const { return bucketCount_; }
  uint64_t largestDisplacement() const { return largestDisplacement_; }
  const uint32_t* displacements() const { return displacements_.get(); }

  /// The bucket hash B(k) and the slot hash S(d, k), unreduced.
  static uint32_t bucketHash(uint64_t key);
  static uint32_t slotHash(uint32_t displacement, uint64_t key);

private:
  int buildTable(const uint64_t* keys, size_t count);

  uint32_t seed_ = 123456;
  uint64_t bucketCount_ = 0;
  uint64_t slotCount_ = 0;
  std::unique_ptr<uint32_t[]> displacements_;
  uint64_t largestDisplacement_ = 0;
};

}  // namespace tavrin
