// Runs a system program to read what it prints: standard output captured,
// standard error discarded, no shell. Thread-safe (each call its own child).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace veko::platform {

// `args` starts with the program's name as it sees it; `program` is looked up on
// PATH unless it holds a "/". Fails with "無法執行 {}：{}" (program name, reason)
// when it cannot be started; its exit status is not judged.
Result<std::string> run_program_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace veko::platform
