/*
 * Starts a child process with its standard output on a pipe, reads that pipe to the end, then
 * reaps the child.
 */
#include "platform/program_output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace veko::platform {

Result<std::string> run_program_output(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  // argv points into `owned`, so `owned` must stay unchanged until the spawn call returns.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string name = args.empty() ? program : args.front();

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy made on descriptor 1 stays
  // open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("無法執行 {}：{}", name, std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return fail(fmt::format("無法執行 {}：{}", name, std::strerror(rc)));
  }
  std::string out;
  char buf[1024];
  // End of file comes only because the parent has already closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would otherwise never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace veko::platform
