/*
 * Moves length-prefixed messages over byte streams and keeps the count that decides when the host
 * may finish. The reader loop counts each body before handing it on, replies go out through
 * writeMessage, and endRequest lowers the count the loop waits on after its last read. Output,
 * diagnostics and the wait have a mutex each; writeMessage reports while holding the output mutex,
 * so report must never take that one.
 */
#include "src/cli/NativeMsgChannel.h"

#include <csignal>
#include <iostream>

NativeMsgChannel::NativeMsgChannel(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in), out_(out), err_(err) {}

NativeMsgChannel::ReadResult NativeMsgChannel::readMessage(std::string& body) {
  unsigned char prefix[4];
  in_.read(reinterpret_cast<char*>(prefix), sizeof prefix);
  if(in_.gcount() != static_cast<std::streamsize>(sizeof prefix))
    return ReadResult::End;
  // The first byte is the lowest: 02 01 00 00 gives 2 + 256 = 258. FF FF FF FF becomes -1 as a
  // signed length and fails the lower bound.
  const std::uint32_t bits = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16
                             | std::uint32_t(prefix[3]) << 24;
  const auto length = static_cast<std::int32_t>(bits);
  // Checked before anything is allocated: a hostile prefix must not size a buffer.
  if(length < kMinMessage || length > kMaxMessage) {
    report("Invalid message size. Shutting down.");
    return ReadResult::BadSize;
  }
  body.resize(static_cast<std::size_t>(length));
  in_.read(body.data(), length);
  if(in_.gcount() != length) {
    body.clear();
    report("Error while reading input message of length " + std::to_string(length) + ". Shutting down.");
    return ReadResult::ShortBody;
  }
  return ReadResult::Message;
}

void NativeMsgChannel::readerLoop(const std::function<void(std::string&&)>& onMessage,
                                  const std::function<void()>& onFinished) {
  std::string body;
  while(readMessage(body) == ReadResult::Message) {
    // Counted before the hand-over, since the request may be ended on another thread before
    // onMessage returns.
    pendingRequests_.fetch_add(1);
    onMessage(std::move(body));
    // A moved-from string has an unspecified value, so the next read starts from a fresh one.
    body = std::string();
  }
  std::unique_lock<std::mutex> lock(pendingMutex_);
  requestsDone_.wait(lock, [this] { return pendingRequests_.load() == 0; });
  onFinished();
}

bool NativeMsgChannel::writeMessage(std::string_view text) {
  if(text.size() > static_cast<std::size_t>(INT32_MAX)) {
    report("A reply of " + std::to_string(text.size()) + " bytes cannot be framed.");
    return false;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  const char prefix[4] = {char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF),
                          char(length >> 24 & 0xFF)};
  std::lock_guard<std::mutex> lock(outputMutex_);
  out_.write(prefix, sizeof prefix);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if(out_.good())
    return true;
  // The flag keeps a broken pipe from logging one line for each later reply.
  if(!writeFailed_) {
    writeFailed_ = true;
    report("Failed to write a reply to standard output; later replies are lost too.");
  }
  return false;
}

void NativeMsgChannel::report(const std::string& line) {
  std::lock_guard<std::mutex> lock(errMutex_);
  err_ << line << std::endl;
}

void NativeMsgChannel::endRequest() {
  // Decrementing under the mutex keeps the wake-up from falling between the waiter's check of the
  // count and its sleep.
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingRequests_.fetch_sub(1);
  requestsDone_.notify_all();
}

void NativeMsgChannel::prepareStandardStreams() {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  // Standard error is tied to standard output too: a diagnostic from the reader would flush the
  // reply buffer outside the output lock, and a frame could go out twice or torn.
  std::cerr.tie(nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}
