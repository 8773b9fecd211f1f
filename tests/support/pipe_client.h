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

}  // namespace qn::test
