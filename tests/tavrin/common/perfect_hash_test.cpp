/*
 * Checks PerfectHash, which gives each key of a fixed set of 64-bit integers a slot of its own.
 * Keys are grouped into buckets, and each bucket has a displacement that the build picks. The
 * tests compare hash values, table sizes and displacements with recorded numbers, and then confirm
 * that no two keys share a slot.
 */
#include "tavrin/perfect_hash/perfect_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "tavrin/common/logging.h"

namespace {

using tavrin::PerfectHash;

// These exact values matter because slots follow from them. For instance, slotHash(1, 1) ends in
// hex 22, which is 2 modulo 4, and BuildVectors expects slot 2 for key 1 in a table of four slots
// with displacement 1.
TEST(PerfectHash, HashVectors) {
  EXPECT_EQ(PerfectHash::bucketHash(0), 0x4352f531u);
  EXPECT_EQ(PerfectHash::bucketHash(1), 0x65e456c1u);
  EXPECT_EQ(PerfectHash::slotHash(1, 0), 0xfaacc042u);
  EXPECT_EQ(PerfectHash::slotHash(1, 1), 0xe7537c22u);
  EXPECT_EQ(PerfectHash::bucketHash(0x0123456789abcdefull), 0x49cb3ad0u);
  EXPECT_EQ(PerfectHash::slotHash(1, 0x0123456789abcdefull), 0x54faf163u);
}

// Both ends are included, so range(100, 107) has 8 keys; to must not be below from.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(PerfectHash, BuildVectors) {
  // Displacements are listed by bucket and slots in the order of the keys. An empty set still has
  // one bucket and one slot.
  struct Case {
    std::vector<uint64_t> keys;
    uint64_t buckets, slots, largest;
    std::vector<uint32_t> displacements;
    std::vector<uint32_t> slotsInKeyOrder;  // empty: not checked
  } cases[] = {
      {{}, 1, 1, 0, {0}, {}},
      {{0}, 1, 1, 1, {1}, {0}},
      {{1, 2, 3}, 1, 4, 1, {1}, {2, 1, 3}},
      {range(1, 10), 2, 16, 11, {1, 11}, {8, 1, 0, 6, 15, 4, 3, 12, 7, 10}},
      {range(1, 4), 1, 4, 15, {15}, {}},
      {range(100, 107), 2, 8, 26, {}, {}},
  };
  for(const auto& c : cases) {
    PerfectHash ph(c.keys);
    SCOPED_TRACE(c.keys.size());
    EXPECT_EQ(ph.bucketCount(), c.buckets);
    EXPECT_EQ(ph.size(), c.slots);
    EXPECT_EQ(ph.largestDisplacement(), c.largest);
    for(size_t i = 0; i < c.displacements.size(); ++i)
      EXPECT_EQ(ph.displacements()[i], c.displacements[i]) << "bucket " << i;
    for(size_t i = 0; i < c.slotsInKeyOrder.size(); ++i)
      EXPECT_EQ(ph.slotOf(c.keys[i]), c.slotsInKeyOrder[i]) << "key " << c.keys[i];
    // Every key has its own slot.
    std::set<uint32_t> slots;
    for(uint64_t k : c.keys)
      slots.insert(ph.slotOf(k));
    // The set drops repeated slots, so its size equals the number of keys only if no two of them
    // collide.
    EXPECT_EQ(slots.size(), c.keys.size());
  }
  PerfectHash empty(std::vector<uint64_t>{});
  // A lookup in an empty table is allowed and gives slot 0.
  EXPECT_EQ(empty.slotOf(12345), 0u);
}

TEST(PerfectHash, SizesByKeyCount) {
  // Slot counts are powers of two but not simply the next one up: 8 keys fit exactly into 8 slots,
  // while 16 keys get 32.
  struct Case {
    size_t n;
    uint64_t buckets, slots;
  } cases[] = {{2, 1, 2},   {3, 1, 4},   {4, 1, 4},   {5, 1, 8},   {7, 1, 8},      {8, 2, 8},      {9, 2, 16},
               {11, 2, 16}, {12, 4, 16}, {15, 4, 16}, {16, 4, 32}, {100, 32, 128}, {400, 128, 512}};
  for(const auto& c : cases) {
    PerfectHash ph(range(1, c.n));
    EXPECT_EQ(ph.bucketCount(), c.buckets) << c.n;
    EXPECT_EQ(ph.size(), c.slots) << c.n;
  }
}

TEST(PerfectHash, OrderIndependentAndOneToOneOnRandomKeys) {
  // The fixed seed gives the same keys on each run.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(1000);
  for(auto& k : keys)
    k = rng();
  PerfectHash a(keys);
  std::shuffle(keys.begin(), keys.end(), rng);
  PerfectHash b(keys);
  std::set<uint32_t> slots;
  for(uint64_t k : keys) {
    EXPECT_EQ(a.slotOf(k), b.slotOf(k));
    slots.insert(a.slotOf(k));
  }
  EXPECT_EQ(slots.size(), keys.size());
  EXPECT_LT(a.slotOf(rng()), a.size());  // a key outside the set still lands in the table
}

TEST(PerfectHash, DuplicateKeysAreRefused) {
  // This test has no fixture, so it turns on throwing itself; otherwise the fatal check would end
  // the test program.
  tavrin::enableThrowOnAbort();
  try {
    // The equal keys are not neighbours, so comparing adjacent input entries would not find them.
    PerfectHash ph(std::vector<uint64_t>{5, 9, 5});
    FAIL() << "no error";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "PHF error 22");
  }
}

}  // namespace
