// inbox_rows: the staff inbox over every pending request.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "attendance_requests/approver_graph.h"
#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/overtime_caps.h"
#include "attendance_requests/queue_inbox_overtime.h"
#include "attendance_requests/queue_inbox_rows.h"
#include "attendance_requests/stuck.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/request_workflows.h"

namespace veko::requests {
namespace {

using nlohmann::json;

// Each pair binds two parameters, so a full statement binds 800, below SQLite's traditional
// default limit of 999.
constexpr std::size_t kPairsPerStatement = 400;

// One pending request with its place in the flow. Both pointers lead into the InboxLoad, which
// must outlive the item and stay unchanged; `step` is null when the request has no active step.
// `unassigned` is set only when `at_staff` is false.
struct Item {
  const InboxRow* row = nullptr;
  const db::RequestStep* step = nullptr;
  bool at_staff = false;
  bool unassigned = false;
};

// An unknown kind, "all" included, becomes the empty string, which kind_passes takes as no filter.
std::string normal_kind(std::string_view kind) {
  for (std::string_view k : {"correction", "overtime", "outing", "ot_exempt", "leave", "leave_cancel", "official_trip"})
    if (kind == k) return std::string(k);
  return {};
}

std::string normal_stage(std::string_view stage) {
  return stage == "1" || stage == "2" || stage == "unassigned" ? std::string(stage) : "all";
}

// An official trip is stored as a leave with its own category, not as a kind. The two filters
// exclude each other, so a trip shows under "official_trip" and not under "leave". A cancellation
// matches by its kind alone, whatever its category.
bool kind_passes(const InboxRow& row, const std::string& kind) {
  if (kind.empty()) return true;
  if (kind == "official_trip") return row.kind == "leave" && row.category == "official_trip";
  if (kind == "leave") return row.kind == "leave" && row.category != "official_trip";
  return row.kind == kind;
}

// "unassigned" selects a subset of stage "1", so such a row passes both filters.
bool stage_passes(const Item& item, const std::string& stage) {
  if (stage == "2") return item.at_staff;
  if (stage == "1") return !item.at_staff;
  if (stage == "unassigned") return item.unassigned;
  return true;
}


// (kind, id) -> number of steps, for the rows of one page.
Result<std::map<std::pair<std::string, std::int64_t>, std::int64_t>> step_counts(db::Connection& conn,
                                                                              const std::vector<Item>& page) {
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> counts;
  // A page of 50 rows takes one pass, and an empty page prepares no statement. Requests without
  // steps get no entry in the map.
  for (std::size_t at = 0; at < page.size(); at += kPairsPerStatement) {
    const std::size_t n = std::min(kPairsPerStatement, page.size() - at);
    std::string values;
    for (std::size_t i = 0; i < n; ++i) values += i == 0 ? "(?,?)" : ",(?,?)";
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "WITH p(kind,request_id) AS (VALUES {}) SELECT s.kind,s.request_id,COUNT(*) FROM "
                                 "attendance_request_steps s JOIN p ON p.kind=s.kind AND p.request_id=s.request_id "
                                 "GROUP BY s.kind,s.request_id",
                                 values)));
    for (std::size_t i = 0; i < n; ++i) {
      // SQLite numbers parameters from 1, so pair 0 binds 1 and 2, and pair 1 binds 3 and 4.
      st.bind(static_cast<int>(2 * i + 1), page[at + i].row->kind);
      st.bind(static_cast<int>(2 * i + 2), page[at + i].row->id);
    }
    VEKO_TRY(st.each_row([&](db::Statement& r) { counts[{r.text(0), r.int64(1)}] = r.int64(2); }));
  }
  return counts;
}

struct FirstStage {
  std::string by, at, note;
};

// Finds who approved stage 1, when and with what note; the newest approval wins if there are
// several. The name is the first non-empty one, in name order, among the persons linked to the
// account, else the username, else empty. Below stage 2 the query is skipped and all three fields
// stay empty.
Result<FirstStage> first_stage_approval(db::Connection& conn, const InboxRow& row) {
  if (row.stage < 2) return FirstStage{};
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE((SELECT NULLIF(u.name,'') FROM auth_account_people p JOIN "
                                        "users u ON u.user_no=p.user_no WHERE p.account_id=a.actor_id ORDER BY "
                                        "u.name LIMIT 1),(SELECT username FROM auth_accounts WHERE id=a.actor_id),''),"
                                        "a.at,a.note FROM attendance_request_approvals a WHERE a.kind=?1 AND "
                                        "a.request_id=?2 AND a.stage=1 AND a.decision='approved' ORDER BY a.id DESC "
                                        "LIMIT 1"));
  st.bind_all(row.kind, row.id);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return FirstStage{};
  return FirstStage{st.text(0), st.text(1), st.text(2)};
}

// std::unique removes only neighbouring duplicates, so the sort has to come first.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Everything the inbox reads once per call, before filtering. Items point into `rows` and `steps`,
// so neither may change after the first Item is made.
struct InboxLoad {
  ApproverGraph graph;
  int levels = 1;
  ActiveSteps steps;
  LeaveLabels labels;
  std::vector<InboxRow> rows;
};

// Builds the JSON of one shown row. With an active step, the approvers come from that step's
// signers; without one, from the person's approvers and the request's stage. `step_count` matters
// only in the first case.
Result<json> render_item(db::Connection& conn, const InboxLoad& in, const Item& item, std::int64_t step_count) {
  const InboxRow& row = *item.row;
  const auto context = row_context(row);
  std::vector<std::string> approvers, on_leave;
  std::string waiting;
  if (item.step) {
    const auto signers = in.graph.step_signers(*item.step, context);
    // The applicant is left out here, so the approver list and the waiting text name the same
    // people.
    approvers = in.graph.account_names(without_applicant(in.graph, signers.accounts, row.user_no));
    waiting = step_status_label(signers.effective_kind, *item.step, approvers, static_cast<std::size_t>(step_count));
    // This tests the step's own kind, not the effective one, so a manager step that fell back to
    // staff still shows which of its signers are on leave.
    if (item.step->approver_kind != "staff")
      on_leave = sorted_unique(in.graph.account_names(in.graph.signers_on_leave(*item.step, context)));
  } else {
    const auto accounts = in.graph.approvers_of(row.user_no);
    approvers = in.graph.account_names(accounts);
    waiting = request_stage_label(row.stage, approvers);
    if (row.stage < 2) {
      std::vector<std::int64_t> away;
      // at() throws for an unknown account, so approvers_of must return only accounts the graph
      // holds. Accounts without a user number are passed over.
      for (std::int64_t a : accounts)
        if (auto u = in.graph.accounts.at(a).user_no; u && in.graph.on_leave_today.contains(*u)) away.push_back(a);
      on_leave = sorted_unique(in.graph.account_names(away));
    }
  }
  VEKO_TRY_ASSIGN(const FirstStage first, first_stage_approval(conn, row));
  json out{{"kind", row.kind},
           {"id", row.id},
           {"user_no", row.user_no},
           {"name", row.name},
           {"emp_id", row.emp_id},
           {"date", row.leave_kind() && row.start_date != row.end_date ? row.span_text() : row.start_date},
           {"work_date", row.start_date},
           {"detail", row_detail_text(row, in.labels)},
           {"reason", row.reason},
           {"created_at", row.created_at.value_or("")},
           {"stage", row.stage},
           {"at_staff", item.at_staff},
           {"waiting", waiting},
           {"approvers", approvers},
           {"approver_on_leave", on_leave},
           {"stage1_by", first.by},
           {"stage1_at", first.at},
           {"stage1_note", first.note}};
  // These keys exist only on leave kinds, and `cancel_dates` only on a cancellation that lists
  // dates, so a reader must allow for their absence.
  if (row.leave_kind()) {
    out["category"] = row.category;
    out["trip_location"] = row.trip_location;
    out["delegate_external"] = row.delegate_external;
    out["delegate_confirm_pos"] = row.delegate_confirm_pos;
    if (row.kind == "leave_cancel" && !row.cancel_dates.empty()) out["cancel_dates"] = row.cancel_dates;
  }
  if (row.kind == "overtime") {
    // Runs for each overtime row shown, and a failure fails the whole page. `ot_cap` is left out
    // when there is no cap, whereas the overtime list sends null.
    VEKO_TRY_ASSIGN(const auto figures, overtime_row_figures(conn, row.user_no, row.start_date));
    out["apply_timing"] = row.apply_timing;
    out["pay_type"] = row.pay_type;
    out["month_hours"] = hours_2dp(figures.month_hours);
    out["three_month_hours"] = hours_2dp(figures.three_month_hours);
    out["cap_warning"] = figures.cap_warning;
    if (figures.ot_cap) out["ot_cap"] = *figures.ot_cap;
  }
  return out;
}

Result<InboxLoad> load_inbox(db::Connection& conn) {
  InboxLoad in;
  VEKO_TRY_ASSIGN(in.graph, approver_graph(conn));
  VEKO_TRY_ASSIGN(in.levels, db::approval_levels_setting(conn));
  VEKO_TRY_ASSIGN(in.steps, active_steps_by_request(conn));
  VEKO_TRY_ASSIGN(in.labels, leave_label_map(conn));
  VEKO_TRY_ASSIGN(in.rows, load_pending_requests(conn));
  return in;
}

}  // namespace

// Loads all pending requests, classifies and counts them in memory, then filters, sorts and cuts
// out one page. Only the rows of that page cost further queries: step counts, first approvals and
// overtime figures.
Result<json> inbox_rows(db::Connection& conn, const InboxQuery& query) {
  const std::string kind = normal_kind(query.kind);
  const std::string stage = normal_stage(query.stage);
  const std::string month(trim_space(query.month));
  std::string first_day, last_day;
  // An empty or blank month means no date filter; one that does not parse ends the call with the
  // parser's error.
  if (!month.empty()) {
    VEKO_TRY_ASSIGN(const auto bounds, parse_year_month(month));
    first_day = write_date(bounds.first);
    last_day = write_date(bounds.second);
  }
  const std::string q = ascii_lower(trim_space(query.q));
  VEKO_TRY_ASSIGN(const InboxLoad in, load_inbox(conn));

  std::int64_t stage1 = 0, stage2 = 0, unassigned = 0;
  std::vector<Item> selected;
  for (const auto& row : in.rows) {
    Item item{&row};
    // A request with an active step is judged by that step, any other by its stage number. A
    // manager step that resolves to staff counts as unassigned but remains in stage 1, since
    // `at_staff` looks at the step's own kind.
    if (auto it = in.steps.find({row.kind, row.id}); it != in.steps.end()) {
      item.step = &it->second;
      item.at_staff = item.step->approver_kind == "staff";
      item.unassigned = !item.at_staff && in.graph.step_signers(*item.step, row_context(row)).effective_kind == "staff";
    } else {
      item.at_staff = row.stage > 1;
      item.unassigned = !item.at_staff && in.graph.approvers_of(row.user_no).empty();
    }
    // Counted before any filter, so the stage totals describe the whole inbox and add up to
    // `pending_total`. Unassigned rows are also part of stage 1. Only `total` follows the filters.
    if (item.at_staff) {
      ++stage2;
    } else {
      ++stage1;
      if (item.unassigned) ++unassigned;
    }
    // Keeps each request that overlaps the month, not just those starting in it. For 2024-02, a
    // leave from 2024-01-30 to 2024-02-02 stays, because it starts by 2024-02-29 and ends on or
    // after 2024-02-01.
    if (!month.empty() && (row.start_date > last_day || row.end_date < first_day)) continue;
    if (!kind_passes(row, kind) || !stage_passes(item, stage) || !matches_search(row.name, row.emp_id, row.user_no, q)) continue;
    selected.push_back(item);
  }
  // False sorts before true, so negating `at_staff` puts the rows waiting at staff first, then the
  // earliest start date, then the lowest id. Different kinds may share an id; the stable sort
  // keeps such ties in load order. std::cref avoids copying the date strings at every comparison.
  std::stable_sort(selected.begin(), selected.end(), [](const Item& a, const Item& b) {
    return std::make_tuple(!a.at_staff, std::cref(a.row->start_date), a.row->id) <
           std::make_tuple(!b.at_staff, std::cref(b.row->start_date), b.row->id);
  });
  // With 120 matches, a request for page 9 becomes page 3, which covers indexes 100 up to but not
  // including 120. No matches give page 1 with both bounds at 0. The reply carries this corrected
  // page, not the requested one.
  const std::int64_t page = clamp_page(query.page, selected.size());
  const auto from = std::min(selected.size(), static_cast<std::size_t>((page - 1) * kInboxPageSize));
  const auto to = std::min(selected.size(), from + static_cast<std::size_t>(kInboxPageSize));
  const std::vector<Item> shown(selected.begin() + static_cast<std::ptrdiff_t>(from),
                                selected.begin() + static_cast<std::ptrdiff_t>(to));
  VEKO_TRY_ASSIGN(const auto counts, step_counts(conn, shown));
  json rows = json::array();
  for (const auto& item : shown) {
    auto c = counts.find({item.row->kind, item.row->id});
    VEKO_TRY_ASSIGN(auto rendered, render_item(conn, in, item, c == counts.end() ? 0 : c->second));
    rows.push_back(std::move(rendered));
  }
  return json{{"ok", true},
              {"levels", in.levels},
              {"month", month},
              {"rows", std::move(rows)},
              {"total", selected.size()},
              {"pending_total", in.rows.size()},
              {"stage1_total", stage1},
              {"stage2_total", stage2},
              {"unassigned_total", unassigned},
              {"page", page},
              {"page_size", kInboxPageSize}};
}

}  // namespace veko::requests
