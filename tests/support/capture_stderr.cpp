/*
 * Points descriptor 2 at an unlinked temporary file and later back, flushing stderr before each
 * switch so that buffered text lands on the side it was written for.
 */
#include "tests/support/capture_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qn::test {

CaptureStderr::CaptureStderr() {
  std::fflush(stderr);
  char name[] = "/tmp/qn-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

CaptureStderr::~CaptureStderr() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string CaptureStderr::text() {
  std::fflush(stderr);
  std::string out;
  char buffer[4096];
  ::lseek(file_, 0, SEEK_SET);
  ssize_t n;
  // Descriptor 2 shares this file offset, so reading to the end also makes later output append.
  while((n = ::read(file_, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace qn::test
