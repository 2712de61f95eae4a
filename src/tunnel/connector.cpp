/*
 * Starts the connector with fork and exec, and lets the parent learn whether the exec worked. A
 * close-on-exec pipe carries that result: a successful exec closes it silently, a failed one sends
 * its errno. All strings and pointer arrays are built before the fork, because the child may not
 * allocate. A child that was started must later be collected by reap_if_ended or stop, which also
 * clear the stored pid.
 */
#include "tunnel/connector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace veko::tunnel {
namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void become_connector(const char* program, char* const argv[], char* const envp[], pid_t parent,
                                   int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no death signal would ever come.
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Nothing of the server (listeners, database, connections) reaches the child.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
  ::execve(program, argv, envp);
  // Reached only if execve failed, as it does not return on success.
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<void> ConnectorProcess::start(const std::string& program, const std::string& token, std::uint16_t metrics_port) {
  stop();
  std::vector<std::string> args{program, "tunnel", "run"};
  std::vector<std::string> env{"TUNNEL_TOKEN=" + token, "NO_AUTOUPDATE=true",
                               fmt::format("TUNNEL_METRICS=127.0.0.1:{}", metrics_port)};
  std::vector<char*> argv, envp;
  // These pointers refer into `args` and `env`, which must not change until the fork.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  // The child's standard streams take 0 to 2; its report line must lie above them.
  if (report[1] <= 2) {
    // If the server runs with descriptor 1 closed, the pipe could land there and the child's dup2
    // calls would overwrite it.
    const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    if (high < 0) {
      ::close(report[0]);
      return fail(std::strerror(errno));
    }
    report[1] = high;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::strerror(err));
  }
  if (pid == 0) become_connector(program.c_str(), argv.data(), envp.data(), parent, report[1]);
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until the child has exec'd or given up: 0 bytes means it is running, a whole int is its
  // error.
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // Collects the failed child so that no zombie remains; `pid_` stays -1.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::strerror(err));
  }
  pid_ = pid;
  return {};
}

bool ConnectorProcess::reap_if_ended() {
  if (pid_ <= 0) return false;
  int status = 0;
  // 0 means still running. An error from waitpid counts as ended too, so the pid is dropped.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  pid_ = -1;
  return true;
}

void ConnectorProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace veko::tunnel
