// The time-zone routes of the access group: the zone list, the workspace of the
// time-zones screen with its edits and .ZON file, the single-row save and the
// two direct writes to controllers.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "core/device_key.h"
#include "core/json_text.h"
#include "db/open.h"
#include "event/apply_config.h"
#include "server/operations.h"
#include "sync_preview.h"
#include "timezones.h"
#include "web/routes/access_internal.h"

namespace veko::web::access {
namespace {

constexpr std::string_view kNoTokenForDevice = "指定卡機套用缺少預覽 token；請重新預覽，未連線設備";
constexpr std::string_view kStaleToken = "時段或假日設定在預覽後已變更；請重新預覽，未傳送卡機命令";

// Picks the write call by controller family: h selects the H call, otherwise the E call, which
// takes the index narrowed to eight bits.
server::WriteOutcome write_zone(const server::ActiveDevice& d, bool h, const protocol::TimeZone& tz) {
  return h ? server::write_timezone_h(d.address, d.node, tz.index, tz)
           : server::write_timezones_e(d.address, d.node, static_cast<std::uint8_t>(tz.index), tz);
}

// first_value goes into the JSON as it stands, so the caller must pass finished JSON: a quoted
// string from json_string or plain digits. Only a Verified outcome counts as ok; the others still
// carry their own text.
std::string outcome_entry(std::string_view first_member, std::string first_value, server::WriteOutcome o) {
  return fmt::format(R"({{"{}":{},"ok":{},"msg":{}}})", first_member, first_value, o == server::WriteOutcome::Verified,
                     json_string(readback_outcome_text(static_cast<int>(o))));
}

// Accepts 1 to 63, so the narrowing cast cannot lose bits. Missing, non-numeric and out-of-range
// values all give none, and callers answer them with one message.
std::optional<std::uint8_t> zone_number(const QueryMap& q) {
  auto idx = int_param(q, "idx");
  if (!idx || *idx < 1 || *idx > 63) return std::nullopt;
  return static_cast<std::uint8_t>(*idx);
}

// A field read as a number below 256, else `fallback`.
std::uint8_t small_number(const QueryMap& q, std::string_view name, std::uint8_t fallback) {
  // An out-of-range value is replaced rather than refused: link=300 with fallback 127 yields 127.
  auto v = int_param(q, name);
  return v && *v >= 0 && *v < 256 ? static_cast<std::uint8_t>(*v) : fallback;
}

}  // namespace

ApiResponse timezones_list(const ApiRequest& r) { return db_error_response(timezones::load_time_zone_rows(r.connection)); }

ApiResponse timezones_pending(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    // A person counts as pending while a retired zone reference remains on a controller that is
    // itself not retired. DISTINCT is needed because one person can have such references on
    // several controllers.
    VEKO_TRY_ASSIGN(auto st, r.connection.prepare(
        "SELECT DISTINCT r.user_no FROM timezone_retired_refs r JOIN configured_devices d ON d.device_key=r.device_key "
        "AND d.retired_at IS NULL JOIN users u ON u.user_no=r.user_no ORDER BY r.user_no"));
    std::string people;
    VEKO_TRY(st.each_row([&](db::Statement& row) { people += fmt::format("{}{}", people.empty() ? "" : ",", row.int64(0)); }));
    return fmt::format(R"({{"ok":true,"people":[{}]}})", people);
  }();
  return body_or_message(body);
}

ApiResponse timezones_workspace(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // One deferred transaction spans the reads below, so token, zones, plans and members describe
    // the same database state. Without it, an edit landing between two reads could pair a token
    // with a snapshot it does not belong to. Nothing is written, so there is no commit.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Deferred));
    VEKO_TRY_ASSIGN(auto ws, timezones::load_timezone_editors(conn));
    VEKO_TRY_ASSIGN(auto token, timezones::timezone_workspace_json(conn));
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name FROM timezone_profiles ORDER BY name,id"));
    std::string plans;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      plans += fmt::format(R"({}{{"id":{},"name":{}}})", plans.empty() ? "" : ",", row.int64(0), json_string(row.text(1)));
    }));
    VEKO_TRY_ASSIGN(auto members, timezones::time_zone_usage(conn));
    std::string people;
    for (const auto& m : members)
      people += fmt::format(R"({}{{"user_no":{},"name":{},"zone":{},"zone2":{}}})", people.empty() ? "" : ",", m.user_no,
                            json_string(m.name), m.zone, m.zone2);
    std::string retired;
    // The zone numbers are quoted because JSON object keys must be strings, for example "7":false
    // for a number that cannot be reused yet.
    for (const auto& [n, reusable] : ws.retired)
      retired += fmt::format(R"({}"{}":{})", retired.empty() ? "" : ",", n, reusable);
    const std::string snapshot = timezones::snapshot_json(timezones::Snapshot{ws.zones, ws.editors});
    // The limits repeat what the server enforces: zone_number stops at 63, and the apply routes
    // skip index 12 and above on H controllers.
    return fmt::format(R"({{"ok":true,"token":{},"snapshot":{},"members":[{}],"plans":[{}],"retired":{{{}}},)"
                       R"("limits":{{"E":63,"H":11}}}})",
                       json_string(token), snapshot, people, plans, retired);
  }();
  return body_or_message(body);
}

ApiResponse timezones_edit(const ApiRequest& r) {
  const std::string payload = roveva_param(params_of(r), "payload");
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line turns into a normal refusal.
  const auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return message(false, "時段資料格式錯誤（payload 不是 JSON 物件）");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // The raw payload text is handed on, not the parsed object; parsing here serves the shape check
  // and the audit decision.
  auto answer = timezones::timezone_plan_operation(*conn, payload);
  if (!answer) return message(false, answer.error().message);
  const std::string op = parsed.value("op", std::string());
  const bool preview = parsed.contains("preview") && parsed["preview"].is_boolean() && parsed["preview"].get<bool>();
  // Previews and plan_load leave no audit entry. The audit result is discarded, so a failed entry
  // does not change the answer to an edit that has already gone through.
  if (!preview && op != "plan_load") (void)auth::write_audit(*conn, r.session.id, "timezones_edit", op, "時段設定已在電腦更新");
  return ok_body(*answer);
}

ApiResponse timezones_file(const ApiRequest& r) {
  const auto parsed = nlohmann::json::parse(roveva_param(params_of(r), "payload"), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return message(false, "時段檔資料格式錯誤（payload 不是 JSON 物件）");
  // A member that is missing or not a string takes the fallback, so a wrongly typed value does not
  // raise a JSON type error.
  auto text = [&](const char* name, std::string fallback) {
    return parsed.contains(name) && parsed[name].is_string() ? parsed[name].get<std::string>() : fallback;
  };
  const std::string op = text("op", "");
  auto body = [&]() -> Result<std::string> {
    if (op == "import") {
      // Import only converts: it opens no database and stores nothing, and the snapshot goes back
      // with an empty editor part.
      VEKO_TRY_ASSIGN(auto zones, timezones::import_zon_hex(text("hex", ""), text("endian", "auto")));
      return fmt::format(R"({{"ok":true,"snapshot":{}}})", timezones::snapshot_json(timezones::Snapshot{zones, {}}));
    }
    if (op == "export") {
      VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
      // Export encodes the zones stored in the database, not anything in the payload. Its byte
      // order defaults to little, whereas import defaults to auto.
      VEKO_TRY_ASSIGN(auto ws, timezones::load_timezone_editors(conn));
      VEKO_TRY_ASSIGN(auto hex, timezones::encode_zon_file(ws.zones, text("endian", "little")));
      return fmt::format(R"({{"ok":true,"hex":"{}"}})", hex);
    }
    return fail("檔案操作無效");
  }();
  return body_or_message(body);
}

// Validates the form first, then checks the whole zone table as it would look after the save, and
// only then writes. Controllers are not contacted; the stored row reaches them through the apply
// routes.
ApiResponse timezone_save(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto idx = zone_number(q);
  if (!idx) return message(false, "時段索引須為 1~63");
  protocol::TimeZone tz;
  tz.index = *idx;
  tz.holiday_pass = flag_param(q, "holiday_pass");
  tz.link = small_number(q, "link", 127);
  tz.level = small_number(q, "level", 0);
  std::vector<std::int64_t> minutes;
  const std::string days = roveva_param(q, "days");
  std::size_t at = 0;
  // The bound is inclusive so that the final piece is handled: with no comma left, comma becomes
  // days.size() and at moves one past it, ending the loop.
  while (at <= days.size()) {
    const std::size_t comma = std::min(days.find(',', at), days.size());
    std::string_view piece = trim(std::string_view(days).substr(at, comma - at));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A piece counts only if it is a number to its last character; "480x" or an empty piece is
    // dropped, and the count of 14 below then normally fails.
    if (!piece.empty() && ec == std::errc{} && end == piece.data() + piece.size()) minutes.push_back(v);
    at = comma + 1;
  }
  if (minutes.size() != 14) return message(false, "七天起訖須為 14 個分鐘數值（b0,e0,…,b6,e6）");
  for (auto m : minutes)
    if (m < 0 || m > 1440) return message(false, "時間分鐘須為 0~1440");
  // Values pair up by position: "480,1080,…" gives days[0] 480 to 1080, that is 08:00 to 18:00.
  // The 0 to 1440 check above makes the 16-bit casts lossless.
  for (unsigned d = 0; d < 7; ++d)
    tz.days[d] = {static_cast<std::uint16_t>(minutes[2 * d]), static_cast<std::uint16_t>(minutes[2 * d + 1])};
  const std::string name = roveva_param(q, "name");
  auto saved = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto retired, event::load_retired_time_zones(conn));
    // A retired number blocks the save only while its flag is false; a number not in the map, or
    // flagged reusable, goes on.
    if (auto it = retired.find(*idx); it != retired.end() && !it->second) return fail("此編號尚待卡機清理，暫不能重用");
    // The whole table with the new row must stay writable to every controller.
    VEKO_TRY_ASSIGN(auto zones, event::load_zone_records(conn));
    // Drops the stored row for this number before the new one is added, so an edit is not
    // validated as a duplicate of itself.
    std::erase_if(zones, [&](const event::Zone& z) { return z.idx == *idx; });
    event::Zone row{*idx, name, tz.holiday_pass, tz.link, tz.level, {tz.days.begin(), tz.days.end()}};
    zones.push_back(row);
    VEKO_TRY(timezones::validate_zone_rows(zones));
    // Row and audit entry share one transaction: if either step fails, the lambda returns before
    // the commit. Immediate mode takes SQLite's write lock at the start instead of at the first
    // write.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY(timezones::save_time_zone_rows(conn, *idx, name, tz));
    VEKO_TRY(auth::write_audit(conn, r.session.id, "timezone_save", fmt::format("時段 {}", *idx), "ok"));
    return tx.commit();
  }();
  if (!saved) return message(false, saved.error().message);
  return message(true, "時段已儲存在電腦；須套用至卡機");
}

// Sends one stored zone to one controller, or to all active ones when device is empty. The checks
// that refuse the whole request come before the first write; after that, each controller reports
// its own result.
ApiResponse timezone_apply(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  const std::string device = roveva_param(q, "device");
  // Presence is what matters: a preview_token sent empty is still compared with the fingerprint. A
  // named device requires a token, while a request for all controllers may omit it.
  const bool has_token = q.contains("preview_token");
  if (!device.empty() && !has_token) return message(false, kNoTokenForDevice);
  auto idx = zone_number(q);
  if (!idx) return message(false, "時段索引須為 1~63");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  if (has_token) {
    // The fingerprint is recomputed from the current database, so a settings change that alters it
    // after the preview stops the request before any controller command.
    auto token = veko::device_sync_config_fingerprint(*conn);
    if (!token) return message(false, token.error().message);
    if (*token != roveva_param(q, "preview_token")) return message(false, kStaleToken);
  }
  auto zones = event::load_time_zones(*conn);
  if (!zones) return message(false, zones.error().message);
  auto zone = std::find_if(zones->begin(), zones->end(), [&](const auto& z) { return z.index == *idx; });
  if (zone == zones->end()) return message(false, "找不到該時段，請先儲存");
  auto active = active_devices(*conn);
  if (!active) return message(false, active.error().message);
  std::vector<server::ActiveDevice> targets;
  for (const auto& d : *active)
    if (device.empty() || device_key(d.address, d.node) == device) targets.push_back(d);
  if (targets.empty()) return message(false, "指定卡機不在目前使用中的設備清單");
  std::string results;
  bool all_ok = true;
  for (const auto& d : targets) {
    const std::string key = device_key(d.address, d.node);
    const bool h = server::device_model(*conn, key) == "H";
    // The comma is added before the branch because skipped and written controllers both append an
    // entry.
    if (!results.empty()) results += ',';
    // Zone 20 on an H controller is reported as not sent and makes the overall answer false, yet
    // the loop goes on to the remaining controllers.
    if (h && *idx >= 12) {
      all_ok = false;
      results += fmt::format(R"({{"device":{},"ok":false,"msg":"H 系列只支援時段 1～11，未傳送"}})", json_string(key));
      continue;
    }
    const auto o = write_zone(d, h, *zone);
    all_ok = all_ok && o == server::WriteOutcome::Verified;
    results += outcome_entry("device", json_string(key), o);
  }
  return ok_body(fmt::format(R"({{"ok":{},"msg":"{}","targets":[{}]}})", all_ok,
                             all_ok ? "時段已下載並讀回核對" : "部分卡機未完成，見各結果", results));
}

// The counterpart of timezone_apply: all stored zones to one controller, with no preview token
// involved. A row that fails or is unsupported does not stop the rows after it.
ApiResponse device_timezones_apply(const ApiRequest& r) {
  const std::string device = roveva_param(params_of(r), "device");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto active = active_devices(*conn);
  if (!active) return message(false, active.error().message);
  auto target = find_device_entry(*active, device);
  if (!target) return message(false, "請選擇使用中的卡機");
  auto zones = event::load_time_zones(*conn);
  if (!zones) return message(false, zones.error().message);
  // An empty table is answered as success without contacting the controller, so zones already held
  // there are not cleared.
  if (zones->empty()) return message(true, "電腦目前沒有已儲存的通行時段，未寫入卡機");
  const bool h = server::device_model(*conn, device) == "H";
  std::string results;
  bool all_ok = true;
  for (const auto& z : *zones) {
    if (!results.empty()) results += ',';
    if (h && z.index >= 12) {
      // One zone of index 12 or above is enough to make the overall ok false on an H controller,
      // even when all the others verify.
      all_ok = false;
      results += fmt::format(R"({{"idx":{},"ok":false,"msg":"H 系列不支援此索引，未傳送"}})", z.index);
      continue;
    }
    const auto o = write_zone(*target, h, z);
    all_ok = all_ok && o == server::WriteOutcome::Verified;
    results += outcome_entry("idx", std::to_string(z.index), o);
  }
  return ok_body(fmt::format(R"({{"ok":{},"device":{},"msg":"{}","results":[{}]}})", all_ok, json_string(device),
                             all_ok ? "已完成時段讀回核對" : "時段部分未完成，未繼續人員同步", results));
}

}  // namespace veko::web::access
