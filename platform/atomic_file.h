#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// Replaces a file as a whole or not at all: the new contents go to a new file beside the target
/// (through symbolic links, to the file they name), which is renamed over the target only when
/// every write, the flush to disk, the size check and the close have succeeded. On any failure
/// the target stays as it was and error() says what failed. A file system that reports success
/// while writing nothing (a full disk) is caught by the size check. Not thread-safe; one writer
/// per target at a time.
class AtomicFileWriter {
public:
  explicit AtomicFileWriter(std::string target);
  /// Removes the new file unless it was committed.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  /// Creates the new file, readable and writable as the target is (as a new file would be when
  /// there is none). False, with the reason, when it cannot be created.
  bool open();
  /// Appends the bytes; false once any write has failed.
  bool write(const void* data, std::size_t size);
  /// Flushes, checks and renames the new file over the target; false, target untouched, on any
  /// failure (including an earlier failed write).
  bool commit();
  /// Drops the new file; the target stays as it was.
  void discard();

  /// What failed, with the system's reason; empty while nothing has.
  const std::string& error() const { return failure; }
  /// The file that commit replaces (the target with its symbolic links followed).
  const std::string& destination() const { return finalName; }

private:
  bool fail(const std::string& what, int errorNumber);

  std::string target;
  std::string finalName;
  std::string temporaryName;
  std::string failure;
  int descriptor = -1;
  int pendingSlot = -1;  // where an interrupt finds the new file, or -1
  unsigned long long written = 0;
};

/// From now on SIGINT, SIGTERM and SIGHUP first remove the new files of open AtomicFileWriters
/// (the targets stay as they were), then end the process as the signal would have. For a
/// process whose interruption must leave nothing half-made behind (the command line).
void removeNewFilesOnInterrupt();

/// Writes the whole of `bytes` as the new contents of `target` through an AtomicFileWriter; false
/// with the reason in `error`, the old file kept, on any failure.
bool writeFileAtomically(const std::string& target, const std::string& bytes, std::string& error);

/// True when a new file renamed over `name` would stand for it: the name is missing or names a
/// regular file by path. False for what must be written in place: devices, pipes, sockets,
/// directories, and names that reach a file through an open descriptor (/dev/stdout,
/// /dev/fd/N, /proc/self/fd/N), which stand for that descriptor and not for the file's name.
bool replacedByRename(const std::string& name);

/// Gives an existing file a second name, on the same file system, that keeps its contents
/// however the first name is replaced. 0 or the C library error number.
int linkFile(const std::string& existing, const std::string& alias);
/// Renames a file over another; 0 or the C library error number.
int renameFile(const std::string& from, const std::string& to);

}  // namespace platform
