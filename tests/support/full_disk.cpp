/*
 * Makes writes fail on demand in three ways: a tmpfs that can be filled, a file made read-only,
 * and a lowered file size limit. Each constructor records which of its steps succeeded, and the
 * destructor undoes just those, so an object whose setup failed is harmless to destroy.
 */
#include "tests/support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace qn::test {

// The result of mkdir is not checked, since the folder may exist already; if it could not be made,
// the mount fails and why_ tells.
SmallTmpfs::SmallTmpfs(const std::string& folder, unsigned long bytes) : folder_(folder) {
  ::mkdir(folder.c_str(), 0755);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if(mounted_)
    ::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallTmpfs::fill(unsigned long leave) {
  // The space to leave is held by a file that goes once the rest is taken.
  const std::string spare = folder_ + "/.spare";
  if(leave > 0) {
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool held = fd >= 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(leave)) == 0;
    if(fd >= 0)
      ::close(fd);
    if(!held)
      return false;
  }
  const std::string name = folder_ + "/.fill";
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if(fd < 0)
    return false;
  struct statvfs vfs {};
  bool ok = ::fstatvfs(fd, &vfs) == 0;
  const off_t free = static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize);
  // posix_fallocate rejects a length of 0, so a full disk skips it.
  ok = ok && (free == 0 || ::posix_fallocate(fd, 0, free) == 0);
  // Whatever the allocation left is taken a byte at a time.
  char byte = 'x';
  // A failing pwrite is the expected way out and leaves ok true: it proves that no byte is left.
  for(off_t at = free; ok; ++at)
    if(::pwrite(fd, &byte, 1, at) != 1)
      break;
  ::close(fd);
  // The unlink stands first so that the spare file goes even when filling failed.
  if(leave > 0)
    ok = ::unlink(spare.c_str()) == 0 && ok;
  return ok;
}

bool SmallTmpfs::setReadOnly(bool readOnly) {
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  return mounted_ && ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, nullptr) == 0;
}

ReadOnlyFile::ReadOnlyFile(const std::string& name) : name_(name) {
  struct stat st {};
  if(::stat(name.c_str(), &st) != 0) {
    why_ = name + " does not exist";
    return;
  }
  // Keeps the permission, set-id and sticky bits without the file type, ready for chmod.
  savedMode_ = st.st_mode & 07777;
  if(::geteuid() != 0) {
    active_ = ::chmod(name.c_str(), 0444) == 0;
    if(!active_)
      why_ = std::string("cannot change the mode: ") + std::strerror(errno);
    return;
  }
  if(::mount(name.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("cannot bind-mount the file: ") + std::strerror(errno);
    return;
  }
  // Set before the remount, because a bind mount takes its read-only flag only in a second step;
  // if that fails, the destructor still has to detach the mount.
  mounted_ = true;
  active_ = ::mount(nullptr, name.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if(!active_)
    why_ = std::string("cannot make the bind mount read-only: ") + std::strerror(errno);
}

ReadOnlyFile::~ReadOnlyFile() {
  if(mounted_)
    ::umount2(name_.c_str(), MNT_DETACH);
  else if(active_)
    ::chmod(name_.c_str(), savedMode_);
}

FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
  struct rlimit limit {};
  if(::getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return;
  savedSoft_ = limit.rlim_cur;
  // By default SIGXFSZ ends the process. An ignored signal stays ignored across exec, so started
  // children get EFBIG too.
  savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  handlerSaved_ = savedHandler_ != SIG_ERR;
  // The hard limit is left alone, which lets the destructor raise the soft one again without
  // privileges.
  limit.rlim_cur = bytes;
  active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if(active_) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = savedSoft_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if(handlerSaved_)
    std::signal(SIGXFSZ, savedHandler_);
}

}  // namespace qn::test
