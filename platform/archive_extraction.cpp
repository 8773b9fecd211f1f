#include "platform/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr size_t kBlockSize = 10240;
// A model's files compress by a small factor (weights barely at all); an archive that expands by
// far more than this is no model.
constexpr std::uint64_t kExpansionFactor = 64;
constexpr std::uint64_t kMinimumBytes = std::uint64_t{16} << 20;
// A model is a handful of files.
constexpr std::uint64_t kMaximumEntries = 4096;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string errorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

std::string systemError(int error) {
  return std::strerror(error);
}

// Why an entry is refused before the library sees it, or nullptr for an entry that may be
// written. The library checks ".." and symbolic links in the joined path itself; an absolute name
// has to be caught here, since the joined path is always absolute.
const char* refusal(archive_entry* entry, const std::string& name) {
  if(name.empty())
    return "Invalid empty pathname";
  if(name.front() == '/')
    return "Path is absolute";
  if(archive_entry_hardlink(entry) != nullptr)
    return "Hard links are not extracted";
  switch(archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "Symbolic links are not extracted";
    case AE_IFCHR:
    case AE_IFBLK:
      return "Devices are not extracted";
    case AE_IFIFO:
      return "FIFOs are not extracted";
    default:
      return "Only regular files and directories are extracted";
  }
}

// Writes one file's data, which the library has created empty. The library's own disk writer
// only warns about a failed write and truncates silently, so the data is written here, where
// every write and the close are checked. False after reporting.
bool copyArchiveData(archive* reader, const std::string& path, const std::string& name, archive_entry* entry,
                     const ExtractionOutput& output, const ExtractionReport& report) {
  const la_int64_t size = archive_entry_size(entry);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if(fd < 0) {
    report("archive_write_data_block()", name + ": " + systemError(errno));
    return false;
  }
  bool ok = true;
  auto fail = [&](const char* call, const std::string& text) {
    if(ok)
      report(call, name + ": " + text);
    ok = false;
  };
  while(ok) {
    const void* buffer = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int result = archive_read_data_block(reader, &buffer, &length, &offset);
    if(result == ARCHIVE_EOF)
      break;
    if(result != ARCHIVE_OK) {
      fail("archive_read_data_block()", errorText(reader));
      break;
    }
    if(offset < 0 || offset > size || static_cast<la_int64_t>(length) > size - offset) {
      fail("archive_write_data_block()", "Data beyond the entry's size");
      break;
    }
    const char* data = static_cast<const char*>(buffer);
    while(length > 0) {
      const ssize_t written = output.write ? output.write(fd, data, length, static_cast<off_t>(offset))
                                           : ::pwrite(fd, data, length, static_cast<off_t>(offset));
      if(written < 0 && errno == EINTR)
        continue;
      if(written <= 0) {
        fail("archive_write_data_block()", written < 0 ? systemError(errno) : std::string("Short write"));
        break;
      }
      data += written;
      length -= static_cast<size_t>(written);
      offset += written;
    }
  }
  // A hole at the end of a sparse entry is not written by any block.
  if(ok && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    fail("archive_write_finish_entry()", systemError(errno));
  if(ok) {
    const struct timespec times[2] = {{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
                                      {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    ::futimens(fd, times);
  }
  // A delayed write error shows only at the close.
  const int closed = output.close ? output.close(fd) : ::close(fd);
  if(closed != 0)
    fail("archive_write_finish_entry()", systemError(errno));
  return ok;
}

}  // namespace

ExtractionLimits installLimits(std::uint64_t archiveSize, std::uint64_t freeBytes) {
  ExtractionLimits limits;
  const std::uint64_t expanded = archiveSize > limits.maxBytes / kExpansionFactor ? limits.maxBytes
                                                                                   : archiveSize * kExpansionFactor;
  limits.maxBytes = std::min(std::max(expanded, kMinimumBytes), freeBytes);
  limits.maxEntries = kMaximumEntries;
  return limits;
}

std::uint64_t freeSpace(const std::string& directory) {
  struct statvfs status {};
  if(::statvfs(directory.c_str(), &status) != 0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

bool extractTarGz(int descriptor, const std::string& directory, std::vector<std::string>& entries,
                  const ExtractionReport& report, const ExtractionLimits& limits, const ExtractionOutput& output) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  // Absolute names are refused above, before the join.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  if(archive_read_open_fd(reader.get(), descriptor, kBlockSize) != ARCHIVE_OK) {
    report("archive_read_open_filename()", errorText(reader.get()));
    return false;
  }
  const std::string base = directory.empty() || directory.back() != '/' ? directory + "/" : directory;
  std::uint64_t bytes = 0;
  std::uint64_t written = 0;
  for(;;) {
    archive_entry* entry = nullptr;
    int result = archive_read_next_header(reader.get(), &entry);
    if(result == ARCHIVE_EOF) {
      // Closing applies the directories' deferred modification times.
      archive_write_close(writer.get());
      return true;
    }
    if(result < ARCHIVE_OK) {
      report("archive_read_next_header()", errorText(reader.get()));
      if(result < ARCHIVE_WARN)
        return false;
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const bool isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
    if(const char* reason = refusal(entry, name)) {
      report("archive_write_header()", name + ": " + reason);
      continue;
    }
    const la_int64_t size = isDirectory ? 0 : archive_entry_size(entry);
    if(size < 0) {
      report("archive_write_header()", name + ": Invalid size");
      return false;
    }
    if(written >= limits.maxEntries) {
      report("archive_write_header()", name + ": The archive holds more than " + std::to_string(limits.maxEntries)
                                           + " entries, more than any model");
      return false;
    }
    if(static_cast<std::uint64_t>(size) > limits.maxBytes - bytes) {
      report("archive_write_header()", name + ": The archive extracts to more than " + std::to_string(limits.maxBytes)
                                           + " bytes, more than any model or than the free space");
      return false;
    }
    bytes += static_cast<std::uint64_t>(size);
    ++written;
    const std::string path = base + name;
    archive_entry_set_pathname(entry, path.c_str());
    // Permissions are not restored: a hostile mode must not leave a folder nobody can clean up.
    archive_entry_set_perm(entry, isDirectory ? 0755 : 0644);
    // The library creates the file empty; its data is written by copyArchiveData.
    archive_entry_set_size(entry, 0);
    result = archive_write_header(writer.get(), entry);
    if(result < ARCHIVE_OK) {
      report("archive_write_header()", name + ": " + errorText(writer.get()));
      result = archive_write_finish_entry(writer.get());
      if(result < ARCHIVE_OK) {
        report("archive_write_finish_entry()", errorText(writer.get()));
        if(result < ARCHIVE_WARN)
          return false;
      }
      continue;
    }
    entries.push_back(isDirectory && name.back() != '/' ? name + "/" : name);
    result = archive_write_finish_entry(writer.get());
    if(result < ARCHIVE_OK) {
      report("archive_write_finish_entry()", errorText(writer.get()));
      if(result < ARCHIVE_WARN)
        return false;
    }
    if(!isDirectory) {
      archive_entry_set_size(entry, size);
      if(!copyArchiveData(reader.get(), path, name, entry, output, report))
        return false;
    }
  }
}

}  // namespace platform
