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

}  // namespace platform
