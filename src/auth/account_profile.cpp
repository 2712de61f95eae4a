/*
 * Keeps an account's own e-mail address and its key/value preferences in the database, on the
 * caller's connection. The sign of the account id picks the preference table: negative ids use
 * auth_support_prefs, the rest auth_account_prefs. Reads and saves by key pass through one list of
 * accepted keys, while the last notification look is fetched directly, outside that list.
 */
#include "auth/account_profile.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "auth/email.h"
#include "auth/permission_store.h"
#include "auth/permissions.h"

namespace veko::auth {
namespace {

std::string_view prefs_table_query(std::int64_t account_id) {
  return account_id < 0 ? "SELECT value FROM auth_support_prefs WHERE account_id=?1 AND key=?2"
                        : "SELECT value FROM auth_account_prefs WHERE account_id=?1 AND key=?2";
}

// The gate for read_pref and save_pref. "last_seen_notify_at" is not listed, so those two refuse
// it; load_prefs queries it without coming through here.
bool known_pref(std::string_view key) {
  return key == "roveva_log_columns" || key == "roveva_log_view" || key == "people_columns" ||
         key == "lang";
}

}  // namespace

Result<bool> account_email_missing(db::Connection& conn, const Session& session) {
  if (session.is_support()) return false;
  VEKO_TRY_ASSIGN(auto permissions, sorted_account_permissions(conn, session.id));
  if (!permissions_need_email(permissions)) return false;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT email,username FROM auth_accounts WHERE id=?1"));
  st.bind_all(session.id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // An account row that no longer exists counts as lacking an address.
  if (!row) return true;
  return !account_contact_email(st.text(1), st.text(0)).has_value();
}

Result<std::string> save_own_email(db::Connection& conn, const Session& session,
                                   std::string_view email) {
  if (session.is_support()) return fail("遠端協助不能修改帳號 Email");
  VEKO_TRY_ASSIGN(std::string mail, normalize_email(email));
  if (mail.empty()) return fail("請填 Email");
  // The address and its audit row share one transaction, so a failed audit write returns before
  // the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(conn.execute("UPDATE auth_accounts SET email=?1 WHERE id=?2", mail, session.id));
  VEKO_TRY(write_audit(conn, session.id, "account_email", fmt::format("{};self", session.username),
                       "ok"));
  VEKO_TRY(tx.commit());
  return mail;
}

Result<std::optional<std::string>> read_pref(db::Connection& conn, std::int64_t account_id,
                                             std::string_view key) {
  if (!known_pref(key)) return fail("不認得的偏好設定");
  return conn.query_optional<std::string>(prefs_table_query(account_id), account_id, key);
}

Result<void> save_pref(db::Connection& conn, std::int64_t account_id, std::string_view key,
                       std::string_view value) {
  if (!known_pref(key)) return fail("不認得的偏好設定");
  // size() counts bytes: Chinese text at 3 bytes a character in UTF-8 fits up to 666 characters
  // (1998 bytes).
  if (value.size() > 2000) return fail("偏好設定太長");
  if (key == "lang" && !value.empty() && value != "zh-Hant" && value != "en")
    return fail("不支援的語言設定");
  // Support sessions (negative ids) keep theirs apart from the accounts.
  const bool support = account_id < 0;
  // Clearing removes the row, so a later read_pref yields no value instead of an empty string.
  if (value.empty()) {
    VEKO_TRY(conn.execute(support ? "DELETE FROM auth_support_prefs WHERE account_id=?1 AND key=?2"
                                  : "DELETE FROM auth_account_prefs WHERE account_id=?1 AND key=?2",
                          account_id, key));
    return {};
  }
  // One row per account and key: a second save overwrites value and restamps updated_at in UTC+8.
  VEKO_TRY(conn.execute(
      support ? "INSERT INTO auth_support_prefs(account_id,key,value) VALUES(?1,?2,?3) ON CONFLICT(account_id,key) "
                "DO UPDATE SET value=excluded.value,updated_at=datetime('now','+8 hours')"
              : "INSERT INTO auth_account_prefs(account_id,key,value) VALUES(?1,?2,?3) ON CONFLICT(account_id,key) "
                "DO UPDATE SET value=excluded.value,updated_at=datetime('now','+8 hours')",
      account_id, key, value));
  return {};
}

// A failed read also ends as nullopt, so callers cannot tell an error from an unset language.
std::optional<std::string> account_language(db::Connection& conn, std::int64_t account_id) {
  auto v = read_pref(conn, account_id, "lang");
  if (v && *v && (**v == "zh-Hant" || **v == "en")) return **v;
  return std::nullopt;
}

std::string load_prefs(db::Connection& conn, std::int64_t account_id) {
  auto v = conn.query_optional<std::string>(prefs_table_query(account_id), account_id,
                                            "last_seen_notify_at");
  return v && *v ? **v : std::string();
}

}  // namespace veko::auth
