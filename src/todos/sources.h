// The answers of other modules that the to-do list and the home cards read but
// cannot call directly: route groups above the app layer and services whose
// owners have not landed yet. The web layer fills the table once at start-up;
// a source left empty answers {"ok":false,"msg":"尚未提供"}.
// Thread-safety: set once before the first request, read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::todos {

using ConnSource = std::function<Result<std::string>(db::Connection&)>;
using PersonSource = std::function<Result<std::string>(db::Connection&, std::uint32_t user_no)>;
using RangeSource = std::function<Result<std::string>(db::Connection&, std::string_view from, std::string_view to)>;

struct DailyPageQuery {
  std::string date, search, filter = "all";
  std::int64_t page = 1;
  std::optional<std::int64_t> manager;
  bool close = false;
};

struct TodoSources {
  ConnSource people_sync_status;     // {"ok":true,"people":[…]}
  ConnSource fingerprint_jobs_json;  // {"ok":true,"jobs":[…]}
  ConnSource backup_status;
  ConnSource update_status;
  ConnSource stuck_requests;  // {"ok":true,"overdue_days":n,"rows":[…]}
  // One page of the account's open approval items: {"rows","page_size","total"}.
  std::function<Result<std::string>(db::Connection&, std::int64_t account, std::int64_t page,
                                    std::string_view filter)>
      inbox_item_details;
  // The corrections, resp. overtime requests, dated in [from, to] as their list pages answer them.
  RangeSource list_corrections;
  RangeSource list_overtime_requests;
  // The day board of one date in review mode, one JSON text per row.
  std::function<Result<std::vector<std::string>>(db::Connection&, std::string_view date)> day_roster;
  PersonSource list_leave_cancellations;
  // Whom the request's active step waits for; none when nobody is named.
  std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view kind, std::int64_t id)>
      request_waiting_text;
  // The request's stage number with the label request_stage_label gives it, when it has one.
  std::function<Result<std::optional<std::pair<std::int64_t, std::string>>>(db::Connection&, std::string_view kind,
                                                                            std::int64_t id)>
      load_request_stage;
  std::function<Result<std::string>(db::Connection&, const DailyPageQuery&)> daily_page_json;
  std::function<Result<std::string>(db::Connection&, std::uint32_t user_no, std::string_view month)>
      person_month_days;
  std::function<Result<std::string>(db::Connection&, std::uint32_t user_no, int year)> person_leave_balances;
  PersonSource pending_request_counts;
  std::function<Result<std::string>(db::Connection&, std::int64_t account, std::string_view filter,
                                    std::int64_t page)>
      manager_queue;
};

// Replaces the whole table.
void install_todo_sources(TodoSources sources);
const TodoSources& todo_sources();

// The answer of a source that is not there yet.
inline constexpr std::string_view kNotYetProvided = R"({"ok":false,"msg":"尚未提供"})";

}  // namespace veko::todos
