#include "auth/audit_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "db/settings.h"

namespace veko::auth {
namespace {

// Who a row names, as the log screen shows it.
constexpr std::string_view kActorExpr =
    "COALESCE((SELECT u.username FROM auth_accounts u WHERE u.id=a.actor_id),"
    "(SELECT '廠商遠端協助：'||s.operator FROM auth_support_sessions s WHERE s.id=-a.actor_id),"
    "CASE WHEN a.actor_id IS NULL AND a.action='mobile_key_open' AND substr(a.target,1,4)='key=' "
    "THEN "
    "'手機鑰匙 #'||CASE WHEN instr(substr(a.target,5),' ')>0 "
    "THEN substr(a.target,5,instr(substr(a.target,5),' ')-1) ELSE substr(a.target,5) END END,"
    "'系統')";

const std::string& audit_list_sql() {
  static const std::string sql = fmt::format(
      "SELECT a.id,COALESCE(a.created_at,''),{0},a.action,a.target,a.outcome FROM auth_audit a "
      "WHERE (?1='' OR a.action=?1) AND (?2='' OR a.created_at>=?2) "
      "AND (?3='' OR a.created_at<date(?3,'+1 day')) "
      "AND (?4='' OR a.action LIKE ?5 OR a.target LIKE ?5 OR {0} LIKE ?5) "
      "ORDER BY a.id DESC LIMIT ?6 OFFSET ?7",
      kActorExpr);
  return sql;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint64_t audit_limit(std::optional<std::string_view> text) {
  auto v = text ? parse_unsigned(*text) : std::nullopt;
  if (!v) return 100;
  return std::clamp<std::uint64_t>(*v, 1, 500);
}

std::uint64_t audit_offset(std::optional<std::string_view> text) {
  auto v = text ? parse_unsigned(*text) : std::nullopt;
  if (!v) return 0;
  return std::min<std::uint64_t>(*v, 1'000'000);
}

Result<std::vector<AuditRow>> list_audit(db::Connection& conn, const AuditQuery& q) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(audit_list_sql()));
  std::string like = q.search.empty() ? std::string() : fmt::format("%{}%", q.search);
  st.bind_all(q.action, q.from, q.to, q.search, like, static_cast<std::int64_t>(q.limit),
              static_cast<std::int64_t>(q.offset));
  std::vector<AuditRow> rows;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    rows.push_back({r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
  }));
  return rows;
}

Result<void> save_audit_retention(db::Connection& conn, std::uint64_t days) {
  if (days != 0 && (days < kMinRetentionDays || days > kMaxRetentionDays))
    return fail(fmt::format("保留天數請填 {}～{} 天，或設為 0 代表永久保留", kMinRetentionDays,
                            kMaxRetentionDays));
  return db::write_setting(conn, "auth_audit_retention_days", std::to_string(days));
}

}  // namespace veko::auth
