/*
 * Evaluates one employee's month date by date and folds the open exceptions of each date into at
 * most one entry. Each date's board rows are narrowed to the employee, turned into exception items
 * and stripped of those no longer open. Days with an entry are counted either as needing action or
 * as in review, never as both.
 */
#include "attendance_exceptions/self_exceptions.h"

#include <fmt/format.h>

#include <algorithm>

#include "attendance_exceptions/exceptions.h"
#include "attendance_exceptions/month_rows.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_exceptions {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Gives "out" for a missing clock-out, "in" for the five listed statuses and an empty string for
// everything else.
std::string correction_kind(const std::string& status) {
  if (status == "缺下班卡") return "out";
  for (const char* s : {"缺上班卡", "未打卡", "部分請假", "部分未打卡", "多段打卡待覆核"})
    if (status == s) return "in";
  return "";
}

// The entry of one day's open items, or null when only waiting requests are open.
Ordered day_entry(const std::string& date, const std::vector<Ordered>& items) {
  // These point into the items of the caller, which must stay unchanged while the entry is built.
  std::vector<const Ordered*> listed;
  bool in_review = false;
  for (const Ordered& i : items) {
    if (i["kind"] == "pending") {
      // A pending item is never listed. It marks the day as in review unless its status is 班別待確認,
      // which leaves no trace in the entry.
      if (i["status"] != "班別待確認") in_review = true;
      continue;
    }
    listed.push_back(&i);
  }
  if (listed.empty()) return nullptr;
  Ordered kinds = Ordered::array(), reasons = Ordered::array();
  bool leave = false, overtime = false;
  for (const Ordered* i : listed) {
    const std::string kind = (*i)["kind"].get<std::string>(), reason = (*i)["reason"].get<std::string>();
    kinds.push_back(kind);
    reasons.push_back(reason);
    // A late_early item counts only when its reason text contains 遲到 or 早退, so this flag depends
    // on the wording of the reasons.
    leave = leave || kind == "absent" || kind == "missing" ||
            (kind == "late_early" &&
             (reason.find("遲到") != std::string::npos || reason.find("早退") != std::string::npos));
    overtime = overtime || kind == "unscheduled";
  }
  // Status and punch times come from the first listed item, so the order of the items decides
  // them. Kinds and reasons cover all listed items, with matching positions.
  const std::string status = (*listed[0])["status"].get<std::string>();
  return Ordered{{"date", date},
                 {"status", status},
                 {"first", (*listed[0])["first"]},
                 {"last", (*listed[0])["last"]},
                 {"kinds", std::move(kinds)},
                 {"reasons", std::move(reasons)},
                 {"in_review", in_review},
                 {"correction_kind", correction_kind(status)},
                 {"leave", leave},
                 {"overtime", overtime}};
}

}  // namespace

// A future month has no date to evaluate and returns an empty list with both counts at zero.
Result<Ordered> self_exceptions(db::Connection& conn, std::int64_t user_no, const std::string& month) {
  attendance_workbench::EvalScope scope;
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  const NaiveDate today = local_date_of(now);
  const NaiveDate through = today.days < range.second.days ? today : range.second;
  VEKO_TRY_ASSIGN(bool closed, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE "
                                                      "month=?1 AND status='closed')",
                                                      month));
  Ordered days = Ordered::array();
  std::int64_t need = 0, reviewing = 0;
  if (range.first.days <= through.days) {
    auto ctx = attendance_workbench::new_eval_context(conn, range.first, through,
                                                      static_cast<std::uint32_t>(user_no));
    const std::string filter = fmt::format("#{}", user_no);
    for (NaiveDate d = range.first; d.days <= through.days;) {
      const std::string date = write_date(d);
      VEKO_TRY_ASSIGN(auto rows, daily_rows_in(conn, ctx, date, filter));
      // Keeps exact matches only, whatever else the text filter lets through. A row without a user
      // number reads as -1 and is dropped.
      std::erase_if(rows, [&](const Json& r) { return r.value("user_no", std::int64_t{-1}) != user_no; });
      VEKO_TRY_ASSIGN(auto items, month_exception_rows(conn, rows));
      // Runs before day_entry, which does not look at "open" itself.
      std::erase_if(items, [](const Ordered& i) { return !i["open"].get<bool>(); });
      Ordered entry = day_entry(date, items);
      // A day that has both a listed exception and a request in review goes to the review count
      // alone.
      if (!entry.is_null()) {
        (entry["in_review"].get<bool>() ? reviewing : need)++;
        days.push_back(std::move(entry));
      }
      auto next = date_succ(d);
      if (!next) return fail("月份日期超出範圍");
      d = *next;
    }
  }
  return Ordered{{"ok", true},   {"month", month}, {"closed", closed}, {"through", write_date(through)},
                 {"need", need}, {"in_review", reviewing}, {"days", std::move(days)}};
}

}  // namespace veko::attendance_exceptions
