/*
 * Holds at most one file mapping at a time, with a non-negative descriptor as the sign that one
 * exists.
 */
#include "tavrin/common/memory_mapped_file.h"

#include <cerrno>

#include "platform/file_mapping.h"

namespace tavrin {
namespace io {

void MemoryMappedFile::map(const std::string& path, std::error_code& error) {
  error.clear();
  if(path.empty()) {
    error = std::error_code(EINVAL, std::generic_category());
    return;
  }
  platform::FileMapping mapping;
  if(int rc = platform::mapWholeFile(path, mapping); rc != 0) {
    error = std::error_code(rc, std::system_category());
    return;
  }
  // The old mapping goes only after the new one has succeeded, and before the fields that describe
  // it are overwritten.
  unmap();
  fileHandle_ = mapping.descriptor;
  mappingHandle_ = mapping.data;
  data_ = static_cast<const char*>(mapping.data);
  length_ = mappedLength_ = mapping.length;
  ownsHandle_ = true;
}

void MemoryMappedFile::unmap() {
  if(fileHandle_ < 0)
    return;
  platform::FileMapping mapping;
  mapping.descriptor = fileHandle_;
  mapping.data = mappingHandle_;
  mapping.length = mappedLength_;
  platform::unmapFile(mapping, ownsHandle_);
  // Resetting the fields turns a second call, such as the destructor's, into a no-op.
  data_ = nullptr;
  length_ = mappedLength_ = 0;
  fileHandle_ = -1;
  mappingHandle_ = nullptr;
  ownsHandle_ = false;
}

}  // namespace io
}  // namespace tavrin
