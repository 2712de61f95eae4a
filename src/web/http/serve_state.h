// Process-wide facts of the running server that `serve` sets once and the routers
// and settings routes read: the database path, whether the listen address came
// from the command line, and the instant the web address was announced.
// Thread-safety: set-once cells and atomics; the first writer wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veko::web {

void set_server_database_path(const std::string& path);
std::optional<std::string> server_database_path();

void set_listen_address_fixed(bool fixed);
bool listen_address_fixed();

// Steady-clock milliseconds of the start announcement (from clock().steady_now()).
void set_server_started_now();
std::optional<std::int64_t> server_started_at_ms();

}  // namespace veko::web
