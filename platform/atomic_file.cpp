/*
 * Replaces a file as a whole: new bytes go to a hidden neighbour of the target, which takes over
 * the final name once they are flushed. AtomicFileWriter expects open(), any number of write()
 * calls, then commit(); a failing system call on the way records its message and discards the
 * neighbour, as does the destructor when nothing was committed. A small table of pending names,
 * shared by all writers, lets a signal handler remove such files on an interrupt.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain of symbolic links

std::string directoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if(slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

std::string baseOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The name the chain of symbolic links starting at `name` ends in (which may not exist), and
// whether the chain passes through the descriptor links of /proc. False for a loop.
bool followLinks(const std::string& name, std::string& result, bool& throughDescriptor) {
  std::string current = name;
  throughDescriptor = startsWith(current, "/proc/") || startsWith(current, "/dev/fd/");
  for(int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // A name that cannot be examined also ends the chain, which is how a target that does not
    // exist yet gets its result.
    if(::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = current;
      return true;
    }
    // Links in /proc can report size 0, hence the fallback. The extra byte tells a complete read
    // from a cut one: a 10-byte link read into 11 bytes returns 10, while 11 means the buffer must
    // grow.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for(;;) {
      const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
      if(n < 0)
        return false;
      if(static_cast<std::size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(n));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    std::string next(buffer.begin(), buffer.end());
    if(next.empty() || next[0] != '/')
      next = directoryOf(current) + "/" + next;
    current = std::move(next);
    throughDescriptor = throughDescriptor || startsWith(current, "/proc/") || startsWith(current, "/dev/fd/");
  }
  return false;
}

std::string randomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  // sizeof counts the closing null: 63 - 2 gives 61, the index of the last of 62 characters.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kLetters)) - 2);
  std::string suffix(8, 'x');
  for(char& c : suffix)
    c = kLetters[pick(generator)];
  return suffix;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string target) : target(std::move(target)) {}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

namespace {

// New files that an interrupt must not leave behind. The handler may only read these: fixed
// slots of plain characters, each published through its flag.
constexpr int kSlots = 8;
constexpr std::size_t kPathBytes = 4096;
char pendingPaths[kSlots][kPathBytes];
std::atomic<bool> pendingUsed[kSlots];

// Gives -1 for a path of 4096 characters or more, which leaves no room for the terminator, or when
// all 8 slots are taken; the file is still written, but an interrupt leaves it behind.
int registerPending(const std::string& path) {
  if(path.size() >= kPathBytes)
    return -1;
  for(int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if(pendingUsed[i].load() || !pendingUsed[i].compare_exchange_strong(expected, true))
      continue;
    std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return i;
  }
  return -1;
}

void releasePending(int& slot) {
  if(slot >= 0)
    pendingUsed[slot].store(false);
  slot = -1;
}

// Makes only calls allowed in a signal handler. The raised signal stays blocked while the handler
// runs, so the default action follows when it returns.
extern "C" void removePendingAndEnd(int sig) {
  const int saved = errno;
  for(int i = 0; i < kSlots; ++i)
    if(pendingUsed[i].load())
      ::unlink(pendingPaths[i]);
  // The default action then ends the process as the signal would have.
  ::signal(sig, SIG_DFL);
  errno = saved;
  ::raise(sig);
}

}  // namespace

void removeNewFilesOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = removePendingAndEnd;
  sigemptyset(&action.sa_mask);
  for(int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &action, nullptr);
}

// Keeps the first message, and builds it before discard(), whose system calls may change errno and
// which clears the temporaryName some messages quote.
bool AtomicFileWriter::fail(const std::string& what, int errorNumber) {
  if(failure.empty())
    failure = what + ": " + std::strerror(errorNumber);
  discard();
  return false;
}

bool AtomicFileWriter::open() {
  bool throughDescriptor = false;
  if(!followLinks(target, finalName, throughDescriptor))
    return fail("cannot follow the links of " + target, ELOOP);
  // The new file must lie beside the final one, because rename() cannot cross file systems. Taking
  // the end of the link chain keeps the links themselves in place.
  const std::string directory = directoryOf(finalName);
  // Created with the mode a new file gets (the umask applies), then given the old file's mode.
  for(int attempt = 0; attempt < 100; ++attempt) {
    // For /data/a.txt this gives a name such as /data/.a.txt.k3Xb9QaZ; O_EXCL makes a name already
    // in use fail with EEXIST, and another suffix is tried.
    const std::string name = directory + "/." + baseOf(finalName) + "." + randomSuffix();
    descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if(descriptor >= 0) {
      temporaryName = name;
      pendingSlot = registerPending(name);
      break;
    }
    if(errno != EEXIST)
      return fail("cannot create a file in " + directory, errno);
  }
  if(descriptor < 0)
    return fail("cannot create a file in " + directory, EEXIST);
  struct stat old {};
  if(::stat(finalName.c_str(), &old) == 0 && ::fchmod(descriptor, old.st_mode & 07777) != 0)
    return fail("cannot set the mode of " + temporaryName, errno);
  written = 0;
  return true;
}

bool AtomicFileWriter::write(const void* data, std::size_t size) {
  if(descriptor < 0) {
    if(failure.empty())
      failure = "the file " + target + " is not open";
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while(size > 0) {
    const ssize_t n = ::write(descriptor, bytes, size);
    if(n < 0) {
      if(errno == EINTR)
        continue;
      return fail("cannot write " + temporaryName, errno);
    }
    // Treating zero bytes as a full disk keeps the loop from spinning without progress.
    if(n == 0)
      return fail("cannot write " + temporaryName, ENOSPC);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    written += static_cast<unsigned long long>(n);
  }
  return true;
}

bool AtomicFileWriter::commit() {
  if(descriptor < 0) {
    if(failure.empty())
      failure = "the file " + target + " is not open";
    return false;
  }
  // Flushed before the rename, or after a crash the final name could refer to a file whose data
  // never reached the disk.
  if(::fsync(descriptor) != 0)
    return fail("cannot flush " + temporaryName + " to disk", errno);
  // What the file system holds must be what was written, whatever the writes reported.
  struct stat st {};
  if(::fstat(descriptor, &st) != 0)
    return fail("cannot check " + temporaryName, errno);
  if(static_cast<unsigned long long>(st.st_size) != written) {
    failure = "the file system kept " + std::to_string(st.st_size) + " of the " + std::to_string(written)
              + " bytes written to " + temporaryName;
    discard();
    return false;
  }
  // Forgotten before the close, because a failed close() may already have released the number;
  // discard() would then close it again, perhaps hitting a file another thread has just opened.
  const int fd = descriptor;
  descriptor = -1;
  if(::close(fd) != 0)
    return fail("cannot close " + temporaryName, errno);
  if(::rename(temporaryName.c_str(), finalName.c_str()) != 0)
    return fail("cannot replace " + finalName, errno);
  // Released after the rename, so an interrupt before it still removes the new file; in between,
  // the handler's unlink() finds no such name.
  releasePending(pendingSlot);
  temporaryName.clear();
  // The new name itself lives in the directory, which is flushed for it to survive a crash.
  const int dir = ::open(directoryOf(finalName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if(dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void AtomicFileWriter::discard() {
  if(descriptor >= 0) {
    ::close(descriptor);
    descriptor = -1;
  }
  if(!temporaryName.empty()) {
    ::unlink(temporaryName.c_str());
    releasePending(pendingSlot);
    temporaryName.clear();
  }
}

bool writeFileAtomically(const std::string& target, const std::string& bytes, std::string& error) {
  AtomicFileWriter writer(target);
  if(writer.open() && writer.write(bytes.data(), bytes.size()) && writer.commit())
    return true;
  error = writer.error();
  return false;
}

// True for a regular file or a name that does not exist yet. A rename would put a plain file in
// place of a device or pipe, and cannot reach an open descriptor behind /dev/fd/3, so these give
// false.
bool replacedByRename(const std::string& name) {
  std::string final;
  bool throughDescriptor = false;
  if(!followLinks(name, final, throughDescriptor) || throughDescriptor)
    return false;
  struct stat st {};
  if(::stat(final.c_str(), &st) != 0)
    return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// Returns 0 or the errno value; an existing alias is not overwritten but gives EEXIST.
int linkFile(const std::string& existing, const std::string& alias) {
  return ::link(existing.c_str(), alias.c_str()) == 0 ? 0 : errno;
}

// Unlike linkFile(), this can replace an existing file; across file systems it gives EXDEV.
int renameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
