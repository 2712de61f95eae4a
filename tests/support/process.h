// Runs a program to the end and captures what it printed.
#pragma once

#include <string>
#include <vector>

namespace veko::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) with `input` on standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

// Runs the veko-roveva program built with this tree.
ProcessResult run_veko(const std::vector<std::string>& args, const std::string& input = {});

}  // namespace veko::test
