// A branch host's pairing with its head office (`HostState` in branch_host.json
// beside the database), the link status the pages show, and the two flags by
// which the routes stop or wake the branch-host link loop.
// Thread-safety: the status sits behind one mutex; the file is replaced whole by
// rename, so readers see the old or the new pairing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace veko::branch {

struct HostState {
  std::string hq;
  std::string token;
  std::int64_t branch_id = 0;
  std::string branch_name;
  std::int64_t paired_at = 0;
};

std::string host_state_path(const std::string& database_path);
// Nothing when the file is missing, unreadable or not a HostState.
std::optional<HostState> load_host_state(const std::string& database_path);
// Written exclusively at 0600, synced, renamed; "無法寫入分店設定：{}" on failure.
Result<void> save_host_state(const std::string& database_path, const HostState& state);

struct BranchHostStatus {
  std::string phase = "off";
  std::string detail;
  std::int64_t since = 0;
  std::optional<double> rtt_ms;
};

// A new phase restarts `since` and, unless "connected", forgets the round trip.
void set_branch_host_phase(std::string phase, std::string detail);
void set_branch_host_rtt(double ms);
BranchHostStatus branch_host_status();

std::atomic<bool>& branch_host_stop();
std::atomic<bool>& branch_host_wake();

// {"ok","paired","hq","branch_name","paired_at","phase","detail","since","rtt_ms","heartbeat_secs"}
std::string branch_host_status_json(const std::string& database_path);

}  // namespace veko::branch
