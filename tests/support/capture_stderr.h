#pragma once

#include <string>

namespace qn::test {

/// Redirects the process's standard error (file descriptor 2) into a temporary file while it
/// lives; text() returns what was written so far. Not thread-safe.
class CaptureStderr {
public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  std::string text();

private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace qn::test
