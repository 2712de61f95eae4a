/*
 * Answers the member pages' requests: handle_member_routes picks a handler by path, and the
 * handler returns JSON text or an error. Handlers that change what the controllers hold check the
 * member, write the change and its audit entry in one immediate transaction, commit, and then
 * queue a controller job through apply_member_write. The database is therefore ahead of the
 * controllers until that job runs, and a failed queue doesn't undo the saved change. Sharing and
 * settings end at the commit, with no job. The list and visit reports only read, joining member
 * rows with counts taken from roveva_events.
 */
#include "web/routes/members.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "auth/audit.h"
#include "core/json_strict.h"
#include "event/apply_jobs.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "members/expiry.h"
#include "db/settings.h"
#include "members/issue.h"
#include "members/members.h"
#include "web/routes/members_internal.h"
#include "members/settings.h"
#include "web/http/share_link.h"
#include "roveva.h"
#include "timezones.h"
#include "protocol/events.h"

namespace veko::web {
namespace {

using members::MemberSettings;


bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

Result<std::string> settings_read(db::Connection& conn, const auth::Session& session) {
  OrderedJson groups = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name FROM roveva_groups ORDER BY id"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      OrderedJson g = OrderedJson::object();
      g["id"] = row.int64(0);
      g["name"] = row.text(1);
      groups.push_back(std::move(g));
    }));
  }
  VEKO_TRY_ASSIGN(const std::string zone_text, timezones::load_time_zone_rows(conn));
  // The rows arrive as JSON text and are parsed so that they nest in the answer as data, not as a
  // quoted string. Text that doesn't parse leaves an empty value here and the rest of the page
  // still loads.
  auto zones = parse_json_strict(zone_text);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["settings"] = members::member_settings_json(members::load_member_settings(conn));
  out["defaults"] = members::member_settings_json(members::default_member_settings());
  out["groups"] = std::move(groups);
  out["zones"] = zones ? std::move(*zones) : OrderedJson();
  out["can_edit"] = holds(session, "system");
  out["antipassback_ready"] = false;
  return dump_compact(out);
}

// What is stored is the validated settings written out again, not the text the client sent, and
// the answer returns the same normalised form. Validation comes before the transaction, so a bad
// payload doesn't take the write lock.
Result<std::string> settings_save(db::Connection& conn, const QueryMap& params, const auth::Session& session) {
  auto doc = parse_json_strict(member_param(params, "payload"));
  if (!doc) return fail("設定格式不對");
  VEKO_TRY_ASSIGN(MemberSettings s, members::validate_member_settings(conn, *doc));
  const OrderedJson normalised = members::member_settings_json(s);
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(db::write_setting(conn, members::kMemberSettingsKey, dump_compact(normalised)));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_settings_save", members::kMemberSettingsKey, "ok"));
  VEKO_TRY(tx.commit());
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["msg"] = "會員設定已儲存";
  out["settings"] = normalised;
  return dump_compact(out);
}

}  // namespace

// Gate for routes that name one person: a missing number, an unknown one or a person of another
// kind is an error. EXISTS yields one row holding 0 or 1, so an unknown number needs no separate
// case.
Result<std::uint32_t> require_member_no(db::Connection& conn, std::optional<std::uint32_t> user_no) {
  if (!user_no) return fail("會員編號無效");
  VEKO_TRY_ASSIGN(const std::int64_t member,
                  conn.query_value<std::int64_t>(
                      "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND person_kind='member')",
                      static_cast<std::int64_t>(*user_no)));
  if (member == 0) return fail(fmt::format("#{} 不是會員", *user_no));
  return *user_no;
}

// Called after the change has been committed, so ok stays true even when no job could be queued;
// the message then says the controllers have not been written.
OrderedJson apply_members_answer(db::Connection& conn, const std::vector<std::uint32_t>& user_nos, std::int64_t actor,
                                 std::string_view msg) {
  event::ApplySelection selection;
  selection.persons = true;
  auto job = event::queue_apply_for_targets(conn, actor, selection, event::UserRange{}, user_nos);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  // user_no appears only for a single person; a batch gets the job fields without it.
  if (user_nos.size() == 1) out["user_no"] = user_nos.front();
  // Three outcomes meet here. A positive id is a queued job, a result without one means there was
  // no controller to write, and an error contributes its own message.
  if (job && job->job_id > 0) {
    out["job"] = job->job_id;
    out["queued"] = job->queued;
    out["offline"] = job->offline;
    out["msg"] = fmt::format("{}；{}", msg, event::apply_summary_text(*job));
  } else {
    out["job"] = nullptr;
    out["queued"] = 0;
    out["msg"] = fmt::format("{}；尚未寫入卡機：{}", msg, job ? std::string("沒有要寫入的卡機") : job.error().message);
  }
  return out;
}

std::string apply_member_write(db::Connection& conn, std::uint32_t user_no, std::int64_t actor, std::string_view msg) {
  return dump_compact(apply_members_answer(conn, {user_no}, actor, msg));
}

namespace {

// The checks run before the transaction, so a refused share creates no link and leaves an existing
// one alone.
Result<std::string> member_share(db::Connection& conn, std::optional<std::uint32_t> param_no, std::string_view today,
                                 const auth::Session& session) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  const ShareLinkState state = share_link_state(conn);
  // Only the remote and lan kinds have an address another person could open; other states are
  // pointed to the image download.
  if (state.kind != "remote" && state.kind != "lan")
    return fail("這台主機目前沒有可以分享的網址；請開遠端網址，或改用「下載圖片」");
  if (!members::load_member_settings(conn).share_link) return fail("分享連結已在會員設定關閉；請改用下載圖片");
  VEKO_TRY_ASSIGN(const members::MemberRow row, members::find_member_row(conn, user_no));
  // Revoked and expired are refused, while a pass that is about to expire can still be shared.
  const std::string status = members::member_status(row, today);
  if (status == "revoked") return fail("這位會員已撤銷，先延長恢復再分享");
  if (status == "expired") return fail("這位會員已到期，先延長再分享");
  if (!row.has_card) return fail("這位會員沒有卡號，請先換發 QR");
  // The new link and its audit entry commit together, with the kind of address recorded as the
  // audit result.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const std::string token, members::create_member_share_link(conn, user_no));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_share", fmt::format("user_no={}", user_no), state.kind));
  VEKO_TRY(tx.commit());
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  // Nothing is inserted between the base address and "q/", so state.url has to end with a slash.
  out["url"] = state.url + "q/" + token;
  out["kind"] = state.kind;
  out["msg"] = state.kind == "remote"
                   ? "連結已建立；舊的連結已失效"
                   : "連結已建立，但這是內網網址：會員要連同一個網路才打得開。要從外面打開，請到「系統設定 → "
                     "訂閱、雲端與通知」開遠端網址";
  return dump_compact(out);
}

// Setting mode to 0 is what revokes the pass. The share link is withdrawn in the same transaction,
// so a revoked member isn't left with a link. The expiry columns are not touched, and
// member_extend later turns the 0 back into 1.
Result<std::string> member_revoke(db::Connection& conn, std::optional<std::uint32_t> param_no,
                                  const auth::Session& session) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  // Called only for its error: a member whose row can't be loaded is refused before anything is
  // written.
  VEKO_TRY(members::find_member_row(conn, user_no));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(conn.execute("UPDATE user_roveva SET mode=0 WHERE user_no=?1", static_cast<std::int64_t>(user_no)));
  VEKO_TRY(members::revoke_member_share_link(conn, user_no));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_revoke", fmt::format("user_no={}", user_no), "ok"));
  VEKO_TRY(tx.commit());
  return apply_member_write(conn, user_no, session.id, fmt::format("#{} 已撤銷", user_no));
}

Result<std::string> member_reissue(db::Connection& conn, std::optional<std::uint32_t> param_no,
                                   const auth::Session& session) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // The number is chosen while the write lock is held, so two reissues at once can't pick the same
  // free number before either has stored it.
  VEKO_TRY_ASSIGN(const std::uint32_t card, members::allocate_qr_card_number(conn));
  VEKO_TRY(members::find_member_row(conn, user_no));
  // Both columns come from the same card number and must change together, or the displayed code
  // would no longer match the card. The placeholders are numbered: ?1 is the user number although
  // it stands last in the SQL.
  VEKO_TRY(conn.execute(
      "UPDATE users SET card_tag=?2,card_display=?3,updated_at=datetime('now','+8 hours') WHERE user_no=?1",
      static_cast<std::int64_t>(user_no), static_cast<std::int64_t>(card), protocol::card_site_code_text(card)));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_reissue", fmt::format("user_no={}", user_no), "ok"));
  VEKO_TRY(tx.commit());
  return apply_member_write(conn, user_no, session.id,
                            fmt::format("#{} 已換發新的 QR，舊的寫入卡機後失效", user_no));
}

// Works out a new end from one of three kinds of term: a plan, an explicit date, or another term
// passed to compute_pass_end. It then writes the end to both the access row and the profile. Every
// refusal after the transaction starts returns before the commit.
Result<std::string> member_extend(db::Connection& conn, const QueryMap& params, std::optional<std::uint32_t> param_no,
                                  const auth::Session& session) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  const auto no = static_cast<std::int64_t>(user_no);
  VEKO_TRY_ASSIGN(const auto now_instant, now_utc());
  const NaiveDateTime now = to_local(now_instant);
  // The transaction opens before the current end is read. Two extensions at once would otherwise
  // both count from the same old end, and one of them would be lost.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // The outer optional is empty when there is no profile row, the inner one when valid_until is
  // NULL. Either case, like text that doesn't parse, leaves current empty.
  VEKO_TRY_ASSIGN(const auto current_text, conn.query_optional<std::optional<std::string>>(
                                               "SELECT valid_until FROM member_profiles WHERE user_no=?1", no));
  std::optional<NaiveDateTime> current;
  if (current_text && *current_text)
    if (auto t = parse_datetime_with(**current_text, "%Y-%m-%d %H:%M:%S")) current = *t;
  const std::string term(member_param(params, "term"));
  const std::string until(member_param(params, "until"));
  members::PassEnd end;
  // The plan profile is written before the later checks on card and access row, but in the same
  // transaction, so it is kept only if the commit at the end is reached.
  if (term == "plan") {
    const std::string plan_id(member_param(params, "plan"));
    if (plan_id.empty()) return fail("請選方案或填新的到期日");
    VEKO_TRY_ASSIGN(const members::ResolvedPlan plan, members::resolve_plan(conn, members::load_member_settings(conn), plan_id));
    VEKO_TRY(members::write_plan_profile(conn, user_no, plan.plan));
    VEKO_TRY_ASSIGN(end, members::compute_pass_end("plan", plan.plan.days, plan.plan.hours, now.date, now, "", "",
                                                   current));
  } else if (term == "date") {
    if (until.empty()) return fail("請選方案或填新的到期日");
    auto day = parse_date_with(until, "%Y-%m-%d");
    if (!day) return fail("到期日格式須為 YYYY-MM-DD");
    // An explicit date replaces the old end instead of adding to it, and has no time of day.
    end = members::PassEnd{*day, std::nullopt};
  } else {
    if (term.empty()) return fail("請選方案或填新的到期日");
    // These terms use fixed amounts of 1 day and 0 hours, with the form's hours and until passed
    // as text. Only an empty term is caught here; judging the rest is left to compute_pass_end.
    VEKO_TRY_ASSIGN(end, members::compute_pass_end(term, 1, 0, now.date, now, member_param(params, "hours"), until, current));
  }
  // Compares whole days, so an end of today is accepted.
  if (end.day < now.date) return fail("新的到期日不能早於今天");
  VEKO_TRY_ASSIGN(const members::MemberRow row, members::find_member_row(conn, user_no));
  if (!row.has_card) return fail("這位會員沒有卡號，請先換發 QR");
  // The year is stored as an offset from 2000: 2031-04-09 becomes 31, 4 and 9. The CASE revives a
  // revoked pass by turning mode 0 into 1 and keeps other modes. These columns hold the day only;
  // the full end goes to write_valid_until below.
  VEKO_TRY_ASSIGN(const int changed,
                  conn.execute("UPDATE user_roveva SET expire_enable=1,expire_y=?2,expire_m=?3,expire_d=?4,mode=CASE "
                               "WHEN mode=0 THEN 1 ELSE mode END WHERE user_no=?1",
                               no, static_cast<std::int64_t>(end.day.year() - 2000),
                               static_cast<std::int64_t>(end.day.month()), static_cast<std::int64_t>(end.day.day())));
  // No changed row means the member has no user_roveva entry. Committing anyway would record a new
  // end date for someone without access settings.
  if (changed == 0) return fail("這位會員還沒有通行設定，請到人員頁設定門組");
  VEKO_TRY(conn.execute("UPDATE users SET employment_status='active',employment_end=NULL WHERE user_no=?1", no));
  VEKO_TRY(members::write_valid_until(conn, user_no, end));
  const std::string end_text = members::pass_end_text(end);
  VEKO_TRY(auth::write_audit(conn, session.id, "member_extend", fmt::format("user_no={}", user_no),
                             fmt::format("until {}", end_text)));
  VEKO_TRY(tx.commit());
  return apply_member_write(conn, user_no, session.id, fmt::format("#{} 已延長到 {}", user_no, end_text));
}

Result<std::string> member_visits(db::Connection& conn, const QueryMap& params) {
  const std::string from_text(member_param(params, "from"));
  const std::string to_text(member_param(params, "to"));
  auto from = parse_date_with(from_text, "%Y-%m-%d");
  auto to = parse_date_with(to_text, "%Y-%m-%d");
  if (!from || !to) return fail("請填開始與結束日期");
  // Both ends count, so the same day twice is a range of 1 and the two dates may lie at most 366
  // days apart.
  if (*to < *from || to->days - from->days + 1 > 367) return fail("日期範圍要在 1～367 天內，且結束日不能早於開始日");
  // The query uses the following midnight as an exclusive bound, which takes in the whole last
  // day: for 2024-02-29 it reads up to, but not including, 2024-03-01 00:00:00.
  const auto after = date_succ(*to);
  if (!after) return fail("請填開始與結束日期");
  VEKO_TRY_ASSIGN(const auto rows, members::member_list_rows(conn));
  struct Count {
    std::int64_t days = 0, swipes = 0;
    std::string first, last;
  };
  std::map<std::uint32_t, Count> counts;
  {
    // The first ten characters of event_time are its date, so three reads on one day make 1 day
    // and 3 swipes. The text comparison relies on the fixed-width timestamp format. The same code
    // list stands in member_list's query, and the two pages agree only while both lists match.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "SELECT e.user_no,COUNT(DISTINCT substr(e.event_time,1,10)),COUNT(*),MIN(e.event_time),"
                                 "MAX(e.event_time) FROM roveva_events e JOIN users u ON u.user_no=e.user_no AND "
                                 "u.person_kind='member' WHERE e.func_code IN (10,11,19,23,28,39,49,59) AND "
                                 "e.event_time>=?1 AND e.event_time<?2 GROUP BY e.user_no"));
    st.bind_all(write_date(*from) + " 00:00:00", write_date(*after) + " 00:00:00");
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      counts[static_cast<std::uint32_t>(r.int64(0))] = Count{r.int64(1), r.int64(2), r.text(3), r.text(4)};
    }));
  }
  std::vector<std::pair<const members::MemberRow*, Count>> list;
  // Members without reads stay in the report with zero counts. The list points into rows, which
  // must therefore stay unchanged until the answer is built.
  for (const auto& row : rows) list.emplace_back(&row, counts.contains(row.user_no) ? counts[row.user_no] : Count{});
  // Most days first, then the lower number: with five days each, #7 comes before #12.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.second.days != b.second.days ? a.second.days > b.second.days : a.first->user_no < b.first->user_no;
  });
  OrderedJson out_members = OrderedJson::array();
  std::int64_t visited = 0, visit_days = 0;
  for (const auto& [row, c] : list) {
    OrderedJson m = OrderedJson::object();
    m["user_no"] = row->user_no;
    m["name"] = row->name;
    m["plan"] = row->plan;
    m["expire"] = row->expire;
    m["days"] = c.days;
    m["swipes"] = c.swipes;
    m["first"] = c.first;
    m["last"] = c.last;
    out_members.push_back(std::move(m));
    // One figure counts people and the other adds up their days: members with 3, 0 and 2 days give
    // visited 2 and visit_days 5.
    if (c.days > 0) ++visited;
    visit_days += c.days;
  }
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["from"] = write_date(*from);
  out["to"] = write_date(*to);
  out["members"] = std::move(out_members);
  out["visited"] = visited;
  out["visit_days"] = visit_days;
  return dump_compact(out);
}

// One member's activity as the list shows it. The defaults stand in for a listed member who has no
// entry in the map.
struct Visits {
  std::string last;
  std::int64_t month_days = 0;
  bool today = false;
};

// Counts and today's visitors are taken over all members before filtering, so the page's totals
// don't change as the user filters or searches; only the members array narrows.
Result<std::string> member_list(db::Connection& conn, const QueryMap& params, std::string_view today) {
  const MemberSettings settings = members::load_member_settings(conn);
  VEKO_TRY_ASSIGN(const auto rows, members::member_list_rows(conn));
  VEKO_TRY_ASSIGN(const auto now_instant, now_utc());
  // Both limits are rendered in the form in which valid_until is compared, year first and
  // zero-padded, so plain string comparison follows time order.
  const std::string now = render_to_string(renderable(to_local(now_instant)), "%Y-%m-%d %H:%M:%S");
  const std::string hour_ahead =
      render_to_string(renderable(to_local(*instant_plus(now_instant, TimeDelta{3600, 0}))), "%Y-%m-%d %H:%M:%S");
  std::map<std::uint32_t, Visits> visits;
  {
    // Per member from the (user_no, func_code, event_time) index: the last visit by one
    // seek per granted code, the month's days from this month's reads only.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "WITH codes(code) AS (VALUES(10),(11),(19),(23),(28),(39),(49),(59)) SELECT u.user_no,"
                                 "(SELECT MAX((SELECT MAX(e.event_time) FROM roveva_events e WHERE e.user_no=u.user_no "
                                 "AND e.func_code=codes.code)) FROM codes),(SELECT COUNT(DISTINCT substr(e.event_time,1,"
                                 "10)) FROM roveva_events e WHERE e.user_no=u.user_no AND e.func_code IN "
                                 "(10,11,19,23,28,39,49,59) AND e.event_time>=?1),EXISTS(SELECT 1 FROM roveva_events e "
                                 "WHERE e.user_no=u.user_no AND e.func_code IN (10,11,19,23,28,39,49,59) AND "
                                 "e.event_time>=?2) FROM users u WHERE u.person_kind='member'"));
    // Needs today as YYYY-MM-DD: for 2024-05-17 the first eight characters are "2024-05-", which
    // makes the month start at 2024-05-01 00:00:00.
    st.bind_all(std::string(today.substr(0, 8)) + "01 00:00:00", std::string(today) + " 00:00:00");
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      visits[static_cast<std::uint32_t>(r.int64(0))] = Visits{r.text(1), r.int64(2), r.int64(3) != 0};
    }));
  }
  VEKO_TRY_ASSIGN(const auto pending, members::pending_auto_revokes(conn, today));
  const std::string filter = std::string(member_param(params, "filter"));
  const std::string q = std::string(member_param(params, "q"));
  std::string q_no = q;
  // The hash is dropped only for the number comparison. "#12" finds member 12 exactly, while "12"
  // also finds phone numbers containing 12.
  if (q_no.starts_with('#')) q_no.erase(0, 1);
  std::map<std::string, std::int64_t> counts;
  for (const char* k : {"all", "active", "expiring", "expired", "revoked", "recyclable", "today", "within_hour"})
    counts[k] = 0;
  OrderedJson list = OrderedJson::array();
  OrderedJson visitors = OrderedJson::array();
  for (const auto& row : rows) {
    std::string status = members::member_status(row, today);
    // member_status is given the date only, so a pass that ended earlier today needs this second
    // check. One valid until 10:00:00 is expired from 10:00:00 on, and a revoked member stays
    // revoked.
    if (status != "revoked" && !row.valid_until.empty() && row.valid_until <= now) status = "expired";
    // Decided apart from status, so one member can add to both the recyclable count and a status
    // count.
    const bool recyclable = members::is_recyclable(row, today, settings.recycle_days);
    const Visits v = visits.contains(row.user_no) ? visits[row.user_no] : Visits{};
    ++counts["all"];
    ++counts[status];
    if (recyclable) ++counts["recyclable"];
    if (v.today) {
      ++counts["today"];
      // The names stop at twenty while the count goes on: 35 visitors give a count of 35 and the
      // first 20 in row order.
      if (visitors.size() < 20) visitors.push_back(OrderedJson{{"user_no", row.user_no}, {"name", row.name}});
    }
    // At 10:30 a pass ending at 11:15 counts and one ending at 11:31 doesn't. A blank valid_until
    // is left out, because an empty string would sort before any time.
    if (status != "revoked" && status != "expired" && !row.valid_until.empty() && row.valid_until <= hour_ahead)
      ++counts["within_hour"];
    bool keep = true;
    // The filters are wider than the counts of the same name: active also lists expiring members,
    // and expired also lists revoked ones. "none" returns totals without a list, and an empty or
    // unknown filter keeps everyone.
    if (filter == "active") keep = status == "active" || status == "expiring";
    else if (filter == "expiring") keep = status == "expiring";
    else if (filter == "expired") keep = status == "expired" || status == "revoked";
    else if (filter == "recyclable") keep = recyclable;
    else if (filter == "none") keep = false;
    // The search narrows what the filter kept. Names match in part, ignoring the case of ASCII
    // letters; phones match in part as typed; the number must match in full.
    if (keep && !q.empty())
      keep = ascii_lower(row.name).find(ascii_lower(q)) != std::string::npos || row.phone.find(q) != std::string::npos ||
             std::to_string(row.user_no) == q_no;
    if (!keep) continue;
    OrderedJson m = OrderedJson::object();
    m["user_no"] = row.user_no;
    m["name"] = row.name;
    m["phone"] = row.phone;
    m["plan"] = row.plan;
    m["joined"] = row.joined;
    m["expire"] = row.expire;
    m["valid_until"] = row.valid_until;
    m["status"] = status;
    m["recyclable"] = recyclable;
    m["has_card"] = row.has_card;
    m["last_visit"] = v.last;
    m["month_visits"] = v.month_days;
    list.push_back(std::move(m));
  }
  OrderedJson c = OrderedJson::object();
  for (const char* k : {"all", "active", "expiring", "expired", "revoked", "recyclable", "today", "within_hour"})
    c[k] = counts[k];
  // This total comes from pending_auto_revokes, not from the loop, so it is independent of the
  // status counts beside it.
  c["revoke_pending"] = pending.size();
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["today"] = today;
  out["counts"] = std::move(c);
  out["today_visitors"] = std::move(visitors);
  out["members"] = std::move(list);
  return dump_compact(out);
}

}  // namespace

// The outer nullopt means the path isn't a member route, which leaves the caller free to handle it
// otherwise; a handler's failure is the error inside the Result. user_no is passed on as parsed,
// possibly empty, and the handlers check it.
std::optional<Result<std::string>> handle_member_routes(std::string_view path, db::Connection& conn,
                                                        const QueryMap& params, std::string_view today,
                                                        const auth::Session& session,
                                                        std::optional<std::uint32_t> user_no, const std::string& database_path) {
  if (path == "/api/members/settings") return settings_read(conn, session);
  if (path == "/api/members/settings/save") return settings_save(conn, params, session);
  if (path == "/api/members") return member_list(conn, params, today);
  if (path == "/api/members/extend") return member_extend(conn, params, user_no, session);
  if (path == "/api/members/visits") return member_visits(conn, params);
  if (path == "/api/members/revoke") return member_revoke(conn, user_no, session);
  if (path == "/api/members/reissue") return member_reissue(conn, user_no, session);
  if (path == "/api/members/issue") return member_issue(conn, params, session);
  if (path == "/api/members/recycle") return member_recycle(conn, user_no, today, session, database_path);
  // Preview and apply share one function and differ only in the last argument, so both work from
  // the same request parameters.
  if (path == "/api/members/batch/preview") return member_batch(conn, params, session, false);
  if (path == "/api/members/batch/apply") return member_batch(conn, params, session, true);
  if (path == "/api/members/share") return member_share(conn, user_no, today, session);
  if (path == "/api/members/qr") {
    // The person is checked here before a card QR is issued under the member label, so a number
    // belonging to someone who isn't a member is refused.
    auto no = require_member_no(conn, user_no);
    if (!no) return std::unexpected(no.error());
    return members::issue_card_qr(conn, *no, session.id, "member");
  }
  return std::nullopt;
}

}  // namespace veko::web
