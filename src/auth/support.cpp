/*
 * Exchanges a signed support ticket for a remote support session. redeem_support_ticket checks the
 * cloud state, the ticket's size and signature, its claims and the local switch, then has the
 * ticket consumed at the cloud and calls open_session. That function repeats the switch check
 * under the write lock, records the ticket's jti as used and stores the session, in one
 * transaction. Refusals go through refused, which also writes the audit row. The settings readers
 * serve this flow and callers elsewhere.
 */
#include "auth/support.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "auth/cookies.h"
#include "auth/permission_store.h"
#include "auth/tokens.h"
#include "clock/clock.h"
#include "cloud.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

using nlohmann::json;

constexpr std::string_view kNotOpen = "案場未開放遠端連線";
constexpr std::string_view kInvalid = "遠端協助通行證無效、已使用或已過期";
constexpr std::string_view kSwitchedOff = "客戶已關閉廠商遠端協助";

struct Claims {
  std::string site_id, host, operator_name, jti;
  std::int64_t issued_at = 0, expires_at = 0;
  std::uint32_t session_seconds = 0;
};

// A failed read counts as off, like a missing value, so support stays closed when the setting
// cannot be read.
bool flag_setting(db::Connection& conn, std::string_view key) {
  auto v = db::read_setting(conn, key);
  if (!v || !*v) return false;
  const std::string& t = **v;
  return t == "1" || t == "true" || t == "on";
}

// True for empty text too; read_claims checks the length separately.
bool is_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Accepts 1 to 120 bytes of printable ASCII without spaces, with an "@" somewhere. The loop reads
// unsigned char so that bytes above 0x7F compare as large values and are refused, not as negative
// ones.
bool operator_ok(std::string_view op) {
  if (op.empty() || op.size() > 120 || op.find('@') == std::string_view::npos) return false;
  for (unsigned char c : op)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Takes a JSON integer only if T can hold it, so nothing wraps. For the 8-bit "v", 257 would turn
// into 1 and pass the version check; here it is refused, as are -1 and 1.0. In the signed branch,
// a number above the maximum would turn negative.
template <class T>
bool take_int(const json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max())
      return false;
    out = static_cast<T>(it->get<std::uint64_t>());
  } else {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
    out = it->get<T>();
  }
  return true;
}

bool take_text(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The claims when the payload reads and every rule holds.
std::optional<Claims> read_claims(std::string_view payload, std::string_view site_id,
                                  std::string_view host, std::int64_t now) {
  // With exceptions off, broken JSON yields a discarded value, which is_object() rejects along
  // with arrays and plain values.
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Claims c;
  std::uint8_t v = 0;
  if (!take_int(doc, "v", v) || !take_text(doc, "site_id", c.site_id) ||
      !take_text(doc, "host", c.host) || !take_text(doc, "operator", c.operator_name) ||
      !take_int(doc, "issued_at", c.issued_at) || !take_int(doc, "expires_at", c.expires_at) ||
      !take_int(doc, "session_seconds", c.session_seconds) || !take_text(doc, "jti", c.jti))
    return std::nullopt;
  if (v != 1 || c.site_id != site_id || c.host != host || !operator_ok(c.operator_name)) return std::nullopt;
  // Allows the issuer's clock to run 30 seconds ahead: at now = 1000, issued_at 1030 passes and
  // 1031 does not. Expiry has no such margin.
  if (c.issued_at > now + 30) return std::nullopt;
  // A ticket may live for at most 1800 seconds: issued at 1000, it may expire at 2800 but not at
  // 2801.
  if (c.expires_at <= now || c.expires_at <= c.issued_at || c.expires_at - c.issued_at > 1800)
    return std::nullopt;
  // Bounds the length of the session, from one minute to one day; it is separate from the ticket's
  // own lifetime.
  if (c.session_seconds < 60 || c.session_seconds > 86400) return std::nullopt;
  if (c.jti.size() != 32 || !is_hex(c.jti)) return std::nullopt;
  return c;
}

// The audit text is the same for each reason; the reason itself appears only in the answer. A
// failed audit write is ignored, so the refusal is sent regardless.
AuthAnswer refused(db::Connection& conn, std::string_view message) {
  (void)write_audit(conn, std::nullopt, "support_login", "invalid support ticket", "denied");
  return {"403 Forbidden", std::string(message), {}, "text/plain; charset=utf-8"};
}

bool remote_open(const std::optional<branch::CloudState>& s) {
  return s && s->remote_enabled && !s->remote_blocked && s->status == "active";
}

// Refusal text, or the session cookie of the new support session.
Result<std::variant<std::string, std::string>> open_session(db::Connection& conn, const Claims& c) {
  using Out = std::variant<std::string, std::string>;
  const std::int64_t now = clock().now_unix_seconds();
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto revoked, db::read_setting(conn, "support_revoked_before"));
  std::int64_t before = 0;
  if (revoked) {
    try {
      before = std::stoll(*revoked);
    } catch (...) {
      before = 0;
    }
  }
  // Both alternatives of the variant are strings, so results are built and told apart by index: 0
  // a refusal, 1 the cookie. A ticket issued in the very second of the cutoff is refused: with
  // cutoff 5000, 5000 fails and 5001 passes.
  if (c.issued_at <= before) return Out(std::in_place_index<0>, std::string(kInvalid));
  // Read again under the lock, since the switch may have been turned off during the call to the
  // cloud.
  if (!read_support_enabled(conn)) return Out(std::in_place_index<0>, std::string(kSwitchedOff));
  // Expired entries can go, because read_claims refuses a ticket from the same moment, expires_at
  // <= now.
  VEKO_TRY(conn.execute("DELETE FROM auth_support_used WHERE expires_at<=?1", now));
  // A jti already recorded makes the insert a no-op with a count of 0, which marks a repeated
  // ticket.
  VEKO_TRY_ASSIGN(int inserted,
                  conn.execute("INSERT OR IGNORE INTO auth_support_used(nonce,expires_at) VALUES(?1,?2)",
                               c.jti, c.expires_at));
  if (inserted == 0) return Out(std::in_place_index<0>, std::string(kInvalid));
  VEKO_TRY_ASSIGN(std::string token, random_token_hex());
  VEKO_TRY_ASSIGN(std::string csrf, random_token_hex());
  const Digest d = hash_token(TokenKind::support, token);
  VEKO_TRY(conn.execute(
      "INSERT INTO auth_support_sessions(token_hash,csrf,operator,expires_at) VALUES(?1,?2,?3,?4)",
      db::Blob{std::span<const std::uint8_t>(d.data(), d.size())}, csrf, c.operator_name,
      now + c.session_seconds));
  // Read before write_audit inserts its own row. The audit row gets the negated id, the same one
  // support_session gives the session.
  const std::int64_t id = conn.last_insert_rowid();
  VEKO_TRY(write_audit(conn, -id, "support_login", c.operator_name, "ok"));
  // The rights are not used here. The call makes sure they can be loaded: on failure it returns
  // before the commit, and no session is opened.
  VEKO_TRY(load_group_rights(conn, c.operator_name));
  VEKO_TRY(tx.commit());
  return Out(std::in_place_index<1>, host_cookie(kRemoteSessionCookie, token, c.session_seconds));
}

}  // namespace

bool read_support_enabled(db::Connection& conn) { return flag_setting(conn, "support_enabled"); }
bool read_support_lan(db::Connection& conn) { return flag_setting(conn, "support_lan"); }

// None when the setting is missing, unreadable or not wholly a number. stoll stops at the first
// foreign character, so "12abc" gives 12 with used = 2, and the comparison with the size 5 rejects
// it.
std::optional<std::int64_t> read_support_group(db::Connection& conn) {
  auto v = db::read_setting(conn, "support_group");
  if (!v || !*v) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::int64_t id = std::stoll(**v, &used);
    if (used != (*v)->size()) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

// Falls back to the deleted-group name when no group is set, the query fails or the group no
// longer exists.
std::string support_group_name(db::Connection& conn) {
  auto id = read_support_group(conn);
  if (!id) return std::string(kDeletedSupportGroup);
  auto name = conn.query_optional<std::string>("SELECT name FROM auth_groups WHERE id=?1", *id);
  return name && *name ? **name : std::string(kDeletedSupportGroup);
}

AuthAnswer redeem_support_ticket(db::Connection& conn, const std::string& database_path,
                                 std::string_view host, std::string_view ticket) {
  auto state = branch::load_cloud_state(database_path);
  if (!remote_open(state)) return refused(conn, kNotOpen);
  if (ticket.size() > kMaxTicketBytes) return refused(conn, kInvalid);
  auto key = central_public_key();
  if (!key) return refused(conn, key.error().message);
  auto payload = verify_central_token(*key, kSupportContext, ticket, kMaxTicketBytes);
  if (!payload) return refused(conn, kInvalid);
  // Signature alone is not enough: the claims must also name this site and the host the request
  // came to, so a ticket for another site is refused.
  auto claims = read_claims(*payload, state->site_id, host, clock().now_unix_seconds());
  if (!claims) return refused(conn, kInvalid);
  if (!read_support_enabled(conn)) return refused(conn, kSwitchedOff);
  // The cloud consume comes first: a lost or refused one never opens a session.
  if (auto consumed = consume_support_ticket(database_path, claims->jti); !consumed)
    return refused(conn, consumed.error().message);
  auto opened = open_session(conn, *claims);
  // A failure of the database work answers 503, while a rule that refuses the ticket answers 403
  // through refused.
  if (!opened) return {"503 Service Unavailable", "暫時無法開啟遠端協助，請稍後再試", {}, "text/plain; charset=utf-8"};
  // refused runs after open_session has returned, so its audit row is not part of the transaction
  // left uncommitted there.
  if (opened->index() == 0) return refused(conn, std::get<0>(*opened));
  // Sets the cookie on a page that moves on to "/" at once, with a link in case the refresh does
  // not run. The referrer policy keeps this page's address out of the next request.
  AuthAnswer out{"200 OK",
                 "<!doctype html><html lang=\"zh-Hant\"><meta charset=\"utf-8\"><meta "
                 "http-equiv=\"refresh\" content=\"0;url=/\"><title>遠端協助</title><p>遠端協助已開啟，<a "
                 "href=\"/\">進入系統</a></p></html>",
                 {std::get<1>(*opened)},
                 "text/html; charset=utf-8",
                 "Referrer-Policy: no-referrer\r\n"};
  return out;
}

}  // namespace veko::auth
