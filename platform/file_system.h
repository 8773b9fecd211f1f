#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// The process's current directory. False when the system cannot give it. Thread-safe.
bool currentDirectory(std::string& out);

/// The user's home directory: $HOME when it is set and not empty, else the password database's
/// entry for the real user. False when neither gives one. Thread-safe.
bool homeDirectory(std::string& out);

/// 0 when the name exists (an existence-only access test), else the C library error number.
int accessExists(const std::string& name);

/// What the status query of a file gives.
struct FileStatus {
  bool isDirectory = false;
  std::uint64_t size = 0;
};

/// 0 and the status of the named file on success, else the C library error number.
int fileStatus(const std::string& name, FileStatus& status);

/// Takes an exclusive advisory lock on a directory without waiting; the lock lasts until the
/// returned descriptor is closed, or the process ends in any way. -1 when the directory cannot be
/// opened or another open of it holds the lock. Thread-safe.
int lockDirectory(const std::string& path);

/// Closes the descriptor of lockDirectory, releasing the lock; nothing for -1.
void unlockDirectory(int descriptor);

/// Removes a file or a directory with everything in it, at any depth (names are resolved one
/// level at a time, so no path length limit applies), never following symbolic links. 0 on
/// success or when nothing is there, else the C library error number of the first failure, which
/// ends the removal. Thread-safe for different trees.
int removeTree(const std::string& path);

}  // namespace platform
