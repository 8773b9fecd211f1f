#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>

struct z_stream_s;

namespace zstr {

/// A zlib failure: "zlib: " with the code's name and zlib's own text. A runtime error, so that
/// every handler of runtime errors (the service's among them) sees damaged compressed input.
class Exception : public std::runtime_error {
public:
  Exception(const z_stream_s* stream, int code);
  /// A failure that zlib itself did not report, with its code and text.
  Exception(int code, const std::string& text);
  ~Exception() override;
};

namespace detail {
class ZStream;
}

/// Reads a source buffer, inflating it when its first two bytes show gzip or zlib data and
/// passing it through unchanged otherwise. Concatenated members read as one stream; input that
/// ends inside a member is an error. The source must outlive the buffer. Not thread-safe.
class istreambuf : public std::streambuf {
public:
  explicit istreambuf(std::streambuf* source);
  ~istreambuf() override;
  istreambuf(const istreambuf&) = delete;
  istreambuf& operator=(const istreambuf&) = delete;

protected:
  int_type underflow() override;

private:
  std::streambuf* source_;
  std::unique_ptr<char[]> inBlock_;
  char* inStart_;
  char* inEnd_;
  std::unique_ptr<char[]> outBlock_;
  std::unique_ptr<detail::ZStream> inflater_;
  std::size_t blockSize_;
  bool autoDetect_ = true;
  bool detectionDone_ = false;
  bool passThrough_ = false;
};

/// Deflates what is written into gzip members on a sink buffer: one member per sync and a last
/// one at close or destruction. The sink must outlive the buffer. Not thread-safe.
class ostreambuf : public std::streambuf {
public:
  explicit ostreambuf(std::streambuf* sink);
  ~ostreambuf() override;
  ostreambuf(const ostreambuf&) = delete;
  ostreambuf& operator=(const ostreambuf&) = delete;

  /// Writes the last member, as destruction would, and reports the result: 0, or -1 when the
  /// sink did not take it. Nothing is written afterwards, not even by the destructor.
  int close();

protected:
  int_type overflow(int_type c) override;
  int sync() override;

private:
  int deflateLoop(int flush);

  std::streambuf* sink_;
  std::unique_ptr<char[]> inBlock_;
  std::unique_ptr<char[]> outBlock_;
  std::unique_ptr<detail::ZStream> deflater_;
  std::size_t blockSize_;
  bool closed_ = false;
};

}  // namespace zstr
