/*
 * Runs a program to its end with empty standard input and returns its exit code, collecting
 * standard output when `out` is given. The result is -1 when the pipe, the fork or a normal exit
 * fails, and 127 when the program cannot be started.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qn::test {

int runProcess(const std::vector<std::string>& argv, std::string* out) {
  int pipeFds[2] = {-1, -1};
  if(out != nullptr && ::pipe(pipeFds) != 0)
    return -1;
  pid_t pid = ::fork();
  if(pid < 0)
    return -1;
  if(pid == 0) {
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    if(out != nullptr) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    std::vector<char*> args;
    for(const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if(out != nullptr) {
    ::close(pipeFds[1]);
    out->clear();
    char buffer[65536];
    ssize_t n;
    // Reading comes before waitpid: a child blocked on a full pipe would never exit.
    while((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
      out->append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  int status = 0;
  if(::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace qn::test
