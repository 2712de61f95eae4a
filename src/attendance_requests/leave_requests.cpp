#include "attendance_requests/leave_requests.h"

#include <fmt/format.h>

#include "leave_types/leave_types.h"

namespace veko::requests {

Result<void> check_leave_quota(db::Connection&, std::int64_t, int, std::string_view, std::optional<std::int64_t>,
                               double, int, int) {
  return {};
}

Result<void> check_comp_off_request(db::Connection&, std::int64_t, std::optional<std::int64_t>,
                                    const std::vector<std::pair<std::string, double>>&) {
  return {};
}

Result<void> leave_request_delegate_check(db::Connection& conn, std::int64_t request_id, std::string_view leave_type) {
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, leave_type));
  if (!type) return fail("請假類別無效");
  if (type->delegate_mode != "approve") return {};
  VEKO_TRY_ASSIGN(bool covered,
                  conn.query_value<bool>(
                      "SELECT l.delegate_person_id IS NOT NULL OR l.delegate_external<>'' OR EXISTS(SELECT 1 FROM "
                      "attendance_request_steps s WHERE s.kind='leave' AND s.request_id=l.id AND "
                      "s.assigns_delegate=1 AND s.status IN ('active','waiting')) FROM attendance_leave_requests l "
                      "WHERE l.id=?1",
                      request_id));
  if (!covered) return fail(fmt::format("「{}」需要指定職務代理人", type->label));
  return {};
}

}  // namespace veko::requests
