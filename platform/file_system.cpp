#include "platform/file_system.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

bool currentDirectory(std::string& out) {
  // No fixed limit: grow the buffer until the whole name fits.
  std::vector<char> buffer(256);
  while(::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if(errno != ERANGE || buffer.size() > (std::size_t{1} << 24))
      return false;
    buffer.resize(buffer.size() * 2);
  }
  out = buffer.data();
  return true;
}

bool homeDirectory(std::string& out) {
  const char* home = std::getenv("HOME");
  if(home != nullptr && *home != '\0') {
    out = home;
    return true;
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
        && buffer.size() < (std::size_t{1} << 20))
    buffer.resize(buffer.size() * 2);
  if(rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return false;
  out = found->pw_dir;
  return true;
}

int accessExists(const std::string& name) {
  return ::access(name.c_str(), F_OK) == 0 ? 0 : errno;
}

int fileStatus(const std::string& name, FileStatus& status) {
  struct stat st {};
  if(::stat(name.c_str(), &st) != 0)
    return errno;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

}  // namespace platform
