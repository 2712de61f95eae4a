// Hands event collection the services of the modules above it (punch export,
// cameras, the attendance month close). `serve` calls it once before the
// background-service launcher starts.
#pragma once

namespace veko {

void install_event_neighbours();

}  // namespace veko
