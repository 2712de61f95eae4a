/*
 * Resets a forgotten login password in two steps. start stores a hashed six-digit code under a
 * hashed token and mails the code, and finish trades token and code for a new password. The two
 * share only the auth_reset_challenges row and the limit counters, so the token the browser keeps
 * is what joins them. The exported functions first require a cloud registration, then turn an
 * error from the inner step into a 503 answer.
 */
#include "auth/password_reset.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "auth/audit.h"
#include "auth/email.h"
#include "auth/login_limits.h"
#include "auth/password.h"
#include "auth/text.h"
#include "auth/tokens.h"
#include "clock/clock.h"
#include "cloud.h"
#include "core/json_text.h"
#include "db/auth_services.h"

namespace veko::auth {
namespace {

constexpr std::string_view kNotRegistered =
    "這台主機沒有註冊雲端服務，不能寄信。請找其他管理者重設密碼。";
constexpr std::string_view kUnavailable = "暫時無法重設密碼，請稍後再試";
// Unknown tokens, expired codes, disabled accounts and used-up attempts share this text, so the
// caller cannot tell which one applied.
constexpr std::string_view kNoChallenge = "驗證碼已失效，請重新申請";

// Wraps the digest as raw bytes, so hashes are stored and matched as BLOBs rather than as text.
db::Blob blob_of(const Digest& d) {
  return db::Blob{std::span<const std::uint8_t>(d.data(), d.size())};
}

std::int64_t now() { return clock().now_unix_seconds(); }

// {"ok":false,"code":..,"msg":..} with the code where the message has one.
std::string failure(std::string_view message);

AuthAnswer answer(std::string_view status, std::string_view message) {
  return {std::string(status), failure(message), {}};
}
AuthAnswer unavailable() { return answer("503 Service Unavailable", kUnavailable); }
AuthAnswer blocked(const branch::RemoteLoginSettings& s) {
  return answer("429 Too Many Requests",
                fmt::format("嘗試次數過多，請於 {} 分鐘後再試", lock_minutes_applied(s.login_lock_minutes)));
}

// json_string supplies the quotes around the message, which is why the format has none there; the
// doubled braces print as single ones.
std::string failure(std::string_view message) {
  return fmt::format(R"({{"ok":false,"msg":{}}})", json_string(message));
}

// The token goes into the JSON unescaped, which works because random_token_hex yields hex digits
// only.
AuthAnswer normal_answer(const std::string& token) {
  return {"200 OK",
          fmt::format(R"({{"ok":true,"token":"{}","msg":"如果這個帳號有 Email，六位數驗證碼已寄出，請查看信箱。"}})",
                      token),
          {}};
}

// Order matters here: the limit is checked and counted before the account lookup, and the
// challenge is stored before the mail goes out. The token is made first because even the answers
// for an unusable name carry one.
Result<AuthAnswer> start(db::Connection& conn, const std::string& path, std::string_view username,
                         std::string_view client) {
  const branch::RemoteLoginSettings s = remote_login_settings(path);
  VEKO_TRY_ASSIGN(std::string token, random_token_hex());
  auto checked = check_login_name(username);
  // A refused name gets the usual answer with a token that was never stored, so a later finish
  // with it ends in kNoChallenge.
  if (!checked) return normal_answer(token);
  const std::string name = *checked;
  const ResetPrincipals p = reset_limit_principals(name, client);
  VEKO_TRY_ASSIGN(bool is_blocked, login_blocked(conn, p.pair));
  if (is_blocked) return blocked(s);
  // Every start counts, whether or not a mail goes out.
  VEKO_TRY(record_remote_failure(conn, p.pair, s.login_fail_limit, s.login_lock_minutes));
  const std::string target = fmt::format("{} ({})", name, client);
  std::optional<std::int64_t> account_id;
  std::string contact;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,email,username FROM auth_accounts "
                                          "WHERE username=?1 AND enabled=1"));
    st.bind_all(name);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) {
      account_id = st.int64(0);
      // An account without a usable address becomes an empty contact and is then treated like an
      // unknown name.
      contact = account_contact_email(st.text(2), st.text(1)).value_or("");
    }
  }
  if (!account_id || contact.empty()) {
    // The audit row carries no account id, because this branch also covers names that match no
    // enabled account.
    VEKO_TRY(write_audit(conn, std::nullopt, "password_reset", target, "no_email"));
    return normal_answer(token);
  }
  VEKO_TRY_ASSIGN(std::string code, six_digit_code());
  // Only the hash reaches the database. finish must hash with the same TokenKind, or it would not
  // find the row.
  const Digest token_hash = hash_token(TokenKind::session, token);
  // Clears expired rows of all accounts and the earlier challenges of this one, so a newly
  // requested code replaces the previous one.
  VEKO_TRY(conn.execute("DELETE FROM auth_reset_challenges WHERE expires_at<=?1 OR account_id=?2",
                        now(), *account_id));
  // The stored code hash is computed from token and code together, so finish needs both to
  // reproduce it.
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_reset_challenges(token_hash,account_id,code_hash,expires_at) "
      "VALUES(?1,?2,?3,?4)",
      blob_of(token_hash), *account_id, blob_of(code_hash(token, code)),
      now() + code_lifetime_seconds(s.code_minutes)));
  auto mailed = send_reset_mail_code(path, contact, code);
  if (!mailed) {
    // A failed mail never leaves a usable challenge behind.
    VEKO_TRY(conn.execute("DELETE FROM auth_reset_challenges WHERE token_hash=?1", blob_of(token_hash)));
    VEKO_TRY(write_audit(conn, *account_id, "password_reset", target, "mail_failed"));
    return unavailable();
  }
  VEKO_TRY(write_audit(conn, *account_id, "password_reset", target, "code_sent"));
  return normal_answer(token);
}

// Checks run from cheap to costly: password length, address limit, token lookup, then the Argon2
// hash. What was read before the transaction is only a filter; the challenge is read again under
// the write lock.
Result<AuthAnswer> finish(db::Connection& conn, const std::string& path, std::string_view token,
                          std::string_view code, std::string_view password, std::string_view client) {
  const branch::RemoteLoginSettings s = remote_login_settings(path);
  // The minimum counts characters and the maximum counts bytes. Twelve Chinese characters of 3
  // bytes each (36 bytes) pass, while 43 of them (129 bytes) are refused.
  if (utf8_length(password) < 12 || password.size() > kMaxPasswordBytes)
    return answer("400 Bad Request", "登入密碼至少 12 個字元，最多 128 bytes");
  const std::string ip_principal = fmt::format("reset:ip:{}", client);
  // login_blocked takes a pair of principals, but the login name is not known yet, so the address
  // fills both places.
  const std::string ip_only[2] = {ip_principal, ip_principal};
  VEKO_TRY_ASSIGN(bool is_blocked, login_blocked(conn, ip_only));
  if (is_blocked) return blocked(s);
  const Digest token_hash = hash_token(TokenKind::session, token);
  // The new hash is made before the write lock, and only for a token that names
  // a challenge; the transaction below decides.
  VEKO_TRY_ASSIGN(bool known, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM auth_reset_challenges WHERE token_hash=?1)",
                                  blob_of(token_hash)));
  if (!known) return answer("401 Unauthorized", kNoChallenge);
  VEKO_TRY_ASSIGN(std::string hash, hash_password(password));
  // Taking the write lock at once keeps two finishes from reading the same failure count or
  // spending the same challenge. The returns before the first write leave nothing to commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::int64_t account_id = 0, failures = 0;
  std::vector<std::uint8_t> stored;
  std::string username;
  {
    // The join rechecks expiry and the enabled flag at this moment, since either may have changed
    // while the password was being hashed.
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT c.account_id,c.code_hash,c.failures,a.username FROM "
                                 "auth_reset_challenges c JOIN auth_accounts a ON a.id=c.account_id "
                                 "WHERE c.token_hash=?1 AND c.expires_at>?2 AND a.enabled=1"));
    st.bind(1, blob_of(token_hash)).bind(2, now());
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return answer("401 Unauthorized", kNoChallenge);
    account_id = st.int64(0);
    stored = st.get<std::vector<std::uint8_t>>(1);
    failures = st.int64(2);
    username = st.text(3);
  }
  const std::int64_t allowed = allowed_attempts(s.code_attempts);
  if (failures >= allowed) return answer("401 Unauthorized", kNoChallenge);
  const Digest given = code_hash(token, code);
  const bool digits = code.size() == 6 && code.find_first_not_of("0123456789") == std::string_view::npos;
  // The sizes are compared first because CRYPTO_memcmp reads given.size() bytes from both sides;
  // its running time does not depend on where the bytes differ.
  const bool same = stored.size() == given.size() &&
                    CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
  const std::string target = fmt::format("{} ({})", username, client);
  // The last permitted wrong code removes the challenge. With allowed at 3, wrong codes move
  // failures from 0 to 1 and from 1 to 2, and the third deletes the row.
  if (!(digits && same)) {
    if (failures + 1 < allowed) {
      VEKO_TRY(conn.execute("UPDATE auth_reset_challenges SET failures=failures+1 WHERE token_hash=?1",
                            blob_of(token_hash)));
    } else {
      VEKO_TRY(conn.execute("DELETE FROM auth_reset_challenges WHERE token_hash=?1", blob_of(token_hash)));
    }
    VEKO_TRY(write_audit(conn, account_id, "password_reset", target, "code_denied"));
    // A refusal must commit too, otherwise the raised failure count or the deletion would be lost.
    VEKO_TRY(tx.commit());
    return answer("401 Unauthorized", "驗證碼不正確");
  }
  VEKO_TRY(conn.execute("DELETE FROM auth_reset_challenges WHERE account_id=?1", account_id));
  VEKO_TRY(conn.execute(
      "UPDATE auth_accounts SET password_hash=?1,must_change_password=0 WHERE id=?2 AND enabled=1",
      hash, account_id));
  // Existing sessions were opened under the old password, so the account has to sign in again
  // everywhere.
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", account_id));
  VEKO_TRY(db::delete_push_subscriptions(conn, account_id));
  const ResetPrincipals p = reset_limit_principals(username, client);
  // Drops the counters for this user and address, so failures from before the reset no longer
  // count against them. ip_principal is the same text as p.pair[1].
  VEKO_TRY(conn.execute("DELETE FROM auth_limits WHERE principal IN (?1,?2,?3)",
                        user_principal(username), p.pair[0], ip_principal));
  VEKO_TRY(write_audit(conn, account_id, "password_reset", target, "ok"));
  VEKO_TRY(tx.commit());
  return AuthAnswer{"200 OK", R"({"ok":true,"msg":"密碼已重設，請用新密碼登入。"})", {}};
}

}  // namespace

// Lower-casing makes "Alice" and "alice" share the counter "reset:user:alice". finish builds the
// "reset:ip:" text itself, so both formats must change together.
ResetPrincipals reset_limit_principals(std::string_view login_name, std::string_view client) {
  return {{fmt::format("reset:user:{}", ascii_lower(login_name)), fmt::format("reset:ip:{}", client)}};
}

AuthAnswer start_password_reset(db::Connection& conn, const std::string& database_path,
                                std::string_view username, std::string_view client) {
  if (!branch::load_cloud_state(database_path)) return answer("400 Bad Request", kNotRegistered);
  auto r = start(conn, database_path, username, client);
  return r ? std::move(*r) : unavailable();
}

AuthAnswer finish_password_reset(db::Connection& conn, const std::string& database_path,
                                 std::string_view token, std::string_view code,
                                 std::string_view password, std::string_view client) {
  if (!branch::load_cloud_state(database_path)) return answer("400 Bad Request", kNotRegistered);
  auto r = finish(conn, database_path, token, code, password, client);
  return r ? std::move(*r) : unavailable();
}

}  // namespace veko::auth
