/*
 * Turns evaluated day rows into the exceptions an administrator has to look at. For each row
 * month_exception_rows calls classify_day_exceptions, then computes a fingerprint for each entry
 * and compares it with the one stored in the acknowledgement. Nothing here has to withdraw an
 * acknowledgement when a day changes: the comparison is made anew at every listing.
 * parse_daily_rows supplies such rows for a single date.
 */
#include "attendance_exceptions/exceptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "attendance_exceptions/month_rows.h"
#include "attendance_roster/day_roster.h"
#include "attendance_roster/row_fields.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "db/person_link.h"

namespace veko::attendance_exceptions {
namespace {

using attendance_roster::row_int;
using attendance_roster::row_text;

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;


// Missing flags, or flags that are not an array, count as not set; elements that are not strings
// are passed over.
bool has_flag(const Json& row, std::string_view flag) {
  auto it = row.find("flags");
  if (it == row.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& f) { return f.is_string() && f == flag; });
}

// Gives at most one entry for the status. Statuses in the table decide alone; the others depend on
// the leave flag, approved overtime, its overlap with observed work, or the punch count.
std::optional<ExceptionEntry> by_status(const std::string& status, bool leave_flag, std::int64_t approved_ot,
                                        std::int64_t overlap, std::int64_t punches) {
  // Built once, on the first call. The language lets only one thread initialise it, which matters
  // because the month workers classify rows on several threads.
  static const std::map<std::string, ExceptionEntry, std::less<>> fixed = {
      {"班別待確認", {"pending", "班別待確認，要選實際班別"}},
      {"未打卡", {"absent", "排班日整天沒有打卡"}},
      {"部分請假", {"absent", "部分請假，其餘時段沒有打卡"}},
      {"部分未打卡", {"absent", "多段班部分時段未打卡"}},
      {"缺上班卡", {"missing", "缺上班卡"}},
      {"缺下班卡", {"missing", "缺下班卡"}},
      {"多段打卡待覆核", {"missing", "多段班打卡筆數不符"}},
      {"請假日有打卡", {"unscheduled", "已請整天假，卻有打卡"}},
      {"未排班有打卡", {"unscheduled", "沒有排班，卻有打卡"}},
  };
  if (auto it = fixed.find(status); it != fixed.end()) return it->second;
  const ExceptionEntry rest_ot{"pending", "休息日有核准加班，但打卡不完整或未落在加班時段"};
  if (status == "請假" && leave_flag) return ExceptionEntry{"unscheduled", "已請整天假，卻有打卡"};
  // With approved overtime of 2 and an overlap of 0 the day is pending; with the same overtime and
  // an overlap of 45 nothing is reported; without approved overtime the punches are unscheduled.
  if (status == "休息日有打卡") {
    if (approved_ot >= 1 && overlap == 0) return rest_ot;
    if (approved_ot == 0) return ExceptionEntry{"unscheduled", "休息日有打卡"};
  }
  if (status == "未排班" && punches > 0) return ExceptionEntry{"unscheduled", "沒有排班，卻有打卡"};
  // Here approved overtime without overlap is pending even when there are no punches at all, while
  // the unscheduled entry needs at least one punch.
  if (status == "休息日") {
    if (approved_ot >= 1 && overlap == 0) return rest_ot;
    if (punches > 0 && approved_ot == 0) return ExceptionEntry{"unscheduled", "休息日有打卡"};
  }
  return std::nullopt;
}

}  // namespace

// The entries come in a fixed order: open requests, status, punches during leave, then late and
// early minutes. A kind may occur twice, for example pending from open requests and from an
// unconfirmed shift; both then share one fingerprint.
std::vector<ExceptionEntry> classify_day_exceptions(const Json& row) {
  std::vector<ExceptionEntry> out;
  const std::int64_t pending =
      row_int(row, "pending_corrections") + row_int(row, "overtime_pending") + row_int(row, "leave_pending");
  const bool leave_flag = has_flag(row, "請假區間有打卡");
  const std::string status = row_text(row, "status");
  if (pending > 0) out.push_back({"pending", fmt::format("{} 件申請待覆核", pending)});
  if (auto e = by_status(status, leave_flag, row_int(row, "overtime_approved"),
                         row_int(row, "overtime_approved_observed_overlap_minutes"), row_int(row, "punch_count")))
    out.push_back(*e);
  // The two excluded statuses have already produced an unscheduled entry in by_status when the
  // flag is set, so adding this one would report the same punches twice.
  if (leave_flag && status != "請假" && status != "請假日有打卡")
    out.push_back({"unscheduled", "請假時段內有打卡，請確認假單"});
  std::vector<std::string> parts;
  if (auto v = row_int(row, "late_minutes"); v > 0) parts.push_back(fmt::format("遲到 {} 分", v));
  if (auto v = row_int(row, "early_minutes"); v > 0) parts.push_back(fmt::format("早退 {} 分", v));
  if (auto v = row_int(row, "after_hours_short_minutes"); v > 0) parts.push_back(fmt::format("固定加班未滿 {} 分", v));
  // All parts share one entry: 5 minutes late and 10 early give "遲到 5 分、早退 10 分".
  if (!parts.empty()) out.push_back({"late_early", fmt::format("{}", fmt::join(parts, "、"))});
  return out;
}

std::string exception_kind_label(std::string_view code) {
  for (const auto& k : kExceptionKinds)
    if (k.code == code) return std::string(k.label);
  return "其他";
}

// An unknown code cannot be acknowledged.
bool exception_kind_ackable(std::string_view code) {
  for (const auto& k : kExceptionKinds)
    if (k.code == code) return k.ackable;
  return false;
}

// Hashes a fixed text of the day's values. Stored acknowledgements hold earlier results, so a
// change to the fields, their order or the separators makes them stop matching even though the
// days are the same. Flags and punches enter in row order, so a different order also gives a
// different value.
std::string day_fingerprint(std::string_view kind, const Json& row) {
  std::vector<std::string> punches, flags;
  if (auto it = row.find("punches"); it != row.end() && it->is_array())
    for (const Json& p : *it)
      if (p.is_object())
        punches.push_back(fmt::format("{} {} {} {}", row_text(p, "date"), row_text(p, "time"), row_text(p, "direction"),
                                      row_text(p, "source")));
  if (auto it = row.find("flags"); it != row.end() && it->is_array())
    for (const Json& f : *it)
      if (f.is_string()) flags.push_back(f.get<std::string>());
  // Without a shift an empty object stands in, so the reads below have an object to look in.
  Json shift = Json::object();
  if (auto it = row.find("shift"); it != row.end() && it->is_object()) shift = *it;
  double units = 0;
  if (auto it = row.find("leave_approved_units"); it != row.end() && it->is_number()) units = it->get<double>();
  // Whole thousandths keep tiny floating-point differences out of the text: 0.5 becomes 500, and
  // 0.1 + 0.2 becomes 300 just as 0.3 does.
  const auto milli = static_cast<std::int64_t>(std::round(units * 1000.0));
  const std::string text = fmt::format(
      "{}|{}|{}@{}-{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", kind, row_text(row, "status"), row_text(shift, "name"),
      row_text(shift, "start"), row_text(shift, "end"), row_text(row, "leave_label"), milli, row_int(row, "late_minutes"),
      row_int(row, "early_minutes"), row_int(row, "pending_corrections"), row_int(row, "overtime_pending"),
      row_int(row, "leave_pending"), row_int(row, "overtime_approved"), fmt::join(flags, ","), fmt::join(punches, ";"));
  return sha256_hex(text).substr(0, 16);
}

// Returns the stored acknowledgement whether or not it still fits the day; comparing fingerprints
// is left to the caller. Empty means none exists. If the account is gone, the name falls back to
// its id, such as "#7".
Result<std::optional<ExceptionAck>> load_exception_acks(db::Connection& conn, std::int64_t person_id,
                                                        std::string_view date, std::string_view kind) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.fingerprint,a.reason,COALESCE(u.username,'#'||a.acked_by),a.acked_at "
                                        "FROM attendance_exception_acks a LEFT JOIN auth_accounts u ON u.id=a.acked_by "
                                        "WHERE a.person_id=?1 AND a.work_date=?2 AND a.kind=?3"));
  st.bind_all(person_id, date, kind);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<ExceptionAck>{};
  return std::optional<ExceptionAck>{ExceptionAck{st.text(0), st.text(1), st.text(2), st.text(3)}};
}

Result<std::vector<Json>> parse_daily_rows(db::Connection& conn, const std::string& date,
                                           const std::string& name_filter) {
  attendance_workbench::EvalScope scope;
  auto d = parse_ymd(date);
  // The length test holds the text to the ten characters of YYYY-MM-DD, whatever other forms
  // parse_ymd may accept.
  if (!d || date.size() != 10) return fail("日期格式請使用 YYYY-MM-DD");
  auto ctx = attendance_workbench::new_eval_context(conn, *d, *d);
  return daily_rows_in(conn, ctx, date, name_filter);
}

Result<std::vector<Ordered>> month_exception_rows(db::Connection& conn, const std::vector<Json>& rows) {
  std::vector<Ordered> out;
  for (const Json& row : rows) {
    auto u = row.find("user_no");
    // A row without a non-negative integer user number is skipped silently, since its items could
    // not be tied to a person.
    if (u == row.end() || !u->is_number_integer() || u->get<std::int64_t>() < 0) continue;
    const auto entries = classify_day_exceptions(row);
    if (entries.empty()) continue;
    const std::int64_t user_no = u->get<std::int64_t>();
    std::optional<std::int64_t> person_id;
    if (auto p = row.find("person_id"); p != row.end() && p->is_number_integer()) {
      person_id = p->get<std::int64_t>();
    } else {
      // Asked only when the row carries no person id. The result may be empty; the entries are
      // then still listed, but cannot be acknowledged.
      VEKO_TRY_ASSIGN(person_id, db::person_id_for_user_no(conn, user_no));
    }
    const std::string date = row_text(row, "date");
    for (const ExceptionEntry& e : entries) {
      std::string fingerprint = day_fingerprint(e.kind, row);
      // Kinds that cannot be acknowledged cost no query and stay open.
      const bool ackable = person_id && exception_kind_ackable(e.kind);
      std::optional<ExceptionAck> ack;
      if (ackable) {
        VEKO_TRY_ASSIGN(ack, load_exception_acks(conn, *person_id, date, e.kind));
      }
      // Must be worked out before the fingerprint is moved into the item below.
      const bool valid = ack && ack->fingerprint == fingerprint;
      // Members in their order, set one by one: an initializer list would build
      // each as a two-element array first, and a month has many items.
      Ordered item = Ordered::object();
      item["kind"] = e.kind;
      item["kind_label"] = exception_kind_label(e.kind);
      item["user_no"] = user_no;
      item["person_id"] = person_id ? Ordered(*person_id) : Ordered(nullptr);
      item["name"] = row_text(row, "name");
      item["date"] = date;
      item["status"] = row_text(row, "status");
      item["first"] = row_text(row, "first");
      item["last"] = row_text(row, "last");
      item["reason"] = e.reason;
      item["fingerprint"] = std::move(fingerprint);
      item["ackable"] = ackable;
      // An outdated acknowledgement leaves the item open, yet it is still included under "ack"
      // with valid set to false.
      item["open"] = !valid;
      item["ack"] = ack ? Ordered{{"reason", ack->reason}, {"by", ack->by}, {"at", ack->at}, {"valid", valid}}
                        : Ordered(nullptr);
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::string setting_text_or_empty(db::Connection& conn, std::string_view key) {
  // A failed query and a missing key both give an empty text, so callers cannot tell them apart.
  auto v = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", key);
  return v && *v ? **v : std::string();
}

}  // namespace veko::attendance_exceptions
