/*
 * Runs a child program with its standard input, output and error on pipes and collects what it
 * prints. A single poll loop feeds the input and drains both outputs until each output pipe ends;
 * only then is the child reaped and its status read. run_veko() puts the built program's path in
 * front of the arguments and goes through the same route.
 */
#include "support/process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace veko::test {
namespace {

// A closed end is set to -1, so the destructor closes just what is left, also when a later pipe or
// the fork throws.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe(fd) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
  Pipe in, out, err;
  // Built before the fork: a child of a threaded process must not allocate (the
  // sanitizer's allocator lock may be held by a thread that does not exist there).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in.fd[0], 0);
    ::dup2(out.fd[1], 1);
    ::dup2(err.fd[1], 2);
    // A copy of the input pipe's write end left open here would keep the child from ever seeing
    // the end of its input.
    for (int f : {in.fd[0], in.fd[1], out.fd[0], out.fd[1], err.fd[0], err.fd[1]}) ::close(f);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  in.close_end(0);
  // The reads below report the end of output only when no write end is open, the parent's own
  // included.
  out.close_end(1);
  err.close_end(1);
  std::size_t written = 0;
  if (input.empty()) in.close_end(1);

  ProcessResult result;
  std::array<char, 4096> buf{};
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // poll skips negative descriptors, so a closed end needs no special case.
    std::array<pollfd, 3> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0},
                              pollfd{in.fd[1], POLLOUT, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0 && in.fd[1] >= 0) {
      const ssize_t n = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) in.close_end(1);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      Pipe& p = i == 0 ? out : err;
      const ssize_t n = ::read(p.fd[0], buf.data(), buf.size());
      if (n <= 0) {
        p.close_end(0);
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execv shows up here as 127.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult run_veko(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{VEKO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

}  // namespace veko::test
