/*
 * Handles a punch sent from a phone's browser and describes beforehand what the phone can expect.
 * mobile_web_punch passes its gates in order (direction, global switch, active staff, group
 * permission), then decide judges network and position, and record_punch stores the result under
 * the server's clock. self_punch_context applies the same switch, group and location filters
 * without writing anything. Once punch locations exist, they replace the legacy single place in
 * both paths.
 */
#include "attendance_policy/mobile_punch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "attendance_month_close.h"
#include "attendance_policy/punch_decision.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"
#include "db/settings.h"

namespace veko::attendance_policy {
namespace {

using attendance_groups::PunchGroupFacts;
using attendance_groups::PunchLocation;
using attendance_ip::IpAddress;

// A place with this name is left out of success messages and composed labels, though the answer's
// location_name still carries it.
constexpr std::string_view kUnnamedPlace = "預設打卡地點";

// Unparsable and unspecified addresses both become none, so the punch goes on without a network
// address instead of failing here.
std::optional<IpAddress> canonical_client(const std::string& text) {
  auto a = attendance_ip::parse_ip_address(text);
  if (!a || attendance_ip::is_unspecified(*a)) return std::nullopt;
  return attendance_ip::canonical_address(*a);
}

Result<bool> mobile_punch_switch(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, db::read_setting(conn, "attendance_mobile_punch_enabled"));
  // A missing setting or any value other than "1" means off.
  return v && *v == "1";
}

// Active staff holding the position, with a live identity.
Result<bool> active_staff(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto row, conn.query_optional<std::int64_t>(
                                "SELECT 1 FROM users WHERE user_no=?1 AND employment_status IN ('active','leave_pending') "
                                "AND person_kind='staff'",
                                user_no));
  if (!row) return false;
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
  return person.has_value();
}

// The active locations a group may use; all of them without a group list.
std::vector<PunchLocation> kept_locations(std::vector<PunchLocation> active, const std::optional<PunchGroupFacts>& g) {
  // An empty location list means no restriction, not that no place is allowed.
  if (!g || g->location_ids.empty()) return active;
  std::erase_if(active, [&](const PunchLocation& l) {
    return std::find(g->location_ids.begin(), g->location_ids.end(), l.id) == g->location_ids.end();
  });
  return active;
}

Result<PunchDecision> decide(db::Connection& conn, const std::optional<PunchGroupFacts>& group,
                             const std::optional<IpAddress>& client, const ClientPosition& position) {
  VEKO_TRY_ASSIGN(bool in_use, attendance_groups::punch_locations_exist(conn));
  // The legacy place is used only when no location exists. If locations exist but none is usable,
  // the punch fails below and does not fall back.
  if (!in_use) return decide_by_legacy_place(conn, client, position);
  VEKO_TRY_ASSIGN(auto active, attendance_groups::load_active_punch_locations(conn));
  const bool group_list = group && !group->location_ids.empty();
  auto kept = kept_locations(std::move(active), group);
  if (kept.empty()) {
    // Tells the two empty cases apart: no location is active at all, or the group's list has no
    // active one among its own.
    if (!group_list) return fail("管理者尚未啟用任何打卡地點");
    return fail(fmt::format("「{}」目前沒有啟用中的手機打卡地點，請洽管理者確認",
                            group->name.empty() ? std::string("所屬考勤組") : group->name));
  }
  return decide_by_locations(kept, client, position);
}

std::string success_message(const PunchDecision& d, std::string_view kind, std::string_view date, std::string_view time) {
  // An empty name makes the branches below choose the wording without a place.
  const std::string shown = d.location_name == kUnnamedPlace ? std::string() : d.location_name;
  if (d.source == "mobile_ip") {
    // When place and rule share a name it is printed once, in the network wording.
    if (!shown.empty() && shown != d.rule_label)
      return fmt::format("手機{}打卡成功（{} {}，地點：{} · {}）", kind, date, time, shown, d.rule_label);
    return fmt::format("手機{}打卡成功（{} {}，網路：{}）", kind, date, time, d.rule_label);
  }
  if (d.distance_m && !shown.empty())
    return fmt::format("手機{}打卡成功（{} {}，地點：{}，距離約 {} 公尺）", kind, date, time, shown, *d.distance_m);
  if (d.distance_m) return fmt::format("手機{}打卡成功（{} {}，距離公司約 {} 公尺）", kind, date, time, *d.distance_m);
  if (!shown.empty()) return fmt::format("手機{}打卡成功（{} {}，地點：{}）", kind, date, time, shown);
  return fmt::format("手機{}打卡成功（{} {}）", kind, date, time);
}

OrderedJson answer(const PunchRequest& r, const PunchDecision& d, const std::optional<IpAddress>& client,
                   std::string_view date, std::string_view time, std::string msg) {
  OrderedJson out;
  out["ok"] = true;
  out["date"] = date;
  out["time"] = time;
  out["kind"] = r.direction;
  out["distance_m"] = d.distance_m ? OrderedJson(*d.distance_m) : OrderedJson(nullptr);
  // llround has no defined result for NaN or infinity, so such an accuracy is shown as empty text.
  // An accuracy of 12.6 is shown as ±13m.
  out["accuracy"] = r.accuracy && std::isfinite(*r.accuracy) ? fmt::format("±{}m", std::llround(*r.accuracy)) : "";
  out["source"] = d.source;
  out["ip"] = client ? attendance_ip::address_text(*client) : std::string();
  out["rule_label"] = d.rule_label;
  out["location_id"] = d.location_id ? OrderedJson(*d.location_id) : OrderedJson(nullptr);
  out["location_name"] = d.location_name;
  out["msg"] = std::move(msg);
  return out;
}

// A sent value kept only when finite and within the limit (accuracy: not negative).
void bind_kept(db::Statement& st, int index, const std::optional<double>& v, double low, double high) {
  // A missing value becomes NaN, fails isfinite and is stored as NULL, the same as an out-of-range
  // one. A latitude of 91 is therefore dropped without refusing the punch.
  const double x = v.value_or(std::nan(""));
  if (std::isfinite(x) && x >= low && x <= high) st.bind(index, x);
  else st.bind(index, nullptr);
}

Result<void> write_meta(db::Connection& conn, const PunchRequest& r, const PunchDecision& d,
                        const std::optional<IpAddress>& client, std::string_view date, std::string_view time) {
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, r.user_no));
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "INSERT OR REPLACE INTO punch_mobile_meta(user_no,date,time,person_id,client_ip,rule_label,"
                               "lat,lng,accuracy,location_id,location_name) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)"));
  // Fills parameters 1 to 6 in column order; the calls below bind 7 to 11 by number, so a change
  // to the column list must adjust both.
  st.bind_all(r.user_no, date, time, person, client ? attendance_ip::address_text(*client) : std::string(), d.rule_label);
  bind_kept(st, 7, r.lat, -90, 90);
  bind_kept(st, 8, r.lng, -180, 180);
  // Accuracy has no practical upper limit; it need only be finite and not negative.
  bind_kept(st, 9, r.accuracy, 0, std::numeric_limits<double>::max());
  st.bind(10, d.location_id).bind(11, d.location_name);
  VEKO_TRY(st.run());
  return {};
}

Result<OrderedJson> record_punch(db::Connection& conn, const PunchRequest& r, const PunchDecision& d,
                                 const std::optional<IpAddress>& client) {
  // The time comes from the server, never from the request. Local date and minute identify the
  // punch, and the zero-padded form, such as 08:05, is what the day cutoff comparison needs.
  VEKO_TRY_ASSIGN(auto now, now_utc());
  const NaiveDateTime local = to_local(now);
  const std::string date = write_date(local.date);
  const std::string time = fmt::format("{:02}:{:02}", local.time.hour(), local.time.minute());
  const std::string kind = r.direction == "in" ? "上班" : "下班";
  // OR IGNORE turns a clash with an existing punch into zero inserted rows instead of an error,
  // which leads to the lookup below.
  VEKO_TRY_ASSIGN(int inserted, conn.execute("INSERT OR IGNORE INTO punches(user_no,date,time,source,direction) "
                                             "VALUES(?1,?2,?3,?4,?5)",
                                             r.user_no, date, time, d.source, r.direction));
  if (inserted == 1) {
    // Runs only for a newly inserted punch, so a repeated tap adds no second change record for a
    // closed month. An error here or in write_meta comes after the punch row was inserted, so
    // undoing that row is left to the caller's transaction.
    VEKO_TRY(note_late_punch_for_closed_month(conn, r.user_no, date, time, d.source));
    VEKO_TRY(write_meta(conn, r, d, client, date, time));
    return answer(r, d, client, date, time, success_message(d, kind, date, time));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(source,''), COALESCE(direction,'') FROM punches WHERE "
                                        "user_no=?1 AND date=?2 AND time=?3"));
  st.bind_all(r.user_no, date, time);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (found) {
    const std::string source = st.text(0), direction = st.text(1);
    // Only a mobile punch in the opposite direction within the same minute is refused: after "in"
    // at 08:05, "out" at 08:05 fails. The same direction again, an empty stored direction or
    // another source is answered as success with the message that a record exists.
    if ((source == "mobile_gps" || source == "mobile_ip") && !direction.empty() && direction != r.direction)
      return fail(fmt::format("同一分鐘（{} {}）已有{}打卡紀錄；若誤按請等候 1 分鐘後重新打卡或申請補登", date, time,
                              direction == "in" ? "上班" : "下班"));
  }
  // The source, rule and location in this answer come from the present decision, not from the
  // stored row, which stays as it was.
  return answer(r, d, client, date, time, fmt::format("同一分鐘（{} {}）已有打卡紀錄", date, time));
}

}  // namespace

Result<OrderedJson> mobile_web_punch(db::Connection& conn, const PunchRequest& r) {
  if (r.direction != "in" && r.direction != "out") return fail("打卡類型需為上班(in)或下班(out)");
  VEKO_TRY_ASSIGN(bool on, mobile_punch_switch(conn));
  if (!on) return fail("管理者尚未開啟手機網頁打卡功能");
  VEKO_TRY_ASSIGN(bool staff, active_staff(conn, r.user_no));
  if (!staff) return fail("找不到在職人員");
  VEKO_TRY_ASSIGN(auto group, attendance_groups::person_punch_group(conn, r.user_no));
  // A person without a group is not blocked here.
  if (group && !group->punch_mobile)
    return fail(fmt::format("所屬考勤組「{}」未開放手機網頁打卡，請改用現場卡機", group->name));
  const auto client = canonical_client(r.client_address);
  VEKO_TRY_ASSIGN(auto decision, decide(conn, group, client, ClientPosition{r.lat, r.lng, r.accuracy}));
  return record_punch(conn, r, decision, client);
}

// A disabled switch or group is no error here: the context is still built, with enabled set to
// false. The staff check of mobile_web_punch is not repeated, so enabled alone does not promise
// that a punch will be accepted.
Result<OrderedJson> self_punch_context(db::Connection& conn, std::int64_t user_no, const std::string& client_address) {
  VEKO_TRY_ASSIGN(bool on, mobile_punch_switch(conn));
  VEKO_TRY_ASSIGN(auto group, attendance_groups::person_punch_group(conn, user_no));
  VEKO_TRY_ASSIGN(bool in_use, attendance_groups::punch_locations_exist(conn));
  VEKO_TRY_ASSIGN(auto legacy_mode, attendance_groups::mobile_punch_mode_setting(conn));
  const auto client = canonical_client(client_address);
  OrderedJson out;
  out["ok"] = true;
  out["enabled"] = on && (!group || group->punch_mobile);
  // Fills the same keys as the location branch, with empty location values, so a reader can treat
  // both alike. The rules are loaded to report whether any is enabled, even when the client
  // address is unknown.
  if (!in_use) {
    VEKO_TRY_ASSIGN(auto rules, db::load_ip_rules(conn));
    std::optional<attendance_groups::IpRuleItem> match;
    if (client) {
      VEKO_TRY_ASSIGN(match, attendance_ip::match_legacy_ip_rules(conn, *client));
    }
    out["mode"] = legacy_mode;
    out["ip"] = client ? attendance_ip::address_text(*client) : std::string();
    out["has_rules"] = std::any_of(rules.begin(), rules.end(), [](const auto& x) { return x.enabled; });
    out["ip_match"] = match.has_value();
    out["rule_label"] = match ? match->label : std::string();
    out["location_id"] = nullptr;
    out["location_name"] = "";
    out["locations_count"] = 0;
    return out;
  }
  VEKO_TRY_ASSIGN(auto active, attendance_groups::load_active_punch_locations(conn));
  const auto kept = kept_locations(std::move(active), group);
  // These two flags choose the mode. If no kept place can use GPS it is "ip"; if one can and some
  // place is not GPS-only it is "ip_or_gps"; otherwise it is "gps". One GPS-only place beside one
  // network place gives "ip_or_gps".
  const bool gps_usable = std::any_of(kept.begin(), kept.end(), attendance_groups::location_gps_usable);
  const bool non_gps = std::any_of(kept.begin(), kept.end(), [](const PunchLocation& l) { return l.mode != "gps"; });
  // With nothing kept there is no place to derive a mode from, so the stored setting is reported,
  // and the count below is 0.
  if (kept.empty()) out["mode"] = legacy_mode;
  else out["mode"] = !gps_usable ? "ip" : non_gps ? "ip_or_gps" : "gps";
  out["ip"] = client ? attendance_ip::address_text(*client) : std::string();
  out["has_rules"] = std::any_of(kept.begin(), kept.end(), attendance_groups::location_network_usable);
  const auto match = match_location_network(kept, client);
  out["ip_match"] = match.has_value();
  std::string label;
  if (match) {
    label = match->rule.label;
    const std::string& name = match->location->name;
    // The place name is put before the rule label only when locations are customised and the name
    // adds something. A place "A" with rule "B" shows "A · B"; a place named like its rule shows
    // the label alone.
    if (attendance_groups::load_customized_locations_flag(conn) && name != kUnnamedPlace && name != label)
      label = fmt::format("{} · {}", name, label);
  }
  out["rule_label"] = label;
  out["location_id"] = match ? OrderedJson(match->location->id) : OrderedJson(nullptr);
  out["location_name"] = match ? match->location->name : std::string();
  out["locations_count"] = kept.size();
  out["group_name"] = group ? group->name : std::string();
  return out;
}

}  // namespace veko::attendance_policy
