/*
 * Checks passwords and writes the outcome: sign-in, first administrator and password change. The
 * slow hashing runs before the immediate transaction, so other writers do not wait for it.
 * Whatever was read before the lock is therefore checked again inside it, then the changes and the
 * audit row are committed together. A wrong password is also committed before the error is
 * returned, because the failure count must outlast the refusal. New sessions come from
 * create_session, called within the open transaction.
 */
#include "auth/sign_in.h"

#include "auth/audit.h"
#include "auth/email.h"
#include "auth/login_limits.h"
#include "auth/password.h"
#include "auth/permission_store.h"
#include "auth/text.h"
#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

// A snapshot read before the write lock. login later compares password_hash with the stored value
// to notice a change made in between.
struct AccountRow {
  std::int64_t id = 0;
  std::string password_hash;
  std::string role;
  bool enabled = false;
  bool must_change_password = false;
};

// Disabled accounts are returned as well, so login gives them the same answer as a wrong password.
Result<std::optional<AccountRow>> find_account(db::Connection& conn, std::string_view name) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,password_hash,role,enabled,must_change_password "
                                        "FROM auth_accounts WHERE username=?1"));
  st.bind_all(name);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<AccountRow>{};
  return std::optional<AccountRow>(
      AccountRow{st.int64(0), st.text(1), st.text(2), st.int64(3) == 1, st.int64(4) != 0});
}

// Some principal blocked: the refusal; otherwise nothing.
Result<bool> any_blocked(db::Connection& conn, const std::string (&principals)[2],
                         std::int64_t now) {
  for (const auto& p : principals) {
    VEKO_TRY_ASSIGN(bool blocked, principal_blocked(conn, p, now));
    if (blocked) return true;
  }
  return false;
}

}  // namespace

Result<NewSession> login(db::Connection& conn, std::string_view login_name,
                         std::string_view password, std::string_view client) {
  // Trimmed before the principal is formed, so " anna" and "anna" share one failure count.
  const std::string name(trim_unicode(login_name));
  // Oversized input is turned away before any query or hashing, with the wording of a wrong
  // password; it is neither counted nor audited.
  if (name.size() > kMaxLoginNameBytes || password.size() > kMaxPasswordBytes)
    return fail(std::string(kWrongLogin));
  // Failures are counted per login name and per client, and a block on either one refuses the
  // attempt.
  const std::string principals[2] = {user_principal(name), ip_principal(client)};
  VEKO_TRY_ASSIGN(bool blocked, any_blocked(conn, principals, clock().now_unix_seconds()));
  if (blocked) return fail(std::string(kLoginBlocked));

  VEKO_TRY_ASSIGN(auto account, find_account(conn, name));
  // An unknown name still goes through verify_password, with no hash, so that the time taken does
  // not reveal whether the name exists.
  const bool verified = verify_password(
      password, account ? std::optional<std::string>(account->password_hash) : std::nullopt);

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  const std::int64_t now = clock().now_unix_seconds();
  // Rechecked under the write lock: a concurrent attempt may just have blocked us.
  VEKO_TRY_ASSIGN(blocked, any_blocked(conn, principals, now));
  if (blocked) return fail(std::string(kLoginBlocked));
  // Covers the gap between find_account and the lock. If the password was changed or the account
  // disabled meanwhile, the query finds no row with the old hash and the attempt counts as failed,
  // although the password matched what was read.
  bool unchanged = false;
  if (account) {
    VEKO_TRY_ASSIGN(unchanged,
                    conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE id=?1 "
                                           "AND enabled=1 AND password_hash=?2)",
                                           account->id, account->password_hash));
  }
  if (verified && account && account->enabled && unchanged) {
    for (const auto& p : principals) VEKO_TRY(clear_login_limit(conn, p));
    VEKO_TRY_ASSIGN(NewSession s, create_session_local(conn, account->id, name, account->role));
    // create_session leaves this flag at false, so it is copied from the account row.
    s.session.must_change_password = account->must_change_password;
    VEKO_TRY(write_audit(conn, account->id, "login", name, "ok"));
    VEKO_TRY(tx.commit());
    return s;
  }
  // Commit before fail: returning first would drop the new counts and the audit row. The audit row
  // carries no account id, even when the name exists.
  for (const auto& p : principals) VEKO_TRY(count_login_failure(conn, p, now));
  VEKO_TRY(write_audit(conn, std::nullopt, "login", name, "denied"));
  VEKO_TRY(tx.commit());
  return fail(std::string(kWrongLogin));
}

Result<NewSession> create_first_admin(db::Connection& conn, std::string_view login_name,
                                      std::string_view password, std::string_view email) {
  VEKO_TRY_ASSIGN(std::string mail, normalize_email(email));
  VEKO_TRY_ASSIGN(std::string name, check_login_name(login_name));
  std::string stored = account_contact_email(name, mail).value_or("");
  VEKO_TRY_ASSIGN(std::string hash, hash_password(password));

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Asked under the write lock, so of two setups running at once the second sees the first one's
  // account and is refused.
  VEKO_TRY_ASSIGN(bool first, needs_first_admin(conn));
  if (!first) return fail(std::string(kAdminExists), "admin_exists");
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_accounts(username,password_hash,role,email) VALUES(?1,?2,'admin',?3)", name,
      hash, stored));
  // Must be read before the later inserts, such as the audit row, replace the connection's last
  // row id.
  const std::int64_t id = conn.last_insert_rowid();
  // Comes before create_session_local, which reads the account's group permissions into the new
  // session.
  VEKO_TRY(ensure_super_admin_group(conn, id));
  VEKO_TRY(write_audit(conn, id, "setup", name, "ok"));
  VEKO_TRY_ASSIGN(NewSession s, create_session_local(conn, id, name, "admin"));
  VEKO_TRY(tx.commit());
  return s;
}

Result<NewSession> change_password(db::Connection& conn, const Session& session,
                                   std::string_view current, std::string_view replacement) {
  // Both Argon2 runs happen outside the write lock; the transaction only re-checks
  // that the stored hash is still the one verified.
  VEKO_TRY_ASSIGN(std::string hash, hash_password(replacement));
  // Only the account's own count applies here; the client's address plays no part, unlike in
  // login.
  const std::string principal = user_principal(session.username);
  VEKO_TRY_ASSIGN(bool blocked, principal_blocked(conn, principal, clock().now_unix_seconds()));
  if (blocked) return fail(std::string(kLoginBlocked));
  VEKO_TRY_ASSIGN(
      std::string stored,
      conn.query_value<std::string>(
          "SELECT password_hash FROM auth_accounts WHERE id=?1 AND enabled=1", session.id));
  const bool verified = verify_password(current, stored);

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  const std::int64_t now = clock().now_unix_seconds();
  VEKO_TRY_ASSIGN(blocked, principal_blocked(conn, principal, now));
  if (blocked) return fail(std::string(kLoginBlocked));
  if (!verified) {
    // A wrong current password counts like a failed sign-in of the account.
    VEKO_TRY(count_login_failure(conn, principal, now));
    VEKO_TRY(write_audit(conn, session.id, "password_change", session.username, "denied"));
    VEKO_TRY(tx.commit());
    return fail("目前密碼不正確");
  }
  // Guards against another change committed while the hashes were computed. The refusal returns
  // before anything is written.
  VEKO_TRY_ASSIGN(bool unchanged,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE id=?1 AND "
                                         "enabled=1 AND password_hash=?2)",
                                         session.id, stored));
  if (!unchanged) return fail("密碼剛在別處變更；請重新登入後再試");
  VEKO_TRY(
      conn.execute("UPDATE auth_accounts SET password_hash=?1,must_change_password=0 WHERE id=?2",
                   hash, session.id));
  // Must precede create_session, or the new session would be deleted with the old ones. Other
  // browsers of the account have to sign in again.
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", session.id));
  VEKO_TRY(db::delete_push_subscriptions(conn, session.id));
  VEKO_TRY(clear_login_limit(conn, principal));
  // Keeps the session's kind, so the new cookie has the name and digest the current listener looks
  // for.
  VEKO_TRY_ASSIGN(NewSession s,
                  create_session(conn, session.id, session.username, session.role, session.kind));
  VEKO_TRY(write_audit(conn, session.id, "password_change", session.username, "ok"));
  VEKO_TRY(tx.commit());
  return s;
}

// Asks the schema table, because a query on a missing table would fail instead of answering false.
Result<bool> push_subscriptions_table_exists(db::Connection& conn) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
      "name='auth_push_subscriptions')");
}

Result<void> save_flag_setting(db::Connection& conn, bool flag) {
  VEKO_TRY(
      conn.execute("INSERT INTO app_settings(key,value) VALUES(?1,?2) "
                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   "single_admin_self_approve", flag ? "1" : "0"));
  return {};
}

// A failed read, a missing row and any value but "1" all count as off.
bool single_admin_self_approve(db::Connection& conn) {
  auto v = db::read_setting(conn, "single_admin_self_approve");
  return v && *v && **v == "1";
}

}  // namespace veko::auth
