/*
 * Ends passes whose time is up and later blanks the personal data of expired members. The revoke
 * step selects due members, revokes each in its own transaction and queues a controller update for
 * them, adding every fifth minute those revoked today that a controller still waits for. The
 * anonymise step runs to completion at most once a day, guarded by a date kept in the settings.
 * Both mark finished members in member_profiles (auto_revoked_at, anonymized_at), and those marks
 * keep later passes from repeating the work.
 */
#include "members/expiry.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/people_services.h"
#include "db/settings.h"
#include "event/apply_jobs.h"
#include "members/members.h"
#include "members/settings.h"

namespace veko::members {
namespace {

// Settings key for the day of the last completed anonymise pass, in the same text form as
// pass.today.
constexpr std::string_view kAnonymizeLast = "member_anonymize_last";

// The query must return the user number as its first column; the arguments are bound in order to
// ?1, ?2 and so on.
template <class... A>
Result<std::vector<std::uint32_t>> user_numbers(db::Connection& conn, std::string_view sql, const A&... args) {
  std::vector<std::uint32_t> out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind_all(args...);
  VEKO_TRY(st.each_row([&](db::Statement& s) { out.push_back(static_cast<std::uint32_t>(s.int64(0))); }));
  return out;
}

Result<void> revoke_one(db::Connection& conn, std::uint32_t user_no, std::string_view now) {
  const auto no = static_cast<std::int64_t>(user_no);
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // row between the check and the updates.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Re-checked inside the write lock: an extension may have landed since the select.
  VEKO_TRY_ASSIGN(const std::int64_t due,
                  conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM member_profiles WHERE user_no=?1 AND "
                                                 "valid_until IS NOT NULL AND valid_until<=?2 AND auto_revoked_at IS NULL)",
                                                 no, now));
  // Extended or already revoked in the meantime: success, with nothing written.
  if (due == 0) return {};
  VEKO_TRY(conn.execute("UPDATE user_roveva SET mode=0 WHERE user_no=?1", no));
  VEKO_TRY(revoke_member_share_link(conn, user_no));
  // This stamp takes the member out of the due query. write_valid_until clears it again, so a
  // renewed pass can be revoked in its turn.
  VEKO_TRY(conn.execute("UPDATE member_profiles SET auto_revoked_at=?2 WHERE user_no=?1", no, now));
  // No actor id is given, because the server acts by itself.
  VEKO_TRY(auth::write_audit(conn, std::nullopt, "member_hourly_revoke", fmt::format("user_no={}", user_no),
                             "時間到自動撤銷"));
  // Reached only when the mode, share link, stamp and audit entry have all been written.
  return tx.commit();
}

}  // namespace

Result<std::vector<std::uint32_t>> pending_auto_revokes(db::Connection& conn, std::string_view day) {
  // The first ten characters of the stamp are its date, so `day` must read YYYY-MM-DD: "2026-12-01
  // 21:30:00" matches "2026-12-01".
  VEKO_TRY_ASSIGN(const auto revoked,
                  user_numbers(conn,
                               "SELECT user_no FROM member_profiles WHERE auto_revoked_at IS NOT NULL AND "
                               "substr(auto_revoked_at,1,10)=?1 ORDER BY user_no",
                               day));
  if (revoked.empty()) return revoked;
  std::vector<std::int64_t> nos(revoked.begin(), revoked.end());
  VEKO_TRY_ASSIGN(const auto states, db::latest_upload_attempts(conn, nos));
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : revoked) {
    auto it = states.find(n);
    // Without any recorded upload attempt the member does not count as waiting.
    if (it == states.end()) continue;
    const auto& controllers = it->second.controllers;
    // One controller in state 1 is enough to include the member.
    if (std::any_of(controllers.begin(), controllers.end(), [](const auto& s) { return s.state == 1; }))
      out.push_back(n);
  }
  return out;
}

Result<void> run_member_auto_revoke(db::Connection& conn, const branch::MaintenancePass& pass) {
  // Times are compared as text, which works because write_valid_until stores fixed-width,
  // zero-padded values; pass.now has to use the same form.
  VEKO_TRY_ASSIGN(auto due, user_numbers(conn,
                                         "SELECT mp.user_no FROM member_profiles mp JOIN users u ON "
                                         "u.user_no=mp.user_no AND u.person_kind='member' WHERE mp.valid_until IS "
                                         "NOT NULL AND mp.valid_until<=?1 AND mp.auto_revoked_at IS NULL "
                                         "ORDER BY mp.user_no",
                                         pass.now));
  std::vector<std::uint32_t> targets;
  // Each revocation commits on its own, so an error at one member leaves the earlier ones revoked.
  for (std::uint32_t n : due) {
    VEKO_TRY(revoke_one(conn, n, pass.now));
    targets.push_back(n);
  }
  // Runs at minutes 0, 5, 10 and so on. Members revoked a moment ago also carry today's stamp, so
  // the search in `targets` prevents duplicates.
  if (pass.minute % 5 == 0) {
    VEKO_TRY_ASSIGN(const auto waiting, pending_auto_revokes(conn, pass.today));
    for (std::uint32_t n : waiting)
      if (std::find(targets.begin(), targets.end(), n) == targets.end()) targets.push_back(n);
  }
  if (targets.empty()) return {};
  event::ApplySelection selection;
  selection.persons = true;
  VEKO_TRY(event::queue_apply_for_targets(conn, std::nullopt, selection, event::UserRange{}, targets));
  return {};
}

Result<void> run_member_anonymize(db::Connection& conn, const branch::MaintenancePass& pass) {
  VEKO_TRY_ASSIGN(const auto last, db::read_setting(conn, kAnonymizeLast));
  // The date is written only at a successful end, so a failed pass is tried again on the next
  // call.
  if (last && *last == pass.today) return {};
  const MemberSettings settings = load_member_settings(conn);
  // Zero turns anonymising off but still records the day; switching it on later the same day
  // therefore takes effect the next day.
  if (settings.anonymize_days == 0) return db::write_setting(conn, kAnonymizeLast, pass.today);
  VEKO_TRY_ASSIGN(const auto done,
                  user_numbers(conn, "SELECT user_no FROM member_profiles WHERE anonymized_at IS NOT NULL"));
  VEKO_TRY_ASSIGN(const auto rows, member_list_rows(conn));
  const auto today = parse_ymd(pass.today);
  if (!today) return fail("今天的日期無效");
  for (const MemberRow& row : rows) {
    if (row.expire.empty() || std::find(done.begin(), done.end(), row.user_no) != done.end()) continue;
    const auto expire = parse_ymd(row.expire);
    // With an expiry of 2026-03-01 and 30 days, `until` is 2026-03-31 and the member is due on
    // that day itself. An unreadable expiry leaves it empty, and the row is skipped.
    const auto until = expire ? date_plus_days(*expire, settings.anonymize_days) : std::nullopt;
    if (!until || *until > *today) continue;
    const auto no = static_cast<std::int64_t>(row.user_no);
    const std::string name = fmt::format("會員 #{}", row.user_no);
    // One transaction for each member: after a failure the finished ones stay done, and the next
    // pass skips them through anonymized_at.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY(conn.execute("UPDATE users SET name=?2,alias='',updated_at=datetime('now','+8 hours') WHERE user_no=?1",
                          no, name));
    // row.name was read before the update above, so it still holds the old name to look for.
    VEKO_TRY(conn.execute("UPDATE roveva_events SET name_snapshot=?3 WHERE user_no=?1 AND name_snapshot=?2", no,
                          row.name, name));
    VEKO_TRY(conn.execute("UPDATE legacy_user_profiles SET phone=NULL,email=NULL,address=NULL,national_id=NULL,"
                          "birthday=NULL,car_no=NULL,gender=NULL WHERE user_no=?1",
                          no));
    // An upsert, so the mark is also stored for a member without a profile row.
    VEKO_TRY(conn.execute("INSERT INTO member_profiles(user_no,anonymized_at) VALUES(?1,?2) ON CONFLICT(user_no) "
                          "DO UPDATE SET anonymized_at=excluded.anonymized_at",
                          no, pass.now));
    VEKO_TRY(auth::write_audit(conn, std::nullopt, "member_anonymize", fmt::format("user_no={}", row.user_no), "ok"));
    VEKO_TRY(tx.commit());
  }
  return db::write_setting(conn, kAnonymizeLast, pass.today);
}

}  // namespace veko::members
