// A program started in the background for a test, stopped (SIGTERM, then waited
// for) when the handle is dropped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veko::test {

class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Blocks until the program printed a full line on standard output; "" at its end.
  std::string read_line();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace veko::test
