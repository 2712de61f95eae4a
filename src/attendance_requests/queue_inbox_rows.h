// The pending requests of all six kinds of active persons, one statement of
// six SELECTs joined by UNION ALL, read into one row shape that the inbox, the
// approver queues and the stuck list share.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attendance_requests/approver_graph.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct InboxRow {
  std::string kind;
  std::int64_t id = 0;  // a leave cancellation's own id
  std::uint32_t user_no = 0;
  std::string name, emp_id;
  std::string start_date, end_date;
  std::string label;  // leave kinds: the leave type code; others: the detail text
  std::string duration_kind, part, start_time, end_time, delegate_note, doc_no;
  std::optional<std::int64_t> delegate_person_id;
  std::int64_t stage = 1;
  std::optional<std::int64_t> leave_request_id;  // leave cancellation: the cancelled leave
  bool has_steps = false;
  std::vector<std::string> cancel_dates;
  std::string reason;
  std::optional<std::string> created_at;
  std::string trip_location, category, apply_timing, pay_type, delegate_external, delegate_confirm_pos;

  bool leave_kind() const { return kind == "leave" || kind == "leave_cancel"; }
  // Leave kinds "start–end", others the work date (the approver queue's form).
  std::string span_text() const { return leave_kind() ? start_date + "–" + end_date : start_date; }
};

// The 27 columns of one row of load_pending_requests, in order.
InboxRow inbox_row_from_sql(const db::Statement& row);

// Corrections, overtime, outings, after-hours exemptions, leave, leave
// cancellations, each part in row order.
Result<std::vector<InboxRow>> load_pending_requests(db::Connection& conn);

// Leave type code -> label of attendance_leave_types.
using LeaveLabels = std::map<std::string, std::string, std::less<>>;
Result<LeaveLabels> leave_label_map(db::Connection& conn);

// Leave kinds: the leave detail text from the type label (the built-in label
// for a code without a row); other kinds: the row's label column.
std::string row_detail_text(const InboxRow& row, const LeaveLabels& labels);

// The lower-cased name or employee number, or the decimal user number,
// contains `q` (already lower-cased); an empty `q` matches every row.
bool matches_search(std::string_view name, std::string_view emp_id, std::uint32_t user_no, std::string_view q);

// Who the row concerns, as the graph's step resolution needs it.
RequestContext row_context(const InboxRow& row);

// `accounts` without any account linked to the applicant; order kept.
std::vector<std::int64_t> without_applicant(const ApproverGraph& graph, std::vector<std::int64_t> accounts,
                                            std::int64_t user_no);

}  // namespace veko::requests
