/*
 * Reads members from the database and works out their pass status, pass end, QR card number and
 * share page. The list and the single lookup share one SELECT, and status is computed from a row
 * and a day string on each call. A share link goes from a random token, stored as a hash, back
 * through that hash to the person, the row and its status, then to a view and the HTML page. The
 * open counter behind its mutex is the state kept between calls; the rest goes through the
 * caller's connection.
 */
#include "members/members.h"

#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "auth/audit.h"
#include "clock/clock.h"
#include "core/json_strict.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "core/text_units.h"
#include "members/settings.h"
#include "share/qr.h"
#include "protocol/events.h"

namespace veko::members {
namespace {

// Ends inside its WHERE clause so that callers can append AND or ORDER BY. Mode is 0 for ended
// employment and also for a person without a user_roveva row. read_row relies on this column
// order.
constexpr std::string_view kRowSql =
    "SELECT u.user_no,COALESCE(u.name,''),COALESCE(lp.phone,''),COALESCE(mp.plan_name,''),"
    "COALESCE(u.employment_start,''),CASE WHEN u.employment_status='inactive' THEN 0 ELSE COALESCE(r.mode,0) END,"
    "COALESCE(r.expire_enable,0),COALESCE(r.expire_y,0),COALESCE(r.expire_m,0),COALESCE(r.expire_d,0),"
    "COALESCE(u.card_tag,0)<>0,COALESCE(mp.valid_until,'') FROM users u "
    "LEFT JOIN user_roveva r ON r.user_no=u.user_no LEFT JOIN member_profiles mp ON mp.user_no=u.user_no "
    "LEFT JOIN legacy_user_profiles lp ON lp.user_no=u.user_no WHERE u.person_kind='member'";

MemberRow read_row(const db::Statement& st) {
  MemberRow m;
  m.user_no = static_cast<std::uint32_t>(st.int64(0));
  m.name = st.text(1);
  m.phone = st.text(2);
  m.plan = st.text(3);
  m.joined = st.text(4);
  m.mode = st.int64(5);
  if (st.int64(6) != 0) {
    // The stored year counts from 2000, so 25, 3, 9 becomes 2025-03-09. A zero month or day, or a
    // refused date, leaves expire empty.
    auto d = date_from_ymd(static_cast<int>(st.int64(7)) + 2000, static_cast<unsigned>(st.int64(8)),
                           static_cast<unsigned>(st.int64(9)));
    if (st.int64(8) > 0 && st.int64(9) > 0 && d) m.expire = write_date(*d);
  }
  m.has_card = st.int64(10) != 0;
  m.valid_until = st.text(11);
  return m;
}

std::string add_days(std::string_view day, std::int64_t n) {
  auto d = parse_ymd(day);
  if (!d) return {};
  auto r = date_plus_days(*d, n);
  return r ? write_date(*r) : std::string();
}

struct MinuteCount {
  std::int64_t minute = 0;
  int count = 0;
};
std::mutex token_opens_mutex;
std::unordered_map<std::string, MinuteCount> token_opens;

bool is_hex_token(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<std::vector<MemberRow>> member_list_rows(db::Connection& conn) {
  std::vector<MemberRow> rows;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(std::string(kRowSql) + " ORDER BY u.user_no"));
  VEKO_TRY(st.each_row([&](db::Statement& s) { rows.push_back(read_row(s)); }));
  return rows;
}

Result<MemberRow> find_member_row(db::Connection& conn, std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(std::string(kRowSql) + " AND u.user_no=?1"));
  st.bind_all(static_cast<std::int64_t>(user_no));
  VEKO_TRY_ASSIGN(const bool found, st.step());
  if (!found) return fail(fmt::format("#{} 不是會員", user_no));
  MemberRow row = read_row(st);
  VEKO_TRY(st.run());
  return row;
}

// Days compare as text, which is date order for YYYY-MM-DD. The end day itself is still valid: on
// 2025-03-10 an end of 2025-03-09 is expired, 2025-03-10 to 2025-03-16 is expiring and 2025-03-17
// is active.
std::string member_status(const MemberRow& row, std::string_view day) {
  if (row.mode == 0) return "revoked";
  if (row.expire.empty()) return "active";
  if (row.expire < day) return "expired";
  if (row.expire < add_days(day, 7)) return "expiring";
  return "active";
}

// With 7 recycle days, an end of 2025-03-01 qualifies from 2025-03-08. With 0 it qualifies the day
// after the end, as the status must already be expired.
bool is_recyclable(const MemberRow& row, std::string_view day, std::int64_t recycle_days) {
  const std::string status = member_status(row, day);
  if (status == "revoked") return true;
  return status == "expired" && add_days(row.expire, recycle_days) <= day;
}

Result<PassEnd> compute_pass_end(std::string_view term, std::int64_t plan_days, std::int64_t plan_hours,
                                 NaiveDate start, const NaiveDateTime& now, std::string_view hours,
                                 std::string_view until, const std::optional<NaiveDateTime>& current) {
  // The day follows the end time past midnight: 3 hours from 23:00 on 10 March end at 02:00 with
  // day 11 March.
  auto hour_end = [](const NaiveDateTime& from, std::int64_t h) -> Result<PassEnd> {
    VEKO_TRY_ASSIGN(const TimeDelta d, hours_delta(h));
    VEKO_TRY_ASSIGN(const NaiveDateTime t, datetime_plus(from, d));
    return PassEnd{t.date, t};
  };
  auto read_hours = [&]() -> Result<std::int64_t> {
    const std::string_view text = trim_space(hours);
    std::int64_t h = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h);
    // from_chars stops at the first character it can't use, so the check on end refuses "3h" and
    // "1.5" instead of reading 3 and 1.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || h < 1 || h > 72)
      return fail("小時要在 1～72");
    return h;
  };
  if (term == "plan" || term.empty()) {
    if (plan_hours > 0) return hour_end(now, plan_hours);
    // The start day counts as day one, hence the minus one: 30 days from 2025-03-01 end on
    // 2025-03-30.
    auto e = date_plus_days(start, plan_days - 1);
    if (!e) return fail("到期日超出範圍");
    return PassEnd{*e, std::nullopt};
  }
  if (term == "today") return PassEnd{now.date, std::nullopt};
  if (term == "hours") {
    VEKO_TRY_ASSIGN(const std::int64_t h, read_hours());
    return hour_end(now, h);
  }
  if (term == "add_hours") {
    VEKO_TRY_ASSIGN(const std::int64_t h, read_hours());
    // Hours are added to an end still ahead, otherwise to now. At 17:00, 2 hours turn an 18:00 end
    // into 20:00, but a 15:00 end into 19:00.
    return hour_end(current && *current > now ? *current : now, h);
  }
  if (term == "until") {
    const std::string_view text = trim_space(until);
    auto t = parse_datetime_with(text, "%Y-%m-%dT%H:%M");
    if (!t) t = parse_datetime_with(text, "%Y-%m-%d %H:%M");
    if (!t) return fail("結束時間格式要 YYYY-MM-DD HH:MM");
    if (*t <= now) return fail("結束時間要晚於現在");
    VEKO_TRY_ASSIGN(const NaiveDateTime limit, datetime_plus(now, *days_delta(366)));
    if (*t > limit) return fail("結束時間最多一年內");
    return PassEnd{t->date, *t};
  }
  return fail("期限選法無效");
}

std::string pass_end_text(const PassEnd& end) {
  if (end.until) return render_to_string(renderable(*end.until), "%Y-%m-%d %H:%M");
  return write_date(end.day);
}

Result<std::uint32_t> allocate_qr_card_number(db::Connection& conn) {
  return allocate_qr_card_number(conn, []() -> Result<std::uint32_t> {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("無法取得亂數");
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
  });
}

// Only looks for a free number and reserves nothing, so the caller must store it in the same write
// transaction or another caller may get the same one.
Result<std::uint32_t> allocate_qr_card_number(db::Connection& conn, const std::function<Result<std::uint32_t>()>& draw) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    VEKO_TRY_ASSIGN(const std::uint32_t r, draw());
    const std::uint32_t low = r & 0xFFFFu;
    if (low == 0 || low == 0xFFFFu) continue;
    // Folds the high half into 65000 to 65535 and keeps the low half: a draw of 0x00020005 gives
    // 65002 * 65536 + 5 = 4259971077.
    const std::uint32_t number = (65000u + (r >> 16) % 536u) << 16 | low;
    VEKO_TRY_ASSIGN(const std::int64_t taken,
                    conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM users WHERE card_tag=?1) OR "
                                                   "EXISTS(SELECT 1 FROM device_slots WHERE card_tag=?1)",
                                                   static_cast<std::int64_t>(number)));
    if (taken == 0) return number;
  }
  return fail("找不到可用的 QR 專用卡號，請再按一次");
}

// Serves a person of any kind, not just members. A missing user_roveva row counts as enabled here,
// while kRowSql reads it as mode 0. Refusals come before the audit write and leave no row.
Result<std::string> issue_card_qr(db::Connection& conn, std::uint32_t user_no, std::optional<std::int64_t> actor,
                                  std::string_view requester) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT u.card_tag,COALESCE(u.name,''),u.employment_status,"
                                        "COALESCE(r.mode,1) FROM users u LEFT JOIN user_roveva r ON "
                                        "r.user_no=u.user_no WHERE u.user_no=?1"));
  st.bind_all(static_cast<std::int64_t>(user_no));
  VEKO_TRY_ASSIGN(const bool found, st.step());
  if (!found) return fail("找不到這位人員");
  const std::optional<std::int64_t> card = st.opt_int64(0);
  const std::string name = st.text(1);
  const std::string employment = st.text(2);
  const std::int64_t mode = st.int64(3);
  VEKO_TRY(st.run());
  if (!card || *card <= 0 || *card > 0xFFFFFFFFll)
    return fail("這位還沒有卡號；先填卡號（或按「產生 QR 專用卡號」）並儲存、寫入卡機");
  if (employment == "inactive") return fail("這位已離職，不能產生 QR Code");
  if (mode == 0) return fail("這位的卡片已停用，QR Code 也不能通行；先恢復卡片再產生");
  // Written before the answer is built, so a failed audit write means no QR code is handed out.
  VEKO_TRY(auth::write_audit(conn, actor, "card_qr_issue", fmt::format("user_no={}", user_no), requester));
  const auto number = static_cast<std::uint32_t>(*card);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["user_no"] = user_no;
  out["name"] = name;
  out["card"] = protocol::card_site_code_text(number);
  out["qr_only"] = (number >> 16) >= 65000u;
  out["svg"] = share::qr_code_svg(share::share_card_qr_text(number));
  return dump_compact(out);
}

Result<void> revoke_member_share_link(db::Connection& conn, std::uint32_t user_no) {
  VEKO_TRY(conn.execute(
      "UPDATE member_share_links SET revoked_at=datetime('now','+8 hours') WHERE user_no=?1 AND revoked_at IS NULL",
      static_cast<std::int64_t>(user_no)));
  return {};
}

// The random bytes are drawn before any write, so a failure there leaves the old link working. The
// token itself is only in the return value; a lost one can't be read back from its hash.
Result<std::string> create_member_share_link(db::Connection& conn, std::uint32_t user_no) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("無法取得亂數");
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  // Must come before the insert, or the new link would be revoked along with the old ones.
  VEKO_TRY(revoke_member_share_link(conn, user_no));
  VEKO_TRY(conn.execute("INSERT INTO member_share_links(token_hash,user_no) VALUES(?1,?2)", sha256_hex(token),
                        static_cast<std::int64_t>(user_no)));
  return token;
}

// The count belongs to a clock minute, not a sliding one: 30 opens at 10:00:59 don't hold back one
// at 10:01:00. Refused opens count too.
bool allow_share_page_open(std::string_view token) {
  const std::int64_t secs = clock().now_unix_seconds();
  const std::int64_t minute = secs < 0 ? 0 : secs / 60;
  std::lock_guard lock(token_opens_mutex);
  // Counts of other minutes can go, since they would restart at 1 on the next open anyway.
  if (token_opens.size() > 5000)
    std::erase_if(token_opens, [minute](const auto& e) { return e.second.minute != minute; });
  MinuteCount& c = token_opens[std::string(token)];
  if (c.minute == minute) {
    ++c.count;
  } else {
    c = MinuteCount{minute, 1};
  }
  return c.count < 31;
}

// Counts UTF-8 characters, not bytes, so no character is cut in half. Four characters keep the
// first and last with two marks between; two keep only the first, and a single one is returned
// unmasked.
std::string mask_member_name(std::string_view name) {
  const std::size_t n = utf8_chars(name);
  if (n == 0) return "會員";
  if (n == 1) return std::string(name);
  const std::string first = utf8_prefix(name, 1);
  if (n == 2) return first + "＊";
  std::string out = first;
  for (std::size_t i = 2; i < n; ++i) out += "＊";
  return out + std::string(name.substr(utf8_prefix(name, n - 1).size()));
}

// A malformed token is turned away before any query. Each refusal gives the same empty result, so
// the page can't say which check failed.
std::optional<MemberShareView> resolve_member_share_link(db::Connection& conn, std::string_view token,
                                                         std::string_view today, std::string_view now) {
  if (!is_hex_token(token)) return std::nullopt;
  // Switching share links off blocks them without revoking, so unrevoked links can work again once
  // it is switched back on.
  if (!load_member_settings(conn).share_link) return std::nullopt;
  auto user = conn.query_optional<std::int64_t>(
      "SELECT user_no FROM member_share_links WHERE token_hash=?1 AND revoked_at IS NULL", sha256_hex(token));
  if (!user || !*user) return std::nullopt;
  auto row = find_member_row(conn, static_cast<std::uint32_t>(**user));
  if (!row) return std::nullopt;
  const std::string status = member_status(*row, today);
  if (status == "revoked" || status == "expired" || !row->has_card) return std::nullopt;
  MemberShareView view;
  if (!row->valid_until.empty()) {
    // The status above only knows days; this checks the exact end time. The end moment itself is
    // already too late.
    if (row->valid_until <= now) return std::nullopt;
    view.validity = fmt::format("有效到 {}", row->valid_until.substr(0, 16));
  } else if (!row->expire.empty()) {
    view.validity = fmt::format("有效到 {}", row->expire);
  } else {
    view.validity = "不限期限";
  }
  // MemberRow only says whether there is a card, so the number is read here together with the
  // group name.
  auto st = conn.prepare(
      "SELECT u.card_tag,COALESCE((SELECT g.name FROM user_roveva r JOIN roveva_groups g ON g.id=r.group_id "
      "WHERE r.user_no=u.user_no),'') FROM users u WHERE u.user_no=?1");
  if (!st) return std::nullopt;
  st->bind_all(**user);
  auto found = st->step();
  if (!found || !*found || st->is_null(0)) return std::nullopt;
  const std::int64_t card = st->int64(0);
  view.group_name = st->text(1);
  (void)st->run();
  if (card <= 0 || card > 0xFFFFFFFFll) return std::nullopt;
  view.card = static_cast<std::uint32_t>(card);
  view.masked_name = mask_member_name(row->name);
  return view;
}

// The text values are escaped because a name may hold markup characters; the SVG goes in as it is,
// being markup itself.
std::string render_member_share_page(const std::optional<MemberShareView>& view) {
  std::string body;
  if (view) {
    body = fmt::format(
        "<div class=\"qr\">{}</div><h1>{}</h1><p>{}</p><p class=\"m\">可進：{}</p><p class=\"m\">"
        "在讀頭前出示這個 QR Code；螢幕調亮一點比較好讀。請勿轉傳給別人。</p>",
        share::qr_code_svg(share::share_card_qr_text(view->card)), html_escape(view->masked_name),
        html_escape(view->validity), html_escape(view->group_name.empty() ? "—" : view->group_name));
  } else {
    body = "<h1>這個連結已經不能用</h1><p class=\"m\">可能已過期、已撤銷或打開太多次。請向櫃台索取新的連結。</p>";
  }
  // Doubled braces are fmt's escape for the literal braces of the CSS. The body is an argument, so
  // braces inside it are not read as fields.
  return fmt::format(
      "<!doctype html><html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><meta name=\"robots\" "
      "content=\"noindex\"><title>QR Code</title><style>"
      "body{{margin:0;background:#f3f4f6;font-family:system-ui,-apple-system,\"PingFang TC\",sans-serif;color:#111827}}"
      "main{{max-width:420px;margin:24px auto;background:#fff;border-radius:16px;padding:24px;text-align:center;"
      "box-shadow:0 4px 16px rgba(0,0,0,.08)}}.qr svg{{width:min(300px,78vw);height:auto}}"
      "h1{{font-size:22px;margin:12px 0 4px}}.m{{color:#6b7280;font-size:14px}}</style></head>"
      "<body><main>{}</main></body></html>",
      body);
}

}  // namespace veko::members
