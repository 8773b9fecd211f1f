#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/small_object_pool.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/device.h"
#include "tavrin/tensors/tensor.h"
#include "tavrin/tensors/tensor_allocator.h"
#include "tests/support/fatal.h"
#include "tests/support/resident_pages.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

namespace {

using qn::test::fatalMessage;
using tavrin::Allocator;
using tavrin::DeviceId;
using tavrin::DeviceType;
using tavrin::ElementType;
using tavrin::Gap;
using tavrin::MemoryPiece;

const DeviceId kCpu{0, DeviceType::cpu};

std::uintptr_t addr(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// The gaps as {offset from the buffer start, size}, in set order.
std::vector<std::pair<std::size_t, std::size_t>> gapList(const Allocator& a, const std::uint8_t* base) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for(const Gap& g : a.gaps())
    out.emplace_back(static_cast<std::size_t>(g.data() - base), g.size());
  return out;
}

TEST(Device, ReserveRoundsGrowsAndRefuses) {
  tavrin::enableThrowOnAbort();
  auto device = tavrin::DispatchDevice(kCpu, 256);
  EXPECT_EQ(device->size(), 0u);
  EXPECT_EQ(device->data(), nullptr);
  EXPECT_EQ(fatalMessage([&] { device->reserve(0); }), "New size must be larger than old size and larger than 0");

  device->reserve(1);
  EXPECT_EQ(device->size(), 256u);
  EXPECT_EQ(addr(device->data()) % 256, 0u);
  std::memset(device->data(), 7, 256);
  // The same size moves the buffer and keeps its content.
  device->reserve(256);
  EXPECT_EQ(device->size(), 256u);
  EXPECT_EQ(device->data()[255], 7);
  device->reserve(600);
  EXPECT_EQ(device->size(), 768u);
  EXPECT_EQ(device->data()[0], 7);
  std::uint8_t* before = device->data();
  EXPECT_EQ(fatalMessage([&] { device->reserve(512); }), "New size must be larger than old size and larger than 0");
  EXPECT_EQ(device->data(), before);
  EXPECT_EQ(device->size(), 768u);

  EXPECT_EQ(fatalMessage([] {
              tavrin::DispatchDevice(DeviceId{0, DeviceType::gpu}, 256);
            }),
            "CUDA support not compiled into tavrin");
  EXPECT_EQ(fatalMessage([] { tavrin::cpu::genericMalloc(48, 10); }), "Failed to allocate memory on CPU");
  void* p = tavrin::cpu::genericMalloc(64, 10);
  EXPECT_EQ(addr(p) % 64, 0u);
  tavrin::cpu::genericFree(p);
}

TEST(Allocator, FirstAllocationGrowsByTheAlignedStep) {
  Allocator a(kCpu, 0, 1000, 256);
  ASSERT_EQ(a.gaps().size(), 1u);
  auto piece = a.alloc(1);
  EXPECT_EQ(a.size(), 1024u);
  EXPECT_EQ(piece->size(), 256u);
  const std::uint8_t* base = piece->data();
  EXPECT_EQ(gapList(a, base), (std::vector<std::pair<std::size_t, std::size_t>>{{256, 768}}));
}

TEST(Allocator, BestFitAtTheLowestAddress) {
  // Free gaps of 512 bytes low, 1024 in the middle and 512 high, kept apart by live pieces.
  Allocator a(kCpu, 4096, 4096, 256);
  auto p0 = a.alloc(512);  // offset 0: becomes the low 512 gap
  auto p1 = a.alloc(256);
  auto p2 = a.alloc(1024);  // offset 768: becomes the 1024 gap
  auto p3 = a.alloc(256);
  auto p4 = a.alloc(512);   // offset 2048: becomes the high 512 gap
  auto p5 = a.alloc(1536);  // the rest
  std::uint8_t* base = p0->data();
  EXPECT_TRUE(a.gaps().empty());
  EXPECT_TRUE(a.free(p0));
  EXPECT_TRUE(a.free(p2));
  EXPECT_TRUE(a.free(p4));
  using Gaps = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(gapList(a, base), (Gaps{{0, 512}, {2048, 512}, {768, 1024}}));

  auto q = a.alloc(300);
  EXPECT_EQ(q->data(), base);
  EXPECT_EQ(q->size(), 512u);
  EXPECT_EQ(gapList(a, base), (Gaps{{2048, 512}, {768, 1024}}));
}

TEST(Allocator, FreeMergesNeighboursAndRefusesStrangers) {
  using Gaps = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<int> order;  // which of the pieces 0, 1, 2 to free, in turn
    Gaps gaps;
  };
  // Three pieces of 256 and a gap of 256 behind them.
  const Case cases[] = {
      {{0, 1}, {{768, 256}, {0, 512}}},
      {{1, 0}, {{768, 256}, {0, 512}}},
      {{0, 2, 1}, {{0, 1024}}},
      {{2}, {{512, 512}}},
  };
  for(const Case& c : cases) {
    Allocator a(kCpu, 1024, 1024, 256);
    std::vector<MemoryPiece::PtrType> pieces{a.alloc(256), a.alloc(256), a.alloc(256)};
    std::uint8_t* base = pieces[0]->data();
    for(int i : c.order)
      EXPECT_TRUE(a.free(pieces[static_cast<std::size_t>(i)]));
    EXPECT_EQ(gapList(a, base), c.gaps);
  }

  tavrin::enableThrowOnAbort();
  Allocator a(kCpu, 1024, 1024, 256);
  auto piece = a.alloc(10);
  std::uint8_t stranger[16];
  EXPECT_FALSE(a.free(stranger, 16));
  EXPECT_FALSE(a.free(piece->data() + 256, 256));
  EXPECT_EQ(a.allocatedCount(), 1u);
  EXPECT_TRUE(a.free(piece));
  EXPECT_EQ(piece->data(), nullptr);
  EXPECT_EQ(piece->size(), 0u);
  EXPECT_EQ(fatalMessage([&] { a.free(piece); }), "Double free?");
}

TEST(Allocator, ZeroByteRequestsGetTheirOwnPiece) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto empty = a.alloc(0);
  auto next = a.alloc(256);
  EXPECT_NE(empty->data(), next->data());
  EXPECT_EQ(empty->size(), 256u);
  EXPECT_EQ(a.allocatedCount(), 2u);
  EXPECT_TRUE(a.free(next));
  EXPECT_TRUE(a.free(empty));
  EXPECT_EQ(a.gaps().size(), 1u);
}

TEST(Allocator, GrowthRebasesPiecesAndViews) {
  Allocator a(kCpu, 0, 1024, 256);
  auto first = a.alloc(600);
  std::uint8_t* oldBase = first->data();
  std::memset(first->data(), 0x5a, 600);
  auto view = MemoryPiece::New(first, 256, 128);
  auto viewOfView = MemoryPiece::New(view, 64, 16);
  auto whole = a.memory();

  // Larger than the step: several growths in a row, each joined to the gap at the old end.
  auto big = a.alloc(3000);
  EXPECT_EQ(a.size(), 4096u);
  EXPECT_EQ(big->size(), 3072u);
  std::uint8_t* newBase = first->data();
  EXPECT_EQ(addr(big->data()) - addr(newBase), 768u);
  EXPECT_EQ(view->data(), newBase + 256);
  EXPECT_EQ(viewOfView->data(), newBase + 320);
  // Reading through the view touches the new buffer (AddressSanitizer would catch the old one).
  EXPECT_EQ(view->data()[127], 0x5a);
  EXPECT_EQ(viewOfView->data()[15], 0x5a);
  // The whole-buffer piece is not rebased.
  EXPECT_EQ(whole->data(), oldBase);
  EXPECT_EQ(whole->size(), 1024u);
  using Gaps = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(gapList(a, newBase), (Gaps{{3840, 256}}));
  // A view is never an allocation of its own.
  EXPECT_FALSE(a.free(view));
  EXPECT_EQ(view->data(), newBase + 256);
}

TEST(Allocator, ReserveAndClearForgetAllocations) {
  Allocator a(kCpu, 1000, 4096, 256);
  EXPECT_EQ(a.size(), 1024u);
  a.alloc(256);
  a.alloc(256);
  a.clear();
  EXPECT_EQ(a.allocatedCount(), 0u);
  ASSERT_EQ(a.gaps().size(), 1u);
  EXPECT_EQ(a.gaps().begin()->size(), 1024u);
  a.alloc(256);
  a.reserve(2000);
  EXPECT_EQ(a.size(), 2048u);
  EXPECT_EQ(a.allocatedCount(), 0u);
  EXPECT_EQ(a.gaps().begin()->size(), 2048u);
  EXPECT_EQ(a.alignedSize(0), 0u);
  EXPECT_EQ(a.alignedSize(257), 512u);
}

TEST(Allocator, APieceFromBeforeClearCannotFreeItsSuccessor) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto stale = a.alloc(256);
  a.clear();
  auto live = a.alloc(256);
  ASSERT_EQ(stale->data(), live->data());
  EXPECT_FALSE(a.free(stale));
  EXPECT_EQ(a.allocatedCount(), 1u);
  auto next = a.alloc(256);
  EXPECT_NE(next->data(), live->data());
  EXPECT_TRUE(a.free(live));
  EXPECT_EQ(a.allocatedCount(), 1u);
}

TEST(Allocator, OverAGivenDevice) {
  auto device = tavrin::DispatchDevice(kCpu, 256);
  device->reserve(1024);
  Allocator a(kCpu, device, 0, 1024, 256);
  ASSERT_EQ(a.gaps().size(), 1u);
  EXPECT_EQ(a.gaps().begin()->data(), device->data());
  EXPECT_EQ(a.gaps().begin()->size(), 1024u);
  auto piece = a.alloc(1024);
  EXPECT_EQ(piece->data(), device->data());
  // The allocator's share keeps the device; the device's own handle can go.
  device.reset();
  a.alloc(1);
  EXPECT_EQ(a.size(), 2048u);

  qn::test::Workspace w;
  auto shared = tavrin::DispatchDevice(kCpu, 256);
  shared->reserve(512);
  tavrin::TensorAllocator t(w.backend, shared);
  EXPECT_EQ(t.size(), 128u);
  auto whole = t.asTensor(ElementType::int8);
  EXPECT_EQ(whole->shape(), (tavrin::Shape{1, 512}));
  EXPECT_EQ(whole->data(), shared->data());
}

// Between batches of work the allocator gives back the pages above the highest allocation of
// the latest work, of a buffer that grew or came from reused heap memory too; below that, and
// what is still allocated, stays as it was. A workspace then stays in memory as far as its
// latest work reached, not as far as its largest ever did.
TEST(Allocator, GivesBackThePagesAboveTheLatestWork) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t reserved, large, small;  // pages: the buffer at first, the large work, the small one
  };
  // The second case's large work makes the buffer grow.
  const Case cases[] = {{64, 48, 4}, {16, 24, 2}, {64, 48, 0}};
  for(const Case& c : cases) {
    Allocator a(kCpu, c.reserved * page, c.reserved * page, 256);
    auto large = a.alloc(c.large * page);
    std::memset(large->data(), 1, c.large * page);
    EXPECT_TRUE(a.free(large));
    auto whole = [&] { return qn::test::residentPages(a.memory()->data(), a.size()); };
    // The large work was the latest: its pages stay.
    a.releaseUnusedPages();
    EXPECT_GE(whole(), c.large) << c.large;

    auto small = a.alloc(std::max<std::size_t>(c.small, 1) * page / 2);
    std::memset(small->data(), 2, small->size());
    a.releaseUnusedPages();
    EXPECT_LE(whole(), c.small + 1) << c.large;
    // What is still allocated keeps its pages and bytes through further releases.
    a.releaseUnusedPages();
    EXPECT_EQ(std::count(small->data(), small->data() + small->size(), 2), static_cast<std::ptrdiff_t>(small->size()));
    EXPECT_GE(whole() + 1, small->size() / page) << c.large;
    // Work after a release finds its memory as before.
    auto again = a.alloc(c.large * page);
    std::memset(again->data(), 3, c.large * page);
    EXPECT_EQ(again->data()[c.large * page - 1], 3);
  }
}

TEST(Allocator, HandlesCountTheirPieces) {
  auto piece = MemoryPiece::New(nullptr, 0);
  EXPECT_EQ(piece.useCount(), 1u);
  MemoryPiece::PtrType copy = piece;
  EXPECT_EQ(piece.useCount(), 2u);
  // Self-assignment keeps the record; through a reference, which compilers do not flag.
  MemoryPiece::PtrType& same = copy;
  copy = same;
  copy = std::move(same);
  EXPECT_EQ(piece.useCount(), 2u);
  copy.reset();
  EXPECT_EQ(piece.useCount(), 1u);
  // A view holds its base: the base record outlives the caller's last handle.
  auto view = MemoryPiece::New(piece, 0, 0);
  EXPECT_EQ(piece.useCount(), 2u);
  piece.reset();
  EXPECT_EQ(view->data(), nullptr);
}

// Blocks handed out again after a free, also when they were made or freed on another thread
// (which has ended since), never overlap a block still in use, for every size class and the
// heap sizes beyond.
TEST(SmallObjectPool, ReusedBlocksNeverOverlapLiveOnes) {
  using Pool = tavrin::SmallObjectPool;
  struct Block {
    unsigned char* p;
    std::size_t size;
    unsigned char mark;
  };
  std::vector<Block> live;
  const auto make = [&](std::size_t size, unsigned char mark) {
    auto* p = static_cast<unsigned char*>(Pool::allocate(size));
    std::memset(p, mark, size);
    live.push_back({p, size, mark});
  };
  for(std::size_t size = 1; size <= Pool::kLargest + 40; size += 7)
    for(int k = 0; k < 3; ++k)
      make(size, static_cast<unsigned char>(live.size()));
  // Every other block goes back, half of them freed on a thread that then ends.
  std::vector<Block> kept, mine, theirs;
  for(std::size_t i = 0; i < live.size(); ++i)
    (i % 2 == 0 ? kept : (i % 4 == 1 ? mine : theirs)).push_back(live[i]);
  for(const auto& b : mine)
    Pool::deallocate(b.p, b.size);
  std::thread([&] {
    for(const auto& b : theirs)
      Pool::deallocate(b.p, b.size);
    for(std::size_t size = 1; size <= 200; size += 3)  // blocks this thread keeps when it ends
      Pool::deallocate(Pool::allocate(size), size);
  }).join();
  live = kept;
  for(std::size_t size = 1; size <= Pool::kLargest + 40; size += 7)
    for(int k = 0; k < 3; ++k)
      make(size, static_cast<unsigned char>(live.size()));
  for(const auto& b : live)
    for(std::size_t i = 0; i < b.size; ++i)
      ASSERT_EQ(b.p[i], b.mark) << "a block of " << b.size << " bytes was overwritten";
  for(const auto& b : live)
    Pool::deallocate(b.p, b.size);
}

TEST(TensorAllocator, ReserveAndCapacityWithTheirLogLines) {
  qn::test::Workspace w;
  struct Reserve {
    bool exact;
    std::uint64_t bytes;
    std::size_t reserved;
    std::string log;
  };
  const std::size_t step = 134217728;
  const Reserve cases[] = {
      {false, 134217727, step, "[memory] Extending reserved space to 128 MB (device cpu0)\n"},
      {false, 134217728, 2 * step, "[memory] Extending reserved space to 256 MB (device cpu0)\n"},
      {false, 0, step, "[memory] Extending reserved space to 128 MB (device cpu0)\n"},
      {true, 3145728, 2 * step, "[memory] Reserving 3 MB, device cpu0\n"},
  };
  for(const Reserve& c : cases) {
    tavrin::TensorAllocator t(w.backend);
    qn::test::LogCapture log;
    if(c.exact)
      t.reserveExact(c.bytes);
    else
      t.reserve(c.bytes);
    EXPECT_EQ(log.text(), c.log) << c.bytes;
    if(!c.exact) {
      EXPECT_EQ(t.size() * 4, c.reserved) << c.bytes;
    }
  }
  {
    tavrin::TensorAllocator t(w.backend);
    qn::test::LogCapture log;
    t.reserveExact(1048575);
    EXPECT_EQ(log.text(), "[memory] Reserving 1048575 B, device cpu0\n");
    EXPECT_EQ(t.size() * 4, 1048576u);
    auto whole = t.asTensor(ElementType::float32);
    EXPECT_EQ(whole->shape(), (tavrin::Shape{1, 262144}));
  }

  struct Capacity {
    tavrin::Shape shape;
    ElementType type;
    std::size_t bytes;
  };
  const Capacity capacities[] = {
      {{2, 3}, ElementType::float32, 256},   {{2, 3}, ElementType::ridgemul8, 256},
      {{64, 4}, ElementType::float32, 1024}, {{64, 4}, ElementType::ridgemul8, 512},
      {{0}, ElementType::float32, 0},
  };
  for(const Capacity& c : capacities)
    EXPECT_EQ(w.tensors.capacity(c.shape, c.type), c.bytes) << c.shape << " " << c.type;
}

// The kernels index with signed 32 bits and walk 64-bit loops over the real extents: a shape whose
// 32-bit element count wraps would get a buffer far too small for them.
TEST(TensorAllocator, RefusesShapesBeyondTheIndexRange) {
  qn::test::Workspace w;
  struct Case {
    tavrin::Shape shape;
    std::string message;
  };
  const Case refused[] = {
      {{65536, 65537}, "Shape shape=65536x65537 size=4295032832 has more than 2147483647 elements"},  // would wrap to 65536
      {{65536, 32768}, "Shape shape=65536x32768 size=2147483648 has more than 2147483647 elements"},
      {{2, 1073741824}, "Shape shape=2x1073741824 size=2147483648 has more than 2147483647 elements"},
      {{2147483647, 2147483647, 8},
       "Shape shape=2147483647x2147483647x8 size=over 18446744073709551615 has more than 2147483647 elements"},
      {{2, -3}, "Shape shape=2x-3 size=-6 has a negative dimension"},
      {{-2, -3}, "Shape shape=-2x-3 size=6 has a negative dimension"},  // a positive product
  };
  for(const Case& c : refused) {
    SCOPED_TRACE(c.shape.toString());
    tavrin::TensorPtr t;
    EXPECT_EQ(fatalMessage([&] { w.tensors.allocate(t, c.shape, ElementType::int8); }), c.message);
    EXPECT_FALSE(t);
    EXPECT_EQ(fatalMessage([&] { w.tensors.capacity(c.shape, ElementType::int8); }), c.message);
  }
  EXPECT_EQ(w.tensors.allocator()->allocatedCount(), 0u);
  // The largest count passes; so does an empty shape whatever its other extents.
  EXPECT_EQ(w.tensors.capacity({2147483647}, ElementType::int8), 2147483648u);
  EXPECT_EQ(w.tensors.capacity({1, 46340, 46341}, ElementType::int8), 2147442176u);
  EXPECT_EQ(w.tensors.capacity({0, 65536, 65537}, ElementType::float32), 0u);
}

// Whole steps of a size near 2^64 would wrap around to a reservation of nothing.
TEST(TensorAllocator, RefusesAReservationBeyondTheAddressSpace) {
  qn::test::Workspace w;
  const std::uint64_t step = 134217728;
  for(std::uint64_t bytes : {UINT64_MAX, UINT64_MAX / step * step}) {
    SCOPED_TRACE(bytes);
    tavrin::TensorAllocator t(w.backend);
    qn::test::LogCapture log;
    EXPECT_EQ(fatalMessage([&] { t.reserve(bytes); }),
              "[memory] Cannot reserve " + std::to_string(bytes) + " bytes: more than the address space");
    EXPECT_EQ(log.text().find("Extending"), std::string::npos) << log.text();
    EXPECT_EQ(t.size(), 0u);
  }
}

TEST(TensorAllocator, AllocateKeepsATensorOfTheSameShape) {
  qn::test::Workspace w;
  w.tensors.reserveExact(4096);
  tavrin::TensorPtr t;
  w.tensors.allocate(t, {2, 3});
  tavrin::TensorBase* first = t.get();
  w.tensors.allocate(t, {2, 3});
  EXPECT_EQ(t.get(), first);
  EXPECT_EQ(w.tensors.allocator()->allocatedCount(), 1u);
  w.tensors.allocate(t, {3, 2});
  EXPECT_NE(t.get(), first);
  EXPECT_EQ(w.tensors.allocator()->allocatedCount(), 2u);
  EXPECT_EQ(t->getDeviceId(), kCpu);
}

TEST(TensorAllocator, TensorsFollowGrowth) {
  qn::test::Workspace w;
  w.tensors.reserveExact(256);
  auto a = w.make({64}, ElementType::float32);
  a->set(2.5f);
  void* before = a->data();
  auto view = tavrin::TensorPtr(
      new tavrin::TensorBase(MemoryPiece::New(a->memory(), 128, 128), {32}, ElementType::float32, a->getBackend()));
  // Needs a second step of 128 MiB: the buffer moves.
  auto b = w.make({1000, 1000}, ElementType::float32);
  EXPECT_NE(a->data(), before);
  EXPECT_EQ(a->get<float>(63), 2.5f);
  EXPECT_EQ(view->data(), static_cast<std::uint8_t*>(a->data()) + 128);
  EXPECT_EQ(view->get<float>(31), 2.5f);
  b->set(1.f);
  EXPECT_EQ(b->get<float>(999999), 1.f);
}

}  // namespace
