/*
 * Takes an outside visitor from password to session, with each step returning a ready AuthAnswer.
 * A correct password leads straight to finish_remote_login, to a mailed code through
 * start_remote_challenge, or to the site e-mail step when the mail service reports the site's own
 * address as unverified. Challenges, trusted browsers and failure counts live in the database,
 * while pending site e-mail sign-ins live in g_site_email. The browser holds the plain tokens and
 * the server keeps their hashes. Steps decide inside an Immediate transaction, and whoever
 * receives the transaction last commits it.
 */
#include "auth/remote_login.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "auth/audit.h"
#include "auth/cookies.h"
#include "auth/email.h"
#include "auth/password.h"
#include "auth/permission_store.h"
#include "auth/permissions.h"
#include "auth/session.h"
#include "auth/text.h"
#include "auth/tokens.h"
#include "clock/clock.h"
#include "cloud.h"
#include "core/json_text.h"

namespace veko::auth {
namespace {

constexpr std::string_view kWrongPassword = "帳號或密碼錯誤";
constexpr std::string_view kWrongCode = "驗證碼不正確";
constexpr std::string_view kCodeExpired = "驗證碼已失效，請重新登入";
constexpr std::string_view kNoEmail = "此帳號沒有 Email。請先從內網登入，依畫面補上 Email。";
constexpr std::string_view kUnavailable = "暫時無法完成外網登入，請稍後再試";
// Used both for the pending entry's expiry and for the cookie's Max-Age, so the two run out
// together.
constexpr std::int64_t kSiteEmailSeconds = 900;

// The blob is built over the digest's own bytes. Callers that pass a temporary digest do so inside
// the execute expression, which keeps it alive until the statement has run.
db::Blob blob_of(const Digest& d) {
  return db::Blob{std::span<const std::uint8_t>(d.data(), d.size())};
}

std::int64_t now() { return clock().now_unix_seconds(); }

// Digits must be ASCII: "012345" passes, while "12345" and full-width digits fail.
bool six_digits(std::string_view code) {
  return code.size() == 6 && code.find_first_not_of("0123456789") == std::string_view::npos;
}

// The stored bytes come from a database column, so the length is compared before CRYPTO_memcmp
// reads d.size() bytes. That comparison takes the same time wherever the first difference lies.
bool same_digest(const std::vector<std::uint8_t>& stored, const Digest& d) {
  return stored.size() == d.size() && CRYPTO_memcmp(stored.data(), d.data(), d.size()) == 0;
}

// The template puts no quotes around msg, because json_string supplies them along with the
// escaping. The restart flag goes with answers after which the visitor has to begin again at the
// password.
std::string failure_body(std::string_view message, bool restart = false) {
  return fmt::format(R"({{"ok":false,"msg":{}{}}})", json_string(message),
                     restart ? R"(,"restart_login":true)" : "");
}

// Max-Age=0 makes the browser delete the cookie at once.
std::string clear_challenge() { return host_cookie(kChallengeCookie, "", 0); }

AuthAnswer unavailable() { return {"503 Service Unavailable", failure_body(kUnavailable), {}}; }
// One answer for an unusable name, an unknown account, a wrong password and a disabled account, so
// the reply does not tell which it was.
AuthAnswer wrong_login() { return {"401 Unauthorized", failure_body(kWrongPassword), {}}; }
AuthAnswer wrong_code() { return {"401 Unauthorized", failure_body(kWrongCode), {}}; }
AuthAnswer code_expired() {
  return {"401 Unauthorized", failure_body(kCodeExpired, true), {clear_challenge()}};
}
AuthAnswer no_email() { return {"403 Forbidden", failure_body(kNoEmail), {}}; }
// Names the clamped minutes rather than the raw setting: a stored 0 is shown as 1. The challenge
// cookie is cleared too, so the sign-in restarts from the password.
AuthAnswer blocked(const branch::RemoteLoginSettings& s) {
  return {"429 Too Many Requests",
          failure_body(fmt::format("外網登入嘗試次數過多，請於 {} 分鐘後再試",
                                   lock_minutes_applied(s.login_lock_minutes)),
                       true),
          {clear_challenge()}};
}

struct Account {
  std::int64_t id = 0;
  std::string username, password_hash, role, email;
  bool enabled = false, must_change_password = false;
  // Empty when account_contact_email yields no address; callers test for that before sending a
  // code.
  std::string contact() const { return account_contact_email(username, email).value_or(""); }
};

// The column order is tied to the indexes in read_account, and the callers' WHERE clauses rely on
// the alias a.
constexpr std::string_view kAccountSql =
    "SELECT a.id,a.username,a.password_hash,a.role,a.enabled,a.must_change_password,a.email "
    "FROM auth_accounts a";

// The where text is appended directly, so it must start with a space, and it holds exactly one
// placeholder for key. No matching row is a success with an empty optional; an error means the
// query itself failed.
template <class Key>
Result<std::optional<Account>> read_account(db::Connection& conn, std::string_view where,
                                            const Key& key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(std::string(kAccountSql) + std::string(where)));
  st.bind_all(key);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<Account>{};
  // The values follow the member order of Account, not the column order: email is column 6 but
  // comes before the two flags.
  return std::optional<Account>(Account{st.int64(0), st.text(1), st.text(2), st.text(3), st.text(6),
                                        st.int64(4) == 1, st.int64(5) != 0});
}

// Ties a challenge, a trusted browser or a pending entry to the host name, user name, password
// hash and contact address at the time it was made. When one of these changes, the stored hash no
// longer matches and the old proof stops working.
Digest state_of(const RemoteRequest& r, const Account& a) {
  return account_state_hash(r.binding, a.username, a.password_hash, a.contact());
}

struct Principals {
  std::string pair[2];
};
// Lower-casing the name makes "Anna" and "ANNA" share one counter. It also lets the password step,
// which has the typed name, and the code step, which has the stored one, reach the same row.
Principals remote_principals(std::string_view name, std::string_view client) {
  return {{fmt::format("remote:user:{}", ascii_lower(name)), fmt::format("remote:ip:{}", client)}};
}

std::string target_of(std::string_view name, std::string_view client) {
  return fmt::format("{} ({})", name, client);
}

std::optional<std::string> cookie_token(const RemoteRequest& r, std::string_view name) {
  return find_cookie_token(r.cookie_header, name);
}

// Pending site e-mail sign-ins: process-wide, never stored.
struct PendingSiteEmail {
  Digest token;
  Digest account_state;
  // Measured on the steady clock, so changing the system time neither shortens nor extends the
  // entry.
  std::chrono::steady_clock::time_point expires;
  std::int64_t account_id;
  std::uint8_t failures = 0;
};
std::mutex g_site_email_mu;  // guards g_site_email only
std::vector<PendingSiteEmail> g_site_email;

// The caller must hold g_site_email_mu. An entry whose expiry equals the current time is already
// dropped.
void drop_expired_locked() {
  const auto t = clock().steady_now();
  std::erase_if(g_site_email, [&](const PendingSiteEmail& e) { return e.expires <= t; });
}

// A copy of the unexpired entry of the cookie token.
std::optional<PendingSiteEmail> find_pending(const std::optional<std::string>& token) {
  // A request without the cookie is answered like one whose entry has expired.
  if (!token) return std::nullopt;
  const Digest d = hash_token(TokenKind::session, *token);
  std::lock_guard lock(g_site_email_mu);
  drop_expired_locked();
  // The entry is returned by value, because another request may change the vector as soon as the
  // lock is released.
  for (const auto& e : g_site_email)
    if (CRYPTO_memcmp(e.token.data(), d.data(), d.size()) == 0) return e;
  return std::nullopt;
}

void remove_pending(const Digest& token) {
  std::lock_guard lock(g_site_email_mu);
  std::erase_if(g_site_email, [&](const PendingSiteEmail& e) { return e.token == token; });
}

// The new count of wrong codes of the entry, 0 when it is gone.
int count_pending_failure(const Digest& token) {
  // Increment and read happen under one lock, so two simultaneous wrong codes get different
  // counts.
  std::lock_guard lock(g_site_email_mu);
  for (auto& e : g_site_email)
    if (e.token == token) return ++e.failures;
  return 0;
}

// Asks the cloud service for the site's code and words the answer.
AuthAnswer site_email_prompt(const RemoteRequest& r, const Account& a, std::string cookie) {
  // The stored cloud address comes first and just needs its code sent again. Without one, the
  // account's own contact address is submitted as the site's address, together with the contact
  // name and phone if a state could be read.
  auto state = branch::load_cloud_state(r.database_path);
  std::string shown;
  Result<std::string> sent;
  if (state && !state->email.empty()) {
    shown = state->email;
    sent = cloud_resend_code(r.database_path);
  } else {
    shown = a.contact();
    ContactForm form;
    form.email = shown;
    if (state) {
      form.contact = state->contact;
      form.phone = state->phone;
    }
    sent = send_contact_request(r.database_path, form);
  }
  const std::string masked = mask_email(shown);
  std::string body;
  if (sent) {
    body = fmt::format(
        R"({{"ok":true,"site_email_required":true,"msg":{}}})",
        json_string(fmt::format("這台主機的雲端 Email 還沒驗證，驗證碼已寄到 {}。輸入後就會繼續登入。",
                                masked)));
  } else {
    // A failed send still answers 200 with the step's flag and cookie. The pending entry stays
    // valid, so the visitor can ask for another code without repeating the password.
    body = fmt::format(R"({{"ok":false,"site_email_required":true,"msg":{}}})",
                       json_string(fmt::format("這台主機的雲端 Email（{}）還沒驗證：{}", masked,
                                               sent.error().message)));
  }
  return {"200 OK", std::move(body), {std::move(cookie)}};
}

Result<AuthAnswer> enter_site_email_step(const RemoteRequest& r, const Account& a) {
  VEKO_TRY_ASSIGN(std::string token, random_token_hex());
  {
    std::lock_guard lock(g_site_email_mu);
    drop_expired_locked();
    // One pending entry per account: signing in again replaces the earlier one, and a browser
    // still holding the old cookie has to start over.
    std::erase_if(g_site_email, [&](const PendingSiteEmail& e) { return e.account_id == a.id; });
    g_site_email.push_back({hash_token(TokenKind::session, token), state_of(r, a),
                            clock().steady_now() + std::chrono::seconds(kSiteEmailSeconds), a.id, 0});
  }
  // Called after the lock's block has closed, because the prompt talks to the cloud service and
  // would hold up other sign-ins.
  return site_email_prompt(r, a, host_cookie(kSiteEmailCookie, token, kSiteEmailSeconds));
}

Result<AuthAnswer> finish_remote_login(db::Connection& conn, db::Transaction& tx, TokenKind kind,
                                       const Account& a, const Principals& p,
                                       const RemoteRequest& r, std::optional<std::string> extra) {
  // Success clears the counters of both the name and the client address, in the same transaction
  // that creates the session.
  VEKO_TRY(conn.execute("DELETE FROM auth_limits WHERE principal IN (?1,?2)", p.pair[0], p.pair[1]));
  VEKO_TRY_ASSIGN(NewSession s, create_session(conn, a.id, a.username, a.role, kind));
  s.session.must_change_password = a.must_change_password;
  VEKO_TRY(write_audit(conn, a.id, "login_remote", target_of(a.username, r.client), "ok"));
  VEKO_TRY(tx.commit());
  // The session cookie gets its Secure attribute here. The challenge cookie is cleared even on
  // paths that used no challenge, which removes leftovers of an abandoned attempt.
  AuthAnswer out{"200 OK", R"({"ok":true})", {s.cookie + "; Secure", clear_challenge()}};
  if (extra) out.cookies.push_back(std::move(*extra));
  return out;
}

// Sends a code; the transaction ends here (committed before the mail goes out).
Result<AuthAnswer> start_remote_challenge(db::Connection& conn, db::Transaction& tx,
                                          const RemoteRequest& r, const Account& a,
                                          const std::string& contact,
                                          const branch::RemoteLoginSettings& s) {
  const Digest state = state_of(r, a);
  VEKO_TRY_ASSIGN(std::string token, random_token_hex());
  VEKO_TRY_ASSIGN(std::string code, six_digit_code());
  const Digest token_hash = hash_token(TokenKind::session, token);
  // Housekeeping before the insert: expired rows go, and so does the challenge this browser's
  // cookie still names, so asking again leaves it with one live code.
  VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE expires_at<=?1", now()));
  if (auto earlier = cookie_token(r, kChallengeCookie))
    VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE token_hash=?1",
                          blob_of(hash_token(TokenKind::session, *earlier))));
  const std::int64_t lifetime = code_lifetime_seconds(s.code_minutes);
  // The code is hashed together with the plain token, which is not stored. The row alone therefore
  // is not enough to test guesses at the six digits.
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_remote_challenges(token_hash,account_id,account_state,code_hash,expires_at) "
      "VALUES(?1,?2,?3,?4,?5)",
      blob_of(token_hash), a.id, blob_of(state), blob_of(code_hash(token, code)), now() + lifetime));
  // The row must be committed before the mail call, which would otherwise keep the database's
  // write lock for as long as the service takes. The statements below run outside this
  // transaction, each on its own.
  VEKO_TRY(tx.commit());

  auto mailed = request_remote_login_mail_code(r.database_path, contact, code);
  const std::string target = target_of(a.username, r.client);
  if (mailed) {
    VEKO_TRY(write_audit(conn, a.id, "login_remote", target, "code_sent"));
    return AuthAnswer{"200 OK",
                      fmt::format(R"({{"ok":true,"code_required":true,"remember_days":{}}})",
                                  std::min<std::uint32_t>(s.remember_days, 365)),
                      {host_cookie(kChallengeCookie, token, lifetime)}};
  }
  // A refused mail leaves no usable challenge.
  VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE token_hash=?1", blob_of(token_hash)));
  // This case is recognised by its message text, so the mail function must return exactly this
  // constant.
  if (mailed.error().message == kSiteEmailUnverified) {
    VEKO_TRY(write_audit(conn, a.id, "login_remote", target, "site_email_unverified"));
    return enter_site_email_step(r, a);
  }
  VEKO_TRY(write_audit(conn, a.id, "login_remote", target, "mail_failed"));
  return AuthAnswer{"503 Service Unavailable", failure_body(mailed.error().message), {}};
}

Result<AuthAnswer> password_step(db::Connection& conn, const RemoteRequest& r,
                                 std::string_view username, std::string_view password) {
  const branch::RemoteLoginSettings s = remote_login_settings(r.database_path);
  auto checked = check_login_name(username);
  // A name that cannot belong to an account is refused before the database is touched, so it is
  // neither counted nor audited.
  if (!checked) return wrong_login();
  const std::string name = *checked;
  const Principals p = remote_principals(name, r.client);
  VEKO_TRY_ASSIGN(bool is_blocked, login_blocked(conn, p.pair));
  if (is_blocked) return blocked(s);
  VEKO_TRY_ASSIGN(auto first, read_account(conn, " WHERE a.username=?", name));
  // Runs before the write transaction, so slow password hashing does not block other writers. It
  // is also called for an unknown name, with no stored hash.
  const bool verified = verify_password(
      password, first ? std::optional<std::string>(first->password_hash) : std::nullopt);

  // The block and the account are read again under the write lock, since both may have changed
  // during hashing. The verified result counts only if the id and password hash are still the ones
  // it was computed for.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(is_blocked, login_blocked(conn, p.pair));
  if (is_blocked) return blocked(s);
  VEKO_TRY_ASSIGN(auto second, read_account(conn, " WHERE a.username=?", name));
  const bool accepted = verified && first && second && first->id == second->id &&
                        first->password_hash == second->password_hash && second->enabled;
  if (!accepted) {
    VEKO_TRY(record_remote_failure(conn, p.pair, s.login_fail_limit, s.login_lock_minutes));
    VEKO_TRY(write_audit(conn, std::nullopt, "login_remote", target_of(name, r.client), "denied"));
    // The commit is what makes the failure count and the audit row last, although the sign-in is
    // refused.
    VEKO_TRY(tx.commit());
    return wrong_login();
  }
  const Account& a = *second;
  VEKO_TRY_ASSIGN(auto permissions, sorted_account_permissions(conn, a.id));
  // Accounts without a permission that needs e-mail are done after the password, and their session
  // is marked remote_password instead of remote_verified.
  if (!permissions_need_email(permissions))
    return finish_remote_login(conn, tx, TokenKind::remote_password, a, p, r, std::nullopt);
  const std::string contact = a.contact();
  if (contact.empty()) {
    VEKO_TRY(write_audit(conn, a.id, "login_remote", target_of(name, r.client), "email_missing"));
    VEKO_TRY(tx.commit());
    return no_email();
  }
  if (auto device = cookie_token(r, kDeviceCookie)) {
    // The current setting limits trust given earlier. A browser verified 10 days ago with a 30-day
    // expiry stops being trusted once remember_days is lowered to 7, and 0 trusts none, because
    // verified_at+0 is not later than now.
    const std::int64_t trust = static_cast<std::int64_t>(std::min<std::uint32_t>(s.remember_days, 365)) * 86400;
    VEKO_TRY_ASSIGN(bool trusted,
                    conn.query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM auth_remote_devices WHERE token_hash=?1 AND "
                        "account_id=?2 AND account_state=?3 AND expires_at>?4 AND verified_at+?5>?4)",
                        blob_of(hash_token(TokenKind::session, *device)), a.id,
                        blob_of(state_of(r, a)), now(), trust));
    if (trusted) return finish_remote_login(conn, tx, TokenKind::remote_verified, a, p, r, std::nullopt);
  }
  return start_remote_challenge(conn, tx, r, a, contact, s);
}

Result<AuthAnswer> code_step(db::Connection& conn, const RemoteRequest& r, std::string_view code,
                             bool remember) {
  const branch::RemoteLoginSettings s = remote_login_settings(r.database_path);
  auto token = cookie_token(r, kChallengeCookie);
  if (!token) return code_expired();
  const Digest token_hash = hash_token(TokenKind::session, *token);
  // Reading the failure count and raising it happen under one write lock, so parallel guesses
  // cannot share an attempt.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::int64_t account_id = 0, failures = 0;
  std::vector<std::uint8_t> stored_state, stored_code;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT account_id,account_state,code_hash,failures FROM "
                                          "auth_remote_challenges WHERE token_hash=?1 AND expires_at>?2"));
    st.bind(1, blob_of(token_hash)).bind(2, now());
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return code_expired();
    account_id = st.int64(0);
    stored_state = st.get<std::vector<std::uint8_t>>(1);
    stored_code = st.get<std::vector<std::uint8_t>>(2);
    failures = st.int64(3);
  }
  VEKO_TRY_ASSIGN(auto account, read_account(conn, " WHERE a.id=?", account_id));
  // A disabled account or a changed account state ends the challenge with the same answer as an
  // expired one.
  if (!account || !account->enabled || !same_digest(stored_state, state_of(r, *account)))
    return code_expired();
  const Account& a = *account;
  const Principals p = remote_principals(a.username, r.client);
  VEKO_TRY_ASSIGN(bool is_blocked, login_blocked(conn, p.pair));
  if (is_blocked) return blocked(s);
  const std::int64_t allowed = allowed_attempts(s.code_attempts);
  // Reached when the setting was lowered after some failures: with 4 stored and a new limit of 3,
  // even the right code is refused.
  if (failures >= allowed) return code_expired();
  // A single & evaluates both sides, so a malformed code goes through the digest comparison as
  // well.
  const bool right = six_digits(code) & same_digest(stored_code, code_hash(*token, code));
  if (!right) {
    VEKO_TRY(record_remote_failure(conn, p.pair, s.login_fail_limit, s.login_lock_minutes));
    // With 5 attempts allowed, the first four wrong codes raise the count to 4. The fifth finds
    // 4+1 < 5 false and deletes the row, so a further try is answered as expired.
    if (failures + 1 < allowed) {
      VEKO_TRY(conn.execute("UPDATE auth_remote_challenges SET failures=failures+1 WHERE token_hash=?1",
                            blob_of(token_hash)));
    } else {
      VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE token_hash=?1", blob_of(token_hash)));
    }
    VEKO_TRY(write_audit(conn, a.id, "login_remote", target_of(a.username, r.client), "code_denied"));
    VEKO_TRY(tx.commit());
    return wrong_code();
  }
  // The code works once: its row goes in the same transaction that finish_remote_login commits
  // with the new session.
  VEKO_TRY(conn.execute("DELETE FROM auth_remote_challenges WHERE token_hash=?1", blob_of(token_hash)));
  std::optional<std::string> device_cookie;
  // With remember_days at 0, the visitor's wish to be remembered is ignored. Otherwise this
  // browser's earlier device row is replaced, so repeated sign-ins do not pile up rows.
  if (remember && s.remember_days != 0) {
    const std::int64_t days = std::min<std::uint32_t>(s.remember_days, 365);
    VEKO_TRY(conn.execute("DELETE FROM auth_remote_devices WHERE expires_at<=?1", now()));
    if (auto earlier = cookie_token(r, kDeviceCookie))
      VEKO_TRY(conn.execute("DELETE FROM auth_remote_devices WHERE token_hash=?1",
                            blob_of(hash_token(TokenKind::session, *earlier))));
    VEKO_TRY_ASSIGN(std::string device, random_token_hex());
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_remote_devices(token_hash,account_id,account_state,verified_at,expires_at) "
        "VALUES(?1,?2,?3,?4,?5)",
        blob_of(hash_token(TokenKind::session, device)), a.id, blob_of(state_of(r, a)), now(),
        now() + days * 86400));
    device_cookie = host_cookie(kDeviceCookie, device, days * 86400);
  }
  return finish_remote_login(conn, tx, TokenKind::remote_verified, a, p, r, std::move(device_cookie));
}

Result<AuthAnswer> site_email_code(db::Connection& conn, const RemoteRequest& r, std::string_view code) {
  const branch::RemoteLoginSettings s = remote_login_settings(r.database_path);
  auto state = branch::load_cloud_state(r.database_path);
  // Read before verify_site_email runs, so the comparison below uses the address that was on file
  // when the code was entered.
  const std::string site_email = state ? state->email : std::string();
  auto entry = find_pending(cookie_token(r, kSiteEmailCookie));
  if (!entry) return code_expired();
  auto verified = verify_site_email(r.database_path, code);
  if (!verified) {
    const int failures = count_pending_failure(entry->token);
    // Failures 1 to 4 keep the entry and pass on the service's message. The fifth removes it, and
    // 0 means it was already gone; both send the visitor back to the password.
    if (failures >= 1 && failures <= 4)
      return AuthAnswer{"400 Bad Request", failure_body(verified.error().message), {}};
    remove_pending(entry->token);
    return code_expired();
  }
  // Removed before the account checks, so one verified code continues at most one sign-in, even if
  // a check below refuses it.
  remove_pending(entry->token);
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto account, read_account(conn, " WHERE a.id=?", entry->account_id));
  if (!account || !account->enabled || state_of(r, *account) != entry->account_state)
    return code_expired();
  const Account& a = *account;
  const Principals p = remote_principals(a.username, r.client);
  VEKO_TRY_ASSIGN(bool is_blocked, login_blocked(conn, p.pair));
  if (is_blocked) return blocked(s);
  const std::string contact = a.contact();
  if (contact.empty()) return no_email();
  const std::string_view site = trim_unicode(site_email);
  // Matching addresses mean the visitor has just proved access to the contact mailbox, so a second
  // code is skipped. If they differ, or no site address was on file, the usual login code goes to
  // the contact address.
  if (!site.empty() && ascii_lower(trim_unicode(contact)) == ascii_lower(site))
    return finish_remote_login(conn, tx, TokenKind::remote_verified, a, p, r, std::nullopt);
  return start_remote_challenge(conn, tx, r, a, contact, s);
}

// The error's details are dropped here, and the visitor sees just the general 503 answer.
AuthAnswer or_unavailable(Result<AuthAnswer> r) {
  if (r) return std::move(*r);
  return unavailable();
}

}  // namespace

// Browsers accept the __Host- prefix only with Secure, Path=/ and no Domain, so these attributes
// must stay. Name and value are inserted unescaped and must not contain a semicolon.
std::string host_cookie(std::string_view name, std::string_view value, std::int64_t max_age) {
  return fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age={}", name, value,
                     max_age);
}

branch::RemoteLoginSettings remote_login_settings(const std::string& database_path) {
  auto state = branch::load_cloud_state(database_path);
  return state ? state->remote_login : branch::RemoteLoginSettings{};
}

// 0 becomes 1 minute and 5000 becomes 1440, which is one day.
std::uint32_t lock_minutes_applied(std::uint32_t m) { return std::clamp<std::uint32_t>(m, 1, 1440); }
std::int64_t lock_seconds(std::uint32_t m) { return std::int64_t{lock_minutes_applied(m)} * 60; }
// 0 still allows one attempt, and 50 is cut to 20.
std::int64_t allowed_attempts(std::uint32_t a) { return std::clamp<std::uint32_t>(a, 1, 20); }
// 0 gives 60 seconds, 10 gives 600 and 45 gives 1800.
std::int64_t code_lifetime_seconds(std::uint32_t m) {
  return std::int64_t{std::clamp<std::uint32_t>(m, 1, 30)} * 60;
}

// A block ends in the second that blocked_until names, because the comparison is strict. Rows that
// only count failures hold 0 there and do not block.
Result<bool> login_blocked(db::Connection& conn, const std::string (&principals)[2]) {
  for (const auto& p : principals) {
    VEKO_TRY_ASSIGN(bool b, conn.query_value<bool>(
                                "SELECT EXISTS(SELECT 1 FROM auth_limits WHERE principal=?1 AND "
                                "blocked_until>?2)",
                                p, now()));
    if (b) return true;
  }
  return false;
}

Result<void> record_remote_failure(db::Connection& conn, const std::string (&principals)[2],
                                   std::uint32_t fail_limit, std::uint32_t lock_minutes) {
  const std::int64_t limit = std::clamp<std::uint32_t>(fail_limit, 1, 100);
  // One span serves as both the counting window and the length of the block.
  const std::int64_t span = lock_seconds(lock_minutes);
  // With limit 5 and span 900, four failures less than 900 seconds apart store 4, and the fifth
  // sets blocked_until to now+900. A gap of 900 or more starts again at 1, as does the first
  // failure after a block. Check login_blocked first in the same transaction: with a limit above
  // 1, a failure recorded during a block would reset the count and lift it.
  for (const auto& p : principals) {
    // Every condition reads the old row.
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_limits(principal,failures,window_start,blocked_until) "
        "VALUES(?1,1,?2,CASE WHEN ?3=1 THEN ?2+?4 ELSE 0 END) ON CONFLICT(principal) DO UPDATE SET "
        "failures=CASE WHEN blocked_until>0 OR window_start<=?2-?4 THEN 1 ELSE failures+1 END,"
        "window_start=?2,"
        "blocked_until=CASE WHEN (blocked_until=0 AND window_start>?2-?4 AND failures+1>=?3) "
        "OR ?3=1 THEN ?2+?4 ELSE 0 END",
        p, now(), limit, span));
  }
  return {};
}

std::string mask_email(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return "***";
  std::string out;
  if (at > 0) {
    // The first character, whole even when it is not ASCII.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(address[0]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // The cut stops at the at sign even if the lead byte promises more bytes. An address that
    // starts with the at sign keeps no character: "@example.com" becomes "***@example.com".
    out.append(address.substr(0, std::min(len, at)));
  }
  out += "***@";
  out.append(address.substr(at + 1));
  return out;
}

AuthAnswer remote_password_step(db::Connection& conn, const RemoteRequest& request,
                                std::string_view username, std::string_view password) {
  return or_unavailable(password_step(conn, request, username, password));
}

AuthAnswer verify_remote_code(db::Connection& conn, const RemoteRequest& request,
                              std::string_view code, bool remember) {
  return or_unavailable(code_step(conn, request, code, remember));
}

AuthAnswer site_email_step(db::Connection& conn, const RemoteRequest& request,
                           std::string_view action, std::string_view code) {
  if (action == "resend") {
    // Resending needs a live pending entry but leaves its expiry and failure count as they are.
    if (!find_pending(find_cookie_token(request.cookie_header, kSiteEmailCookie)))
      return {"400 Bad Request", failure_body("驗證已逾時，請重新輸入密碼登入"), {}};
    auto sent = cloud_resend_code(request.database_path);
    if (!sent) return {"400 Bad Request", failure_body(sent.error().message), {}};
    return {"200 OK", fmt::format(R"({{"ok":true,"msg":{}}})", json_string(*sent)), {}};
  }
  return or_unavailable(site_email_code(conn, request, code));
}

void forget_pending_site_email_logins() {
  std::lock_guard lock(g_site_email_mu);
  // Browsers that still hold the cookie are then told to sign in again.
  g_site_email.clear();
}

}  // namespace veko::auth
