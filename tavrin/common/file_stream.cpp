/*
 * Implements file streams that read and write plain or gzip data, and a temporary file built on
 * the output stream. Each stream starts without a buffer, opens a file buffer, and for ".gz" puts
 * a zstr buffer on top of it. Closing runs from the top down: flush, end the gzip data, detach the
 * buffer, close the file.
 */
#include "tavrin/common/file_stream.h"

#include <cerrno>
#include <cstdlib>

#include "platform/temporary_file.h"
#include "tavrin/common/utils.h"
#include "tavrin/zstr/zstr.h"

namespace tavrin {
namespace io {

using utils::endsWith;

InputFileStream::InputFileStream(const std::string& file) : std::istream(nullptr) {
  ABORT_IF(endsWith(file, "|"), "Pipe syntax not supported in this build of Tavrin: {}", file);
  ABORT_IF(!Pathie::Path(file).exists(), "File '{}' does not exist", file);
  path_ = Pathie::Path(file);
  auto fileBuffer = std::make_unique<std::filebuf>();
  // Cleared so that the message cannot report an error left by an earlier call.
  errno = 0;
  if(fileBuffer->open(file, std::ios::in | std::ios::binary) == nullptr)
    ABORT("Error opening file ({}): {}", errno, path_.text());
  fileBuffer_ = std::move(fileBuffer);
  if(endsWith(file, ".gz")) {
    // The gzip buffer works through a raw pointer to fileBuffer_. It is declared after fileBuffer_
    // and is therefore destroyed first.
    gzipBuffer_ = std::make_unique<zstr::istreambuf>(fileBuffer_.get());
    rdbuf(gzipBuffer_.get());
  } else {
    rdbuf(fileBuffer_.get());
  }
  clear();
}

InputFileStream::~InputFileStream() {
  // The istream base outlives the members, so it lets go of the buffer before they are destroyed.
  rdbuf(nullptr);
}

OutputFileStream::OutputFileStream() : std::ostream(nullptr) {}

OutputFileStream::OutputFileStream(const std::string& file) : std::ostream(nullptr), path_(file) {
  auto fileBuffer = std::make_unique<std::filebuf>();
  if(fileBuffer->open(file, std::ios::out | std::ios::trunc | std::ios::binary) == nullptr)
    ABORT("File cannot be opened");
  fileBuffer_ = std::move(fileBuffer);
  if(Pathie::Path(path_.extension()) == Pathie::Path(".gz")) {
    gzipBuffer_ = std::make_unique<zstr::ostreambuf>(fileBuffer_.get());
    rdbuf(gzipBuffer_.get());
  } else {
    rdbuf(fileBuffer_.get());
  }
  clear();
}

bool OutputFileStream::closeQuietly() {
  if(closed_)
    return true;
  // Set before the steps run, so a failed close is not repeated by the destructor. Later calls
  // return true even then.
  closed_ = true;
  if(fileBuffer_ == nullptr)
    return true;
  // The flush closes the current gzip member; closing the gzip buffer adds the last, empty one.
  flush();
  bool ok = !fail();
  if(gzipBuffer_) {
    try {
      // The call stands before "&& ok" so that it runs even after a failed flush; the file close
      // below follows the same pattern.
      ok = gzipBuffer_->close() == 0 && ok;
    } catch(const std::exception&) {
      ok = false;
    }
  }
  // A stream without a buffer is bad, so later writes fail. That is also why fail() is read before
  // this point.
  rdbuf(nullptr);
  ok = fileBuffer_->close() != nullptr && ok;
  if(!ok)
    setstate(std::ios::badbit);
  return ok;
}

void OutputFileStream::close() {
  if(closed_)
    return;
  ABORT_IF(!closeQuietly(), "Error writing to file '{}'", path_.text());
}

OutputFileStream::~OutputFileStream() {
  if(!closeQuietly())
    logAtLevel("general", "error", "Error writing to file '{}'", path_.text());
  rdbuf(nullptr);
}

TemporaryFile::TemporaryFile(const std::string& base) {
  std::string dir = base;
  // Only "/tmp" itself and paths under it follow $TMP; "/tmpfiles" is a directory of its own.
  if(dir == "/tmp" || dir.compare(0, 5, "/tmp/") == 0) {
    const char* tmp = std::getenv("TMP");
    if(tmp != nullptr && *tmp != '\0')
      dir = tmp;
  }
  MakeTemp(dir);
  try {
    input_ = std::make_unique<InputFileStream>(path_.text());
  } catch(...) {
    // The destructor does not run for an object whose constructor throws, so the new file is
    // removed here.
    platform::removeFile(path_.text());
    throw;
  }
}

void TemporaryFile::MakeTemp(const std::string& base) {
  std::string name;
  // Creates the file and reserves its unique name. The descriptor stays open until the stream has
  // opened the same name, and each failure path removes the file.
  int fd = platform::createTemporaryFile(base.empty() ? "/tmp" : base, "tavrin.", name);
  ABORT_IF(fd < 0, "Error while making a temporary based on '{}'", base);
  auto fileBuffer = std::make_unique<std::filebuf>();
  if(fileBuffer->open(name, std::ios::out | std::ios::binary) == nullptr) {
    platform::closeDescriptor(fd);
    platform::removeFile(name);
    ABORT("File {} cannot be temp opened", name);
  }
  fileBuffer_ = std::move(fileBuffer);
  rdbuf(fileBuffer_.get());
  clear();
  path_ = Pathie::Path(name);
  if(!platform::closeDescriptor(fd)) {
    platform::removeFile(name);
    ABORT("Can't close file descriptor");
  }
}

TemporaryFile::~TemporaryFile() {
  // Runs before the base destructor closes the stream. On POSIX an open file can be removed by
  // name and lives on until its last descriptor closes.
  platform::removeFile(path_.text());
  input_.reset();
}

// "abc\r" becomes "abc". A last line without a newline sets eof but not fail, so it loses its
// carriage return too.
std::istream& getline(std::istream& in, std::string& line) {
  std::getline(in, line);
  ABORT_IF(in.bad(), "Error reading from stream");
  if(!in.fail() && !line.empty() && line.back() == '\r')
    line.pop_back();
  return in;
}

}  // namespace io
}  // namespace tavrin
