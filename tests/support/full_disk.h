#pragma once

#include <string>

namespace qn::test {

/// A small tmpfs mounted on a new folder for the life of the object, to be filled up so that
/// every later write to it fails. Mounting needs the right to mount (root, or a user namespace);
/// when it is missing, mounted() is false and why() says so. Not thread-safe.
class SmallTmpfs {
public:
  /// Mounts a tmpfs of `bytes` on `folder` (created when missing).
  SmallTmpfs(const std::string& folder, unsigned long bytes = 1 << 20);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& folder() const { return folder_; }
  /// Takes all the space that is left but `leave` bytes (whole pages), so that a write needing
  /// more fails. False when the space could not be taken.
  bool fill(unsigned long leave = 0);
  /// Makes the mount read-only (or writable again).
  bool setReadOnly(bool readOnly);

private:
  std::string folder_, why_;
  bool mounted_ = false;
};

/// Makes one existing file read-only for the process while the object lives: by its mode for an
/// ordinary user, by a read-only bind mount of the file on itself for root (whom modes do not
/// stop). active() is false, with why(), when neither is possible. Not thread-safe.
class ReadOnlyFile {
public:
  explicit ReadOnlyFile(const std::string& name);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool active() const { return active_; }
  const std::string& why() const { return why_; }

private:
  std::string name_, why_;
  unsigned savedMode_ = 0;
  bool active_ = false, mounted_ = false;
};

/// Lowers the largest file size this process may write to `bytes` while it lives (writes beyond
/// it fail with EFBIG, the signal they raise ignored): a full disk for files of the process and
/// of the children it starts. Not thread-safe.
class FileSizeLimit {
public:
  explicit FileSizeLimit(unsigned long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

private:
  unsigned long long savedSoft_ = 0;
  void (*savedHandler_)(int) = nullptr;
  bool handlerSaved_ = false;
  bool active_ = false;
};

}  // namespace qn::test
