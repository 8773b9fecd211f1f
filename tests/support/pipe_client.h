#pragma once

#include <map>
#include <string>
#include <vector>

namespace qn::test {

/// What one run of a native-messaging host gave back.
struct PipeRun {
  int exitCode = -1;                ///< -1 when it did not exit normally or was ended after the bound
  std::string out;                  ///< standard output, raw
  std::string err;                  ///< standard error
  std::vector<std::string> frames;  ///< standard output split into frame bodies
  bool wholeFrames = false;         ///< standard output was whole frames and nothing else
};

/// Drives a program as a browser drives its native-messaging host: starts it with the arguments
/// and the environment changes (an empty value unsets a variable) in a working directory, writes
/// `input` to its standard input and closes it, and collects standard output and error until it
/// exits. A run still going after `seconds` is killed. Blocks; thread-compatible.
PipeRun runPipeClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory, const std::string& input, int seconds = 300);

/// The frame of one message: its 4-byte little-endian length, then the body.
std::string nativeFrame(const std::string& body);

/// A native-messaging host kept running between exchanges, for tests that look at the process
/// itself while it runs (its memory, for example). Started like runPipeClient; every call blocks
/// and reads the host's output while it writes, so that neither side can stall the other. Not
/// thread-safe.
class PipeSession {
public:
  PipeSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& workingDirectory);
  PipeSession(const PipeSession&) = delete;
  PipeSession& operator=(const PipeSession&) = delete;
  /// Ends the host as finish does, when it was not finished yet.
  ~PipeSession();

  /// The host's process id; 0 when it did not start.
  int pid() const { return pid_; }
  /// Writes all of `input`; false when the host stopped reading or the bound passed.
  bool send(const std::string& input, int seconds = 300);
  /// Reads until standard output holds `count` whole frames in all; false when the host ended
  /// its output first or the bound passed.
  bool waitForFrames(std::size_t count, int seconds = 300);
  /// The frames read so far.
  std::vector<std::string> frames() const;
  /// Closes standard input and collects everything until the host exits (killed after the
  /// bound), as runPipeClient reports it.
  PipeRun finish(int seconds = 300);

private:
  // Reads what is there (and writes `input` from `written` on) until `done` holds or the
  // deadline passes; false on the deadline or when the output closed before `done`.
  template <class Done>
  bool pump(const std::string* input, std::size_t* written, int seconds, Done done);

  int pid_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  bool finished_ = false;
  PipeRun run_;
};

}  // namespace qn::test
