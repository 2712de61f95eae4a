// The host's own public network: its public IPv4 address and the /64 of its
// public IPv6 address as a public trace endpoint of the cloud service sees
// them, so a punch location may accept "the same network as the server". One
// record for the whole process, never stored; fresh for 7200 s after the last
// success, and a stale record counts as knowing nothing.
// Thread-safety: one mutex guards the record, held only for short reads and
// writes; an atomic flag lets one refresh run at a time, the others return at once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "attendance_ip/networks.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "platform/http_client.h"

namespace veko::attendance_ip {

struct HostNetworkState {
  std::string last_error;
  std::optional<std::chrono::steady_clock::time_point> last_success, last_attempt;
  std::optional<IpAddress> public_ipv4, public_ipv6_prefix;
};

inline constexpr std::chrono::seconds kHostNetworkFresh{7200};

struct HostNetworkGuard {
  std::unique_lock<std::mutex> lock;
  HostNetworkState& state;
};
HostNetworkGuard lock_host_network_state();

struct HostNetworkSnapshot {
  std::optional<IpAddress> ipv4, ipv6_prefix;  // both none while stale
  bool operator==(const HostNetworkSnapshot&) const = default;
};
HostNetworkSnapshot host_network_snapshot();

// {"本機網路 (IPv4)", the host address} or {"本機網路 (IPv6)", "{prefix}/64"}.
std::optional<IpRuleItem> host_network_rule_for(const IpAddress& client);

// GET {base}/cdn-cgi/trace over one family; the address of its first "ip=" line.
Result<IpAddress> fetch_public_address(const std::string& base, platform::IpFamily family);

// True when the fresh public addresses changed. Does nothing within
// `min_interval` of the last attempt or while another refresh runs.
bool refresh_host_public_addresses(std::chrono::seconds min_interval);

// Whether some enabled, unarchived location that is not GPS-only follows the host network.
bool host_net_location_enabled(db::Connection& conn);

// The self-service trigger: a routable client address and a location that follows the host.
bool refresh_host_addresses_if_needed(db::Connection& conn, const IpAddress& client);

// The maintenance trigger: when a location follows the host network and the last
// attempt is absent or at least 900 s old. Never fails: the record keeps the error.
Result<void> refresh_host_network_step(db::Connection& conn);

// Tests: forgets everything, as after a restart.
void reset_host_network_state();

}  // namespace veko::attendance_ip
