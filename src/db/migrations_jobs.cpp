// Steps after the account moves: event collection, device jobs, identities,
// notifications, departments and the approval moves.
#include <algorithm>

#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "db/schema.h"

namespace veko::db::steps {
namespace {

Result<void> transport_last_response(Connection& conn) {
  VEKO_TRY_ASSIGN(auto columns, table_columns(conn, "event_transport_health"));
  // The column's presence is the marker: the copy from checked_at below happens only in the run
  // that adds it and cannot overwrite later values.
  if (std::ranges::find(columns, "last_response_at") != columns.end()) return {};
  VEKO_TRY(
      add_column_if_absent(columns, conn, "event_transport_health", "last_response_at", "TEXT"));
  // Rows in any other state keep a null, as they give no proof of a response.
  VEKO_TRY(conn.execute(
      "UPDATE event_transport_health SET last_response_at=checked_at WHERE state='response'"));
  return {};
}

Result<void> single_factor_defaults(Connection& conn) {
  // The UPDATE has no WHERE and sets both flags for every row, so the marker is what protects
  // values changed afterwards.
  return run_pending_migration(
      conn, "person_auth_single_factor_defaults_v1", [&]() -> Result<void> {
        VEKO_TRY(conn.execute("UPDATE user_roveva SET card_fp_omit=1, fp_card_omit=1"));
        return {};
      });
}

Result<void> person_identities(Connection& conn) {
  VEKO_TRY(conn.exec_script(schema::kIdentityTables));
  // Gives an identity to each user without an active one. A user whose identities are all retired
  // gets a new row, while one with an unretired identity is skipped, which makes repeated runs
  // harmless.
  VEKO_TRY(conn.execute(
      "INSERT INTO person_identity(user_no,created_at) SELECT u.user_no,datetime('now') "
      "FROM users u WHERE NOT EXISTS(SELECT 1 FROM person_identity pi "
      "WHERE pi.user_no=u.user_no AND pi.retired_at IS NULL) ORDER BY u.user_no"));
  return {};
}

// Each team row becomes an 'include' entry; the source rows stay in place.
Result<void> team_to_approval_people(Connection& conn) {
  return run_pending_migration(conn, "approval_v1", [&]() -> Result<void> {
    VEKO_TRY(
        conn.execute("INSERT OR IGNORE INTO approval_people(account_id,user_no,mode) "
                     "SELECT account_id,user_no,'include' FROM auth_account_team"));
    return {};
  });
}

// The first approver of a department becomes its manager; later ones are extra
// approvers.
Result<void> scopes_to_department_approvers(Connection& conn) {
  return run_pending_migration(conn, "approval_v2", [&]() -> Result<void> {
    std::vector<std::pair<std::int64_t, std::int64_t>> scopes;  // department, person
    // The inner join drops scopes whose account has no linked person. Sorting by account_id within
    // a department makes the lowest account the "first" approver.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT s.department_id,p.user_no FROM approval_scopes s "
                                          "JOIN auth_account_people p ON p.account_id=s.account_id "
                                          "ORDER BY s.department_id,s.account_id"));
    VEKO_TRY(st.each_row([&](Statement& r) { scopes.emplace_back(r.int64(0), r.int64(1)); }));
    for (const auto& [department, person] : scopes) {
      // Read anew for every scope, because the previous turn may have set the manager. The outer
      // optional tells whether the department exists, the inner one whether it has a manager. For
      // a department without one and the persons 11 and 12, 11 becomes manager, then 12 is added
      // as approver; a repeated 11 changes nothing.
      VEKO_TRY_ASSIGN(auto manager,
                      conn.query_optional<std::optional<std::int64_t>>(
                          "SELECT manager_user_no FROM hr_departments WHERE id=?1", department));
      if (manager && !*manager) {
        VEKO_TRY(conn.execute("UPDATE hr_departments SET manager_user_no=?1 WHERE id=?2", person,
                              department));
      } else if (!manager || **manager != person) {
        VEKO_TRY(conn.execute(
            "INSERT OR IGNORE INTO hr_department_approvers(department_id,user_no) VALUES(?1,?2)",
            department, person));
      }
    }
    return {};
  });
}

}  // namespace

// Tables come before the steps that alter or fill them. In particular, manager_user_no must exist
// before scopes_to_department_approvers() reads it, and that move stays last.
Result<void> collection_jobs_and_hr(Connection& conn) {
  VEKO_TRY(conn.exec_script(schema::kEventTables));
  VEKO_TRY(conn.exec_script(schema::kTodoTables));
  VEKO_TRY(transport_last_response(conn));
  VEKO_TRY(conn.exec_script(schema::kQueueTables));
  VEKO_TRY(conn.exec_script(schema::kApplyTables));
  // SQLite accepts a new NOT NULL column only with a non-null default, which also labels the
  // existing items as 'person'.
  VEKO_TRY(add_column_if_missing(conn, "apply_items", "kind", "TEXT NOT NULL DEFAULT 'person'"));
  VEKO_TRY(add_column_if_missing(conn, "apply_items", "lift_to", "INTEGER"));
  VEKO_TRY(add_column_if_missing(conn, "apply_items", "lift_users", "TEXT"));
  VEKO_TRY(conn.exec_script(schema::kBiometricTables));
  VEKO_TRY(single_factor_defaults(conn));
  VEKO_TRY(conn.exec_script(schema::kParamSnapshots));
  VEKO_TRY(person_identities(conn));
  VEKO_TRY(conn.exec_script(schema::kNotifyTables));
  VEKO_TRY(conn.exec_script(schema::kHrTables));
  VEKO_TRY(
      add_column_if_missing(conn, "hr_departments", "sort_order", "INTEGER NOT NULL DEFAULT 0"));
  VEKO_TRY(conn.exec_script(schema::kApprovalTables));
  VEKO_TRY(add_column_if_missing(conn, "hr_departments", "parent_id",
                                 "INTEGER REFERENCES hr_departments(id)"));
  VEKO_TRY(add_column_if_missing(conn, "hr_departments", "manager_user_no", "INTEGER"));
  VEKO_TRY(team_to_approval_people(conn));
  return scopes_to_department_approvers(conn);
}

}  // namespace veko::db::steps
