/*
 * Reads and saves the automatic clock-sync schedule and sets one controller's clock on request.
 * The schedule is kept as settings, with the times checked, sorted and joined by commas before
 * storage. A manual sync first passes a chain of refusals, then reads and writes the clock under
 * the device's lock, and finally stores the reading and an audit entry on a separate connection.
 * Business refusals are answered with status 200 and a false result, so clients must look at the
 * body.
 */
#include "web/routes/clock_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "clock/clock.h"
#include "core/device_key.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/clock_sync.h"
#include "event/device_health.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::web {
namespace {

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// The lambda gathers settings and runs into one Result, so db_error_response handles a failure at
// any step. Runs are the five with the highest ids, newest first.
ApiResponse get_schedule(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto settings, event::load_clock_sync_settings(r.connection));
    nlohmann::ordered_json out{{"ok", true},
                               {"enabled", settings.enabled},
                               {"at_startup", settings.startup},
                               {"times", settings.times},
                               {"runs", nlohmann::ordered_json::array()}};
    VEKO_TRY_ASSIGN(auto st, r.connection.prepare("SELECT slot,run_date,started_at,ok,failed,detail FROM "
                                                  "clock_sync_runs ORDER BY id DESC LIMIT 5"));
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      out["runs"].push_back({{"slot", s.text(0)},
                             {"date", s.text(1)},
                             {"started_at", s.text(2)},
                             {"ok", s.int64(3)},
                             {"failed", s.int64(4)},
                             {"detail", s.text(5)}});
    }));
    return out.dump();
  }();
  return db_error_response(body);
}

// Accepts exactly five characters from 00:00 to 23:59. "7:30" fails on length and "24:00" on the
// hour.
bool is_hhmm(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4]))
    return false;
  // The digit tests above make this arithmetic valid: "23:59" gives 2*10+3 = 23 and 5*10+9 = 59.
  return (t[0] - '0') * 10 + (t[1] - '0') < 24 && (t[3] - '0') * 10 + (t[4] - '0') < 60;
}

// Splits on commas, trims and drops empty pieces, so "12:30, 08:00,,08:00" ends as 08:00 and
// 12:30. Empty text gives an empty list, which is valid and clears the stored times.
Result<std::vector<std::string>> schedule_times(std::string_view text) {
  std::vector<std::string> times;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) times.emplace_back(piece);
    // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Counts before duplicates are removed, so five entries are refused even if two are equal.
  if (times.size() > 4) return fail("最多 4 組校時時間");
  for (const auto& t : times)
    if (!is_hhmm(t)) return fail(fmt::format("時間「{}」格式須為 HH:MM", t));
  // Sorting as text gives time order because the hours and minutes are zero-padded. It must
  // precede unique, which only drops neighbouring duplicates.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

std::string joined(const std::vector<std::string>& times) {
  std::string out;
  for (const auto& t : times) out += (out.empty() ? "" : ",") + t;
  return out;
}

ApiResponse post_schedule(const ApiRequest& r) {
  QueryMap form = parse_query(r.body);
  // A missing field reads as empty text. The times are validated before the database is opened, so
  // a bad time changes no setting.
  auto times = schedule_times(form["times"]);
  if (!times) return message(false, times.error().message);
  auto saved = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY(db::write_setting(conn, "clock_sync_enabled", form["enabled"] == "1" ? "1" : "0"));
    VEKO_TRY(db::write_setting(conn, "clock_sync_startup", form["at_startup"] == "1" ? "1" : "0"));
    return db::write_setting(conn, "clock_sync_times", joined(*times));
  }();
  if (!saved) return message(false, saved.error().message);
  return message(true, "自動校時設定已儲存");
}

// The refusals before any frame: a preview too old, an unknown controller, a host
// clock that cannot be trusted.
std::optional<std::string> sync_refusal(const ApiRequest& r, const QueryMap& form,
                                        std::optional<server::ActiveDevice>& device) {
  // The preview time is optional; when it is sent, all of it must be a number. Comparing end with
  // the end of the text rejects input such as "12x".
  if (auto it = form.find("preview_at"); it != form.end()) {
    std::int64_t at = 0;
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), at);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size())
      return "校時預覽時間格式無效；未傳送卡機命令";
    // A preview may be up to 120 seconds old, or as far ahead of the host clock; at 121 either way
    // it is refused.
    const std::int64_t age = clock().now_unix_seconds() - at;
    if (age >= 121 || age <= -121) return "校時預覽已過期；請重新預覽，未傳送卡機命令";
  }
  auto active = server::list_active_devices(r.connection);
  if (!active) return active.error().message;
  const std::string key = form.count("device") ? form.at("device") : "";
  for (const auto& d : *active)
    if (device_key(d.address, d.node) == key) device = d;
  if (!device) return "指定卡機不在目前設定內，未傳送";
  // A host clock that fell back must not reach any controller, not even as a read.
  if (!event::host_time_plausible())
    return fmt::format("未校時：{}", event::kClockYearLocked);
  return std::nullopt;
}

// Without a value read back, the stored clock is overwritten with empty values, so an older
// reading is not taken for the current one. Failures stay silent because the controller has
// already been written and the reply must describe that.
void record_sync(const std::string& db_path, const std::string& key, const event::ClockWrite& w,
                 std::int64_t actor) {
  auto conn = db::open_database(db_path);
  if (!conn) return;
  if (w.read_back)
    (void)event::save_clock_reading(*conn, key, *w.read_back);
  else
    (void)event::save_device_clock(*conn, key, std::nullopt, std::nullopt);
  (void)auth::write_audit(*conn, actor, "clock_sync", key, server::write_outcome_label(w.outcome));
}

ApiResponse post_sync(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  std::optional<server::ActiveDevice> device;
  // No refusal also means that device has been filled in, which the dereferences below rely on.
  if (auto refused = sync_refusal(r, form, device)) return message(false, *refused);
  const std::string key = device_key(device->address, device->node);
  std::optional<protocol::ControllerClock> before;
  event::ClockWrite w;
  {
    // One lock spans the old reading and the write, so no other holder of this device's lock gets
    // between them. The write function is the variant for callers that already hold it.
    std::lock_guard lock(server::device_lock(device->address));
    // A failed read does not stop the sync; before stays empty and the reply says the old value
    // could not be read.
    if (auto c = server::read_clock_checked(device->address, device->node)) before = *c;
    w = event::write_controller_clock_held(device->address, device->node);
  }
  // A refused write is neither stored nor audited. Past this point w.written is dereferenced, so
  // it must be set whenever refused is empty.
  if (w.refused) return message(false, fmt::format("未校時：{}", *w.refused));
  record_sync(r.database_path, key, w, r.session.id);
  // Only a verified outcome counts as success; other outcomes give a false result with their
  // label.
  return message(w.outcome == server::WriteOutcome::Verified,
                 fmt::format("校時為 {}{}：{}", server::clock_text(*w.written),
                             before ? fmt::format("（原為 {}）", server::clock_text(*before))
                                    : std::string("（原值讀取失敗）"),
                             server::write_outcome_label(w.outcome)));
}

}  // namespace

RouteAnswer handle_clock_routes(const ApiRequest& r) {
  if (r.path == "/api/clock/schedule") {
    if (r.method == "GET") return get_schedule(r);
    if (r.method == "POST") return post_schedule(r);
  }
  if (r.path == "/api/clock/sync" && r.method == "POST") return post_sync(r);
  return std::nullopt;
}

}  // namespace veko::web
