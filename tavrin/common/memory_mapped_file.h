#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tavrin {
namespace io {

/// Read-only access to a whole file through the system's file mapping. Failures come back as
/// error codes, never as exceptions or fatal checks. Used by one thread at a time.
class MemoryMappedFile {
public:
  MemoryMappedFile() = default;
  ~MemoryMappedFile() { unmap(); }
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  /// Maps the whole file. On success the object holds the new mapping (the old one is released
  /// only then); on failure the error is set and the object keeps what it held. An empty path
  /// gives the generic "invalid argument" error; an empty file cannot be mapped.
  void map(const std::string& path, std::error_code& error);
  /// Releases the mapping; nothing happens when there is none.
  void unmap();

  const char* data() const { return data_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t mappedLength() const { return mappedLength_; }
  bool isMapped() const { return fileHandle_ >= 0; }

private:
  const char* data_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t mappedLength_ = 0;
  int fileHandle_ = -1;
  const void* mappingHandle_ = nullptr;  // the view as the system returned it
  bool ownsHandle_ = false;
};

}  // namespace io
}  // namespace tavrin
