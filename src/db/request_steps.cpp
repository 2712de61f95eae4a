/*
 * Ends the approval steps of a request in two updates: the first open step takes the decision,
 * then whatever is still open is cancelled with a closing note. The cached request lists of the
 * database are dropped last.
 */
#include "db/request_steps.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "db/request_caches.h"

namespace veko::db {

Result<void> close_request_steps(Connection& conn, std::string_view kind, std::int64_t request_id,
                                 std::string_view decision, std::int64_t actor_id, std::string_view note,
                                 bool by_staff) {
  std::optional<std::int64_t> active_no;
  std::string approver_kind;
  {
    // The block ends the statement before the updates below change the table it reads.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT step_no,approver_kind FROM attendance_request_steps WHERE kind=?1 "
                                          "AND request_id=?2 AND status='active' ORDER BY step_no LIMIT 1"));
    st.bind_all(kind, request_id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) {
      active_no = st.int64(0);
      approver_kind = st.text(1);
    }
  }
  const std::string_view word = decision == "approved" ? "approved" : decision == "rejected" ? "rejected" : "cancelled";
  if (active_no) {
    std::string step_note(note);
    if (by_staff && approver_kind != "staff")
      step_note = note.empty() ? std::string("考勤人員直接處理") : fmt::format("考勤人員直接處理：{}", note);
    // Must run before the general update below, which would otherwise cancel the active step too.
    // Times are stored as UTC plus 8 hours.
    VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET status=?4,acted_by=?5,note=?6,"
                          "acted_at=datetime('now','+8 hours') WHERE kind=?1 AND request_id=?2 AND step_no=?3 "
                          "AND status='active'",
                          kind, request_id, *active_no, word, actor_id, step_note));
  }
  std::string closing;
  if (decision == "rejected")
    closing = "申請已退回";
  else if (decision != "approved")
    closing = "申請已撤回";
  else if (active_no)
    closing = fmt::format("依分層決行於第 {} 關結案", *active_no);
  else
    closing = "申請已核准";
  // If step 1 of 3 was active and the decision is "approved", step 1 is already approved here, and
  // steps 2 and 3 are cancelled with a note naming step 1.
  VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET status='cancelled',note=?3,"
                        "acted_at=datetime('now','+8 hours') WHERE kind=?1 AND request_id=?2 AND "
                        "status IN ('waiting','active')",
                        kind, request_id, closing));
  invalidate_db_caches(connection_path(conn));
  return {};
}

}  // namespace veko::db
