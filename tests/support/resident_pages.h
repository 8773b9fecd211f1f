#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn::test {

/// The number of whole pages within [begin, begin + bytes) that are in memory now (the pages at
/// the ends may hold other data too, and are not counted).
inline std::size_t residentPages(const void* begin, std::size_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (from + page - 1) / page * page;
  const std::uintptr_t end = (from + bytes) / page * page;
  if(end <= first)
    return 0;
  std::vector<unsigned char> states((end - first) / page);
  if(::mincore(reinterpret_cast<void*>(first), end - first, states.data()) != 0)
    return 0;
  std::size_t count = 0;
  for(unsigned char state : states)
    count += state & 1;
  return count;
}

}  // namespace qn::test
