#include "tests/support/pipe_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace qn::test {

std::string nativeFrame(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  return std::string{char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF),
                     char(length >> 24 & 0xFF)}
         + body;
}

namespace {

bool splitFrames(const std::string& stream, std::vector<std::string>& bodies) {
  std::size_t at = 0;
  while(at + 4 <= stream.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    if(length > stream.size() - at - 4)
      return false;
    bodies.push_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return at == stream.size();
}

}  // namespace

PipeRun runPipeClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory, const std::string& input, int seconds) {
  PipeRun run;
  int in[2], out[2], err[2];
  if(::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
    return run;
  const pid_t pid = ::fork();
  if(pid < 0)
    return run;
  if(pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for(int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      ::close(fd);
    for(const auto& [name, value] : environment) {
      if(value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    if(!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
      ::_exit(126);
    std::vector<char*> args;
    for(const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The host may answer before it has read everything, so writing and reading go together.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = in[1];
  if(input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int open = 2;
  char buffer[65536];
  while(open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if(::poll(fds, inFd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for(int i = 0; i < 2; ++i) {
      if(fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if(n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if(n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open;
      }
    }
    if(inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if(n > 0)
        written += static_cast<std::size_t>(n);
      if((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  for(int fd : {inFd, out[0], err[0]})
    if(fd >= 0)
      ::close(fd);
  int status = 0;
  if(::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exitCode = WEXITSTATUS(status);
  run.wholeFrames = splitFrames(run.out, run.frames);
  return run;
}

}  // namespace qn::test
