/*
 * Reads the audit log page by page and stores how many days its rows are kept. list_audit takes
 * one of sixteen statement texts, chosen by which filters are filled, and binds the same values
 * whichever it is. It uses limit and offset as given; audit_limit and audit_offset are what bound
 * them.
 */
#include "auth/audit_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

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

// One text per filter shape: with `?1='' OR` the planner could use neither the
// action index nor the id order, and every page scanned the whole table.
const std::string& audit_list_sql(const AuditQuery& q) {
  static const std::array<std::string, 16> texts = [] {
    std::array<std::string, 16> out;
    for (unsigned shape = 0; shape < out.size(); ++shape) {
      std::vector<std::string> where;
      if (shape & 1) where.emplace_back("a.action=?1");
      if (shape & 2) where.emplace_back("a.created_at>=?2");
      // The last day counts in full: for 2026-03-05 the exclusive bound is 2026-03-06, so a row at
      // 2026-03-05 23:59:59 still matches.
      if (shape & 4) where.emplace_back("a.created_at<date(?3,'+1 day')");
      if (shape & 8)
        where.push_back(
            fmt::format("(a.action LIKE ?5 OR a.target LIKE ?5 OR {} LIKE ?5)", kActorExpr));
      // ?7 stands in all sixteen texts, so SQLite counts seven parameters even where a filter is
      // absent and one bind call fits them all.
      out[shape] = fmt::format(
          "SELECT a.id,COALESCE(a.created_at,''),{},a.action,a.target,a.outcome FROM auth_audit "
          "a{}{} ORDER BY a.id DESC LIMIT ?6 OFFSET ?7",
          kActorExpr, where.empty() ? "" : " WHERE ", fmt::join(where, " AND "));
    }
    return out;
  }();
  // The bits must match the shape tests above: action and search filled give 1|8 = 9, the text
  // with just those two conditions.
  return texts[(q.action.empty() ? 0 : 1) | (q.from.empty() ? 0 : 2) | (q.to.empty() ? 0 : 4) |
               (q.search.empty() ? 0 : 8)];
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign or leading space and reports overflow as an error; comparing p with
  // the end refuses "12a".
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint64_t audit_limit(std::optional<std::string_view> text) {
  auto v = text ? parse_unsigned(*text) : std::nullopt;
  if (!v) return 100;
  // "0" becomes 1 and "9999" becomes 500, while "-5" does not parse and gives 100.
  return std::clamp<std::uint64_t>(*v, 1, 500);
}

std::uint64_t audit_offset(std::optional<std::string_view> text) {
  auto v = text ? parse_unsigned(*text) : std::nullopt;
  if (!v) return 0;
  return std::min<std::uint64_t>(*v, 1'000'000);
}

Result<std::vector<AuditRow>> list_audit(db::Connection& conn, const AuditQuery& q) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(audit_list_sql(q)));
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
  // Zero skips the range test because it means keeping rows forever; 29 is refused.
  if (days != 0 && (days < kMinRetentionDays || days > kMaxRetentionDays))
    return fail(fmt::format("保留天數請填 {}～{} 天，或設為 0 代表永久保留", kMinRetentionDays,
                            kMaxRetentionDays));
  return db::write_setting(conn, "auth_audit_retention_days", std::to_string(days));
}

}  // namespace veko::auth
