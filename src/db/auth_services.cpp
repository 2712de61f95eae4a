/*
 * Reads and writes the account tables: groups, permissions, roles and audit rows, plus two sweeps.
 * offboarding_sweep first updates the people, then derives from their state which logins to switch
 * off or on, so its stages must run in that order. The sweeps probe with reads first and write
 * only when there is something to do. Pruning is also limited in time by a process-wide map of
 * last runs, kept under a mutex.
 */
#include "db/auth_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "clock/clock.h"
#include "db/pool.h"
#include "db/settings.h"

namespace veko::db {

// data goes in as raw JSON, so it must already be valid; empty text becomes {} to keep the result
// parseable. Doubled braces are fmt's escape for single ones: step 2 with the default data gives
// {"completed":false,"step":2,"data":{}}.
std::string wizard_state_json(const WizardState& state) {
  return fmt::format(R"({{"completed":{},"step":{},"data":{}}})", state.completed, state.step,
                     state.data.empty() ? "{}" : state.data);
}

// Runs several statements without a transaction of its own; a caller that needs the group and its
// permissions to appear together must open one.
Result<std::int64_t> insert_group(Connection& conn, std::string_view name,
                                  std::string_view description, std::string_view builtin,
                                  const std::vector<std::string>& permissions) {
  VEKO_TRY(conn.execute("INSERT INTO auth_groups(name,description,builtin) VALUES(?1,?2,?3)", name,
                        description, builtin));
  // Read before the permission inserts, which can replace the connection's last row id.
  const std::int64_t id = conn.last_insert_rowid();
  for (const auto& p : permissions) {
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO auth_group_permissions(group_id,permission) VALUES(?1,?2)", id, p));
  }
  return id;
}

// Only grants are read: entries in auth_group_denied do not shrink the result, whereas
// count_account_administrators does consult them.
Result<std::set<std::string>> account_permissions(Connection& conn, std::int64_t account_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT p.permission FROM auth_account_groups g "
                                        "JOIN auth_group_permissions p ON p.group_id=g.group_id "
                                        "WHERE g.account_id=?1"));
  st.bind_all(account_id);
  std::set<std::string> out;
  VEKO_TRY(st.each_row([&](Statement& row) { out.insert(row.text(0)); }));
  return out;
}

// The role is a stored copy of what the groups grant, so a later change of memberships or
// permissions calls for another run.
Result<void> recompute_account_roles(Connection& conn) {
  VEKO_TRY(conn.execute(
      "UPDATE auth_accounts SET role=CASE WHEN EXISTS(SELECT 1 FROM auth_account_groups g "
      "JOIN auth_group_permissions p ON p.group_id=g.group_id "
      "WHERE g.account_id=auth_accounts.id AND p.permission='system') THEN 'admin' ELSE 'viewer' "
      "END"));
  return {};
}

Result<void> insert_audit_row(Connection& conn, std::optional<std::int64_t> actor,
                              std::string_view action, std::string_view target,
                              std::string_view outcome) {
  VEKO_TRY(
      conn.execute("INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) "
                   "VALUES(?1,?2,?3,?4,datetime(?5,'unixepoch'))",
                   actor, action, target, outcome, clock().now_unix_seconds()));
  return {};
}

// A denial in any of the account's groups excludes it, even when a different group grants
// "system".
Result<std::int64_t> count_account_administrators(Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM auth_accounts a WHERE a.enabled=1 "
      "AND EXISTS(SELECT 1 FROM auth_account_groups g JOIN auth_group_permissions p "
      "ON p.group_id=g.group_id WHERE g.account_id=a.id AND p.permission='system') "
      "AND NOT EXISTS(SELECT 1 FROM auth_account_groups g JOIN auth_group_denied d "
      "ON d.group_id=g.group_id WHERE g.account_id=a.id AND d.item='system.accounts')");
}

Result<void> delete_push_subscriptions(Connection& conn, std::int64_t account_id) {
  // Deleting from a missing table is an SQL error, which would fail the whole offboarding sweep
  // that calls this.
  VEKO_TRY_ASSIGN(bool exists,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master "
                                         "WHERE type='table' AND name='auth_push_subscriptions')"));
  if (exists)
    VEKO_TRY(conn.execute("DELETE FROM auth_push_subscriptions WHERE account_id=?1", account_id));
  return {};
}

std::uint64_t retention_days_from_text(const std::optional<std::string>& stored) {
  std::uint64_t v = 0;
  if (!stored || stored->empty()) return kDefaultAuditRetentionDays;
  const char* end = stored->data() + stored->size();
  auto [p, ec] = std::from_chars(stored->data(), end, v);
  // "90d" stops before the d and "5000000000" exceeds the 32-bit limit, so both give 365; "4000"
  // passes and is clamped to 3650 below.
  if (ec != std::errc() || p != end || v > 4294967295u) return kDefaultAuditRetentionDays;
  // Zero has to leave before the clamp, which would turn it into 30.
  if (v == 0) return 0;
  return std::clamp<std::uint64_t>(v, 30, 3650);
}

std::uint64_t audit_retention_days(Connection& conn) {
  auto v = read_setting(conn, "auth_audit_retention_days");
  // A failed read is treated like a missing setting and gives the default instead of an error.
  return retention_days_from_text(v ? *v : std::nullopt);
}

namespace {

constexpr std::string_view kOffboardingAuthor = "系統（離職日期到期）";

// Stage 1: leaving dates that have come, and door access of inactive people.
Result<void> retire_departed_people(Connection& conn, std::int64_t now) {
  // This probe runs before the transaction, so an idle sweep takes no write lock. Dates are
  // compared at UTC+8: from 16:00 UTC on, the next day's date already counts as reached.
  VEKO_TRY_ASSIGN(bool work,
                  conn.query_value<bool>(
                      "SELECT EXISTS(SELECT 1 FROM users WHERE employment_status='leave_pending' "
                      "AND employment_end IS NOT NULL AND employment_end<>'' "
                      "AND employment_end<=date(?1,'unixepoch','+8 hours')) "
                      "OR EXISTS(SELECT 1 FROM users u JOIN user_roveva r ON r.user_no=u.user_no "
                      "WHERE u.employment_status='inactive' AND r.mode<>0)",
                      now));
  if (!work) return {};
  VEKO_TRY_ASSIGN(auto tx, Transaction::begin(conn, TxMode::Immediate));
  // Shared by the history insert and the update, so both pick the same people; keep it in step
  // with the probe above.
  const std::string_view due =
      "employment_status='leave_pending' AND employment_end IS NOT NULL AND employment_end<>'' "
      "AND employment_end<=date(?1,'unixepoch','+8 hours')";
  // The history goes first: after the update these rows are no longer leave_pending, so the
  // condition would find nobody and the old status would be lost.
  VEKO_TRY(conn.execute(
      fmt::format("INSERT INTO employment_history(user_no,old_status,new_status,old_end,new_end,"
                  "changed_by,changed_at) SELECT user_no,employment_status,'inactive',"
                  "employment_end,employment_end,?2,datetime(?1,'unixepoch','+8 hours') "
                  "FROM users WHERE {} ORDER BY user_no",
                  due),
      now, kOffboardingAuthor));
  VEKO_TRY(conn.execute(fmt::format("UPDATE users SET employment_status='inactive',"
                                    "updated_at=datetime(?1,'unixepoch','+8 hours') WHERE {}",
                                    due),
                        now));
  // Covers every inactive person, not just those changed above, so door access given to someone
  // who left earlier is withdrawn too.
  VEKO_TRY(
      conn.execute("UPDATE user_roveva SET mode=0 WHERE mode<>0 AND user_no IN "
                   "(SELECT user_no FROM users WHERE employment_status='inactive')"));
  return tx.commit();
}

struct LinkedAccount {
  std::int64_t id;
  std::string username;
};

// The query must yield the id first and the username second. Rows are copied out, so the caller
// can change the accounts after the read has ended.
Result<std::vector<LinkedAccount>> linked_accounts(Connection& conn, std::string_view sql) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<LinkedAccount> out;
  VEKO_TRY(st.each_row([&](Statement& r) { out.push_back({r.int64(0), r.text(1)}); }));
  return out;
}

// Stage 2: logins of departed people off, logins of returned people on again.
Result<void> offboard_accounts(Connection& conn) {
  // A login goes off when its person's row is gone, is inactive, or has a retired identity.
  // Accounts without a row in auth_account_people drop out of the join and are left alone.
  VEKO_TRY_ASSIGN(
      auto to_disable,
      linked_accounts(conn,
                      "SELECT a.id,a.username FROM auth_accounts a "
                      "JOIN auth_account_people p ON p.account_id=a.id WHERE a.enabled=1 AND ("
                      "NOT EXISTS(SELECT 1 FROM users u WHERE u.user_no=p.user_no) "
                      "OR EXISTS(SELECT 1 FROM users u WHERE u.user_no=p.user_no "
                      "AND u.employment_status='inactive') "
                      "OR EXISTS(SELECT 1 FROM person_identity i WHERE i.id=p.person_id "
                      "AND i.retired_at IS NOT NULL)) ORDER BY a.id"));
  // Asks for the reason that the disabling loop writes, so a login switched off for another reason
  // stays off. The identity must also still carry the linked user_no, so a number that has passed
  // to someone else does not revive the old login.
  VEKO_TRY_ASSIGN(
      auto to_enable,
      linked_accounts(
          conn,
          "SELECT a.id,a.username FROM auth_accounts a "
          "JOIN auth_account_people p ON p.account_id=a.id "
          "JOIN users u ON u.user_no=p.user_no "
          "JOIN person_identity i ON i.id=p.person_id AND i.user_no=p.user_no "
          "WHERE a.enabled=0 AND a.disabled_reason='offboarding' "
          "AND u.employment_status<>'inactive' AND i.retired_at IS NULL ORDER BY a.id"));
  if (to_disable.empty() && to_enable.empty()) return {};
  VEKO_TRY_ASSIGN(auto tx, Transaction::begin(conn, TxMode::Immediate));
  for (const auto& a : to_disable) {
    VEKO_TRY(conn.execute(
        "UPDATE auth_accounts SET enabled=0,disabled_reason='offboarding' WHERE id=?1", a.id));
    // Counted after each single update, since the count sees changes of its own transaction. If
    // accounts 3 and 7 are the only administrators and both leave, disabling 3 leaves one;
    // disabling 7 leaves none, so 7 is restored.
    VEKO_TRY_ASSIGN(std::int64_t admins, count_account_administrators(conn));
    if (admins == 0) {
      // The last administrator stays; the sweep goes on with the others.
      VEKO_TRY(conn.execute("UPDATE auth_accounts SET enabled=1,disabled_reason=NULL WHERE id=?1",
                            a.id));
      continue;
    }
    // Sessions and subscriptions go only after the administrator check, so a restored account
    // keeps them.
    VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", a.id));
    VEKO_TRY(delete_push_subscriptions(conn, a.id));
    VEKO_TRY(insert_audit_row(conn, std::nullopt, "account_offboarding_disable", a.username, "ok"));
  }
  // Needs no administrator count: enabling accounts cannot lower it.
  for (const auto& a : to_enable) {
    VEKO_TRY(
        conn.execute("UPDATE auth_accounts SET enabled=1,disabled_reason=NULL WHERE id=?1", a.id));
    VEKO_TRY(insert_audit_row(conn, std::nullopt, "account_offboarding_enable", a.username, "ok"));
  }
  return tx.commit();
}

std::mutex g_prune_mu;  // guards g_last_prune only
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> g_last_prune;
constexpr std::chrono::seconds kPruneInterval{21600};

// Records this run unless the path was pruned less than six hours ago.
bool take_prune_turn(const std::string& path) {
  // Steady time, so setting the wall clock neither stretches nor shortens the interval.
  const auto now = clock().steady_now();
  std::lock_guard lock(g_prune_mu);
  auto it = g_last_prune.find(path);
  if (it != g_last_prune.end() && now - it->second < kPruneInterval) return false;
  // Checked and recorded under one lock, so two threads cannot both take the turn. It is recorded
  // before the pruning itself, so a failed run also uses up the interval unless forget_audit_prune
  // clears it.
  g_last_prune[path] = now;
  return true;
}

}  // namespace

Result<void> offboarding_sweep(Connection& conn) {
  // The first stage commits by itself; if the second fails, the people stay updated and a later
  // sweep can still derive the logins from them.
  VEKO_TRY(retire_departed_people(conn, clock().now_unix_seconds()));
  return offboard_accounts(conn);
}

Result<void> prune_audit_log(Connection& conn, const std::string& path) {
  // Paths that are not poolable skip the interval and leave no entry in the map.
  if (is_poolable_path(path) && !take_prune_turn(path)) return {};
  const std::uint64_t days = audit_retention_days(conn);
  if (days == 0) return {};
  const std::string age = fmt::format("-{} days", days);
  const std::int64_t now = clock().now_unix_seconds();
  // created_at and datetime() share one text form from year down to second, both in UTC, so
  // comparing strings compares times.
  const std::string_view old_rows =
      "action IN ('request','result') AND created_at<datetime(?1,'unixepoch',?2)";
  VEKO_TRY_ASSIGN(
      bool any,
      conn.query_value<bool>(
          fmt::format("SELECT EXISTS(SELECT 1 FROM auth_audit WHERE {})", old_rows), now, age));
  if (!any) return {};
  // The limit sits in a subquery because SQLite accepts DELETE with LIMIT only when built with
  // that option. 12,000 old rows take three runs: 5000, 5000 and 2000.
  VEKO_TRY(conn.execute(fmt::format("DELETE FROM auth_audit WHERE id IN "
                                    "(SELECT id FROM auth_audit WHERE {} LIMIT 5000)",
                                    old_rows),
                        now, age));
  return {};
}

void forget_audit_prune(const std::string& path) {
  std::lock_guard lock(g_prune_mu);
  g_last_prune.erase(path);
}

}  // namespace veko::db
