// The door command and mobile-key routes of the access group.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "db/open.h"
#include "door_commands.h"
#include "mobile_keys.h"
#include "web/http/share_link.h"
#include "web/routes/access_internal.h"

namespace veko::web::access {
namespace {

// Flattens the share link state into the three fields mobile_keys takes: kind, url and reason. The
// list and issue routes below both go through here, so both work from the same state.
mobile_keys::ShareAddress share_address(db::Connection& conn) {
  const ShareLinkState s = share_link_state(conn);
  return {s.kind, s.url, s.reason};
}

door_commands::AdminActor admin_of(const ApiRequest& r) { return {r.session.id, r.session.username}; }

// Drops the error of a failed device lookup and yields an empty list, so the door routes still
// reach door_action, which then answers with no active device to match.
std::vector<server::ActiveDevice> active_or_empty(db::Connection& conn) {
  auto a = active_devices(conn);
  return a ? *a : std::vector<server::ActiveDevice>{};
}

// Accepts decimal digits only, after trimming. The end check refuses trailing text, so "12a" gives
// nothing instead of 12, and "-1" fails because from_chars takes no minus sign for an unsigned
// type. Parsing into 64 bits lets 4294967296 be seen as too large rather than wrapped to 0.
std::optional<std::uint32_t> whole_u32(std::string_view text) {
  std::uint64_t v = 0;
  text = trim(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Covers the three number kinds the JSON library keeps apart. Strings, booleans and null fall
// through to nullopt, so "7" in quotes is refused here although the form path accepts it.
std::optional<std::uint32_t> json_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 4294967295ULL) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    // Unsigned values were taken by the branch above, so a parsed document brings negative numbers
    // here, and the n >= 0 test turns them away.
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 4294967295LL) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range tests come first because converting an out-of-range double to an integer is
    // undefined; NaN fails them too. The round trip then demands a whole number: 7.0 passes as 7,
    // while 7.5 becomes 7 and no longer compares equal.
    if (d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

// Chooses the body format by its first non-blank character instead of a content type header. A
// body that starts with '[' therefore goes down the form path.
bool json_body(std::string_view body) {
  const auto at = body.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && body[at] == '{';
}

// Entries that are not valid numbers are skipped without an error, and duplicates and order are
// kept. A body that looks like JSON but does not parse, or has no user_nos array, gives an empty
// list and is not retried as a form.
std::vector<std::uint32_t> issue_numbers(const ApiRequest& r) {
  std::vector<std::uint32_t> out;
  if (json_body(r.body)) {
    // With exceptions switched off, malformed text gives a discarded value, which is_object()
    // below rejects.
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("user_nos") && j["user_nos"].is_array())
      for (const auto& v : j["user_nos"])
        if (auto n = json_u32(v)) out.push_back(*n);
    return out;
  }
  const QueryMap q = parse_query(r.body);
  std::string list = roveva_param(q, "user_nos");
  // The single user_no field counts only when user_nos is missing or blank.
  if (list.empty()) list = roveva_param(q, "user_no");
  std::size_t at = 0;
  // The bound is <= so that the piece after the last comma is read too. For "5,x,9" the pieces
  // start at 0, 2 and 4; the middle one is skipped and the result is 5 and 9.
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (auto n = whole_u32(std::string_view(list).substr(at, comma - at))) out.push_back(*n);
    at = comma + 1;
  }
  return out;
}

// Unlike the issue list, one unusable value makes the whole request invalid, since there is just
// one number to act on.
std::optional<std::uint32_t> revoke_number(const ApiRequest& r) {
  if (json_body(r.body)) {
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("user_no")) return std::nullopt;
    return json_u32(j["user_no"]);
  }
  return whole_u32(roveva_param(parse_query(r.body), "user_no"));
}

ApiResponse status_message(std::string_view status, bool ok, std::string_view text) {
  return json_answer(status, json_message(ok, text));
}

}  // namespace

ApiResponse door_status(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // Same call as door_open, but with empty action and port and false for the flag, so nothing but
  // the device is taken from the request.
  return ok_body(door_commands::door_action(r.database_path, active_or_empty(*conn), roveva_param(q, "device"), "", "",
                                            false, admin_of(r)));
}

ApiResponse door_open(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  return ok_body(door_commands::door_action(r.database_path, active_or_empty(*conn), roveva_param(q, "device"),
                                            roveva_param(q, "action"), roveva_param(q, "port"), true, admin_of(r)));
}

ApiResponse door_held(const ApiRequest& r) {
  const auto holds = door_commands::door_hold_states();
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // The subquery picks, per device, the newest main-door hold or close command that has not
    // failed. The LEFT JOIN keeps devices without one, and their command columns are null.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
        "SELECT d.device_key,d.name,COALESCE(d.door_name,''),d.node,c.door,c.state,c.created_at,c.actor_name FROM "
        "configured_devices d LEFT JOIN door_commands c ON c.id=(SELECT MAX(id) FROM door_commands x WHERE "
        "x.device_key=d.device_key AND x.door IN ('主門・常開','主門・關門') AND x.state<>'failed') WHERE "
        "d.retired_at IS NULL ORDER BY d.node,d.device_key"));
    std::string doors;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      const std::string key = row.text(0);
      const bool has_command = !row.is_null(4);
      const bool hold_command = has_command && row.text(4) == "主門・常開";
      const std::string created = has_command ? row.text(6) : std::string();
      std::optional<bool> listed;
      bool confirmed = false;
      bool with_command = false;
      auto it = holds.find(key);
      // The in-memory state wins when there is no stored command or when it is newer. The times
      // are compared as text, so both need a format in which text order is time order.
      if (it != holds.end() && (!has_command || it->second.at > created)) {
        // A newer state that is not held leaves the device out even if the last stored command was
        // a hold. With held true and a close command stored, the door is listed as confirmed, but
        // "at" and "actor" are null because that command did not cause the hold.
        if (it->second.held) listed = true, confirmed = true, with_command = hold_command;
      } else if (hold_command) {
        listed = true, confirmed = row.text(5) == "confirmed", with_command = true;
      }
      if (!listed) return;
      doors += fmt::format(R"({}{{"device":{},"name":{},"door_name":{},"node":{},"at":{},"actor":{},"confirmed":{}}})",
                           doors.empty() ? "" : ",", json_string(key), json_string(row.text(1)),
                           json_string(row.text(2)), row.int64(3), with_command ? json_string(created) : "null",
                           with_command ? json_string(row.text(7)) : "null", confirmed);
    }));
    return fmt::format(R"({{"ok":true,"doors":[{}]}})", doors);
  }();
  return body ? ok_body(*body) : message(false, "無法讀取常開狀態");
}

ApiResponse mobile_keys_list(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto keys, mobile_keys::live_keys(conn));
    // A missing base address does not fail the list: the keys are still returned, with remote_ok
    // false and the reason in share_reason.
    auto base = mobile_keys::mobile_key_base_url(share_address(conn));
    std::string members;
    for (const auto& [user_no, created, used] : keys)
      members += fmt::format(R"({}"{}":{{"created_at":{},"last_used_at":{}}})", members.empty() ? "" : ",", user_no,
                             json_string(created), json_string(used));
    return fmt::format(R"({{"ok":true,"remote_ok":{},"share_reason":{},"keys":{{{}}}}})", base.has_value(),
                       json_string(base ? std::string() : base.error().message), members);
  }();
  if (!body) return status_message("500 Internal Server Error", false, body.error().message);
  return ok_body(*body);
}

ApiResponse mobile_keys_issue(const ApiRequest& r) {
  const auto numbers = issue_numbers(r);
  mobile_keys::ShareAddress share;
  // If the open fails, share keeps its default value and the issue call still runs, so the status
  // code comes from its error.
  if (auto conn = db::open_database(r.database_path)) share = share_address(*conn);
  auto issued = mobile_keys::issue_mobile_keys(r.database_path, numbers, r.session.id, r.session.username, share);
  if (!issued)
    return status_message(issued.error().has_code(mobile_keys::kDatabaseUnavailable) ? "503 Service Unavailable"
                                                                                      : "400 Bad Request",
                          false, issued.error().message);
  std::string items;
  for (const auto& k : issued->items) {
    items += fmt::format(R"({}{{"user_no":{},"name":{},"dept":{},"url":{},"replaced":{})", items.empty() ? "" : ",",
                         k.user_no, json_string(k.name), json_string(k.dept), json_string(k.url), k.replaced);
    // The object is left open above so the QR image can be added before the closing brace. It is
    // sent only when a single key was issued, which keeps batch answers small.
    if (issued->items.size() == 1) items += ",\"qr_svg\":" + json_string(k.qr_svg);
    items += "}";
  }
  return ok_body(fmt::format(R"({{"ok":true,"msg":{},"count":{},"replaced":{},"items":[{}]}})",
                             json_string(issued->message), issued->items.size(), issued->replaced, items));
}

ApiResponse mobile_keys_revoke(const ApiRequest& r) {
  auto user_no = revoke_number(r);
  if (!user_no) return status_message("400 Bad Request", false, "人員編號無效");
  auto revoked = mobile_keys::revoke_mobile_key(r.database_path, *user_no, r.session.id);
  // Refusals other than an unavailable database answer 200 with ok false, so callers must read the
  // body and not just the status.
  if (!revoked)
    return status_message(revoked.error().has_code(mobile_keys::kDatabaseUnavailable) ? "503 Service Unavailable"
                                                                                       : "200 OK",
                          false, revoked.error().message);
  // Having no live key to revoke still counts as success; the revoked field tells the two outcomes
  // apart.
  return ok_body(*revoked ? R"({"ok":true,"revoked":true,"msg":"已撤銷這位人員的手機鑰匙"})"
                          : R"({"ok":true,"revoked":false,"msg":"這位目前沒有有效手機鑰匙"})");
}

}  // namespace veko::web::access
