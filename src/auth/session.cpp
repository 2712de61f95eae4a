/*
 * Turns a request's cookie into a Session, and creates, ends and prints sessions. A token is
 * stored as a digest computed from its kind and text, so create_session, load_session and logout
 * must agree on the kind and on the listener's cookie name. load_session looks the digest up,
 * reads the rights afresh from the group tables and passes a found session through
 * apply_module_gates. Account sign-ins are rows of auth_sessions; support sign-ins are rows of
 * auth_support_sessions and carry negated ids. Between requests only the statement text is kept,
 * so changed groups or modules count from the next lookup.
 */
#include "auth/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/approver_scope.h"
#include "auth/audit.h"
#include "auth/permission_store.h"
#include "auth/permissions.h"
#include "auth/text.h"
#include "clock/clock.h"
#include "core/json_text.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

db::Blob blob_of(const Digest& d) {
  return db::Blob{std::span<const std::uint8_t>(d.data(), d.size())};
}

std::int64_t now_seconds() {
  return clock().now_unix_seconds();
}

// load_session and logout both take the cookie name from here, so a request through the tunnel is
// not matched against the local cookie, nor the reverse.
std::string_view listener_cookie(bool tunnel_with_host) {
  return tunnel_with_host ? kRemoteSessionCookie : kLocalSessionCookie;
}

// account_session reads these columns by position, 0 to 9, so a column added or moved here must
// move there too. The join on enabled=1 ends the sessions of a disabled account at their next
// lookup. The LEFT JOIN keeps accounts without a linked person, whose columns 4 and 5 are then
// NULL. The subqueries fold several groups into one comma-separated text, NULL when there is
// nothing to list.
const std::string& account_session_sql() {
  static const std::string sql = fmt::format(
      "SELECT a.id,a.username,a.role,s.csrf,p.user_no,p.person_id,{},a.must_change_password,"
      "(SELECT GROUP_CONCAT(DISTINCT gp.permission) FROM auth_account_groups ag "
      "JOIN auth_group_permissions gp ON gp.group_id=ag.group_id WHERE ag.account_id=a.id),"
      "(SELECT GROUP_CONCAT(DISTINCT gd.item) FROM auth_account_groups ag "
      "JOIN auth_group_denied gd ON gd.group_id=ag.group_id WHERE ag.account_id=a.id) "
      "FROM auth_sessions s JOIN auth_accounts a ON a.id=s.account_id AND a.enabled=1 "
      "LEFT JOIN auth_account_people p ON p.account_id=a.id "
      "WHERE s.token_hash=?1 AND s.expires_at>?2",
      approver_scope_sql("a.id"));
  return sql;
}

// No column of the result tells the kind. It goes into the digest instead, so the caller has to
// name the kind to look for, and a found row is labelled with it.
Result<std::optional<Session>> account_session(db::Connection& conn, std::string_view token,
                                               TokenKind kind) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(account_session_sql()));
  st.bind(1, blob_of(hash_token(kind, token))).bind(2, now_seconds());
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<Session>{};
  Session s;
  s.id = st.int64(0);
  s.username = st.text(1);
  s.role = st.text(2);
  s.csrf = st.text(3);
  if (!st.is_null(4)) s.person_user_no = static_cast<std::uint32_t>(st.int64(4));
  s.person_id = st.opt_int64(5);
  s.is_manager = st.int64(6) != 0;
  s.must_change_password = st.int64(7) != 0;
  s.permissions = split_sorted_list(st.opt_text(8).value_or(""));
  s.denied = split_sorted_list(st.opt_text(9).value_or(""));
  s.kind = kind;
  // A password-only remote sign-in ends once the account gains a permission
  // that calls for the e-mailed second step.
  if (kind == TokenKind::remote_password && permissions_need_email(s.permissions))
    return std::optional<Session>{};
  return std::optional<Session>(std::move(s));
}

// The match is exact: "TRUE" or "1 " counts as off, as does a missing setting, which the caller
// passes as empty text.
bool setting_is_on(std::string_view v) {
  return v == "1" || v == "true" || v == "on";
}

// Needs an unrevoked, unexpired row and the support_enabled setting. As the setting is read on
// each lookup, switching it off shuts out open support sessions without touching their rows. The
// rights come from load_group_rights, not from an account.
Result<std::optional<Session>> support_session(db::Connection& conn, std::string_view token) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,operator,csrf FROM auth_support_sessions "
                                        "WHERE token_hash=?1 AND revoked=0 AND expires_at>?2"));
  st.bind(1, blob_of(hash_token(TokenKind::support, token))).bind(2, now_seconds());
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<Session>{};
  const std::int64_t id = st.int64(0);
  const std::string operator_name = st.text(1);
  const std::string csrf = st.text(2);
  VEKO_TRY_ASSIGN(std::optional<std::string> enabled, db::read_setting(conn, "support_enabled"));
  if (!setting_is_on(enabled.value_or(std::string()))) return std::optional<Session>{};
  VEKO_TRY_ASSIGN(GroupRights rights, load_group_rights(conn, operator_name));
  Session s;
  // Account ids and support row ids come from different tables and may coincide. The sign keeps
  // them apart: support row 7 becomes -7, which is_support() and session_json recognise by id < 0.
  s.id = -id;
  s.username = std::move(rights.username);
  s.role = std::move(rights.role);
  s.csrf = csrf;
  s.permissions = std::move(rights.permissions);
  s.denied = std::move(rights.denied);
  s.kind = TokenKind::support;
  return std::optional<Session>(std::move(s));
}

// DISTINCT is needed because two groups of one account may deny the same item.
Result<std::vector<std::string>> account_denied(db::Connection& conn, std::int64_t account_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT d.item FROM auth_account_groups g "
                                        "JOIN auth_group_denied d ON d.group_id=g.group_id "
                                        "WHERE g.account_id=?1 ORDER BY d.item"));
  st.bind_all(account_id);
  std::vector<std::string> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) { out.push_back(row.text(0)); }));
  return out;
}

// Joins the items without the surrounding brackets, which session_json's format supplies; an empty
// list thus prints as [].
std::string json_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    out += json_string(i);
  }
  return out;
}

}  // namespace

// The returned Session is filled from the arguments and two list queries, not read back through
// account_session. The person, manager, must_change_password and module fields keep their
// defaults, so a caller that needs one sets it itself, as login does with must_change_password.
Result<NewSession> create_session(db::Connection& conn, std::int64_t account_id,
                                  std::string_view username, std::string_view role,
                                  TokenKind kind) {
  // One clock reading serves the login time, the purge, the creation time and the expiry, so they
  // cannot disagree.
  const std::int64_t now = now_seconds();
  VEKO_TRY(
      conn.execute("UPDATE auth_accounts SET last_login_at=datetime(?2,'unixepoch') WHERE id=?1",
                   account_id, now));
  VEKO_TRY_ASSIGN(auto permissions, sorted_account_permissions(conn, account_id));
  VEKO_TRY_ASSIGN(std::string token, random_token_hex());
  VEKO_TRY_ASSIGN(std::string csrf, random_token_hex());
  // Housekeeping only: account_session already ignores rows whose expires_at is not later than
  // now.
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE expires_at<=?1", now));
  Digest digest = hash_token(kind, token);
  VEKO_TRY(
      conn.execute("INSERT INTO auth_sessions(token_hash,account_id,csrf,expires_at,created_at) "
                   "VALUES(?1,?2,?3,?4,?5)",
                   blob_of(digest), account_id, csrf, now + kSessionSeconds, now));
  NewSession out;
  out.cookie = session_cookie(session_cookie_name(kind), token);
  VEKO_TRY_ASSIGN(out.session.denied, account_denied(conn, account_id));
  out.session.id = account_id;
  out.session.username = std::string(username);
  out.session.role = std::string(role);
  out.session.csrf = std::move(csrf);
  out.session.permissions = std::move(permissions);
  out.session.kind = kind;
  return out;
}

Result<NewSession> create_session_local(db::Connection& conn, std::int64_t account_id,
                                        std::string_view username, std::string_view role) {
  return create_session(conn, account_id, username, role, TokenKind::session);
}

Session apply_module_gates(const db::FeatureModules& modules, Session s) {
  // Taken before the drops, to tell a viewer who loses the last permission from one who had none.
  // With payroll off, a viewer holding only "payroll" becomes "restricted"; a viewer whose list
  // was empty from the start stays "viewer".
  const bool had_any = !s.permissions.empty();
  auto drop = [&](bool on, std::string_view permission) {
    if (!on) std::erase(s.permissions, permission);
  };
  drop(modules.attendance, "attendance");
  drop(modules.payroll, "payroll");
  drop(modules.members, "members");
  // Manager standing goes with the attendance module, whatever permissions remain.
  if (!modules.attendance) s.is_manager = false;
  if (had_any && s.permissions.empty() && s.role == "viewer") s.role = "restricted";
  s.modules = modules;
  return s;
}

Result<Session> apply_module_gates(db::Connection& conn, Session session) {
  VEKO_TRY_ASSIGN(db::FeatureModules modules, db::load_feature_modules(conn));
  return apply_module_gates(modules, std::move(session));
}

Result<std::optional<Session>> load_session(db::Connection& conn, std::string_view cookie_header,
                                            bool tunnel_with_host) {
  auto token = find_cookie_token(cookie_header, listener_cookie(tunnel_with_host));
  if (!token) return std::optional<Session>{};
  std::optional<Session> found;
  if (!tunnel_with_host) {
    VEKO_TRY_ASSIGN(found, account_session(conn, *token, TokenKind::session));
  } else {
    // The remote cookie does not say which kind its token has, so each kind's digest is tried in
    // turn, and support last. The first match wins.
    for (TokenKind kind : {TokenKind::remote_verified, TokenKind::remote_password}) {
      VEKO_TRY_ASSIGN(found, account_session(conn, *token, kind));
      if (found) break;
    }
    if (!found) {
      VEKO_TRY_ASSIGN(found, support_session(conn, *token));
    }
  }
  if (!found) return found;
  VEKO_TRY_ASSIGN(Session gated, apply_module_gates(conn, std::move(*found)));
  return std::optional<Session>(std::move(gated));
}

Result<std::optional<Session>> session_lookup(db::Connection& conn, std::string_view cookie_header,
                                              bool tunnel_with_host) {
  return load_session(conn, cookie_header, tunnel_with_host);
}

// The digest is built with the session's own kind; another kind would miss the stored row. A
// support row is marked revoked and kept, while an account row is deleted. The commit comes last,
// so an error in either statement returns before anything is committed.
Result<void> logout(db::Connection& conn, const Session& session, std::string_view cookie_header,
                    bool tunnel_with_host) {
  std::string token =
      find_cookie_token(cookie_header, listener_cookie(tunnel_with_host)).value_or("");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  if (session.kind == TokenKind::support) {
    VEKO_TRY(conn.execute("UPDATE auth_support_sessions SET revoked=1 WHERE token_hash=?1",
                          blob_of(hash_token(TokenKind::support, token))));
    VEKO_TRY(write_audit(conn, session.id, "support_logout", "", "ok"));
  } else {
    VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE token_hash=?1",
                          blob_of(hash_token(session.kind, token))));
    VEKO_TRY(write_audit(conn, session.id, "logout", "", "ok"));
  }
  return tx.commit();
}

// Doubled braces are fmt's escape for literal ones. Texts pass through json_string for quoting,
// and an account without a linked person number prints null.
std::string session_json(const Session& s) {
  return fmt::format(
      R"({{"ok":true,"id":{},"username":{},"role":{},"person_user_no":{},"is_manager":{},)"
      R"("must_change_password":{},"permissions":[{}],"denied":[{}],"csrf":{},"support":{}}})",
      s.id, json_string(s.username), json_string(s.role),
      s.person_user_no ? std::to_string(*s.person_user_no) : std::string("null"), s.is_manager,
      s.must_change_password, json_list(s.permissions), json_list(s.denied), json_string(s.csrf),
      s.id < 0);
}

AccountRights rights_of(const Session& s) {
  return AccountRights{s.role,       s.permissions,          s.denied,
                       s.is_manager, s.must_change_password, s.person_user_no.has_value()};
}

bool is_viewer(const Session& s) {
  return is_viewer(rights_of(s));
}

// The emptiness test comes first, because an empty header would otherwise equal an empty session
// token.
bool verify_csrf(const Session& session, std::string_view header_token) {
  return !session.csrf.empty() && tokens_equal(header_token, session.csrf);
}

// Disabled accounts count too, so switching accounts off does not reopen the first setup.
Result<bool> needs_first_admin(db::Connection& conn) {
  return conn.query_value<bool>("SELECT NOT EXISTS(SELECT 1 FROM auth_accounts)");
}

}  // namespace veko::auth
