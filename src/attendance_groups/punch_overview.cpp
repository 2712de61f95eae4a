/*
 * Assembles one JSON object for the settings page from the stored locations, the browser's
 * address, the recorded state of the host's own network and the devices not yet retired. Unknown
 * network facts become null or empty text and do not fail the call, whereas a failed database read
 * of the punch setting, locations or devices does.
 */
#include "attendance_groups/punch_overview.h"

#include <fmt/format.h>

#include "attendance_groups/punch_locations.h"
#include "attendance_ip/host_state.h"
#include "clock/clock.h"
#include "db/settings.h"

namespace veko::attendance_groups {
namespace {

using attendance_ip::IpAddress;

// Unparsable text and the unspecified address both count as unknown. The page then gets an empty
// client_ip and a null suggestion.
std::optional<IpAddress> client_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto a = attendance_ip::parse_ip_address(*text);
  if (!a || attendance_ip::is_unspecified(*a)) return std::nullopt;
  return attendance_ip::canonical_address(*a);
}

OrderedJson suggestion(const std::optional<IpAddress>& client) {
  if (!client) return nullptr;
  auto cand = attendance_ip::network_candidates(*client);
  if (!cand) return nullptr;
  const auto host = attendance_ip::host_network_snapshot();
  // When neither host address is known there is nothing to compare with, so the client is reported
  // as matching and not as being on another network.
  const bool same = (!host.ipv4 && !host.ipv6_prefix) || attendance_ip::host_network_rule_for(*client).has_value();
  OrderedJson out;
  out["cidr"] = cand->cidr;
  out["label"] = cand->label;
  out["kind"] = cand->kind;
  out["same_as_host"] = same;
  return out;
}

OrderedJson host_net_json() {
  const auto snap = attendance_ip::host_network_snapshot();
  // The guard is held until the function returns, because s refers to the state it protects.
  auto guard = attendance_ip::lock_host_network_state();
  const auto& s = guard.state;
  // Ages use the steady clock, so changing the wall clock does not alter them.
  const auto now = clock().steady_now();
  const bool fresh = s.last_success && now - *s.last_success < attendance_ip::kHostNetworkFresh;
  OrderedJson out;
  out["ipv4"] = snap.ipv4 ? OrderedJson(attendance_ip::address_text(*snap.ipv4)) : OrderedJson(nullptr);
  out["ipv6_cidr"] = snap.ipv6_prefix ? OrderedJson(fmt::format("{}/64", attendance_ip::address_text(*snap.ipv6_prefix)))
                                      : OrderedJson(nullptr);
  out["updated_secs_ago"] =
      s.last_success ? OrderedJson(std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_success).count())
                     : OrderedJson(nullptr);
  // A recorded error is shown as it is, and a recent success without one gives empty text. When
  // the last success is too old or absent and no error is recorded, the fixed message appears only
  // if an attempt was made; before the first attempt the text is empty.
  if (fresh || !s.last_error.empty()) out["error"] = s.last_error;
  else out["error"] = s.last_attempt ? "超過 2 小時沒有成功確認主機對外網路" : "";
  return out;
}

}  // namespace

Result<OrderedJson> punch_network_overview(db::Connection& conn, const std::optional<std::string>& client_address) {
  const auto client = client_of(client_address);
  VEKO_TRY_ASSIGN(auto enabled, db::read_setting(conn, "attendance_mobile_punch_enabled"));
  VEKO_TRY_ASSIGN(auto locations, load_punch_locations(conn));
  OrderedJson out;
  out["ok"] = true;
  out["customized"] = load_customized_locations_flag(conn);
  // Only the exact value "1" turns this on; an absent setting reads as off.
  out["mobile_punch_enabled"] = enabled && *enabled == "1";
  out["client_ip"] = client ? attendance_ip::address_text(*client) : std::string();
  out["client_suggested"] = suggestion(client);
  out["host_net"] = host_net_json();
  OrderedJson list = OrderedJson::array();
  for (const auto& l : locations) list.push_back(punch_location_json(l));
  out["locations"] = std::move(list);
  OrderedJson devices = OrderedJson::array();
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT device_key, name FROM configured_devices WHERE retired_at IS NULL "
                                        "ORDER BY name ASC"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    OrderedJson d;
    d["key"] = r.text(0);
    d["name"] = r.text(1);
    devices.push_back(std::move(d));
  }));
  out["devices"] = std::move(devices);
  return out;
}

}  // namespace veko::attendance_groups
