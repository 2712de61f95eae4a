// Entry of veko-roveva.
#include "main/commands.h"

int main(int argc, char** argv) { return veko::cli::run_command_line(argc, argv); }
