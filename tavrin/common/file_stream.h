#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/pathie/path.h"

namespace zstr {
class istreambuf;
class ostreambuf;
}  // namespace zstr

namespace tavrin {
namespace io {

/// An input stream over a file; a name ending in ".gz" whose content is gzip or zlib data is
/// decoded on the fly. Opening failures are fatal checks. Not thread-safe.
class InputFileStream : public std::istream {
public:
  explicit InputFileStream(const std::string& file);
  ~InputFileStream() override;

private:
  Pathie::Path path_;
  std::unique_ptr<std::filebuf> fileBuffer_;
  std::unique_ptr<zstr::istreambuf> gzipBuffer_;
};

/// An output stream over a file (created or truncated), writing gzip when the extension is
/// ".gz". Call close() to learn whether the last bytes reached the file; the destructor can only
/// log that they did not. Not thread-safe.
class OutputFileStream : public std::ostream {
public:
  explicit OutputFileStream(const std::string& file);
  ~OutputFileStream() override;

  /// Writes count elements exactly as they lie in memory and returns the bytes written; fatal
  /// check "Error writing to file '{}'" when the stream is failed or bad afterwards.
  template <typename T>
  std::size_t write(const T* ptr, std::size_t count = 1) {
    const std::size_t bytes = count * sizeof(T);
    std::ostream::write(reinterpret_cast<const char*>(ptr), static_cast<std::streamsize>(bytes));
    ABORT_IF(fail(), "Error writing to file '{}'", path_.text());
    return bytes;
  }

  /// Flushes, ends the gzip data and closes the file; fatal check "Error writing to file '{}'"
  /// when any of it fails. Later calls do nothing.
  void close();

protected:
  /// No file yet: the path ".", no buffers (for the temporary file).
  OutputFileStream();
  /// Runs the closing steps; false when one failed.
  bool closeQuietly();

  Pathie::Path path_;
  std::unique_ptr<std::filebuf> fileBuffer_;
  std::unique_ptr<zstr::ostreambuf> gzipBuffer_;
  bool closed_ = false;
};

/// A new, uniquely named file ("tavrin." in the base directory) open for writing, removed when
/// the object is destroyed. A base of "/tmp" or under "/tmp/" is replaced by $TMP when set.
class TemporaryFile : public OutputFileStream {
public:
  explicit TemporaryFile(const std::string& base = "/tmp");
  ~TemporaryFile() override;

  /// The file's name.
  std::string fileName() const { return path_.text(); }

private:
  void MakeTemp(const std::string& base);

  std::unique_ptr<InputFileStream> input_;
};

/// Reads one line and drops one trailing carriage return; fatal check "Error reading from
/// stream" when the stream is bad afterwards (a read or decoding error).
std::istream& getline(std::istream& in, std::string& line);

}  // namespace io
}  // namespace tavrin
