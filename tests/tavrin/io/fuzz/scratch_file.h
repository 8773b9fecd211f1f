#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qn::fuzz {

/// A temporary file of the process, with the given suffix (readers choose their format by it),
/// removed at exit; rewritten with each input by `writeScratch`. Not thread-safe.
class ScratchFile {
public:
  explicit ScratchFile(const std::string& suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/qn-fuzz-XXXXXX" + suffix;
    int fd = ::mkstemps(path_.data(), static_cast<int>(suffix.size()));
    if(fd < 0)
      std::abort();
    ::close(fd);
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// Replaces the file's bytes; aborts when the file cannot be written (no input's fault).
  const std::string& write(const void* data, std::size_t size) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if(f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
      std::abort();
    return path_;
  }

  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace qn::fuzz
