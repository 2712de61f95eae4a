// An approver's queue: the pending requests whose active step one login
// account may decide, with what the decision needs (how long the step waited,
// a closed month in the way, colleagues on leave the same days, how busy the
// candidate deputies are, attachments, overtime figures). Queues are kept a
// few seconds per database and account and dropped by invalidate_db_caches.
// Thread-safety: queue_cache is shared behind one mutex; a stored queue is
// immutable and shared. Builds read on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct QueueAttachment {
  std::int64_t id = 0;
  std::string filename, mime_type;
  std::int64_t size_bytes = 0;
};

struct QueueItem {
  std::string kind;
  std::int64_t id = 0;
  std::uint32_t user_no = 0;
  std::string name, emp_id, date, detail, reason;
  std::int64_t step_no = 1;
  std::string step_name, approver_kind;
  bool assigns_delegate = false;
  std::string activated_at;
  std::string role;  // "delegate" or "approver"
  bool overdue = false;
  std::optional<std::string> closed_month;
  std::vector<std::string> approver_on_leave;
  // Leave kinds.
  std::string category, trip_location, delegate_external, delegate_confirm_pos, delegate_note, leave_type, doc_no,
      delegate_name;
  std::vector<std::string> dept_leave_same_day;
  std::optional<std::vector<std::int64_t>> on_leave_user_nos;
  std::optional<std::map<std::string, std::int64_t>> delegate_busy_counts;
  std::optional<std::vector<QueueAttachment>> attachment_list;
  // Leave cancellation.
  std::optional<std::int64_t> leave_id;
  std::vector<std::string> cancel_dates;
  // Overtime.
  std::string apply_timing, pay_type;
  double month_hours = 0, three_month_hours = 0;
  std::string cap_warning;
  std::optional<nlohmann::json> ot_cap;
};

struct RequestQueue {
  std::vector<QueueItem> items;
  int overdue_days = 2;
};

Result<RequestQueue> build_request_queue(db::Connection& conn, std::int64_t account_id, int overdue_days);

// The account's queue, reused while at most 14 whole seconds old; memory
// databases are never kept.
Result<std::shared_ptr<const RequestQueue>> cached_request_queue(db::Connection& conn, std::int64_t account_id);

// {"ok","rows","total","pending_total","overdue_count","overdue_days","page","page_size"}.
Result<nlohmann::json> inbox_item_details(db::Connection& conn, std::int64_t account_id, std::int64_t page,
                                          std::string_view kind, std::string_view q);

// One queue item as the queue page shows it.
nlohmann::json queue_item_json(const QueueItem& item);

}  // namespace veko::requests
