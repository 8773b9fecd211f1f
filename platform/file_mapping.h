#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// A read-only view of a whole file.
struct FileMapping {
  int descriptor = -1;
  const void* data = nullptr;
  std::uint64_t length = 0;
};

/// Opens a file and maps all of it read-only into `mapping`. Returns 0, or the C library error
/// number with nothing left open (an empty file cannot be mapped: EINVAL). Thread-safe.
int mapWholeFile(const std::string& path, FileMapping& mapping);

/// Releases a view made by mapWholeFile and closes its descriptor when asked; resets it.
void unmapFile(FileMapping& mapping, bool closeDescriptor);

}  // namespace platform
