#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

/// The native-messaging wire: 4-byte little-endian length prefixes over injectable streams, the
/// count of requests read and not yet finally answered, and the wait for that count at end of
/// input. Reading belongs to one thread; writing and ending requests are thread-safe.
class NativeMsgChannel {
public:
  /// Smallest and largest body length accepted from the browser.
  static constexpr std::int32_t kMinMessage = 2;
  static constexpr std::int32_t kMaxMessage = 10485759;
  /// Largest message a browser accepts from its host.
  static constexpr std::size_t kMaxReply = 1048576;

  /// What one read produced.
  enum class ReadResult { Message, End, BadSize, ShortBody };

  /// Reads from `in`, writes frames to `out` and diagnostics to `err`; the streams must outlive
  /// the channel.
  NativeMsgChannel(std::istream& in, std::ostream& out, std::ostream& err);
  NativeMsgChannel(const NativeMsgChannel&) = delete;
  NativeMsgChannel& operator=(const NativeMsgChannel&) = delete;

  /// Blocks until one whole frame is read into `body` (Message), input ends, also inside the
  /// prefix (End, silent), the length is out of bounds (BadSize) or the body is cut short
  /// (ShortBody); the last two are reported on the error stream. Reader thread only.
  ReadResult readMessage(std::string& body);

  /// Reads frames until input ends or a frame is bad, counting each as a request before handing
  /// it to `onMessage`; then blocks until every request has ended and calls `onFinished` under
  /// the lock the count is checked with. Reader thread only.
  void readerLoop(const std::function<void(std::string&&)>& onMessage, const std::function<void()>& onFinished);

  /// Writes one frame (prefix, text, flush) as one uninterrupted unit; false when the stream
  /// failed, which is reported once on the error stream. Blocks while another frame is written;
  /// thread-safe.
  bool writeMessage(std::string_view text);

  /// Marks one request finally answered and wakes the end-of-input wait. Thread-safe.
  void endRequest();

  /// Requests read and not yet ended. Thread-safe.
  int pendingRequests() const { return pendingRequests_.load(); }

  /// Prepares the process's standard streams for this protocol: no synchronisation with C I/O,
  /// standard input and standard error untied from standard output, and a closed pipe reported as
  /// a failed write instead of a signal that ends the process.
  static void prepareStandardStreams();

private:
  void report(const std::string& line);

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex errMutex_;
  std::mutex outputMutex_;
  bool writeFailed_ = false;  // guarded by outputMutex_
  std::atomic<int> pendingRequests_{0};
  std::mutex pendingMutex_;
  std::condition_variable requestsDone_;
};
