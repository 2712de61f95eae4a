/*
 * Builds the exception document of one month. The items of the single dates come first, then the
 * waiting requests, then the late punches, and the finished list is counted and wrapped with the
 * closed flag and the kind labels. The dates are evaluated either on pinned worker connections or
 * in a loop on the caller's connection, and both ways end in month_document with the items in date
 * order. Dates stop at today, while the requests are read for the whole month.
 */
#include "attendance_exceptions/month_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "attendance_exceptions/exceptions.h"
#include "attendance_exceptions/month_days.h"
#include "attendance_roster/day_roster.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::attendance_exceptions {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A code outside the table, the empty one included, gets the label 其他 instead of an error. The
// table is built on the first call and only read after that.
std::string request_leave_label(const std::string& code) {
  static const std::map<std::string, std::string> labels = {{"annual", "特休"},  {"sick", "病假"},
                                                           {"personal", "事假"}, {"menstrual", "生理假"},
                                                           {"official", "公假"}};
  auto it = labels.find(code);
  return it == labels.end() ? "其他" : it->second;
}

// A request item has the same keys in the same order as a late punch item, so one list can hold
// both. It is open and not ackable, so count_open_items never adds it to acked.
Ordered request_item(std::int64_t user_no, std::string name, std::string date,
                     std::string reason, std::string fingerprint, std::optional<std::int64_t> person_id) {
  // The ordered JSON type keeps the keys in the order written here. A person without a link gets
  // an explicit null, so the key is present either way.
  return Ordered{{"kind", "pending"},
                 {"kind_label", "待覆核"},
                 {"user_no", user_no},
                 {"person_id", person_id ? Ordered(*person_id) : Ordered(nullptr)},
                 {"name", std::move(name)},
                 {"date", std::move(date)},
                 {"status", "待覆核"},
                 {"first", ""},
                 {"last", ""},
                 {"reason", std::move(reason)},
                 {"fingerprint", std::move(fingerprint)},
                 {"ackable", false},
                 {"open", true},
                 {"ack", nullptr}};
}

}  // namespace

// Waiting corrections, overtime and leave of the month, each kind in its order.
Result<void> waiting_request_items(db::Connection& conn, const std::string& from, const std::string& to,
                              std::vector<Ordered>& items) {
  // The filter is SQL text made for the alias x, so each of the three queries below has to call
  // its request table x.
  const std::string filter = db::active_person_row_filter("x");
  // Columns 0 to 2 are id, user number and name in all three queries, and the shared loop reads
  // them by position. Columns 3 to 5 differ and are read only by the reason function of the same
  // entry.
  struct Kind {
    std::string sql;
    std::function<std::pair<std::string, std::string>(db::Statement&)> reason;  // date, reason
    std::string tag;
  };
  const Kind kinds[] = {
      {"SELECT x.id,x.user_no,COALESCE(u.name,''),x.work_date,x.punch_time,x.punch_kind FROM attendance_corrections "
       "x LEFT JOIN users u ON u.user_no=x.user_no WHERE x.work_date>=?1 AND x.work_date<=?2 AND x.status='pending' "
       "AND " + filter + " ORDER BY x.work_date,x.id",
       [](db::Statement& r) {
         // Any punch kind other than "in" is worded as 下班卡.
         return std::pair{r.text(3), fmt::format("補登申請待覆核（{} {}）", r.text(4),
                                                 r.text(5) == "in" ? "上班卡" : "下班卡")};
       },
       "correction"},
      {"SELECT x.id,x.user_no,COALESCE(u.name,''),x.work_date,x.start_time,x.end_time FROM "
       "attendance_overtime_requests x LEFT JOIN users u ON u.user_no=x.user_no WHERE x.work_date>=?1 AND "
       "x.work_date<=?2 AND x.status='pending' AND " + filter + " ORDER BY x.work_date,x.id",
       [](db::Statement& r) {
         return std::pair{r.text(3), fmt::format("加班申請待覆核（{}–{}）", r.text(4), r.text(5))};
       },
       "overtime"},
      {"SELECT x.id,x.user_no,COALESCE(u.name,''),x.start_date,x.end_date,x.leave_type FROM "
       "attendance_leave_requests x LEFT JOIN users u ON u.user_no=x.user_no WHERE x.start_date<=?2 AND "
       "x.end_date>=?1 AND x.status='pending' AND " + filter + " ORDER BY x.start_date,x.id",
       [&from](db::Statement& r) {
         // The leave query takes every request that overlaps the range, so a leave may start
         // before it. Its item is then dated on the first day of the range: a leave from
         // 2024-04-28 to 2024-05-03 appears in May under 2024-05-01, while the reason still shows
         // the full span. The larger string is the later date because the dates are year first and
         // zero-padded.
         return std::pair{std::max(r.text(3), from), fmt::format("請假申請待覆核（{} {}–{}）",
                                                                request_leave_label(r.text(5)), r.text(3), r.text(4))};
       },
       "leave"},
  };
  for (const Kind& k : kinds) {
    struct Row {
      std::int64_t id, user_no;
      std::string name, date, reason;
    };
    // The rows are copied out first, so the person lookups below run after this query has been
    // read to its end.
    std::vector<Row> rows;
    VEKO_TRY_ASSIGN(auto st, conn.prepare(k.sql));
    st.bind_all(from, to);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      auto [date, reason] = k.reason(r);
      rows.push_back({r.int64(0), r.int64(1), r.text(2), date, reason});
    }));
    for (Row& r : rows) {
      // The tag keeps the fingerprints of the three tables apart, since each has its own ids:
      // leave 17 gives pending:leave:17 and correction 17 gives pending:correction:17.
      VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, r.user_no));
      items.push_back(request_item(r.user_no, r.name, r.date, r.reason,
                                   fmt::format("pending:{}:{}", k.tag, r.id), person));
    }
  }
  return {};
}

// Grouping by user and date turns several punches into one item: two punches at 18:02 and 18:05
// give one reason with the count 2 and both times. A change that already carries a close id is
// left out.
Result<void> late_punch_items(db::Connection& conn, const std::string& month, std::vector<Ordered>& items) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT p.user_no,COALESCE(u.name,''),p.punch_date,COUNT(*),GROUP_CONCAT(p.punch_time,'、') "
                               "FROM attendance_period_changes p LEFT JOIN users u ON u.user_no=p.user_no WHERE "
                               "p.month=?1 AND p.incorporated_close_id IS NULL GROUP BY p.user_no,p.punch_date ORDER BY "
                               "p.punch_date,p.user_no"));
  st.bind_all(month);
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    items.push_back(Ordered{{"kind", "late_punch"},
                            {"kind_label", "月結後新打卡"},
                            {"user_no", r.int64(0)},
                            {"person_id", nullptr},
                            {"name", r.text(1)},
                            {"date", r.text(2)},
                            {"status", ""},
                            {"first", ""},
                            {"last", ""},
                            {"reason", fmt::format("月結後收到 {} 筆打卡（{}），重新月結時併入", r.int64(3), r.text(4))},
                            {"fingerprint", ""},
                            {"ackable", false},
                            {"open", true},
                            {"ack", nullptr}});
  }));
  return {};
}

// Every item must carry a boolean "open" and a string "kind". Two open pending items and one
// closed item of another kind give pending 2, zero for the rest and acked 1.
ExceptionCounts count_open_items(const std::vector<Ordered>& items) {
  ExceptionCounts out{Ordered::object(), 0};
  // Each kind starts at zero, so a kind without open items still appears, in the order of the kind
  // table.
  for (const auto& k : kExceptionKinds) out.counts[std::string(k.code)] = 0;
  for (const Ordered& i : items) {
    if (!i["open"].get<bool>()) {
      ++out.acked;
      continue;
    }
    const std::string kind = i["kind"].get<std::string>();
    // An open item of a kind outside the table is passed over; without this check it would add a
    // new key to the counts.
    if (out.counts.contains(kind)) out.counts[kind] = out.counts[kind].get<std::int64_t>() + 1;
  }
  return out;
}

Result<std::vector<Json>> daily_rows_in(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                        const std::string& date, const std::string& name_filter) {
  attendance_roster::RosterQuery q;
  q.date = date;
  q.name_filter = name_filter;
  q.row_filter = "all";
  q.finished = true;
  q.all_rows = true;
  VEKO_TRY_ASSIGN(auto page, attendance_roster::day_roster(conn, ctx, q));
  // The rows are a member of the page, so they need an explicit move to leave without a copy.
  return std::move(page.rows);
}

namespace {

// Takes over the date items and appends to them. The tally has to come after both appends and
// before the list is moved into the document.
Result<Ordered> month_document(db::Connection& conn, const std::string& month, const std::string& from,
                               const std::string& to, NaiveDate through, std::vector<Ordered> items) {
  VEKO_TRY(waiting_request_items(conn, from, to, items));
  VEKO_TRY(late_punch_items(conn, month, items));
  // True as soon as one close of the month has the status closed; closes with another status do
  // not count.
  VEKO_TRY_ASSIGN(bool closed, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE "
                                                      "month=?1 AND status='closed')",
                                                      month));
  Ordered kinds = Ordered::array();
  for (const auto& k : kExceptionKinds) kinds.push_back({{"kind", k.code}, {"label", k.label}});
  ExceptionCounts tally = count_open_items(items);
  Ordered counts = std::move(tally.counts);
  const std::int64_t acked = tally.acked;
  return Ordered{{"ok", true},         {"month", month},           {"closed", closed},
                 {"through", write_date(through)}, {"kinds", std::move(kinds)}, {"counts", std::move(counts)},
                 {"acked", acked},     {"items", std::move(items)}};
}

}  // namespace

// Picks the worker path or the one-connection loop. A failure to pin only leads to the loop, but
// an error while evaluating dates ends the call on either path.
Result<Ordered> month_exceptions(db::Connection& conn, const std::string& month, std::size_t max_workers) {
  attendance_workbench::EvalScope scope;
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  const NaiveDate today = local_date_of(now);
  // The earlier of today and the month's last day. On 10 May, April runs to 30 April and May to 10
  // May; for June this is 10 May, before the first day, so no date is evaluated.
  const NaiveDate through = today.days < range.second.days ? today : range.second;
  const std::string from = write_date(range.first), to = write_date(range.second);
  // Both ends count: 1 to 10 May gives 10 - 1 + 1 = 10. The comparison keeps a future month from
  // turning a negative difference into a huge unsigned number.
  const std::size_t dates = range.first.days <= through.days ? through.days - range.first.days + 1 : 0;
  if (dates > 1) {
    if (const std::size_t workers = month_worker_count(conn, dates, max_workers); workers > 1) {
      // The caller's connection is pinned with the workers', so the requests,
      // late punches and closed flag read on it below match the evaluated days.
      // Not pinned (another writer holds the lock): the one-connection loop below.
      if (auto pinned = pin_month_workers(conn, workers)) {
        // The pinned connections live until the document below is complete, since they are
        // released only when this block is left.
        VEKO_TRY_ASSIGN(auto items, month_items_on_workers(*pinned, range.first, through));
        return month_document(conn, month, from, to, through, std::move(items));
      }
    }
  }
  std::vector<Ordered> items;
  if (range.first.days <= through.days) {
    // One context covers the whole range and is handed to each date in turn.
    auto ctx = attendance_workbench::new_eval_context(conn, range.first, through);
    ctx.summary_rows = true;
    for (NaiveDate d = range.first; d.days <= through.days;) {
      VEKO_TRY_ASSIGN(auto day_items, date_exception_items(conn, ctx, d));
      for (Ordered& i : day_items) items.push_back(std::move(i));
      // The loop has no step of its own because the next date may not exist; that case ends the
      // call with an error.
      auto next = date_succ(d);
      if (!next) return fail("月份日期超出範圍");
      d = *next;
    }
  }
  return month_document(conn, month, from, to, through, std::move(items));
}

}  // namespace veko::attendance_exceptions
