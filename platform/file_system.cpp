/*
 * Wraps system calls that look up directories and file status, lock a directory and remove a whole
 * tree. Failures come back as false, -1 or an errno value. The functions share no state; the one
 * tie between calls is the descriptor from lockDirectory, which unlockDirectory closes to release
 * the lock.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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
    // Only ERANGE means that the buffer was too small. The limit is tested before doubling, so a
    // buffer of 2^24 bytes still grows once and the last try has 2^25.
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
  // sysconf gives -1 when the system names no size; 4096 is then a first guess, which the loop
  // below doubles on ERANGE.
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

namespace platform {

int lockDirectory(const std::string& path) {
  // O_CLOEXEC keeps a program started later from inheriting the descriptor, which would hold the
  // lock after this process closed its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if(fd < 0)
    return -1;
  if(::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlockDirectory(int descriptor) {
  if(descriptor >= 0)
    ::close(descriptor);
}

int removeTree(const std::string& path) {
  // unlink removes a file or the symbolic link itself, but refuses a directory with EISDIR or
  // EPERM. EPERM can also concern a plain file; the O_DIRECTORY open below then fails and ends the
  // removal.
  if(::unlink(path.c_str()) == 0 || errno == ENOENT)
    return 0;
  if(errno != EISDIR && errno != EPERM)
    return errno;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if(fd < 0)
    return errno;
  // One descriptor at a time, whatever the depth: the way back up is "..", with the names of the
  // folders gone through kept here.
  std::vector<std::string> names;
  // Each pass deletes files until it meets a subdirectory and enters it, or finds the folder empty
  // and climbs. For path/a/b, names grows to a, b; then b is removed from a, a from path, and
  // rmdir takes path itself.
  for(;;) {
    // closedir closes the descriptor it was given, so a duplicate is listed and fd stays usable.
    // The two share a read position, which is at the start because fd is freshly opened before
    // every pass.
    const int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if(dir == nullptr) {
      const int error = errno;
      if(listing >= 0)
        ::close(listing);
      ::close(fd);
      return error;
    }
    std::string subdirectory;
    int error = 0;
    while(const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if(name == "." || name == "..")
        continue;
      bool isDirectory = entry->d_type == DT_DIR;
      // Some file systems don't report the entry type. The query doesn't follow links, so a link
      // to a directory is unlinked and not entered.
      if(entry->d_type == DT_UNKNOWN) {
        struct stat status {};
        isDirectory = ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
      }
      if(isDirectory) {
        subdirectory = name;
        break;
      }
      if(::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        break;
      }
    }
    ::closedir(dir);
    if(error != 0) {
      ::close(fd);
      return error;
    }
    if(!subdirectory.empty()) {
      const int child = ::openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if(child < 0) {
        error = errno;
        ::close(fd);
        return error;
      }
      ::close(fd);
      fd = child;
      names.push_back(subdirectory);
      continue;
    }
    // Empty now: remove it from its parent.
    if(names.empty()) {
      ::close(fd);
      return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    }
    // The parent is reached through fd, so it must be opened before fd is closed.
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = parent < 0 ? errno : 0;
    ::close(fd);
    if(parent < 0)
      return error;
    if(::unlinkat(parent, names.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      error = errno;
      ::close(parent);
      return error;
    }
    names.pop_back();
    fd = parent;
  }
}

}  // namespace platform
