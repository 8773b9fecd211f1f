/*
 * Drives the message channel over string streams, where a frame is a four-byte length followed by
 * that many bytes. The first tests cover one direction at a time: which frames are read or
 * refused, and which bytes are written, also to a sink that fails. The threaded tests then join
 * both directions: the reader loop hands out bodies, replies are written, endRequest() counts each
 * request off, and the finishing callback may run only when none is pending. The last test checks
 * the setup of the process's own streams.
 */
#include "src/cli/NativeMsgChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "tests/nativemessaging/frame.h"

namespace {

using qn::test::frame;
using qn::test::lengthPrefix;
using qn::test::splitFrames;
using Result = NativeMsgChannel::ReadResult;

const std::string kSizeError = "Invalid message size. Shutting down.\n";

// One input stream with everything the channel should make of it: the bodies delivered first, the
// result of the read after them, and the exact error text.
struct ReadCase {
  const char* name;
  std::string input;
  std::vector<std::string> bodies;  // read before the last result
  Result last;
  std::string error;
};

std::vector<ReadCase> readCases() {
  // One byte less than 10 MiB (10 * 1024 * 1024 = 10485760), the longest body accepted.
  const std::string big(10485759, 'x');
  // Bodies of 2 to 10485759 bytes pass; 0, 1 and 10485760 are refused on the prefix alone.
  // 0xFFFFFFFF is -1 as a signed 32-bit number. Input that stops within the prefix counts as a
  // quiet end, but a body cut short, here 3 bytes of 5, is an error.
  return {
      {"empty", "", {}, Result::End, ""},
      {"zero", lengthPrefix(0), {}, Result::BadSize, kSizeError},
      {"one", lengthPrefix(1) + "x", {}, Result::BadSize, kSizeError},
      {"negative", lengthPrefix(0xFFFFFFFF) + "{}", {}, Result::BadSize, kSizeError},
      {"int_max", lengthPrefix(0x7FFFFFFF), {}, Result::BadSize, kSizeError},
      {"ten_mib", frame("{}") + lengthPrefix(10485760) + "{}", {"{}"}, Result::BadSize, kSizeError},
      {"two_bytes", frame("{}"), {"{}"}, Result::End, ""},
      {"largest", frame(big) + frame("[]"), {big, "[]"}, Result::End, ""},
      {"end_in_prefix", frame("{}") + lengthPrefix(5).substr(0, 2), {"{}"}, Result::End, ""},
      {"end_in_body",
       lengthPrefix(5) + "abc",
       {},
       Result::ShortBody,
       "Error while reading input message of length 5. Shutting down.\n"},
  };
}

TEST(NativeMsgChannel, ReadsFramesAndStopsAtBadOnes) {
  for(const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    NativeMsgChannel channel(in, out, err);
    std::string body;
    for(const std::string& expected : c.bodies) {
      ASSERT_EQ(channel.readMessage(body), Result::Message);
      // A plain truth check keeps a mismatch from printing ten megabytes of body.
      EXPECT_TRUE(body == expected) << "a body of " << body.size() << " bytes";
    }
    EXPECT_EQ(channel.readMessage(body), c.last);
    EXPECT_EQ(err.str(), c.error);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(NativeMsgChannel, WritesExactPrefixes) {
  std::istringstream in;
  std::ostringstream out, err;
  NativeMsgChannel channel(in, out, err);
  const std::string large(70000, 'y');
  EXPECT_TRUE(channel.writeMessage("{}"));
  EXPECT_TRUE(channel.writeMessage(large));
  EXPECT_TRUE(channel.writeMessage(""));
  // 70000 is 0x11170, so its prefix is 70 11 01 00 with the lowest byte first. The lengths are
  // passed explicitly because the literals contain zero bytes, at which a C string would end. The
  // empty message is written as a bare prefix of four zeros.
  EXPECT_EQ(out.str(),
            std::string("\x02\0\0\0{}", 6) + std::string("\x70\x11\x01\0", 4) + large + std::string(4, '\0'));
}

// A sink whose every write fails, as a closed pipe does.
class BrokenSink : public std::streambuf {
protected:
  // Both ways into the buffer fail, single characters here and blocks in xsputn(), so it does not
  // matter which one the stream uses.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(NativeMsgChannel, ReportsAFailedWriteOnce) {
  BrokenSink sink;
  std::ostream out(&sink);
  std::istringstream in;
  std::ostringstream err;
  NativeMsgChannel channel(in, out, err);
  EXPECT_FALSE(channel.writeMessage("{}"));
  EXPECT_FALSE(channel.writeMessage("{}"));
  // Both calls return false, but the text appears once, so a closed pipe does not fill the error
  // stream.
  EXPECT_EQ(err.str(), "Failed to write a reply to standard output; later replies are lost too.\n");
}

// One reader and several writer threads: every request is answered from a worker of its own,
// replies come out as whole frames, and the host finishes only after the last one.
TEST(NativeMsgChannel, FinishesAfterRepliesFromManyThreads) {
  constexpr int kRequests = 64;
  std::string input;
  // The padding makes the lengths differ, from no dots up to 63 * 37 = 2331, so that mixed-up
  // frames would show.
  for(int i = 0; i < kRequests; ++i)
    input += frame("request " + std::to_string(i) + std::string(i * 37, '.'));
  input += lengthPrefix(0);  // a bad frame ends reading; the answered ones still count
  std::istringstream in(input);
  std::ostringstream out, err;
  NativeMsgChannel channel(in, out, err);

  std::vector<std::thread> workers;
  std::mutex workersMutex;
  // Stays at -1 if the finishing callback does not run.
  int finishedWith = -1;
  std::thread reader([&] {
    channel.readerLoop(
        [&](std::string&& body) {
          std::lock_guard<std::mutex> lock(workersMutex);
          workers.emplace_back([&channel, body = std::move(body)] {
            // Two frames per request: a progress frame, then the final one.
            channel.writeMessage("update for " + body);
            channel.writeMessage("reply to " + body);
            // Comes after the last write. Counting the request off earlier would let the reader
            // finish while a reply was still to be written.
            channel.endRequest();
          });
        },
        [&] { finishedWith = channel.pendingRequests(); });
  });
  // The reader is the only thread that adds workers, so after this join the list can be walked
  // without the lock.
  reader.join();
  EXPECT_EQ(finishedWith, 0);
  for(std::thread& worker : workers)
    worker.join();

  std::vector<std::string> bodies;
  // Splitting succeeds only if the output consists of whole frames; two writes running into each
  // other would break it.
  ASSERT_TRUE(splitFrames(out.str(), bodies));
  ASSERT_EQ(bodies.size(), 2u * kRequests);
  std::vector<std::string> expected;
  for(int i = 0; i < kRequests; ++i) {
    const std::string body = "request " + std::to_string(i) + std::string(i * 37, '.');
    expected.push_back("update for " + body);
    expected.push_back("reply to " + body);
  }
  // The workers finish in no fixed order, so both lists are sorted before they are compared.
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(err.str(), kSizeError);
}

TEST(NativeMsgChannel, EndOfInputWaitsForPendingRequests) {
  std::istringstream in(frame("{}") + frame("[]"));
  std::ostringstream out, err;
  NativeMsgChannel channel(in, out, err);
  std::vector<std::string> held;
  bool finished = false;
  std::thread reader([&] {
    channel.readerLoop([&](std::string&& body) { held.push_back(std::move(body)); }, [&] { finished = true; });
  });
  // Answer from this thread once both are read; the reader cannot finish before that.
  while(channel.pendingRequests() < 2)
    std::this_thread::yield();
  // One request is still pending after this call, so the reader must go on waiting while "last" is
  // written. The second endRequest() releases it.
  channel.endRequest();
  channel.writeMessage("last");
  channel.endRequest();
  reader.join();
  EXPECT_TRUE(finished);
  // The reader thread filled `held` without a lock; reading it is sound only after the join.
  EXPECT_EQ(held, (std::vector<std::string>{"{}", "[]"}));
  EXPECT_EQ(out.str(), frame("last"));
}

}  // namespace

namespace {

// Standard error tied to standard output would flush replies outside the output lock.
TEST(NativeMsgChannel, StandardStreamsAreUntied) {
  // By default std::cin and std::cerr are both tied to std::cout, so using either would flush it.
  // The change holds for the whole process.
  NativeMsgChannel::prepareStandardStreams();
  EXPECT_EQ(std::cin.tie(), nullptr);
  EXPECT_EQ(std::cerr.tie(), nullptr);
}

}  // namespace
