/*
 * Answers the POST requests that save the feature modules, the user capacity and the card display
 * format, and the GET that reads the capacity status. The module save does its read, write and
 * audit in one transaction and fails if the audit does. The other two saves write first and ignore
 * the outcome of their audit row. Requests that match no route give nullopt.
 */
#include "web/routes/site_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "attendance_groups/bootstrap.h"
#include "auth/audit.h"
#include "db/user_capacity.h"
#include "server/card_format_setting.h"

namespace veko::web {
namespace {

// A form flag: present → equal to "on"; absent → the fallback.
bool flag_or(const QueryMap& form, std::string_view key, bool fallback) {
  auto it = form.find(key);
  return it == form.end() ? fallback : it->second == "on";
}

std::string field(const QueryMap& form, std::string_view key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

ApiResponse save_modules(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  db::Connection& conn = r.connection;
  // Immediate mode takes the write lock before the current modules are read, so no other writer
  // can change them between that read and the save that falls back on them.
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  if (!tx) return json_bad_request(tx.error().message);
  auto current = db::load_feature_modules(conn);
  if (!current) return json_bad_request(current.error().message);
  const std::string scenario = field(form, "scenario");
  const bool attendance = field(form, "attendance") == "on";
  // An absent attendance or payroll field means off, while an absent mobile_keys or cameras field
  // keeps the stored value. An absent members field does the same, except that the member scenario
  // turns it on; a members value other than "on" passes false even then.
  auto detail = db::save_feature_modules(conn, scenario, attendance, field(form, "payroll") == "on",
                                         flag_or(form, "members", scenario == "member" || current->members),
                                         flag_or(form, "mobile_keys", current->mobile_keys),
                                         flag_or(form, "cameras", current->cameras));
  if (!detail) return json_bad_request(detail.error().message);
  if (auto a = auth::write_audit(conn, r.session.id, "modules_save", *detail, "saved"); !a)
    return json_bad_request(a.error().message);
  if (auto c = tx->commit(); !c) return json_bad_request(c.error().message);
  // The bootstrap may fail without undoing the save.
  if (attendance && !current->attendance) (void)bootstrap_attendance_groups(conn);
  return json_ok("使用情境與功能已儲存");
}

// An unsigned 32-bit decimal with an optional leading "+"; anything else is 0.
std::int64_t capacity_field(std::string_view text) {
  // For example, "+500" gives 500, while "12a", "-1", an empty text and "4294967296" give 0.
  // from_chars accepts no plus sign itself, so one is removed here and a second one makes the
  // result 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects trailing characters, which from_chars would leave unread without
  // reporting an error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

ApiResponse read_capacity(const ApiRequest& r) {
  auto status = db::capacity_status(r.connection, server::read_card_display_format(r.connection));
  // A failed status still goes out as 200; the message body carries the failure.
  if (!status) return json_answer("200 OK", json_message(false, status.error().message));
  return json_answer("200 OK", std::move(*status));
}

ApiResponse save_capacity(const ApiRequest& r) {
  const std::int64_t value = capacity_field(request_param(r.body, "value"));
  if (auto saved = db::save_user_capacity(r.connection, value); !saved)
    return json_bad_request(saved.error().message);
  (void)auth::write_audit(r.connection, r.session.id, "user_capacity_save", std::to_string(value), "saved");
  return json_ok(fmt::format("卡機人數上限已設為 {}", value));
}

ApiResponse save_card_display(const ApiRequest& r) {
  const bool aba = request_param(r.body, "aba") == "1";
  if (auto saved = server::save_card_display_format(r.connection, aba); !saved)
    return json_answer("500 Internal Server Error", json_message(false, saved.error().message));
  (void)auth::write_audit(r.connection, r.session.id, "card_display_save", aba ? "aba10" : "wg34", "saved");
  return json_ok(aba ? "卡號格式已改為 ABA 卡號「32Bit」" : "卡號格式已改為 WG34「場碼:卡號」");
}

}  // namespace

RouteAnswer site_settings_routes(const ApiRequest& r) {
  if (r.method == "POST") {
    if (r.path == "/api/modules/save") return save_modules(r);
    if (r.path == "/api/settings/capacity/save") return save_capacity(r);
    if (r.path == "/api/settings/card_display/save") return save_card_display(r);
  } else if (r.method == "GET" && r.path == "/api/settings/capacity") {
    return read_capacity(r);
  }
  return std::nullopt;
}

}  // namespace veko::web
