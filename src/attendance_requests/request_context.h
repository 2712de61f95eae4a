// Who a request concerns: the person, the filer and, for a leave, its type and
// job delegate. A leave cancellation is read as the leave it cancels.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct RequestContext {
  std::string kind;
  std::int64_t id = 0;
  std::int64_t user_no = 0;
  std::optional<std::int64_t> person_id;
  std::int64_t filer_account = 0;  // requested_by, created_by for corrections
  std::string leave_type;          // leave only
  std::optional<std::int64_t> delegate_person_id;  // leave only
};

// None when the row does not exist; "申請類型無效" for a kind outside the six.
Result<std::optional<RequestContext>> request_context(db::Connection& conn, std::string_view kind,
                                                      std::int64_t request_id);

}  // namespace veko::requests
