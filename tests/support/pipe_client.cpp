/*
 * Runs a child program over three pipes and exchanges length-prefixed frames with it, either in
 * one go (runPipeClient) or in steps (PipeSession). Both start the child through spawn, then loop
 * on poll with a deadline, reading output and error while writing input, and cut the collected
 * output into frames with splitFrames. The end of a run is seen by both output pipes closing; only
 * then, or after a kill, is the child waited for. Starting a child also sets SIGPIPE to ignored
 * for the whole calling process, and it stays so.
 */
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

// The shifts bind tighter than the masks. A body of 258 bytes (0x102) gets the prefix 02 01 00 00.
std::string nativeFrame(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  return std::string{char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF),
                     char(length >> 24 & 0xFF)}
         + body;
}

namespace {

// Appends the complete bodies and stops at the first partial frame. True only if the stream ends
// exactly on a frame boundary, which an empty stream does: 3 0 0 0 'a' 'b' 'c' gives one body and
// true, with one more byte the same body and false.
bool splitFrames(const std::string& stream, std::vector<std::string>& bodies) {
  std::size_t at = 0;
  while(at + 4 <= stream.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    // The loop condition ensures at least 4 bytes from `at`, so this subtraction cannot wrap.
    if(length > stream.size() - at - 4)
      return false;
    bodies.push_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return at == stream.size();
}

// Starts the program with pipes on its three standard streams; the parent's ends (input to
// write, output and error to read) go to `fds`. Returns the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const std::string& workingDirectory, int fds[3]) {
  int in[2], out[2], err[2];
  if(::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
    return -1;
  const pid_t pid = ::fork();
  if(pid < 0)
    return -1;
  if(pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must drop its copy of in[1] as well, or it would hold its own standard input open
    // and never see the end of it.
    for(int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      ::close(fd);
    // Done after the fork, so the caller's environment stays as it was.
    for(const auto& [name, value] : environment) {
      if(value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Exit code 126 means the folder could not be entered, 127 below that the program could not be
    // started. execv does not search PATH, and a relative argv[0] is resolved from the new folder.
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
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  return pid;
}

}  // namespace

PipeRun runPipeClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory, const std::string& input, int seconds) {
  PipeRun run;
  int ends[3];
  const pid_t pid = spawn(argv, environment, workingDirectory, ends);
  if(pid < 0)
    return run;
  int in[2] = {-1, ends[0]}, out[2] = {ends[1], -1}, err[2] = {ends[2], -1};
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
  // Counts the output pipes still open. Input is not counted, so the loop can end with input
  // unsent.
  int open = 2;
  char buffer[65536];
  while(open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Built afresh each pass: poll skips negative descriptors, and after an interrupted poll the
    // zero revents make the pass do nothing.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if(::poll(fds, inFd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for(int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report POLLHUP alone; the read then returns 0 and closes
      // it.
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
      // A full pipe (EAGAIN) is tried again later. Any other error, such as EPIPE, gives up on the
      // input; closing after the last byte tells the host that no more comes.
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
  // A killed child has not exited normally, so exitCode keeps its -1.
  if(::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exitCode = WEXITSTATUS(status);
  run.wholeFrames = splitFrames(run.out, run.frames);
  return run;
}

// If the start fails, pid_ stays 0 and the descriptors -1, so send returns false and finish an
// empty result.
PipeSession::PipeSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                         const std::string& workingDirectory) {
  int ends[3];
  const pid_t pid = spawn(argv, environment, workingDirectory, ends);
  if(pid < 0)
    return;
  pid_ = pid;
  in_ = ends[0];
  out_ = ends[1];
  err_ = ends[2];
  ::fcntl(in_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

PipeSession::~PipeSession() {
  if(pid_ > 0 && !finished_)
    finish();
}

template <class Done>
bool PipeSession::pump(const std::string* input, std::size_t* written, int seconds, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[65536];
  while(!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0 || (out_ < 0 && err_ < 0))
      return done();
    // Unlike runPipeClient, input stays open once written, ready for the next send.
    const bool writing = input != nullptr && in_ >= 0;
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {writing ? in_ : -1, POLLOUT, 0}};
    if(::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return false;
    for(int i = 0; i < 2; ++i) {
      if(fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if(n > 0) {
        (i == 0 ? run_.out : run_.err).append(buffer, static_cast<std::size_t>(n));
      } else if(n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    if(writing && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_, input->data() + *written, input->size() - *written);
      if(n > 0)
        *written += static_cast<std::size_t>(n);
      else if(n < 0 && errno != EAGAIN && errno != EINTR)
        return false;
    }
  }
  return true;
}

bool PipeSession::send(const std::string& input, int seconds) {
  std::size_t written = 0;
  return in_ >= 0 && pump(&input, &written, seconds, [&] { return written == input.size(); });
}

// The count runs from the start of the session, not from the last call: to await a second reply,
// pass 2.
bool PipeSession::waitForFrames(std::size_t count, int seconds) {
  return pump(nullptr, nullptr, seconds, [&] { return frames().size() >= count; });
}

std::vector<std::string> PipeSession::frames() const {
  std::vector<std::string> bodies;
  splitFrames(run_.out, bodies);
  return bodies;
}

PipeRun PipeSession::finish(int seconds) {
  // Set first, so that the destructor does not finish the host again.
  finished_ = true;
  if(pid_ <= 0)
    return run_;
  if(in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  // Waits for both outputs to close; a host that keeps one open past the bound is killed, so that
  // waitpid can return.
  if(!pump(nullptr, nullptr, seconds, [&] { return out_ < 0 && err_ < 0; }))
    ::kill(pid_, SIGKILL);
  for(int* fd : {&out_, &err_})
    if(*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  int status = 0;
  if(::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
    run_.exitCode = WEXITSTATUS(status);
  run_.wholeFrames = splitFrames(run_.out, run_.frames);
  return run_;
}

}  // namespace qn::test
