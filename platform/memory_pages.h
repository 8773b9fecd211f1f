#pragma once

#include <cstddef>

namespace platform {

/// Gives the whole pages within [begin, begin + bytes) of private anonymous memory back to the
/// operating system; the range stays mapped, its content is not kept (Linux gives zeros at the
/// next touch). Returns the bytes given back (0 when the range holds no whole page or the system
/// refuses). Thread-safe.
std::size_t releasePages(void* begin, std::size_t bytes);

/// Gives the system back the free memory the C library's heap keeps, in every arena (glibc's
/// malloc_trim); nothing where the library has no such call. Walks and locks each arena in turn:
/// for now and then, not for a hot path. Thread-safe.
void releaseFreeHeapMemory();

}  // namespace platform
