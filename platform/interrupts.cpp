/*
 * Turns signals into bytes in a pipe: the handler writes them and takeInterrupt reads them back in
 * order. Both use pipeEnds, so takeInterrupt returns 0 until deferInterrupts has made the pipe.
 */
#include "platform/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {

namespace {

int pipeEnds[2] = {-1, -1};

extern "C" void writeInterrupt(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  // A full pipe already holds interrupts enough for the caller to act on.
  [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &number, 1);
  errno = saved;
}

}  // namespace

int deferInterrupts() {
  if(pipeEnds[0] >= 0)
    return pipeEnds[0];
  // Non-blocking at both ends: a full pipe can't stall the handler, nor an empty one
  // takeInterrupt.
  if(::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
    return -1;
  }
  struct sigaction action {};
  action.sa_handler = writeInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for(int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &action, nullptr);
  return pipeEnds[0];
}

int takeInterrupt() {
  if(pipeEnds[0] < 0)
    return 0;
  unsigned char number = 0;
  for(;;) {
    const ssize_t n = ::read(pipeEnds[0], &number, 1);
    if(n == 1)
      return number;
    if(n < 0 && errno == EINTR)
      continue;
    return 0;
  }
}

}  // namespace platform
