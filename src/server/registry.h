// The controllers the system works with (table configured_devices): the active
// list, the series of one controller, first-run seeding from the command line,
// and two probes: reachability by ping and series detection by two read-only
// frames. Runs on the caller's thread and connection; detect_series holds the
// controller's device_lock for both probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::server {

struct ActiveDevice {
  std::string address;
  std::uint8_t node = 0;
  bool operator==(const ActiveDevice&) const = default;
};

struct SeriesInfo {
  std::string series;  // "E" or "H"
  std::string model;
  bool operator==(const SeriesInfo&) const = default;
};

Result<std::vector<ActiveDevice>> list_active_devices(db::Connection& conn);
// "E" whenever the row cannot be read.
std::string device_model(db::Connection& conn, const std::string& key);
Result<void> seed_start_device(db::Connection& conn, const std::vector<std::pair<std::string, unsigned>>& devices);

// Round trip in whole milliseconds from the ping program's output, or none.
std::optional<std::int64_t> parse_ping_output(const std::string& output);
Result<std::optional<std::int64_t>> ping_device(const std::string& ip);
std::pair<std::string, Result<std::optional<std::int64_t>>> ping_device_thread(const std::string& ip);

std::optional<SeriesInfo> detect_series(const std::string& address, std::uint8_t node,
                                        std::chrono::milliseconds timeout);
std::optional<SeriesInfo> detect_series_text(const std::string& address, std::uint8_t node,
                                             std::chrono::milliseconds timeout);

}  // namespace veko::server
