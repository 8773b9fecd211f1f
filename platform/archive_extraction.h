#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform {

/// Receives one problem of an extraction: the library call it came after and the reason.
using ExtractionReport = std::function<void(const std::string& call, const std::string& text)>;

/// What one extraction may write at most: the sum of the regular files' sizes and the number of
/// entries written.
struct ExtractionLimits {
  std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max();
};

/// How the data of the extracted files reaches the disk: `write` as pwrite (bytes written, or -1
/// with errno set), `close` as close. Tests replace them to make the disk fail; empty members
/// stand for the system calls.
struct ExtractionOutput {
  std::function<ssize_t(int descriptor, const void* data, std::size_t size, off_t offset)> write;
  std::function<int(int descriptor)> close;
};

/// The limits of an install of an archive of `archiveSize` bytes into a folder with `freeBytes`
/// bytes available: far above what any real model extracts to (a model's files compress by a
/// small factor), and never more than the free space.
ExtractionLimits installLimits(std::uint64_t archiveSize, std::uint64_t freeBytes);

/// The bytes available to an unprivileged user in the file system of the folder; the largest
/// value when the system cannot tell.
std::uint64_t freeSpace(const std::string& directory);

/// Extracts a gzip-compressed tar archive, read in 10240-byte blocks from the descriptor's
/// current position, into an existing directory, restoring modification times only.
///
/// Only regular files and directories are written; entries with an absolute path, a ".."
/// component, a path through a symbolic link, and links, devices, FIFOs and sockets are refused
/// and reported (as "archive_write_header()", naming the entry), and the rest goes on. Each
/// entry's path is joined onto the directory, so the process's working directory is never used
/// or changed. The names of the written entries (directories ending in "/") are appended to
/// `entries`.
///
/// Returns false when the archive cannot be read on, when any write of a file fails (a short
/// write, a full disk, a failed close: what was written is then incomplete), and when the archive
/// would go beyond the limits (refused before the entry that would pass them is written). True at
/// the archive's end. Blocks; thread-safe for different directories.
bool extractTarGz(int descriptor, const std::string& directory, std::vector<std::string>& entries,
                  const ExtractionReport& report, const ExtractionLimits& limits = ExtractionLimits(),
                  const ExtractionOutput& output = ExtractionOutput());

}  // namespace platform
