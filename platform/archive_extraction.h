#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

/// Receives one problem of an extraction: the library call it came after and the reason.
using ExtractionReport = std::function<void(const std::string& call, const std::string& text)>;

/// Extracts a gzip-compressed tar archive, read in 10240-byte blocks from the descriptor's
/// current position, into an existing directory, restoring modification times only.
///
/// Only regular files and directories are written; entries with an absolute path, a ".."
/// component, a path through a symbolic link, and links, devices, FIFOs and sockets are refused
/// and reported (as "archive_write_header()", naming the entry), and the rest goes on. Each
/// entry's path is joined onto the directory, so the process's working directory is never used
/// or changed. The names of the written entries (directories ending in "/") are appended to
/// `entries`. Returns false when the archive cannot be read on; true at its end. Blocks;
/// thread-safe for different directories.
bool extractTarGz(int descriptor, const std::string& directory, std::vector<std::string>& entries,
                  const ExtractionReport& report);

}  // namespace platform
