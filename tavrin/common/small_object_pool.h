#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace tavrin {

/// Memory for the small objects that every graph build makes and drops by the hundred (nodes,
/// tensors, memory pieces): freed blocks wait on per-thread lists by 16-byte size class and are
/// handed out again, instead of going back through the general heap each time. A block may be
/// freed on another thread than the one that made it; each list is bounded, and what a thread
/// keeps goes back to the heap when it ends. Under AddressSanitizer every block is its own
/// heap block, so that stale accesses stay visible.
class SmallObjectPool {
public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargest = 1024;  // larger blocks go straight to the heap
  static constexpr std::size_t kKept = 4096;     // blocks a list keeps at most

  static void* allocate(std::size_t bytes) {
#if !defined(__SANITIZE_ADDRESS__)
    if(bytes <= kLargest && state_ != kGone) {
      Lists& lists = lists_;  // made on the thread's first use
      const std::size_t c = classOf(bytes);
      if(Block* b = lists.heads[c]) {
        lists.heads[c] = b->next;
        --lists.counts[c];
        return b;
      }
      return ::operator new((c + 1) * kGranule);
    }
#endif
    return ::operator new(bytes);
  }

  // Out of line: inlined into intrusive releases, the heap call misleads the compiler's
  // use-after-free analysis of the count decremented just before.
  [[gnu::noinline]] static void deallocate(void* p, std::size_t bytes) noexcept {
    if(p == nullptr)
      return;
#if !defined(__SANITIZE_ADDRESS__)
    if(bytes <= kLargest) {
      const std::size_t c = classOf(bytes);
      if(state_ == kAlive) {
        Lists& lists = lists_;
        if(lists.counts[c] < kKept) {
          lists.heads[c] = new(p) Block{lists.heads[c]};
          ++lists.counts[c];
          return;
        }
      }
      ::operator delete(p);
      return;
    }
#endif
    ::operator delete(p);
  }

private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kClasses = kLargest / kGranule;

  struct Lists {
    std::array<Block*, kClasses> heads{};
    std::array<std::size_t, kClasses> counts{};
    Lists() { state_ = kAlive; }
    ~Lists() {
      // Objects destroyed later on this thread (statics at exit) go straight to the heap.
      state_ = kGone;
      for(std::size_t c = 0; c < kClasses; ++c)
        while(Block* b = heads[c]) {
          heads[c] = b->next;
          ::operator delete(b);
        }
    }
  };

  static std::size_t classOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }

  enum State : unsigned char { kUnused, kAlive, kGone };
  // Trivially destructible, so it stays readable after lists_ is gone.
  static inline thread_local State state_ = kUnused;
  static inline thread_local Lists lists_;
};

}  // namespace tavrin
