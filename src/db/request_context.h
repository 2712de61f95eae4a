// Who a request concerns: the person, the filer and, for a leave, its type and
// job deputy. A leave cancellation is read as the leave it cancels. Plain SQL
// in the store layer, so the step copy at database open reads as filing does.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct RequestContext {
  std::string kind;  // as the caller gave it; a cancellation keeps "leave_cancel"
  std::int64_t request_id = 0;
  std::int64_t user_no = 0;
  std::optional<std::int64_t> person_id;
  std::int64_t requested_by = 0;  // created_by for corrections
  std::string leave_type;          // leave and leave cancellation only
  std::optional<std::int64_t> delegate_person_id;  // leave and leave cancellation only
};

// None when the row (for a cancellation: it or its leave) does not exist;
// "申請類型無效" for a kind outside the six.
Result<std::optional<RequestContext>> request_context(Connection& conn, std::string_view kind,
                                                      std::int64_t request_id);

}  // namespace veko::db
