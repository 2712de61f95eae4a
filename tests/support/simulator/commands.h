#pragma once
// Commands read from the simulator tool's standard input, one a line, so a browser
// test can seed the controller and set its faults while the server talks to it.
#include <string>

#include "support/simulator/controller_sim.h"

namespace veko::sim {

// Runs one line; gives the reply to print, or "?" plus the line when unknown.
std::string run_command(ControllerSim& sim, const std::string& line);

}  // namespace veko::sim
