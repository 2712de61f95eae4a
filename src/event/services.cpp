/*
 * Keeps one process-wide table of neighbour services, which installing overwrites as a whole and
 * callers read by reference.
 */
#include "event/services.h"

namespace veko::event {
namespace {

NeighbourServices& installed() {
  static NeighbourServices s;
  return s;
}

}  // namespace

void install_neighbour_services(const NeighbourServices& services) { installed() = services; }

const NeighbourServices& neighbour_services() { return installed(); }

}  // namespace veko::event
