// The attendance staff's request inbox: every pending request of active
// persons with the stage it waits at, its approvers and who of them is on
// leave today, filtered, sorted and paged by 50; and the one line a request
// list shows for a pending request (at which step it waits, who may act).
// Thread-safety: reads on the caller's connection; nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/request_workflows_steps.h"
#include "db/sqlite.h"

namespace veko::requests {

// None when the request or its active step is missing.
Result<std::optional<std::string>> pending_step_label(db::Connection& conn, std::string_view kind,
                                                      std::int64_t request_id);

// `effective_kind` as the resolution gives it ("staff" where a manager step
// fell back); `names` are the approvers other than the applicant.
std::string step_status_label(std::string_view effective_kind, const db::RequestStep& step,
                              const std::vector<std::string>& names, std::size_t step_count);

// A request without steps: "主管已核准，待考勤人員最後審核" from stage 2 on,
// else "待主管審核（names）", else "待考勤人員審核".
std::string request_stage_label(std::int64_t stage, const std::vector<std::string>& names);

inline constexpr std::int64_t kInboxPageSize = 50;

struct InboxQuery {
  std::int64_t page = 1;
  std::string kind = "all";   // a kind, "official_trip", else all kinds
  std::string stage = "all";  // "1", "2", "unassigned", else all
  std::string month;          // "YYYY-MM" or empty
  std::string q;              // part of a name, employee number or user number
};

// {"ok","levels","month","rows","total","pending_total","stage1_total",
// "stage2_total","unassigned_total","page","page_size"}; a bad month is the
// only refusal.
Result<nlohmann::json> inbox_rows(db::Connection& conn, const InboxQuery& query);

// The page actually shown: at least 1, at most the last page.
std::int64_t clamp_page(std::int64_t page, std::size_t total);

}  // namespace veko::requests
