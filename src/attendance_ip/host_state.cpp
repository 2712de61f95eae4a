/*
 * Learns the host's public addresses by asking a trace endpoint over IPv4 and IPv6, and tells
 * whether a client is on the same network. The self-service trigger and the maintenance step both
 * lead to refresh_host_public_addresses, which stamps the attempt under the mutex, probes without
 * it, and publishes under it again. Matching reads through host_network_snapshot, so an expired
 * record matches no client. The separate g_refreshing flag covers the slow requests, which would
 * otherwise block readers on the mutex.
 */
#include "attendance_ip/host_state.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "clock/clock.h"
#include "cloud.h"
#include "core/text_units.h"

namespace veko::attendance_ip {
namespace {

HostNetworkState g_state;
std::mutex g_mutex;
std::atomic<bool> g_refreshing{false};

// The comparison is strict: a success exactly 7200 s old is already stale, and no success at all
// is never fresh.
bool fresh(const HostNetworkState& s, std::chrono::steady_clock::time_point now) {
  return s.last_success && now - *s.last_success < kHostNetworkFresh;
}

// Measures from the last attempt, not the last success, so failed probes are throttled too.
bool within_interval(const HostNetworkState& s, std::chrono::seconds min_interval) {
  return s.last_attempt && clock().steady_now() - *s.last_attempt < min_interval;
}

std::string fetch_error_text(const Result<IpAddress>& r) { return r ? std::string() : r.error().message; }

}  // namespace

// The mutex stays held while the guard lives. It is not recursive, so calling
// host_network_snapshot or a refresh on the same thread meanwhile would deadlock.
HostNetworkGuard lock_host_network_state() { return {std::unique_lock<std::mutex>(g_mutex), g_state}; }

HostNetworkSnapshot host_network_snapshot() {
  std::lock_guard lock(g_mutex);
  if (!fresh(g_state, clock().steady_now())) return {};
  return {g_state.public_ipv4, g_state.public_ipv6_prefix};
}

std::optional<IpRuleItem> host_network_rule_for(const IpAddress& client) {
  const auto host = host_network_snapshot();
  const IpAddress c = canonical_address(client);
  if (!c.v6 && host.ipv4 && *host.ipv4 == c) return IpRuleItem{"本機網路 (IPv4)", address_text(c), true};
  if (c.v6 && host.ipv6_prefix && mask_to_prefix(c, 64) == *host.ipv6_prefix)
    return IpRuleItem{"本機網路 (IPv6)", fmt::format("{}/64", address_text(*host.ipv6_prefix)), true};
  return std::nullopt;
}

Result<IpAddress> fetch_public_address(const std::string& base, platform::IpFamily family) {
  platform::HttpRequest req;
  req.url = base + "/cdn-cgi/trace";
  req.family = family;
  req.timeout = std::chrono::seconds(3);
  req.connect_timeout = std::chrono::seconds(3);
  req.max_body = 64 * 1024;
  req.reject_error_status = true;
  VEKO_TRY_ASSIGN(auto answer, platform::http_request(req));
  std::string_view body = answer.body;
  while (!body.empty()) {
    const auto lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_space(line);
    if (!line.starts_with("ip=")) continue;
    auto ip = parse_ip_address(trim_space(line.substr(3)));
    // An unreadable ip= value ends the search and reports the same error as a missing line.
    if (!ip) break;
    const IpAddress c = canonical_address(*ip);
    if (!is_routable_address(c)) return fail(fmt::format("{} 不是公網位址", address_text(c)));
    return c;
  }
  return fail("回應沒有 ip= 欄位");
}

bool refresh_host_public_addresses(std::chrono::seconds min_interval) {
  {
    std::lock_guard lock(g_mutex);
    if (within_interval(g_state, min_interval)) return false;
  }
  const std::string base = cloud_base_url();
  if (base.empty()) return false;
  bool expected = false;
  if (!g_refreshing.compare_exchange_strong(expected, true)) return false;
  const HostNetworkSnapshot before = host_network_snapshot();
  {
    std::lock_guard lock(g_mutex);
    // Another refresh may have finished between the first check and claiming the flag, so the
    // interval is tested again. This early exit must release the flag, or no later refresh could
    // run.
    if (within_interval(g_state, min_interval)) {
      g_refreshing = false;
      return false;
    }
    // Stamped before the requests, so a failing endpoint is not asked again until the interval has
    // passed.
    g_state.last_attempt = clock().steady_now();
  }
  Result<IpAddress> v6 = fail("IPv6 探測中斷");
  // The thread writes v6 by reference; it must be joined before v6 is read.
  std::thread probe([&] { v6 = fetch_public_address(base, platform::IpFamily::v6); });
  Result<IpAddress> v4 = fetch_public_address(base, platform::IpFamily::v4);
  probe.join();
  // The fetched address is canonical, so an IPv4-mapped answer to the IPv6 probe counts as IPv4
  // and is refused for that family.
  const bool v4_ok = v4 && !v4->v6;
  const bool v6_ok = v6 && v6->v6;
  {
    std::lock_guard lock(g_mutex);
    // When both families fail, the old addresses and their success time stay and serve until they
    // expire. When one succeeds, the other is cleared.
    if (!v4_ok && !v6_ok) {
      g_state.last_error = fmt::format("無法確認主機對外網路：{}", fetch_error_text(v4));
    } else {
      g_state.public_ipv4 = v4_ok ? std::optional<IpAddress>(*v4) : std::nullopt;
      g_state.public_ipv6_prefix = v6_ok ? std::optional<IpAddress>(mask_to_prefix(*v6, 64)) : std::nullopt;
      g_state.last_success = clock().steady_now();
      g_state.last_error.clear();
    }
  }
  g_refreshing = false;
  return !(host_network_snapshot() == before);
}

bool host_net_location_enabled(db::Connection& conn) {
  auto found = conn.query_optional<std::int64_t>(
      "SELECT 1 FROM attendance_locations WHERE follow_host_net=1 AND enabled=1 AND archived_at IS NULL "
      "AND mode<>'gps' LIMIT 1");
  // A failed query counts as no such location.
  return found && found->has_value();
}

bool refresh_host_addresses_if_needed(db::Connection& conn, const IpAddress& client) {
  // The address test comes first and spares the query for private clients.
  if (!is_routable_address(client) || !host_net_location_enabled(conn)) return false;
  return refresh_host_public_addresses(std::chrono::seconds(60));
}

Result<void> refresh_host_network_step(db::Connection& conn) {
  {
    std::lock_guard lock(g_mutex);
    if (within_interval(g_state, std::chrono::seconds(900))) return {};
  }
  if (host_net_location_enabled(conn)) refresh_host_public_addresses(std::chrono::seconds(900));
  return {};
}

void reset_host_network_state() {
  std::lock_guard lock(g_mutex);
  g_state = HostNetworkState{};
}

}  // namespace veko::attendance_ip
