/*
 * Thin wrappers over the POSIX and C library calls that create, close and remove a temporary file,
 * with failures reported through return values.
 */
#include "platform/temporary_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

int createTemporaryFile(const std::string& directory, const std::string& prefix, std::string& name) {
  std::string pattern = directory;
  if(!pattern.empty() && pattern.back() != '/')
    pattern += '/';
  pattern += prefix + "XXXXXX";
  // mkstemp rewrites the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkstemp(buffer.data());  // O_EXCL, mode 0600
  if(fd < 0)
    return -1;
  name = buffer.data();
  return fd;
}

bool closeDescriptor(int descriptor) {
  return ::close(descriptor) == 0;
}

bool removeFile(const std::string& name) {
  return std::remove(name.c_str()) == 0;
}

}  // namespace platform
