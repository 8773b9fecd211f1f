#include "platform/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace platform {
namespace {

constexpr size_t kBlockSize = 10240;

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

// Copies the current entry's data blocks to the disk writer; the library's result code.
int copyArchiveData(archive* reader, archive* writer, const ExtractionReport& report) {
  for(;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int result = archive_read_data_block(reader, &buffer, &size, &offset);
    if(result == ARCHIVE_EOF)
      return ARCHIVE_OK;
    if(result != ARCHIVE_OK) {
      report("archive_read_data_block()", errorText(reader));
      return result;
    }
    la_ssize_t written = archive_write_data_block(writer, buffer, size, offset);
    if(written != ARCHIVE_OK) {
      report("archive_write_data_block()", errorText(writer));
      return static_cast<int>(written);
    }
  }
}

}  // namespace

bool extractTarGz(int descriptor, const std::string& directory, std::vector<std::string>& entries,
                  const ExtractionReport& report) {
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
    archive_entry_set_pathname(entry, (base + name).c_str());
    // Permissions are not restored: a hostile mode must not leave a folder nobody can clean up.
    archive_entry_set_perm(entry, isDirectory ? 0755 : 0644);
    result = archive_write_header(writer.get(), entry);
    if(result < ARCHIVE_OK) {
      report("archive_write_header()", name + ": " + errorText(writer.get()));
    } else {
      entries.push_back(isDirectory && name.back() != '/' ? name + "/" : name);
      if(archive_entry_size(entry) > 0) {
        result = copyArchiveData(reader.get(), writer.get(), report);
        if(result < ARCHIVE_WARN)
          return false;
      }
    }
    result = archive_write_finish_entry(writer.get());
    if(result < ARCHIVE_OK) {
      report("archive_write_finish_entry()", errorText(writer.get()));
      if(result < ARCHIVE_WARN)
        return false;
    }
  }
}

}  // namespace platform
