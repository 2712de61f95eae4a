/*
 * Builds the approval queue of one account and serves it page by page as JSON. Pending rows are
 * loaded and sorted, each is matched to its deciding step, and only rows whose signers include the
 * account become items. Data shared by the rows is read once before the loop; absences of
 * colleagues are added after it in batched queries, addressed by index into the item list. A
 * finished queue may come from a cache shared between callers, so filtering and paging only read
 * it.
 */
#include "attendance_requests/queue_inbox_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include "attendance_requests/approver_graph.h"
#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/queue_inbox_cache.h"
#include "attendance_requests/overtime_caps.h"
#include "attendance_requests/queue_inbox_overtime.h"
#include "attendance_requests/queue_inbox_rows.h"
#include "attendance_requests/stuck.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/request_caches.h"
#include "db/request_workflows.h"

namespace veko::requests {
namespace {

using nlohmann::json;

// Bounds the number of parameters bound in one statement: 1201 ids are read in three statements of
// 500, 500 and 201.
constexpr std::size_t kIdsPerStatement = 500;

// What one build loads once and uses for every row.
struct QueueLoad {
  WorkingCalendar calendar;
  // Read once, so every row of a build is judged overdue against the same moment.
  NaiveDateTime now;
  // Compared as text with the first seven characters of a date, so entries match only in the form
  // 2025-03.
  std::set<std::string, std::less<>> closed;
  // Looked up by kind and request id together, because ids of different kinds come from different
  // tables and may coincide.
  ActiveSteps steps;
  ApproverGraph graph;
  LeaveLabels labels;
  std::unordered_map<std::int64_t, std::vector<QueueAttachment>> attachments;  // by leave request
};

// Files of a request keep id order. A request without files has no entry here, which make_item
// turns into an empty list.
Result<std::unordered_map<std::int64_t, std::vector<QueueAttachment>>> pending_leave_attachments(
    db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.request_id,a.filename,a.mime_type,a.size_bytes FROM "
                                        "attendance_leave_attachments a JOIN attendance_leave_requests l ON "
                                        "l.id=a.request_id WHERE l.status='pending' ORDER BY a.id"));
  std::unordered_map<std::int64_t, std::vector<QueueAttachment>> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out[r.int64(1)].push_back(QueueAttachment{r.int64(0), r.text(2), r.text(3), r.int64(4)});
  }));
  return out;
}

// Any read that fails fails the whole build. Attachments are skipped unless a leave is pending;
// cancellations do not count, since make_item attaches files to rows of kind leave only.
Result<QueueLoad> load_queue_inputs(db::Connection& conn, bool any_leave) {
  QueueLoad in;
  VEKO_TRY_ASSIGN(in.calendar, working_calendar(conn));
  VEKO_TRY_ASSIGN(in.now, local_now());
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT month FROM attendance_period_closes WHERE status='closed'"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { in.closed.insert(r.text(0)); }));
  }
  VEKO_TRY_ASSIGN(in.steps, active_steps_by_request(conn));
  VEKO_TRY_ASSIGN(in.graph, approver_graph(conn));
  VEKO_TRY_ASSIGN(in.labels, leave_label_map(conn));
  if (any_leave) {
    VEKO_TRY_ASSIGN(in.attachments, pending_leave_attachments(conn));
  }
  return in;
}

// The months from the start date's through the end date's, in order.
std::vector<std::string> months_of(std::string_view start, std::string_view end) {
  // A start date that does not parse still gives one month to check, its first seven characters,
  // and the end date is then ignored.
  auto a = parse_ymd(start);
  if (!a) return {std::string(start.substr(0, 7))};
  std::vector<std::string> months;
  const std::string last(end.substr(0, 7));
  int y = a->year();
  unsigned m = a->month();
  // The bound of 1200 months, a hundred years, ends the loop even when the end month is absurdly
  // far away.
  for (int guard = 0; guard < 1200; ++guard) {
    auto month = fmt::format("{:04}-{:02}", y, m);
    // Zero-padded months sort as text in time order. 2024-11 to 2025-01 gives three months; an end
    // before the start, or an empty one, gives the start month alone.
    const bool done = month >= last;
    months.push_back(std::move(month));
    if (done) break;
    if (++m > 12) m = 1, ++y;
  }
  return months;
}

std::optional<std::string> first_closed_month(const QueueLoad& in, const InboxRow& row) {
  // A whole cancellation names no dates; it touches the leave's own span.
  if (row.kind == "leave_cancel" && !row.cancel_dates.empty()) {
    // Only the listed dates count here, so a closed month elsewhere in the leave does not mark a
    // partial cancellation.
    for (const auto& d : row.cancel_dates)
      if (in.closed.contains(d.substr(0, 7))) return d.substr(0, 7);
    return std::nullopt;
  }
  for (const auto& m : months_of(row.start_date, row.end_date))
    if (in.closed.contains(m)) return m;
  return std::nullopt;
}

// The sort has to come first, because std::unique drops only equal neighbours.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The step the account decides for this row: the active step, or the first
// manager step of a request filed before the step engine.
std::optional<db::RequestStep> deciding_step(const QueueLoad& in, const InboxRow& row) {
  // An active step wins over the fallback below, whatever the stage of the row.
  if (auto it = in.steps.find({row.kind, row.id}); it != in.steps.end()) return it->second;
  // A row that has step records but no active one is waiting for nobody, so it gets no made-up
  // step. The fallback is also refused past stage 1 and for cancellations.
  if (row.has_steps || row.stage != 1 || row.kind == "leave_cancel") return std::nullopt;
  db::RequestStep s;
  s.step_no = 1;
  s.step_name = "主管審核";
  s.approver_kind = "manager";
  s.status = "active";
  // With no activation recorded, the waiting time runs from the filing of the request.
  s.activated_at = row.created_at;
  return s;
}

// Returns the accounts that may sign the step, without those of the applicant. A step assigned to
// a particular account skips the kind test; otherwise the step counts only for the four kinds
// listed and only if its signers did not resolve to staff. An empty result keeps the row out of
// every queue.
std::vector<std::int64_t> queue_signers(const ApproverGraph& g, const db::RequestStep& step, const InboxRow& row) {
  const auto s = g.step_signers(step, row_context(row));
  if (!step.assignee_account_id) {
    static const std::set<std::string, std::less<>> kinds{"delegate", "manager", "dept_manager", "position"};
    if (!kinds.contains(step.approver_kind) || s.effective_kind == "staff") return {};
  }
  return without_applicant(g, s.accounts, row.user_no);
}

// A missing id and an id absent from the graph both give an empty name, so callers need no
// separate check.
std::string person_name(const ApproverGraph& g, std::optional<std::int64_t> person_id) {
  if (!person_id) return {};
  auto it = g.identities.find(*person_id);
  return it == g.identities.end() ? std::string() : it->second.name;
}

// Copies a row and its step into a queue item and derives the role, the absent signers, the closed
// month and the overdue flag. Overtime figures and same-day absences are not set here;
// build_request_queue adds them later.
QueueItem make_item(const QueueLoad& in, const InboxRow& row, const db::RequestStep& step,
                    const std::vector<std::int64_t>& signers, int overdue_days) {
  QueueItem item;
  item.kind = row.kind;
  item.id = row.id;
  item.user_no = row.user_no;
  item.name = row.name;
  item.emp_id = row.emp_id;
  item.date = row.span_text();
  item.detail = row_detail_text(row, in.labels);
  item.reason = row.reason;
  item.step_no = step.step_no;
  item.step_name = step.step_name;
  item.approver_kind = step.approver_kind;
  item.assigns_delegate = step.assigns_delegate;
  item.activated_at = step.activated_at.value_or("");
  // Every kind other than delegate counts as approver. The role decides below and in
  // queue_item_json whether the deputy's name, attachments and overtime figures are given.
  item.role = step.approver_kind == "delegate" ? "delegate" : "approver";
  std::vector<std::int64_t> away;
  // Each signer must be a key of graph.accounts, since at() throws for an unknown one. Accounts
  // without a user number are never counted as away.
  for (std::int64_t a : signers)
    if (auto u = in.graph.accounts.at(a).user_no; u && in.graph.on_leave_today.contains(*u)) away.push_back(a);
  item.approver_on_leave = sorted_unique(in.graph.account_names(away));
  item.closed_month = first_closed_month(in, row);
  // A step without an activation time is measured from the creation of the request; if that is
  // missing too, is_overdue receives an empty text.
  const std::string since = item.activated_at.empty() ? row.created_at.value_or("") : item.activated_at;
  item.overdue = is_overdue(in.calendar, since, in.now, overdue_days);
  if (row.leave_kind()) {
    item.category = row.category;
    item.trip_location = row.trip_location;
    item.delegate_external = row.delegate_external;
    item.delegate_confirm_pos = row.delegate_confirm_pos;
    item.delegate_note = row.delegate_note;
    // For leave kinds the label holds the type code, not the readable name; the readable text goes
    // into detail.
    item.leave_type = row.label;
    item.doc_no = row.doc_no;
  }
  if (row.kind == "leave" && item.role == "approver") {
    item.delegate_name = person_name(in.graph, row.delegate_person_id);
    auto it = in.attachments.find(row.id);
    // An approver gets an empty list rather than no list, so the JSON reports zero attachments;
    // for a delegate the field stays unset and the keys are left out.
    item.attachment_list = it == in.attachments.end() ? std::vector<QueueAttachment>{} : it->second;
  }
  if (row.kind == "leave_cancel") {
    item.leave_id = row.leave_request_id;
    item.cancel_dates = row.cancel_dates;
  }
  item.apply_timing = row.apply_timing;
  item.pay_type = row.pay_type;
  return item;
}

// One pair of leaves that share a work date: request_id is the leave asked about, the other fields
// describe the colliding leave, including the deputy it names.
struct SameDay {
  std::int64_t request_id = 0, other_user_no = 0;
  std::string other_name;
  std::int64_t other_request = 0;
  std::optional<std::int64_t> deputy_user_no;
};

// Other pending or approved leaves sharing a work date with the given leaves.
Result<std::vector<SameDay>> same_day_leaves(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<SameDay> out;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - at);
    std::string marks;
    // Builds numbered placeholders, for three ids "?1,?2,?3", so the ids are bound and never
    // pasted into the SQL text.
    for (std::size_t i = 0; i < n; ++i) marks += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
    // DISTINCT returns a pair of leaves once even when they share several days, and the unequal
    // request ids keep a leave from colliding with itself.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "SELECT DISTINCT d.request_id,r.user_no,COALESCE(u.name,''),r.id,(SELECT "
                                 "p.user_no FROM person_identity p WHERE p.id=r.delegate_person_id) FROM "
                                 "attendance_leave_days d JOIN attendance_leave_days o ON o.work_date=d.work_date "
                                 "AND o.request_id<>d.request_id JOIN attendance_leave_requests r ON "
                                 "r.id=o.request_id AND r.status IN ('pending','approved') LEFT JOIN users u ON "
                                 "u.user_no=r.user_no WHERE d.request_id IN ({})",
                                 marks)));
    // Parameters are numbered from 1 in each statement, while the ids continue from the start of
    // the batch.
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[at + i]);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      out.push_back(SameDay{r.int64(0), r.int64(1), r.text(2), r.int64(3), r.opt_int64(4)});
    }));
  }
  return out;
}

// Fills dept_leave_same_day, on_leave_user_nos and delegate_busy_counts.
Result<void> add_same_day(db::Connection& conn, const ApproverGraph& g, std::vector<QueueItem>& items,
                          const std::vector<std::size_t>& seen, const std::vector<std::size_t>& deputy) {
  // Both lists hold positions in items, not request ids, and a leave may stand in both. Merging
  // them lets one query serve the two fills below.
  std::vector<std::int64_t> ids;
  for (auto* list : {&seen, &deputy})
    for (std::size_t i : *list) ids.push_back(items[i].id);
  std::sort(ids.begin(), ids.end());
  // Duplicates must go before batching: an id falling into two batches would return its pairs
  // twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  VEKO_TRY_ASSIGN(const auto rows, same_day_leaves(conn, ids));
  // The pointers refer into rows, which must therefore outlive this map and stay unchanged.
  std::unordered_map<std::int64_t, std::vector<const SameDay*>> by_request;
  for (const auto& r : rows) by_request[r.request_id].push_back(&r);
  auto department = [&](std::int64_t user_no) -> std::optional<std::int64_t> {
    auto it = g.current_department.find(user_no);
    return it == g.current_department.end() ? std::nullopt : std::optional(it->second);
  };
  for (std::size_t i : seen) {
    auto& item = items[i];
    // Without a known department no names are listed. The check on own matters, because two
    // unknown departments would otherwise compare equal and make strangers look like colleagues.
    const auto own = department(item.user_no);
    std::vector<std::string> names;
    for (const SameDay* r : by_request[item.id])
      if (own && r->other_user_no != item.user_no && department(r->other_user_no) == own)
        names.push_back(r->other_name);
    // Names are merged by text, so two absent colleagues with the same name appear once.
    item.dept_leave_same_day = sorted_unique(std::move(names));
  }
  for (std::size_t i : deputy) {
    auto& item = items[i];
    std::set<std::int64_t> away;
    std::map<std::int64_t, std::set<std::int64_t>> busy;
    // The applicant is left out of the absent people, but other leaves of the applicant still
    // count towards how busy a deputy is.
    for (const SameDay* r : by_request[item.id]) {
      if (r->other_user_no != item.user_no) away.insert(r->other_user_no);
      if (r->deputy_user_no) busy[*r->deputy_user_no].insert(r->other_request);
    }
    // Set even when nobody is away, so a deputy-choosing step shows an empty list while other
    // items omit the key.
    item.on_leave_user_nos = std::vector<std::int64_t>(away.begin(), away.end());
    std::map<std::string, std::int64_t> counts;
    // Counts distinct leaves per deputy: user 7 named in leaves 31 and 40 gives "7": 2. The keys
    // are text because JSON object keys must be.
    for (const auto& [u, requests] : busy) counts[std::to_string(u)] = static_cast<std::int64_t>(requests.size());
    item.delegate_busy_counts = std::move(counts);
  }
  return {};
}

}  // namespace

Result<RequestQueue> build_request_queue(db::Connection& conn, std::int64_t account_id, int overdue_days) {
  RequestQueue queue{{}, overdue_days};
  VEKO_TRY_ASSIGN(auto rows, load_pending_requests(conn));
  // With nothing pending, the shared inputs are never read.
  if (rows.empty()) return queue;
  // Orders by the displayed date text, then by id. Requests of different kinds may tie on both,
  // and the stable sort leaves those in loaded order.
  std::stable_sort(rows.begin(), rows.end(), [](const InboxRow& a, const InboxRow& b) {
    return std::make_tuple(a.span_text(), a.id) < std::make_tuple(b.span_text(), b.id);
  });
  const bool any_leave = std::ranges::any_of(rows, [](const InboxRow& r) { return r.kind == "leave"; });
  VEKO_TRY_ASSIGN(const QueueLoad in, load_queue_inputs(conn, any_leave));
  std::optional<std::int64_t> own_user_no;
  if (auto it = in.graph.accounts.find(account_id); it != in.graph.accounts.end()) own_user_no = it->second.user_no;

  std::vector<std::size_t> seen_leaves, deputy_leaves;
  for (const auto& row : rows) {
    // Nobody decides their own request. An account without a user number, or unknown to the graph,
    // skips this test and depends on the signer check below.
    if (own_user_no && *own_user_no == row.user_no) continue;
    const auto step = deciding_step(in, row);
    if (!step) continue;
    const auto signers = queue_signers(in.graph, *step, row);
    if (std::ranges::find(signers, account_id) == signers.end()) continue;
    auto item = make_item(in, row, *step, signers, overdue_days);
    if (row.kind == "overtime" && item.role == "approver") {
      // These figures need reads for each row, so they wait until the account is known to sign it.
      // An error here fails the whole queue.
      VEKO_TRY_ASSIGN(const auto figures, overtime_row_figures(conn, row.user_no, row.start_date));
      item.month_hours = figures.month_hours;
      item.three_month_hours = figures.three_month_hours;
      item.cap_warning = figures.cap_warning;
      item.ot_cap = figures.ot_cap;
    }
    // The current size is the index the item is about to get, so both lists must be filled before
    // the push_back.
    if (row.kind == "leave" && item.role == "approver") seen_leaves.push_back(queue.items.size());
    if (row.kind == "leave" && step->assigns_delegate) deputy_leaves.push_back(queue.items.size());
    queue.items.push_back(std::move(item));
  }
  // Runs after the loop because the indexes refer to the finished item list.
  VEKO_TRY(add_same_day(conn, in.graph, queue.items, seen_leaves, deputy_leaves));
  return queue;
}

Result<std::shared_ptr<const RequestQueue>> cached_request_queue(db::Connection& conn, std::int64_t account_id) {
  const std::string path = db::connection_path(conn);
  // The cache tells databases apart by path. In-memory databases can share a name yet hold
  // different data, so their queues are built on each call.
  const bool shared = !path.empty() && path != ":memory:" && !path.starts_with("file::memory:");
  auto& cache = queue_cache();
  const auto now = clock().steady_now();
  if (shared)
    if (auto hit = cache.find(path, account_id, now)) return hit;
  // Taken before any data is read and stored with the result. Reading it after the build would
  // label older data with a newer generation.
  const std::uint64_t generation = shared ? cache.generation(path) : 0;
  VEKO_TRY_ASSIGN(const int days, db::approval_overdue_days_setting(conn));
  VEKO_TRY_ASSIGN(auto built, build_request_queue(conn, account_id, days));
  auto queue = std::make_shared<const RequestQueue>(std::move(built));
  // Stored with the time taken before the build, so the age of the queue includes the time spent
  // building it.
  if (shared) cache.store(path, generation, account_id, now, queue);
  return std::shared_ptr<const RequestQueue>(std::move(queue));
}

// Optional values that are unset are mostly left out rather than written as null, so a reader must
// test for the key. Fields tied to a kind or to the approver role appear only for those items.
json queue_item_json(const QueueItem& item) {
  json out{{"kind", item.kind},
           {"id", item.id},
           {"user_no", item.user_no},
           {"name", item.name},
           {"emp_id", item.emp_id},
           {"date", item.date},
           {"detail", item.detail},
           {"reason", item.reason},
           {"step_no", item.step_no},
           {"step_name", item.step_name},
           {"approver_kind", item.approver_kind},
           {"role", item.role},
           {"assigns_delegate", item.assigns_delegate},
           {"activated_at", item.activated_at},
           {"overdue", item.overdue}};
  const bool approver = item.role == "approver";
  if (item.closed_month) out["closed_month"] = *item.closed_month;
  if (!item.approver_on_leave.empty()) out["approver_on_leave"] = item.approver_on_leave;
  if (item.kind == "leave" || item.kind == "leave_cancel") {
    out["category"] = item.category;
    out["trip_location"] = item.trip_location;
    out["delegate_external"] = item.delegate_external;
    out["delegate_confirm_pos"] = item.delegate_confirm_pos;
    out["delegate_note"] = item.delegate_note;
    out["leave_type"] = item.leave_type;
  }
  if (item.kind == "leave") {
    out["doc_no"] = item.doc_no;
    if (approver) {
      out["delegate_name"] = item.delegate_name;
      if (!item.dept_leave_same_day.empty()) out["dept_leave_same_day"] = item.dept_leave_same_day;
    }
    if (item.on_leave_user_nos) out["on_leave_user_nos"] = *item.on_leave_user_nos;
    if (item.delegate_busy_counts) out["delegate_busy_counts"] = *item.delegate_busy_counts;
    if (approver && item.attachment_list) {
      json list = json::array();
      for (const auto& a : *item.attachment_list)
        list.push_back({{"id", a.id}, {"filename", a.filename}, {"mime_type", a.mime_type}, {"size_bytes", a.size_bytes}});
      // The count and the list go out under separate keys, attachments being the number only.
      out["attachments"] = item.attachment_list->size();
      out["attachment_list"] = std::move(list);
    }
  }
  if (item.kind == "leave_cancel") {
    // Unlike the other optional fields, a missing leave id is written as null, so the key is
    // present on every cancellation.
    out["leave_id"] = item.leave_id ? json(*item.leave_id) : json(nullptr);
    out["cancel_dates"] = item.cancel_dates;
  }
  if (item.kind == "overtime") {
    out["apply_timing"] = item.apply_timing;
    out["pay_type"] = item.pay_type;
    if (approver) {
      out["month_hours"] = hours_2dp(item.month_hours);
      out["three_month_hours"] = hours_2dp(item.three_month_hours);
      out["cap_warning"] = item.cap_warning;
      if (item.ot_cap) out["ot_cap"] = *item.ot_cap;
    }
  }
  return out;
}

Result<json> inbox_item_details(db::Connection& conn, std::int64_t account_id, std::int64_t page,
                                std::string_view kind, std::string_view q) {
  std::string wanted;
  // An unknown or empty kind leaves wanted empty, which shows all kinds instead of failing.
  for (std::string_view k : {"correction", "overtime", "outing", "ot_exempt", "leave", "leave_cancel"})
    if (kind == k) wanted = k;
  // Lower-cased here because matches_search lowers only the text it searches in.
  const std::string needle = ascii_lower(trim_space(q));
  VEKO_TRY_ASSIGN(const auto queue, cached_request_queue(conn, account_id));
  std::int64_t overdue = 0;
  // Points into the shared queue, which the local queue pointer keeps alive until the rows are
  // written.
  std::vector<const QueueItem*> kept;
  for (const auto& item : queue->items) {
    // Counted before the filters, so overdue_count, like pending_total, describes the whole queue
    // while total counts only the matches.
    if (item.overdue) ++overdue;
    if (!wanted.empty() && item.kind != wanted) continue;
    if (!matches_search(item.name, item.emp_id, item.user_no, needle)) continue;
    kept.push_back(&item);
  }
  const std::int64_t shown = clamp_page(page, kept.size());
  json rows = json::array();
  // Pages start at 1, so page 3 begins at twice the page size. The page must be at least 1, or the
  // cast would turn a negative offset into a huge index.
  const auto from = static_cast<std::size_t>((shown - 1) * kInboxPageSize);
  for (std::size_t i = from; i < kept.size() && i < from + static_cast<std::size_t>(kInboxPageSize); ++i)
    rows.push_back(queue_item_json(*kept[i]));
  return json{{"ok", true},
              {"rows", std::move(rows)},
              {"total", kept.size()},
              {"pending_total", queue->items.size()},
              {"overdue_count", overdue},
              {"overdue_days", queue->overdue_days},
              {"page", shown},
              {"page_size", kInboxPageSize}};
}

}  // namespace veko::requests
