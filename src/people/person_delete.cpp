/*
 * Removes a person from the database while keeping the identity row as retired, and queues the
 * removal from the controllers. There are two ways in: one answers a form with JSON, the other
 * drains the due rows of pending_user_deletes. Both ask first whether the deletion is allowed,
 * then call delete_person, and queue the controller job only after its commit. delete_person
 * cancels fingerprint work that has not started, then makes the remaining database changes in one
 * transaction, so an error or an outcome other than Deleted undoes those together.
 */
#include "people/person_delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/audit.h"
#include "clock/clock.h"
#include "core/device_key.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/people.h"
#include "event/apply_jobs.h"
#include "server/registry.h"

namespace veko::people {
namespace {

constexpr const char* kAutoReject = "人員已刪除，系統自動退回";
// An SQL fragment for UTC+8 that must be spliced into the statement; bound as a parameter it would
// be stored as plain text. The retired_at and fingerprint updated_at columns below use plain
// datetime('now'), which is UTC.
constexpr const char* kLocalNow = "datetime('now','+8 hours')";

// Returns the value with its quotes, so the format strings below must not add their own.
std::string json_text(std::string_view s) {
  return fmt::format("\"{}\"", db::escape_quoted_text(s));
}

// Covers items being written to a controller or awaiting reconciliation. Those can't simply be
// cancelled, so the deletion has to wait for them.
Result<bool> fingerprint_running(db::Connection& conn, std::int64_t user_no) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM fingerprint_job_items WHERE user_no=?1 AND state IN "
      "('running','reconcile_queued'))",
      user_no);
}

// Selects steps by the state of their request, not by person, so it must run after the update that
// rejects the requests; before it they would still be 'pending' and their steps would stay open.
// The table and status are spliced into the SQL, so pass literals only.
Result<void> cancel_steps(db::Connection& conn, std::string_view kind, std::string_view table,
                          std::string_view open_status) {
  VEKO_TRY(conn.execute(fmt::format("UPDATE attendance_request_steps SET status='cancelled',"
                                    "note='人員已刪除',acted_at={} WHERE kind=?1 AND status IN "
                                    "('waiting','active') AND request_id IN (SELECT id FROM {} "
                                    "WHERE status<>'{}')",
                                    kLocalNow, table, open_status),
                        kind));
  return {};
}

Result<void> close_requests(db::Connection& conn, std::int64_t user_no) {
  for (const char* table :
       {"attendance_leave_requests", "attendance_overtime_requests", "attendance_corrections"})
    VEKO_TRY(
        conn.execute(fmt::format("UPDATE {} SET status='rejected',reviewed_at={},review_note=?2 "
                                 "WHERE user_no=?1 AND status='pending'",
                                 table, kLocalNow),
                     user_no, kAutoReject));
  // An outing is also open while its status is 'out', so both states are closed here.
  VEKO_TRY(conn.execute(fmt::format("UPDATE attendance_personal_outings SET status='rejected',"
                                    "reviewed_at={},review_note=?2 WHERE user_no=?1 AND status IN "
                                    "('out','pending')",
                                    kLocalNow),
                        user_no, kAutoReject));
  VEKO_TRY(cancel_steps(conn, "outing", "attendance_personal_outings", "pending"));
  VEKO_TRY(
      conn.execute(fmt::format("UPDATE attendance_after_hours_exemptions SET status='rejected',"
                               "reviewed_at={},review_note=?2 WHERE user_no=?1 AND "
                               "status='pending'",
                               kLocalNow),
                   user_no, kAutoReject));
  VEKO_TRY(cancel_steps(conn, "ot_exempt", "attendance_after_hours_exemptions", "pending"));
  // A cancellation is tied to the person only through its leave request, hence the subquery.
  VEKO_TRY(conn.execute(fmt::format("UPDATE attendance_leave_cancellations SET status='rejected',"
                                    "decided_at={},review_note=?2 WHERE status='pending' AND "
                                    "leave_request_id IN (SELECT id FROM attendance_leave_requests "
                                    "WHERE user_no=?1)",
                                    kLocalNow),
                        user_no, kAutoReject));
  VEKO_TRY(cancel_steps(conn, "leave_cancel", "attendance_leave_cancellations", "pending"));
  return {};
}

// Unbinds the person from login accounts, departments and approval lists, then disables each
// account that was linked, except where that would leave no administrator.
Result<void> release_accounts(db::Connection& conn, std::int64_t user_no) {
  // Collected before the links are deleted, because auth_account_people is the only way from the
  // person to the accounts.
  std::vector<std::pair<std::int64_t, std::string>> accounts;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.username FROM auth_account_people p JOIN "
                                          "auth_accounts a ON a.id=p.account_id WHERE p.user_no=?1 "
                                          "ORDER BY a.id"));
    st.bind_all(user_no);
    VEKO_TRY(
        st.each_row([&](db::Statement& row) { accounts.emplace_back(row.int64(0), row.text(1)); }));
  }
  VEKO_TRY(conn.execute("DELETE FROM auth_account_people WHERE user_no=?1", user_no));
  // The department stays and merely loses its manager.
  VEKO_TRY(conn.execute("UPDATE hr_departments SET manager_user_no=NULL WHERE manager_user_no=?1",
                        user_no));
  VEKO_TRY(conn.execute("DELETE FROM hr_department_approvers WHERE user_no=?1", user_no));
  VEKO_TRY(conn.execute("DELETE FROM approval_people WHERE user_no=?1", user_no));
  VEKO_TRY(conn.execute("DELETE FROM approval_overrides WHERE user_no=?1", user_no));
  for (const auto& [id, login] : accounts) {
    const std::string target = fmt::format("user_no={};login={}", user_no, login);
    VEKO_TRY(conn.execute(
        "UPDATE auth_accounts SET enabled=0,disabled_reason='deleted_person' WHERE id=?1", id));
    // Counted after each disabling, so the accounts are judged one at a time in id order. If
    // accounts 3 and 7 are the only administrators and both are linked, 3 is disabled because 7
    // still counts; disabling 7 gives zero, so 7 is enabled again.
    VEKO_TRY_ASSIGN(auto admins, db::count_account_administrators(conn));
    if (admins == 0) {
      // The last account that can administer the system stays usable, only unbound.
      VEKO_TRY(
          conn.execute("UPDATE auth_accounts SET enabled=1,disabled_reason=NULL WHERE id=?1", id));
      VEKO_TRY(
          auth::write_audit(conn, std::nullopt, "person_delete_unbind_keep_admin", target, "ok"));
      // Skips the clean-up below, so the kept account retains its sessions, devices and
      // account-based approval entries.
      continue;
    }
    VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", id));
    VEKO_TRY(db::delete_push_subscriptions(conn, id));
    VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE account_id=?1", id));
    VEKO_TRY(conn.execute("DELETE FROM auth_remote_devices WHERE account_id=?1", id));
    // The deletes before the loop match approval entries by user_no; these match the ones made for
    // the account.
    VEKO_TRY(conn.execute("DELETE FROM approval_people WHERE account_id=?1", id));
    VEKO_TRY(conn.execute("DELETE FROM approval_overrides WHERE account_id=?1", id));
    VEKO_TRY(auth::write_audit(conn, std::nullopt, "person_delete_disable_account", target, "ok"));
  }
  return {};
}

Result<void> drop_from_attendance_groups(db::Connection& conn, std::int64_t person_id) {
  struct Change {
    std::int64_t id;
    std::string include, exclude;
  };
  // Changes are gathered first and written once the reading statement is closed, so the table
  // isn't updated in the middle of its own scan.
  std::vector<Change> changes;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT id,include_person_ids_json,exclude_person_ids_json "
                                 "FROM attendance_groups ORDER BY id"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      auto include = parse_person_id_list(row.text(1));
      auto exclude = parse_person_id_list(row.text(2));
      // One erase is enough because parse_person_id_list returns each id once. For person 4,
      // "[9,4,4]" is parsed as [4,9] and written back as [9]; a group that names the person in
      // neither list is not rewritten.
      auto drop = [&](std::vector<std::int64_t>& ids) {
        auto it = std::find(ids.begin(), ids.end(), person_id);
        if (it == ids.end()) return false;
        ids.erase(it);
        return true;
      };
      const bool a = drop(include), b = drop(exclude);
      if (a || b)
        changes.push_back(
            {row.int64(0), nlohmann::json(include).dump(), nlohmann::json(exclude).dump()});
    }));
  }
  for (const auto& c : changes)
    VEKO_TRY(conn.execute(fmt::format("UPDATE attendance_groups SET include_person_ids_json=?1,"
                                      "exclude_person_ids_json=?2,updated_at={} WHERE id=?3",
                                      kLocalNow),
                          c.include, c.exclude, c.id));
  return {};
}

// Needs an open transaction that the caller rolls back on any result but Deleted, since NotFound
// can also come from the last statement, after everything else has been written.
Result<DeletionOutcome> delete_in_transaction(db::Connection& conn, std::int64_t user_no,
                                              const std::vector<std::string>& device_keys) {
  VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", user_no));
  if (!exists) return DeletionOutcome::NotFound;
  // Repeated under the write lock: an item may have started running between the check in
  // delete_person and the start of the transaction.
  VEKO_TRY_ASSIGN(bool busy, fingerprint_running(conn, user_no));
  if (busy) return DeletionOutcome::FingerprintBusy;
  // Must be read before the identity is retired below; the clear rows and the attendance groups
  // need this id.
  VEKO_TRY_ASSIGN(std::int64_t person, db::active_person_id(conn, user_no));
  // Only configured controllers, retired ones included: a key from history whose
  // controller is gone would block the position for ever.
  VEKO_TRY(
      conn.execute("INSERT OR IGNORE INTO pending_clear(person_id,user_no,device_key,state) "
                   "SELECT ?1,?2,k.key,'pending' FROM ("
                   "SELECT device_key AS key FROM roveva_group_devices UNION "
                   "SELECT device_key FROM device_scans UNION "
                   "SELECT device_key FROM device_upload_attempts WHERE user_no=?2 UNION "
                   "SELECT source_device FROM roveva_events WHERE user_no=?2) k "
                   "WHERE k.key IN (SELECT device_key FROM configured_devices)",
                   person, user_no));
  VEKO_TRY(
      conn.execute("UPDATE person_identity SET retired_at=datetime('now') WHERE id=?1", person));
  VEKO_TRY(close_requests(conn, user_no));
  VEKO_TRY(release_accounts(conn, user_no));
  // Mobile keys are matched by the highest identity id for this number or by the number itself.
  // Keys already revoked keep their earlier time.
  VEKO_TRY_ASSIGN(std::int64_t newest,
                  conn.query_value<std::int64_t>(
                      "SELECT MAX(id) FROM person_identity WHERE user_no=?1", user_no));
  VEKO_TRY(conn.execute(fmt::format("UPDATE mobile_keys SET revoked_at={} WHERE revoked_at IS NULL "
                                    "AND (person_id=?1 OR user_no=?2)",
                                    kLocalNow),
                        newest, user_no));
  // Adds the active controllers passed in, whether or not the query above found them; OR IGNORE
  // lets an entry that is already there pass without an error.
  for (const auto& key : device_keys)
    VEKO_TRY(
        conn.execute("INSERT OR IGNORE INTO pending_clear(person_id,user_no,device_key,state) "
                     "VALUES(?1,?2,?3,'pending')",
                     person, user_no, key));
  VEKO_TRY(conn.execute("DELETE FROM biometric_vault WHERE user_no=?1", user_no));
  VEKO_TRY(conn.execute("DELETE FROM user_roveva WHERE user_no=?1", user_no));
  // SQLite can't prepare a DELETE on a table that doesn't exist, so a database without this table
  // would otherwise fail the whole deletion.
  VEKO_TRY_ASSIGN(bool calendar, conn.query_value<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                     "AND name='attendance_person_calendar')"));
  if (calendar)
    VEKO_TRY(conn.execute("DELETE FROM attendance_person_calendar WHERE user_no=?1", user_no));
  VEKO_TRY(drop_from_attendance_groups(conn, person));
  // The users row goes last and its row count decides the outcome.
  VEKO_TRY_ASSIGN(int removed, conn.execute("DELETE FROM users WHERE user_no=?1", user_no));
  return removed > 0 ? DeletionOutcome::Deleted : DeletionOutcome::NotFound;
}

std::string refused(std::string_view msg) {
  return fmt::format("{{\"ok\":false,\"msg\":{}}}", json_text(msg));
}

// Builds keys with the same device_key function for both callers. One failure to list the
// controllers stops the deletion before anything is changed.
Result<std::vector<std::string>> active_device_keys(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto devices, server::list_active_devices(conn));
  std::vector<std::string> keys;
  for (const auto& d : devices) keys.push_back(device_key(d.address, d.node));
  return keys;
}

}  // namespace

// run_pending_deletes_once compares due_at with this value, so due_at is held in Unix seconds.
std::int64_t unix_now_seconds() {
  return clock().now_unix_seconds();
}

// Returns positive ids in ascending order without repeats: "[7,3,3,0]" gives [3,7]. Text that
// isn't a JSON array gives an empty list, and a single non-integer element discards the whole
// list, so "[3,\"7\"]" gives an empty one too.
std::vector<std::int64_t> parse_person_id_list(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which the is_array test
  // rejects.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::int64_t> ids;
  if (!doc.is_array()) return ids;
  for (const auto& v : doc) {
    if (!v.is_number_integer()) return {};
    std::int64_t id = v.get<std::int64_t>();
    if (id > 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Call it without an open transaction, as it begins its own. FingerprintBusy means nothing was
// deleted and the caller may try again later.
Result<DeletionOutcome> delete_person(db::Connection& conn, std::int64_t user_no,
                                      const std::vector<std::string>& device_keys) {
  VEKO_TRY_ASSIGN(bool busy, fingerprint_running(conn, user_no));
  if (busy) return DeletionOutcome::FingerprintBusy;
  // Runs before the transaction begins, so these items stay cancelled even if the deletion is then
  // rolled back.
  VEKO_TRY(
      conn.execute("UPDATE fingerprint_job_items SET state='cancelled',msg='人員已刪除，未傳送',"
                   "updated_at=datetime('now') WHERE user_no=?1 AND state IN "
                   "('queued','paused','review')",
                   user_no));
  // Immediate takes the write lock at once, so the checks inside hold until the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto outcome, delete_in_transaction(conn, user_no, device_keys));
  if (outcome != DeletionOutcome::Deleted) return outcome;  // rolled back by the guard
  VEKO_TRY(tx.commit());
  return outcome;
}

// Answers with JSON in every case: ok is false when the person was not deleted, and true once the
// deletion has committed, even if the controller job could not be queued.
std::string delete_person_now(const std::string& database_path, const FormMap& form) {
  auto n = whole_number(form_text(form, "user_no"));
  // Missing, malformed or out-of-range numbers become 0. The upper bound also keeps the later cast
  // to uint32 lossless.
  const std::int64_t user_no = n && *n >= 1 && *n <= 65535 ? *n : 0;
  const std::string name = form_text(form, "name");
  auto conn = db::open_database(database_path);
  if (!conn) return refused(conn.error().message);
  if (auto allowed = db::check_user_delete_allowed(*conn, user_no); !allowed)
    return refused(allowed.error().message);
  auto keys = active_device_keys(*conn);
  if (!keys) return refused(keys.error().message);
  auto outcome = delete_person(*conn, user_no, *keys);
  if (!outcome) return refused(outcome.error().message);
  if (*outcome == DeletionOutcome::NotFound) return refused("找不到該使用者");
  if (*outcome == DeletionOutcome::FingerprintBusy)
    return refused("這位人員的指紋正在寫入卡機，寫完並核對後（通常幾秒）再刪除");
  auto job =
      event::queue_pending_clears(*conn, std::nullopt, static_cast<std::uint32_t>(user_no), name);
  // The person is already gone at this point, so the answer stays ok and asks the operator to
  // start the controller sync by hand.
  if (!job)
    return fmt::format(
        "{{\"ok\":true,\"msg\":{}}}",
        json_text(fmt::format("已刪除 #{}，但沒有排入從卡機移除（{}）；請到「同步卡機」按一次套用",
                              user_no, job.error().message)));
  std::string msg = fmt::format("已刪除 #{}", user_no);
  // Each part appears only when its count is above zero: with 2 queued and 1 offline both
  // sentences are added, with 0 and 0 only the closing one about the user position follows.
  if (job->queued > 0) msg += fmt::format("，正在從 {} 台卡機移除", job->queued);
  if (job->offline > 0)
    msg += fmt::format("；{} 台卡機離線，恢復連線後按「同步卡機」就會移除", job->offline);
  msg += "。所有卡機移除前，這個用戶位置不會給新人使用。";
  return fmt::format("{{\"ok\":true,\"msg\":{},\"job\":{},\"queued\":{},\"offline\":{}}}",
                     json_text(msg), job->job_id, job->queued, job->offline);
}

// Handles each due row separately, so a refused, busy or failed deletion doesn't hold up the
// others. An error from removing a queue row does end the pass, and the rows after it wait for the
// next one.
Result<void> run_pending_deletes_once(db::Connection& conn) {
  // Spares the join and the controller list on the usual pass, when nothing is queued.
  VEKO_TRY_ASSIGN(auto waiting,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM pending_user_deletes"));
  if (waiting == 0) return {};
  struct Due {
    std::int64_t user_no;
    std::optional<std::int64_t> actor;
    std::string name;
  };
  // Read in full before any deletion, because the loop deletes from both tables this query joins.
  // The name is taken here as well, since the users row is gone by the time the audit entry is
  // written.
  std::vector<Due> due;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT d.user_no,d.actor_id,COALESCE(u.name,'') FROM "
                                 "pending_user_deletes d LEFT JOIN users u ON "
                                 "u.user_no=d.user_no WHERE d.due_at<=?1 ORDER BY d.user_no"));
    st.bind_all(unix_now_seconds());
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      due.push_back({row.int64(0), row.opt_int64(1), row.text(2)});
    }));
  }
  if (due.empty()) return {};
  VEKO_TRY_ASSIGN(auto keys, active_device_keys(conn));
  auto remove_row = [&](std::int64_t user_no) -> Result<void> {
    VEKO_TRY(conn.execute("DELETE FROM pending_user_deletes WHERE user_no=?1", user_no));
    return {};
  };
  for (const auto& row : due) {
    const std::string target = fmt::format("#{}", row.user_no);
    if (auto allowed = db::check_user_delete_allowed(conn, row.user_no); !allowed) {
      // A refusal is final: the row is dropped and the reason audited, so the same request isn't
      // refused again every second.
      VEKO_TRY(remove_row(row.user_no));
      if (auto a = auth::write_audit(conn, row.actor, "user_delete_batch", target,
                                     "refused: " + allowed.error().message);
          !a)
        std::fprintf(stderr, "待刪除 #%lld 失敗：%s\n", static_cast<long long>(row.user_no),
                     a.error().message.c_str());
      continue;
    }
    auto outcome = delete_person(conn, row.user_no, keys);
    if (!outcome) {
      std::fprintf(stderr, "待刪除 #%lld 失敗：%s\n", static_cast<long long>(row.user_no),
                   outcome.error().message.c_str());
      // The row stays in the queue, so a failed deletion is tried again on the next pass.
      continue;
    }
    // Busy also keeps the row, without a message, until the fingerprint write has finished.
    if (*outcome == DeletionOutcome::FingerprintBusy) continue;
    // Removed only after the deletion has committed; in the other order a failed deletion would be
    // lost from the queue.
    VEKO_TRY(remove_row(row.user_no));
    // Nobody was deleted, so there is nothing to clear from controllers and no audit entry to
    // write.
    if (*outcome == DeletionOutcome::NotFound) continue;
    (void)event::queue_pending_clears(conn, row.actor, static_cast<std::uint32_t>(row.user_no),
                                      row.name);
    // The deletion can't be undone by now, so a failed audit write is printed and the loop goes
    // on.
    if (auto a = auth::write_audit(conn, row.actor, "user_delete_batch", target, row.name); !a)
      std::fprintf(stderr, "待刪除 #%lld 失敗：%s\n", static_cast<long long>(row.user_no),
                   a.error().message.c_str());
  }
  return {};
}

}  // namespace veko::people
