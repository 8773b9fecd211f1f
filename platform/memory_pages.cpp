/*
 * Hands unused memory back to the system, either whole pages of a given range or what the heap
 * holds free.
 */
#include "platform/memory_pages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

std::uintptr_t pageSize() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::size_t releasePages(void* begin, std::size_t bytes) {
  const std::uintptr_t page = pageSize();
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
  // Rounds the start up and the end down, sparing neighbours on shared pages. With 4096-byte
  // pages, 10000 bytes from address 5000 give 8192 to 12288, one page.
  const std::uintptr_t first = (from + page - 1) / page * page;
  const std::uintptr_t end = (from + bytes) / page * page;
  if(end <= first)
    return 0;
  // Private anonymous memory: the pages come back zero-filled on their next touch.
  if(::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) != 0)
    return 0;
  return end - first;
}

void releaseFreeHeapMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace platform
