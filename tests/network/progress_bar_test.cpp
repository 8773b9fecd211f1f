/*
 * Checks the exact bytes printProgressBar writes by pointing descriptor 1 at a temporary file
 * during the call and reading that file back.
 */
#include "src/cli/CommandLineIface.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What printProgressBar writes to the process's standard output.
std::string progressLine(qint64 received, qint64 total) {
  // Text already buffered must reach the real output before the switch; the second flush puts the
  // bar into the file before descriptor 1 is restored.
  std::fflush(stdout);
  char name[] = "/tmp/qn-progress-XXXXXX";
  const int file = ::mkstemp(name);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  printProgressBar(received, total);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  char buffer[256];
  ::lseek(file, 0, SEEK_SET);
  for(ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(file);
  ::unlink(name);
  return text;
}

// For 1 of 3, 60 * 1 / 3 gives 20 marks and 40 blanks, and the percentage drops its fraction to
// 33.
TEST(ProgressBar, SixtyColumnsOrTheBytesReceived) {
  const struct {
    qint64 received, total;
    std::string line;
  } cases[] = {
      {0, 100, "\r  0% [" + std::string(60, ' ') + "]"},
      {50, 100, "\r 50% [" + std::string(30, '#') + std::string(30, ' ') + "]"},
      {100, 100, "\r100% [" + std::string(60, '#') + "]"},
      {1, 3, "\r 33% [" + std::string(20, '#') + std::string(40, ' ') + "]"},
      // No known total: the bytes so far, never a division by zero.
      {0, 0, "\r0 bytes"},
      {4096, -1, "\r4096 bytes"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(progressLine(c.received, c.total), c.line) << c.received << "/" << c.total;
}

}  // namespace
