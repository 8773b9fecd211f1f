/*
 * Builds a table in which each key of a fixed set has its own slot. Keys are grouped into buckets
 * by bucketHash; buildTable then finds, per bucket, the first displacement at which slotHash sends
 * its keys to slots no other key holds. slotOf repeats the same two steps with the stored
 * displacement, so both must use the same hashes and masks. A failed build ends in a fatal error
 * in the constructor.
 */
#include "tavrin/perfect_hash/perfect_hash.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "tavrin/common/logging.h"

namespace tavrin {

namespace {

constexpr uint32_t kSeed = 123456;

inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t mix(uint32_t h, uint32_t w) {
  w *= 0xcc9e2d51u;
  w = rotl(w, 15);
  w *= 0x1b873593u;
  h ^= w;
  h = rotl(h, 13);
  return h * 5 + 0xe6546b64u;
}

inline uint32_t fin(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

inline uint32_t lo(uint64_t k) {
  return static_cast<uint32_t>(k);
}
inline uint32_t hi(uint64_t k) {
  return static_cast<uint32_t>(k >> 32);
}

// The next power of two at or above x (1 for 1, 0 for 0 and on overflow).
uint64_t nextPow2(uint64_t x) {
  // Fills the bits below the highest one, then adds 1: 5 gives 4, then 7, then 8.
  x -= 1;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

struct Entry {
  uint64_t key;
  uint32_t bucket;
  uint64_t count;
};

inline bool testBit(const std::vector<uint32_t>& bits, uint64_t i) {
  return (bits[i / 32] >> (i % 32)) & 1u;
}
inline void setBit(std::vector<uint32_t>& bits, uint64_t i) {
  bits[i / 32] |= 1u << (i % 32);
}
inline void clearBit(std::vector<uint32_t>& bits, uint64_t i) {
  bits[i / 32] &= ~(1u << (i % 32));
}

}  // namespace

uint32_t PerfectHash::bucketHash(uint64_t key) {
  return fin(mix(mix(kSeed, lo(key)), hi(key)));
}

uint32_t PerfectHash::slotHash(uint32_t displacement, uint64_t key) {
  return fin(mix(mix(mix(kSeed, displacement), lo(key)), hi(key)));
}

PerfectHash::PerfectHash(const uint64_t* keys, size_t count) {
  int rc = buildTable(keys, count);
  ABORT_IF(rc != 0, "PHF error {}", rc);
}

uint32_t PerfectHash::slotOf(uint64_t key) const {
  uint64_t b = bucketHash(key) & (bucketCount_ - 1);
  return static_cast<uint32_t>(slotHash(displacements_[b], key) & (slotCount_ - 1));
}

int PerfectHash::buildTable(const uint64_t* keys, size_t n) {
  // Duplicates would make the displacement search run forever.
  {
    std::vector<uint64_t> sorted(keys, keys + n);
    std::sort(sorted.begin(), sorted.end());
    if(std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return EINVAL;
  }

  // An empty set is sized as if it had one key, which yields one bucket and one slot.
  uint64_t N = std::max<uint64_t>(n, 1);
  uint64_t r = nextPow2(N / std::min<uint64_t>(4, N));
  if(N > UINT64_MAX / 100)
    return ERANGE;
  // Sized for about 90 percent load, then rounded up: 10 keys give 11, then 16 slots.
  uint64_t m = nextPow2((N * 100) / 90);
  if(r == 0 || m == 0 || m > (uint64_t(1) << 32))
    return ERANGE;

  std::vector<Entry> entries;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> taken, tried;
  std::unique_ptr<uint32_t[]> displacements;
  try {
    entries.resize(N);
    counts.assign(r, 0);
    taken.assign((m + 31) / 32, 0);
    tried.assign((m + 31) / 32, 0);
    // Zeroed, so an empty bucket keeps displacement 0; the search below starts at 1.
    displacements.reset(new uint32_t[r]());
  } catch(const std::bad_alloc&) {
    return ENOMEM;
  }

  for(size_t i = 0; i < n; ++i) {
    uint32_t b = bucketHash(keys[i]) & static_cast<uint32_t>(r - 1);
    entries[i] = {keys[i], b, 0};
    counts[b] += 1;
  }
  for(size_t i = 0; i < n; ++i)
    entries[i].count = counts[entries[i].bucket];
  // Larger buckets go first, while many slots are still free. The tie on bucket keeps the keys of
  // one bucket side by side, which the loop below needs as it steps by count.
  std::sort(entries.begin(), entries.begin() + n, [](const Entry& a, const Entry& b) {
    if(a.count != b.count)
      return a.count > b.count;
    return a.bucket > b.bucket;
  });

  uint64_t largest = 0;
  for(size_t i = 0; i < n && entries[i].count > 0;) {
    size_t end = i + entries[i].count;
    uint32_t d = 0;
    for(bool placed = false; !placed;) {
      ++d;
      placed = true;
      for(size_t j = i; j < end; ++j) {
        uint64_t slot = slotHash(d, entries[j].key) & (m - 1);
        if(testBit(taken, slot) || testBit(tried, slot)) {
          // Takes back just the marks of this attempt before the next displacement is tried.
          for(size_t k = i; k < j; ++k)
            clearBit(tried, slotHash(d, entries[k].key) & (m - 1));
          placed = false;
          break;
        }
        setBit(tried, slot);
      }
    }
    // tried keeps these bits, which does no harm since taken now holds the same slots.
    for(size_t j = i; j < end; ++j)
      setBit(taken, slotHash(d, entries[j].key) & (m - 1));
    displacements[entries[i].bucket] = d;
    largest = std::max<uint64_t>(largest, d);
    i = end;
  }

  seed_ = kSeed;
  bucketCount_ = r;
  slotCount_ = m;
  displacements_ = std::move(displacements);
  largestDisplacement_ = largest;
  return 0;
}

}  // namespace tavrin
