/*
 * Looks up who a request concerns with one query whose columns are chosen by kind. A cancellation
 * is first resolved to its leave, and that leave's row is then read.
 */
#include "db/request_context.h"

#include <fmt/format.h>

#include "db/request_workflows.h"

namespace veko::db {

Result<std::optional<RequestContext>> request_context(Connection& conn, std::string_view kind,
                                                      std::int64_t request_id) {
  // Rejects an unknown kind before anything is read.
  VEKO_TRY(request_table(kind));
  std::string_view read_kind = kind;
  std::int64_t id = request_id;
  if (kind == "leave_cancel") {
    VEKO_TRY_ASSIGN(auto leave, conn.query_optional<std::int64_t>(
                                    "SELECT l.id FROM attendance_leave_cancellations x JOIN attendance_leave_requests "
                                    "l ON l.id=x.leave_request_id WHERE x.id=?1",
                                    request_id));
    if (!leave) return std::optional<RequestContext>{};
    read_kind = "leave";
    id = *leave;
  }
  VEKO_TRY_ASSIGN(auto table, request_table(read_kind));
  const bool leave = read_kind == "leave";
  // Kinds without a leave type or deputy select '' and NULL in those places, so the column numbers
  // below fit every kind.
  const std::string sql =
      fmt::format("SELECT user_no,person_id,{},{},{} FROM {} WHERE id=?1", read_kind == "correction" ? "created_by" : "requested_by",
                  leave ? "leave_type" : "''", leave ? "delegate_person_id" : "NULL", table);
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<RequestContext>{};
  // The caller's kind and id are kept: if cancellation 9 belongs to leave 4, row 4 is read but
  // request_id is 9.
  return std::optional<RequestContext>(RequestContext{std::string(kind), request_id, st.int64(0), st.opt_int64(1),
                                                      st.int64(2), st.text(3), st.opt_int64(4)});
}

}  // namespace veko::db
