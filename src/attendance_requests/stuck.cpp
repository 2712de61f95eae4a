/*
 * Lists the pending requests that need attention, each with a reason code and the approvers
 * concerned. All inputs are loaded once; then each request gets the starting time of its current
 * stage, an overdue flag measured in working days, and a reason that depends on whether it has an
 * active step. Requests without a reason are left out.
 */
#include "attendance_requests/stuck.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "attendance_requests/approver_graph.h"
#include "attendance_requests/queue_inbox_rows.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/request_workflows.h"

namespace veko::requests {
namespace {

constexpr std::int64_t kDay = 86400;

// A bare date counts from midnight. The " UTC" ending has to go first because none of the formats
// has a place for it. Text in any other form gives nullopt, which is_overdue answers with false.
std::optional<NaiveDateTime> parse_since(std::string_view text) {
  text = trim_space(text);
  if (text.ends_with(" UTC")) text.remove_suffix(4);
  if (auto t = parse_datetime_with(text, "%Y-%m-%d %H:%M:%S")) return *t;
  if (auto t = parse_datetime_with(text, "%Y-%m-%dT%H:%M:%S")) return *t;
  if (auto d = parse_date_with(text, "%Y-%m-%d")) return NaiveDateTime{*d, {}};
  return std::nullopt;
}

// `with_kind` says whether the SQL has a second column. Without it each date is a day off; with it
// the kind picks the set, and a kind not named here has no effect. Unreadable dates are skipped,
// not reported.
Result<void> read_calendar_dates(db::Connection& conn, std::string_view sql, WorkingCalendar& cal, bool with_kind) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  return st.each_row([&](db::Statement& r) {
    auto d = parse_date_with(r.text(0), "%Y-%m-%d");
    if (!d) return;
    if (!with_kind) {
      cal.non_working.insert(d->days);
      return;
    }
    const auto kind = r.text(1);
    if (kind == "workday" || kind == "shift")
      cal.working.insert(d->days);
    else if (kind == "holiday" || kind == "rest")
      cal.non_working.insert(d->days);
  });
}

}  // namespace

Result<WorkingCalendar> working_calendar(db::Connection& conn) {
  WorkingCalendar cal;
  VEKO_TRY(read_calendar_dates(conn, "SELECT date FROM holiday_dates", cal, false));
  VEKO_TRY(read_calendar_dates(conn, "SELECT date,kind FROM attendance_calendar", cal, true));
  return cal;
}

// Working entries win: a date in holiday_dates that attendance_calendar marks 'workday' is a
// working day. The weekday decides only for dates in neither set.
bool is_working_day(const WorkingCalendar& calendar, NaiveDate date) {
  if (calendar.working.contains(date.days)) return true;
  if (calendar.non_working.contains(date.days)) return false;
  return weekday_of(date) < 5;
}

// Adds up the seconds that fall on working days, each counting its full 24 hours. With days=2 in
// an ordinary week, a start on Friday 15:00 gives 32400 for Friday, 0 for the weekend and 86400
// for Monday; the limit of 172800 is reached on Tuesday at 15:00. Settings below 1 count as one
// day.
bool is_overdue(const WorkingCalendar& calendar, std::string_view since_text, const NaiveDateTime& now, int days) {
  const auto since = parse_since(since_text);
  if (!since || !(*since < now)) return false;
  const std::int64_t limit = std::max(days, 1) * kDay;
  // A single date needs its own branch, because the sum below would add start to midnight and
  // midnight to now. For 09:00 to 10:00 that is 54000 + 36000 = 90000 seconds, past a one-day
  // limit after one hour.
  if (since->date == now.date) return is_working_day(calendar, now.date) && seconds_between(now, *since) >= limit;
  std::int64_t sum = 0;
  if (is_working_day(calendar, since->date)) sum += kDay - since->time.secs;
  for (std::int32_t d = since->date.days + 1; d < now.date.days && sum < limit; ++d)
    if (is_working_day(calendar, NaiveDate{d})) sum += kDay;
  if (sum < limit && is_working_day(calendar, now.date)) sum += now.time.secs;
  return sum >= limit;
}

Result<NaiveDateTime> local_now() {
  VEKO_TRY_ASSIGN(auto now, now_utc());
  return to_local(now);
}

Result<ActiveSteps> active_steps_by_request(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(std::string("SELECT kind,request_id,") + std::string(db::kRequestStepColumns) +
                                        " FROM attendance_request_steps WHERE status='active' ORDER BY "
                                        "kind,request_id,step_no"));
  ActiveSteps out;
  // Rows come with the lowest step_no first and try_emplace keeps the first, so a request with
  // several active steps is represented by the earliest. Columns 0 and 1 are the key; the step's
  // own start at 2.
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.try_emplace({r.text(0), r.int64(1)}, db::step_from_row(r, 2)); }));
  return out;
}

namespace {

using nlohmann::json;

// Everything one pass over the pending requests needs, loaded beforehand.
struct StuckInputs {
  int days = 2;
  WorkingCalendar calendar;
  NaiveDateTime now;
  ApproverGraph graph;
  ActiveSteps steps;
  std::map<std::pair<std::string, std::int64_t>, std::string> first_level_at;
  std::vector<InboxRow> rows;
};

Result<StuckInputs> load_inputs(db::Connection& conn) {
  StuckInputs in;
  VEKO_TRY_ASSIGN(in.days, db::approval_overdue_days_setting(conn));
  VEKO_TRY_ASSIGN(in.calendar, working_calendar(conn));
  VEKO_TRY_ASSIGN(in.now, local_now());
  VEKO_TRY_ASSIGN(in.graph, approver_graph(conn));
  VEKO_TRY_ASSIGN(in.steps, active_steps_by_request(conn));
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT kind,request_id,MAX(at) FROM attendance_request_approvals WHERE "
                                          "stage=1 AND decision='approved' GROUP BY kind,request_id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { in.first_level_at[{r.text(0), r.int64(1)}] = r.text(2); }));
  }
  VEKO_TRY_ASSIGN(in.rows, load_pending_requests(conn));
  // An empty created_at sorts before any value, so those requests come first; kind and id settle
  // equal times.
  std::stable_sort(in.rows.begin(), in.rows.end(), [](const InboxRow& a, const InboxRow& b) {
    return std::tie(a.created_at, a.kind, a.id) < std::tie(b.created_at, b.kind, b.id);
  });
  return in;
}

// The empty test is needed because all_of is true for an empty list. An account without a user
// number counts as not on leave.
bool all_on_leave(const ApproverGraph& g, const std::vector<std::int64_t>& accounts) {
  return !accounts.empty() && std::ranges::all_of(accounts, [&](std::int64_t a) {
    const auto& acc = g.accounts.at(a);
    return acc.user_no && g.on_leave_today.contains(*acc.user_no);
  });
}

struct Attention {
  std::string code;
  std::vector<std::int64_t> approvers;
};

// The first matching reason wins, so the order of the tests is their priority. A late step whose
// signers are all on leave is reported as "approver_on_leave", not "overdue".
std::optional<Attention> with_step(const StuckInputs& in, const InboxRow& row, const db::RequestStep& step,
                                   bool overdue) {
  const auto context = row_context(row);
  const auto& kind = step.approver_kind;
  // A manager step without a fixed account skips this test; if it resolves to staff, the
  // effective_kind test below reports it as "unassigned".
  if (kind != "staff" && !(kind == "manager" && !step.assignee_account_id)) {
    const auto s = in.graph.step_signers(step, context);
    if (s.held_by_disabled) return Attention{"step_disabled", {}};
    // The applicant's own accounts never sign their request.
    if (without_applicant(in.graph, s.accounts, row.user_no).empty()) return Attention{"step_unassigned", {}};
  }
  if (!in.graph.on_leave_today.empty() && kind != "staff") {
    auto signers = without_applicant(in.graph, in.graph.step_signers(step, context).accounts, row.user_no);
    if (all_on_leave(in.graph, signers)) return Attention{"approver_on_leave", std::move(signers)};
  }
  if (kind == "staff") return Attention{"stage2", {}};
  const auto s = in.graph.step_signers(step, context);
  if (kind == "manager" && s.effective_kind == "staff") return Attention{"unassigned", {}};
  if (overdue) return Attention{"overdue", without_applicant(in.graph, s.accounts, row.user_no)};
  return std::nullopt;
}

std::optional<Attention> without_step(const StuckInputs& in, const InboxRow& row, bool overdue) {
  if (row.stage >= 2) return Attention{"stage2", {}};
  const auto approvers = in.graph.approvers_of(row.user_no);
  if (approvers.empty()) return Attention{"unassigned", {}};
  if (!in.graph.on_leave_today.empty() && all_on_leave(in.graph, approvers)) return Attention{"approver_on_leave", approvers};
  if (overdue) return Attention{"overdue", {}};
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> stuck_requests(db::Connection& conn) {
  VEKO_TRY_ASSIGN(const StuckInputs in, load_inputs(conn));
  json out = json::array();
  for (const auto& row : in.rows) {
    // The clock starts at the step's activation if recorded, else at the latest stage 1 approval
    // for stage 2 and up, else at creation. Filed Monday and approved at stage 1 on Wednesday, a
    // request without an activation time is measured from Wednesday. With no time at all the text
    // is empty and the request is not overdue.
    std::string base = row.created_at.value_or("");
    if (row.stage >= 2)
      if (auto it = in.first_level_at.find({row.kind, row.id}); it != in.first_level_at.end()) base = it->second;
    auto step_it = in.steps.find({row.kind, row.id});
    const db::RequestStep* step = step_it == in.steps.end() ? nullptr : &step_it->second;
    const std::string stage_at = step && step->activated_at ? *step->activated_at : base;
    const bool overdue = is_overdue(in.calendar, stage_at, in.now, in.days);
    auto attention = step ? with_step(in, row, *step, overdue) : without_step(in, row, overdue);
    if (!attention) continue;
    json item{{"kind", row.kind},
              {"id", row.id},
              {"user_no", row.user_no},
              {"name", row.name},
              {"date", row.span_text()},
              {"reason", row.reason},
              {"created_at", row.created_at ? json(*row.created_at) : json(nullptr)},
              {"stage_at", stage_at},
              {"stage", row.stage},
              {"overdue", overdue},
              {"attention", attention->code},
              {"approvers", in.graph.account_names(attention->approvers)}};
    if (step) item["step_name"] = step->step_name;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace veko::requests
