/*
 * Decides whether a phone punch is accepted, and where, from the client's network address and its
 * GPS position. The network is tried first, except in the legacy gps mode, because a network match
 * needs no position. With punch locations, the kept list is split into fenced and open GPS places,
 * and the fence check picks among them. The legacy path reads one place, its radius and the punch
 * mode from the settings instead. Both end in a decision or a refusal text.
 */
#include "attendance_policy/punch_decision.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "attendance_ip/host_state.h"
#include "attendance_policy/mobile_punch.h"
#include "db/settings.h"

namespace veko::attendance_policy {
namespace {

using attendance_groups::PunchLocation;

constexpr std::string_view kAskForGps = "請允許瀏覽器取得 GPS 定位後再進行手機打卡";
constexpr std::string_view kNoAccuracy = "缺少 GPS 定位精度資訊，無法確認是否在打卡範圍內";
constexpr std::string_view kBadAccuracy = "GPS 定位誤差數值無效";
constexpr std::string_view kNoNetwork = "管理者尚未設定允許打卡的網路";
constexpr std::string_view kNoClientIp = "無法取得目前網路的 IP，不能確認是否在允許打卡的網路內";

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }
bool accuracy_invalid(double a) { return !std::isfinite(a) || a < 0; }
// A reported error up to the radius is tolerated, and up to 100 m in any case: a 50 m fence allows
// 100, a 300 m fence allows 300.
double accuracy_limit(std::int64_t radius) { return std::max<double>(static_cast<double>(radius), 100.0); }

struct Position {
  double lat = 0, lng = 0;
};

// Both coordinates or none; a half-sent position counts as none.
Result<std::optional<Position>> parse_client_position(const ClientPosition& p) {
  if (!p.lat || !p.lng) return std::optional<Position>{};
  if (!std::isfinite(*p.lat) || !std::isfinite(*p.lng) || std::abs(*p.lat) > 90 || std::abs(*p.lng) > 180)
    return fail("GPS 座標格式無效");
  return std::optional<Position>(Position{*p.lat, *p.lng});
}

// Fails on each path; the result type lets the deciders return it directly. A missing setup is
// reported before a missing client address, since changing networks could not help then.
Result<PunchDecision> network_refusal(bool any_network, const std::optional<attendance_ip::IpAddress>& client) {
  if (!any_network) return fail(std::string(kNoNetwork));
  if (!client) return fail(std::string(kNoClientIp));
  return fail(fmt::format("目前網路（IP {}）不在允許打卡的網路內，請連上指定網路後再試", attendance_ip::address_text(*client)));
}

PunchDecision at_place(const PunchLocation& l, std::optional<std::int64_t> distance) {
  return {"mobile_gps", l.id, l.name, "", distance};
}

struct FenceDistance {
  const PunchLocation* fence;
  double metres;
};

// Needs at least one fence, each with coordinates, since both are used unchecked. A fence around
// the position can still lose on accuracy, so the search goes on: with an error of 200 m, a 50 m
// fence at 30 m is passed over (limit 100), while a 300 m fence at 120 m accepts (limit 300).
Result<PunchDecision> decide_by_fences(const std::vector<const PunchLocation*>& fences,
                                       const std::vector<const PunchLocation*>& open_places, const Position& at,
                                       const ClientPosition& p) {
  std::vector<FenceDistance> by_distance;
  for (const auto* f : fences) by_distance.push_back({f, haversine_distance(at.lat, at.lng, *f->gps_lat, *f->gps_lng)});
  // Nearest first; the stable sort leaves equally distant fences in list order.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [](const FenceDistance& a, const FenceDistance& b) { return a.metres < b.metres; });
  if (!p.accuracy) return fail(std::string(kNoAccuracy));
  if (accuracy_invalid(*p.accuracy)) return fail(std::string(kBadAccuracy));
  const double accuracy = *p.accuracy;
  bool inside_any = false;
  for (const auto& fd : by_distance) {
    if (fd.metres > static_cast<double>(fd.fence->gps_radius_m)) continue;
    inside_any = true;
    if (accuracy <= accuracy_limit(fd.fence->gps_radius_m)) return at_place(*fd.fence, rounded(fd.metres));
  }
  // Reached when each fence around the position was too small for the reported error, so the text
  // names accuracy, not distance.
  if (inside_any)
    return fail(fmt::format("目前定位誤差約 {} 公尺，太大無法確認是否在打卡範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試",
                            rounded(accuracy)));
  const auto& nearest = by_distance.front();
  // Outside all fences an open place still accepts; the distance given is the one to the nearest
  // fence.
  if (!open_places.empty()) return at_place(*open_places.front(), rounded(nearest.metres));
  if (accuracy > accuracy_limit(nearest.fence->gps_radius_m))
    return fail(fmt::format("目前定位誤差約 {} 公尺，太大無法確認是否在「{}」範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試",
                            rounded(accuracy), nearest.fence->name));
  return fail(fmt::format("目前位置距離「{}」約 {} 公尺，超出允許打卡範圍（{} 公尺）", nearest.fence->name,
                          rounded(nearest.metres), nearest.fence->gps_radius_m));
}

}  // namespace

// Example: two points one degree of latitude apart on the same longitude give about 111,195 m.
double haversine_distance(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = 0.017453292519943295;
  const double p1 = lat1 * kRad, p2 = lat2 * kRad;
  const double dp = (lat2 - lat1) * kRad, dl = (lng2 - lng1) * kRad;
  const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 12'742'000.0 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

// The result points into the given list, which must outlive it. Explicit rules of all candidates
// are tried before the host's own network, so a later location's rule beats an earlier location
// that follows the host.
std::optional<NetworkMatch> match_location_network(const std::vector<PunchLocation>& locations,
                                                   const std::optional<attendance_ip::IpAddress>& client) {
  if (!client) return std::nullopt;
  auto candidate = [](const PunchLocation& l) { return l.active() && l.mode != "gps"; };
  for (const auto& l : locations) {
    if (!candidate(l)) continue;
    for (const auto& rule : l.ip_rules) {
      if (!rule.enabled) continue;
      // A stored rule whose CIDR does not validate is passed over rather than failing the punch.
      auto net = attendance_ip::validate_ip_rule_cidr(rule.cidr);
      if (net && attendance_ip::address_in_network(net->network, net->prefix, *client)) return NetworkMatch{&l, rule};
    }
  }
  auto host = attendance_ip::host_network_rule_for(*client);
  if (!host) return std::nullopt;
  for (const auto& l : locations)
    if (candidate(l) && l.follow_host_net) return NetworkMatch{&l, *host};
  return std::nullopt;
}

Result<PunchDecision> decide_by_locations(const std::vector<PunchLocation>& kept,
                                          const std::optional<attendance_ip::IpAddress>& client,
                                          const ClientPosition& position) {
  if (auto m = match_location_network(kept, client))
    return PunchDecision{"mobile_ip", m->location->id, m->location->name, m->rule.label, std::nullopt};
  std::vector<const PunchLocation*> fences, open_places;
  for (const auto& l : kept) {
    if (l.fence()) fences.push_back(&l);
    else if (l.open_gps_place()) open_places.push_back(&l);
  }
  if (fences.empty() && open_places.empty())
    return network_refusal(std::any_of(kept.begin(), kept.end(), attendance_groups::location_network_usable), client);
  VEKO_TRY_ASSIGN(auto at, parse_client_position(position));
  if (!at) {
    // An open place has no fence to check, so the first one accepts even without a position.
    if (!open_places.empty()) return at_place(*open_places.front(), std::nullopt);
    return fail(std::string(kAskForGps));
  }
  if (fences.empty()) {
    if (position.accuracy && accuracy_invalid(*position.accuracy)) return fail(std::string(kBadAccuracy));
    return at_place(*open_places.front(), std::nullopt);
  }
  return decide_by_fences(fences, open_places, *at, position);
}

Result<PunchDecision> decide_by_legacy_place(db::Connection& conn,
                                             const std::optional<attendance_ip::IpAddress>& client,
                                             const ClientPosition& position) {
  // The whole text must parse, so an empty, partly numeric or non-finite value counts as unset. A
  // failed read is passed on as an error.
  auto number = [&](const char* key) -> Result<std::optional<double>> {
    VEKO_TRY_ASSIGN(auto v, db::read_setting(conn, key));
    if (!v) return std::optional<double>{};
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    if (v->empty() || end != v->c_str() + v->size() || !std::isfinite(d)) return std::optional<double>{};
    return std::optional<double>(d);
  };
  VEKO_TRY_ASSIGN(auto lat, number("attendance_gps_lat"));
  VEKO_TRY_ASSIGN(auto lng, number("attendance_gps_lng"));
  VEKO_TRY_ASSIGN(auto radius_text, db::read_setting(conn, "attendance_gps_radius_m"));
  std::int64_t radius = 200;
  // At most eleven digits reach stoll, so it cannot overflow; signs, blanks or other text keep the
  // default of 200.
  if (radius_text && !radius_text->empty() && radius_text->size() < 12 &&
      radius_text->find_first_not_of("0123456789") == std::string::npos)
    radius = std::stoll(*radius_text);
  const bool complete = radius >= 1 && lat && lng;
  VEKO_TRY_ASSIGN(auto mode, attendance_groups::mobile_punch_mode_setting(conn));

  if (mode != "gps" && client) {
    VEKO_TRY_ASSIGN(auto rule, attendance_ip::match_legacy_ip_rules(conn, *client));
    if (rule) return PunchDecision{"mobile_ip", std::nullopt, "", rule->label, std::nullopt};
  }
  // GPS is judged in mode gps, or in ip_or_gps when the place is complete; otherwise the missed
  // network match is final.
  if (!(mode == "gps" || (mode == "ip_or_gps" && complete))) {
    VEKO_TRY_ASSIGN(auto rules, db::load_ip_rules(conn));
    return network_refusal(std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r.enabled; }), client);
  }
  VEKO_TRY_ASSIGN(auto at, parse_client_position(position));
  const PunchDecision gps{"mobile_gps", std::nullopt, "", "", std::nullopt};
  if (!at) {
    if (complete) return fail(std::string(kAskForGps));
    return gps;
  }
  // Only mode gps gets here without both coordinates: there is nothing to measure against, so the
  // position is accepted with no distance.
  if (!lat || !lng) return gps;
  const double metres = haversine_distance(at->lat, at->lng, *lat, *lng);
  PunchDecision near = gps;
  near.distance_m = rounded(metres);
  // Radius 0 switches the fence off: the distance is reported but not limited.
  if (radius == 0) {
    if (position.accuracy && accuracy_invalid(*position.accuracy)) return fail(std::string(kBadAccuracy));
    return near;
  }
  if (!position.accuracy) return fail(std::string(kNoAccuracy));
  if (accuracy_invalid(*position.accuracy)) return fail(std::string(kBadAccuracy));
  // With a radius of 200, an error of 250 m is refused here even when the measured point lies
  // inside.
  if (*position.accuracy > accuracy_limit(radius))
    return fail(fmt::format("目前定位誤差約 {} 公尺，太大無法確認是否在公司範圍內；請到窗邊或室外、開啟 Wi-Fi 後再試",
                            rounded(*position.accuracy)));
  if (metres > static_cast<double>(radius))
    return fail(fmt::format("目前位置距離公司約 {} 公尺，超出允許打卡範圍（{} 公尺）", rounded(metres), radius));
  return near;
}

}  // namespace veko::attendance_policy
