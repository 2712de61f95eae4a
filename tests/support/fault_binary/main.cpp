// veko-roveva for crash tests: the same command line, with the handler that stops
// the process at the fault point the environment names.
#include "main/commands.h"
#include "support/fault_stop.h"

int main(int argc, char** argv) {
  veko::test::stop_at_fault_point_from_env();
  return veko::cli::run_command_line(argc, argv);
}
