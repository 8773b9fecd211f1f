/*
 * Maps a file read-only and hands over the open descriptor together with the view, so that the
 * caller decides at unmapping whether the descriptor is closed too.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int mapWholeFile(const std::string& path, FileMapping& mapping) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd < 0)
    return errno;
  struct stat st {};
  if(::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int error = errno;
    ::close(fd);
    return error;
  }
  if(st.st_size <= 0) {
    ::close(fd);
    return EINVAL;
  }
  void* view = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if(view == MAP_FAILED) {
    int error = errno;
    ::close(fd);
    return error;
  }
  mapping.descriptor = fd;
  mapping.data = view;
  mapping.length = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

void unmapFile(FileMapping& mapping, bool closeDescriptor) {
  if(mapping.data != nullptr)
    ::munmap(const_cast<void*>(mapping.data), static_cast<std::size_t>(mapping.length));
  if(closeDescriptor && mapping.descriptor >= 0)
    ::close(mapping.descriptor);
  // After the reset a second call does nothing. A caller that keeps the descriptor open must copy
  // its number beforehand.
  mapping = FileMapping{};
}

}  // namespace platform
