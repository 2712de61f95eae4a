/*
 * Finds and checks controllers over the network: it looks for a station at one address, tests a
 * given station, pings hosts and scans a subnet. The handlers are reached through a table of POST
 * paths, and other requests get no answer here so that the caller's chain goes on. Probe and test
 * share the address check with the save route, so an address accepted here is also well formed
 * there. Only the test stores something, namely its result in the database, and it does so unless
 * the form declines.
 */
#include "web/routes/device_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/device_key.h"
#include "db/open.h"
#include "event/device_health.h"
#include "server/registry.h"
#include "server/scan.h"
#include "web/routes/controller_address.h"

namespace veko::web {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Handed to each single detection, so a probe that tries nine stations can wait this long nine
// times over.
constexpr auto kDetectTimeout = 1200ms;

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// Unlike the unsigned parser of the table routes, this one takes a leading minus, so callers have
// to check the lower bound themselves. Empty text, trailing characters and overflow give nothing.
std::optional<std::int64_t> whole(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The JSON field "model" carries the series, and "info" carries the model text.
ApiResponse found_answer(unsigned node, const server::SeriesInfo& info) {
  return json_answer("200 OK", ordered_json{{"ok", true}, {"node", node}, {"model", info.series}, {"info", info.model}}
                                   .dump());
}

// The requested station first (when 1..254), then 1 to 8.
std::vector<unsigned> probe_stations(std::string_view node) {
  // For "20" the order is 20, then 1 to 8; for "3" it is 3, 1, 2, 4 to 8. Text that is no number,
  // 0 and 255 leave just 1 to 8.
  std::vector<unsigned> out;
  if (auto n = whole(node); n && *n >= 1 && *n <= 254) out.push_back(static_cast<unsigned>(*n));
  for (unsigned n = 1; n <= 8; ++n)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

ApiResponse probe(const ApiRequest& r) {
  QueryMap form = parse_query(r.body);
  // Copied before the next line overwrites the field with a valid station; without that, an empty
  // or odd station would fail the address check and nothing would be probed.
  const std::string node = form["node"];
  form.insert_or_assign("node", std::string(1, '1'));  // the station does not take part in the address check
  auto at = controller_address_from_form(form);
  if (!at) return message(false, at.error().message);
  for (unsigned n : probe_stations(node))
    if (auto info = server::detect_series_text(at->address, static_cast<std::uint8_t>(n), kDetectTimeout))
      return found_answer(n, *info);
  return message(false, "未偵測到卡機：請確認 IP／Port 正確、卡機已上電連線，站號在 1~8 範圍內。");
}

ApiResponse test(const ApiRequest& r) {
  QueryMap form = parse_query(r.body);
  auto at = controller_address_from_form(form);
  if (!at) return message(false, at.error().message);
  auto info = server::detect_series(at->address, at->node, kDetectTimeout);
  constexpr std::string_view kNoAnswer = "無法收到此站號的有效回應；請檢查 IP、Port、卡機電源與站號。";
  const std::string record = form["record"];
  // Saving is the default: a form without this field gives an empty string, which is neither of
  // the two refusals.
  if (record != "0" && record != "false") {
    // The lambda gives the VEKO_TRY macros a Result to return into, as the handler itself returns
    // an ApiResponse. A silent station is saved too, with the no-answer text as its detail, so the
    // last result shows failures as well.
    auto saved = [&]() -> Result<void> {
      VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
      return event::save_probe_health(conn, device_key(at->address, at->node), info.has_value(),
                                      info ? std::string_view(info->model) : kNoAnswer);
    }();
    // A failed save replaces the test result in the answer, even when the station did respond.
    if (!saved) return message(false, fmt::format("測試已完成，但無法保存結果：{}", saved.error().message));
  }
  if (!info) return message(false, kNoAnswer);
  return found_answer(at->node, *info);
}

bool behind_branch(std::string_view address) {
  // Matches addresses such as "b3/HOST:1621", the form in which the address check stores a branch
  // controller.
  return address.starts_with("b") && address.find('/') != std::string_view::npos;
}

// The address up to its last ":", without the brackets of an IPv6 literal.
std::string ping_host(std::string_view address) {
  // "[::1]:1621" is cut at its last colon to "[::1]" and then loses the brackets. The brackets are
  // what keeps that cut right: a bare IPv6 literal without a port would lose its last group.
  const auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

ApiResponse ping_one(const ApiRequest& r) {
  const std::string key = parse_query(r.body)["device"];
  auto address = r.connection.query_optional<std::string>(
      "SELECT address FROM configured_devices WHERE device_key=?1", key);
  if (!address) return message(false, address.error().message);
  if (!*address) return message(false, "找不到這台卡機");
  if (behind_branch(**address)) return message(false, "分店的卡機無法從總公司 ping");
  auto reply = server::ping_device(ping_host(**address));
  if (!reply) return message(false, reply.error().message);
  // No reply is a valid result, not an error: ok stays true and reply is false. Only a ping that
  // could not be carried out gives ok=false.
  if (!*reply) return json_answer("200 OK", R"({"ok":true,"reply":false})");
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"reply":true,"ms":{}}})", **reply));
}

ApiResponse ping_all(const ApiRequest& r) {
  auto active = server::list_active_devices(r.connection);
  if (!active) return message(false, active.error().message);
  std::vector<std::string> hosts;
  for (const auto& d : *active)
    if (!behind_branch(d.address)) hosts.push_back(ping_host(d.address));
  std::sort(hosts.begin(), hosts.end());
  // Several controllers can share a host under different ports or stations; each host is pinged
  // once. unique removes only neighbours, hence the sort before it. The results name hosts, so a
  // client has to match them to its controllers.
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  // Sized in advance so that each thread writes only its own element and the vector never grows
  // meanwhile; this is why no lock is needed.
  std::vector<Result<std::optional<std::int64_t>>> replies(hosts.size(), std::optional<std::int64_t>{});
  // Limits the threads alive at once: 70 hosts run as 32, 32 and 6. A batch starts only after the
  // slowest ping of the one before has been joined.
  constexpr std::size_t kBatch = 32;
  for (std::size_t first = 0; first < hosts.size(); first += kBatch) {
    std::vector<std::thread> batch;
    for (std::size_t i = first; i < std::min(hosts.size(), first + kBatch); ++i)
      batch.emplace_back([&, i] { replies[i] = server::ping_device(hosts[i]); });
    for (auto& t : batch) t.join();
  }
  ordered_json results = ordered_json::array();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Three cases for the client: "error" when the ping failed to run, "ms" when a reply came, and
    // neither when the host stayed silent.
    ordered_json one{{"host", hosts[i]}, {"reply", replies[i] && replies[i]->has_value()}};
    if (!replies[i])
      one["error"] = replies[i].error().message;
    else if (*replies[i])
      one["ms"] = **replies[i];
    results.push_back(std::move(one));
  }
  return json_answer("200 OK", ordered_json{{"ok", true}, {"results", std::move(results)}}.dump());
}

// The scan's form: a subnet of three numbers, a port (else 1621) and a station range.
Result<server::ScanRange> scan_range(QueryMap& form) {
  server::ScanRange range;
  std::string subnet(trim(form["subnet"]));
  while (subnet.ends_with('.')) subnet.pop_back();
  if (subnet.empty()) {
    // An empty subnet means the one this host is in; it passes through the same check as a typed
    // one.
    VEKO_TRY_ASSIGN(subnet, server::host_subnet());
  }
  int parts = 0;
  std::string_view rest = subnet;
  for (;;) {
    const auto dot = rest.find('.');
    auto n = whole(rest.substr(0, dot));
    if (!n || *n < 0 || *n > 255) return fail("網段格式需為三段數字，例如 192.168.1");
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 3) return fail("網段格式需為三段數字，例如 192.168.1");
  range.subnet = subnet;
  auto port = whole(form["port"]);
  range.port = port && *port >= 0 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 1621;
  auto from = whole(form["node_from"]);
  range.node_from = from && *from >= 2 && *from <= 255 ? static_cast<unsigned>(*from) : 1;
  auto to = whole(form["node_to"]);
  // Missing gives 8, 0 gives 1, and the rest is held within 1 to 254, so 300 becomes 254. A start
  // of 10 without an end is therefore refused below, since 10 > 8.
  range.node_to = !to ? 8 : *to == 0 ? 1 : *to == 255 ? 254 : static_cast<unsigned>(std::clamp<std::int64_t>(*to, 1, 254));
  if (range.node_from > range.node_to) return fail("站號範圍無效：起始站號不可大於結束站號");
  return range;
}

ApiResponse scan(const ApiRequest& r) {
  QueryMap form = parse_query(r.body);
  auto range = scan_range(form);
  if (!range) return message(false, range.error().message);
  auto active = server::list_active_devices(r.connection);
  if (!active) return message(false, active.error().message);
  ordered_json results = ordered_json::array();
  for (const auto& f : server::scan_subnet(*range)) {
    // Address and node must both match exactly, as text and number; another station at a known
    // address counts as new.
    const bool existing = std::any_of(active->begin(), active->end(), [&](const server::ActiveDevice& d) {
      return d.address == f.address && d.node == f.node;
    });
    results.push_back({{"address", f.address}, {"node", f.node}, {"model", f.series}, {"info", f.model},
                       {"existing", existing}});
  }
  // The braces evaluate from left to right, so the count is taken before results is moved out.
  // Placing "count" after "results" would report the size of a moved-from value.
  ordered_json out{{"ok", true}, {"subnet", range->subnet}, {"port", range->port}, {"count", results.size()},
                   {"results", std::move(results)}};
  return json_answer("200 OK", out.dump());
}

struct ToolRoute {
  std::string_view path;
  ApiResponse (*route)(const ApiRequest&);
};

constexpr ToolRoute kRoutes[] = {
    {"/api/device/probe", probe},     {"/api/device/test", test},  {"/api/device/ping", ping_one},
    {"/api/devices/ping", ping_all},  {"/api/devices/scan", scan},
};

}  // namespace

RouteAnswer handle_device_tool_routes(const ApiRequest& request) {
  if (request.method != "POST") return std::nullopt;
  for (const auto& entry : kRoutes)
    if (entry.path == request.path) return entry.route(request);
  return std::nullopt;
}

}  // namespace veko::web
