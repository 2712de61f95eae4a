/*
 * Issues, checks, uses and revokes door keys that are random tokens stored as hashes. An open runs
 * one chain: token to grant, grant to door rights and time zone, then the per-door cooldown, then
 * the door command, whose outcome becomes the answer. The door list applies the same grant, rights
 * and zone tests, so it agrees with what an open would decide at that moment. Issuing and revoking
 * open their own connection and put the key change and its audit entry in one transaction. The use
 * counts and cooldown times live in process memory, so a restart clears them.
 */
#include "mobile_keys.h"

#include <openssl/rand.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "auth/audit.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "db/feature_modules.h"
#include "db/open.h"
#include "db/person_link.h"
#include "door_commands.h"
#include "event/apply_config.h"
#include "event/apply_person_record.h"
#include "server/registry.h"
#include "share/qr.h"
#include "timezones.h"

namespace veko::mobile_keys {
namespace {

constexpr std::string_view kInvalid = "這把鑰匙已失效，請洽管理室";
// Size above which a table is swept for stale entries. Fresh entries survive the sweep, so a table
// can still grow past this.
constexpr std::size_t kMapLimit = 5000;

// A count is valid for its own minute; readers must compare the minute before they trust the
// count.
struct UseCount {
  std::int64_t minute = 0;
  int count = 0;
};
struct UseTable {
  std::mutex mutex;
  std::unordered_map<std::string, UseCount> counts;
};
// The function-local static is built on the first call, which C++ makes thread-safe; the mutex
// inside guards the map from then on.
UseTable& uses() {
  static UseTable t;
  return t;
}

// Keyed by door, not by key or holder, so two people pressing the same door share one wait.
struct CooldownTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> last_ms;
};
CooldownTable& cooldowns() {
  static CooldownTable t;
  return t;
}

// Whole minutes since the Unix epoch: 125 s gives minute 2. A clock set before 1970 gives 0
// instead of a negative minute.
std::int64_t key_minute() {
  const std::int64_t s = clock().now_unix_seconds();
  return s < 0 ? 0 : s / 60;
}

// Requires: the table's mutex held.
void prune_uses(UseTable& t, std::int64_t minute) {
  // Up to 5000 entries cost no scan. Above that, entries from another minute go; they no longer
  // count towards a limit, so dropping them changes no answer.
  if (t.counts.size() <= kMapLimit) return;
  std::erase_if(t.counts, [minute](const auto& e) { return e.second.minute != minute; });
}

// Leaves state unset, so a refusal is told from an attempted open by having a code and no state.
MobileKeyAnswer refusal(std::string_view status, std::string_view msg, std::string_view code) {
  return MobileKeyAnswer{false, std::string(msg), std::string(status), std::string(code), std::nullopt};
}

// False when the door was opened through a key under three whole seconds ago.
bool take_cooldown(const std::string& device_key) {
  auto& t = cooldowns();
  const std::int64_t now = clock().now_unix_ms();
  // The test and the new time share one lock; with separate locks, two requests arriving together
  // could both pass.
  std::lock_guard lock(t.mutex);
  // The sweep drops exactly the entries that the test below would let through, so it cannot
  // shorten a running wait.
  if (t.last_ms.size() > kMapLimit)
    std::erase_if(t.last_ms, [now](const auto& e) { return (now - e.second) / 1000 >= 3; });
  // Integer division cuts to whole seconds: 2999 ms gives 2 and is refused, 3000 ms gives 3 and
  // passes. A refused try leaves the stored time alone, so repeated presses do not prolong the
  // wait.
  if (auto it = t.last_ms.find(device_key); it != t.last_ms.end() && (now - it->second) / 1000 <= 2) return false;
  // Stored before the door command is sent, so an open that then fails also starts the wait.
  t.last_ms[device_key] = now;
  return true;
}

// Gives day numbers, the unit open_now passes for today. A stored date that does not parse is
// skipped; a failed query is an error.
Result<std::vector<std::int32_t>> load_all_holiday_days(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT date FROM holiday_dates"));
  std::vector<std::int32_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    if (auto d = event::parse_holiday_date(row.text(0))) out.push_back(d->days);
  }));
  return out;
}

// Loaded once per request, so the doors of one page are judged by the same zones and holidays.
struct OpenRules {
  std::vector<event::Zone> zones;
  std::vector<std::int32_t> holidays;
};

Result<OpenRules> open_rules(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto zones, event::load_zone_records(conn));
  VEKO_TRY_ASSIGN(auto holidays, load_all_holiday_days(conn));
  return OpenRules{std::move(zones), std::move(holidays)};
}

// Callers pass h as true for a controller of model "H". The time of day goes in as seconds and the
// date as a day number, both from the same now.
bool open_now(const OpenRules& rules, const MobileKeyGrant& g, bool h, const NaiveDateTime& now) {
  return timezones::time_zone_open_now(rules.zones, rules.holidays, static_cast<unsigned>(g.zone), h, now.time.secs,
                                       now.date.days);
}

// 16 random bytes at two digits each give 32 lower-case hex characters, the shape
// is_mobile_key_token demands. Without random bytes the issue fails rather than falling back to a
// weaker source.
Result<std::string> new_token() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("無法取得亂數");
  std::string out;
  // The zero padding keeps the length fixed: byte 10 becomes "0a", not "a".
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A failed read, a missing row and an empty value all end in the fixed name, so the page has a
// heading in each case.
std::string site_name(db::Connection& conn) {
  auto v = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key='company_name'");
  return v && *v && !(*v)->empty() ? **v : std::string("Veko Roveva");
}

}  // namespace

// Shifts the Unix time by the local offset before splitting it into date and time. A time outside
// the supported range gives a default NaiveDateTime, not an error.
NaiveDateTime local_now() {
  return datetime_from_unix_seconds(clock().now_unix_seconds() + kLocalOffsetSeconds).value_or(NaiveDateTime{});
}

// Tests the shape alone: exactly 32 hex digits in either case. It says nothing about whether such
// a key was issued.
bool is_mobile_key_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Lower-cases the hex letters first, so a link whose letters were changed to capitals still finds
// its row: 'C' - 'A' + 'a' is 'c'. Issue and lookup must both hash through here.
std::string mobile_key_token_hash(std::string_view token) {
  std::string lower(token);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return sha256_hex(lower);
}

// Asks just for an unrevoked row and ignores the holder's rights. True here after a failed
// validate_mobile_key therefore points to an issued key that cannot be used now. A failed query
// gives false.
bool mobile_key_exists(db::Connection& conn, std::string_view token) {
  if (!is_mobile_key_token(token)) return false;
  auto v = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM mobile_keys WHERE token_hash=?1 AND revoked_at IS NULL)",
      mobile_key_token_hash(token));
  return v && *v != 0;
}

// Rebuilds the grant from current data on each call, so a change of rights takes effect at the
// next use without touching the key. Refusals and read errors both give nullopt; the caller cannot
// tell them apart.
std::optional<MobileKeyGrant> validate_mobile_key(db::Connection& conn, std::string_view token,
                                                  const NaiveDateTime& now) {
  auto modules = db::load_feature_modules(conn);
  if (!modules || !modules->mobile_keys || !is_mobile_key_token(token)) return std::nullopt;
  auto key = conn.prepare("SELECT id,user_no,person_id FROM mobile_keys WHERE token_hash=?1 AND revoked_at IS NULL");
  if (!key) return std::nullopt;
  key->bind_all(mobile_key_token_hash(token));
  auto row = key->step();
  if (!row || !*row) return std::nullopt;
  MobileKeyGrant g;
  g.key_id = key->int64(0);
  g.user_no = static_cast<std::uint32_t>(key->int64(1));
  g.person_id = key->int64(2);
  // A user number can pass to someone else, so the person now behind it must be the one the key
  // was issued to. A key for number 7 and person 41 stops working once number 7 leads to person
  // 58.
  auto person = db::person_id_for_user_no(conn, g.user_no);
  if (!person || !*person || **person != g.person_id) return std::nullopt;
  // The plain JOIN makes an access row in user_roveva mandatory, while the LEFT JOINs let a person
  // without a department through with an empty one. A null status counts as active.
  auto st = conn.prepare(
      "SELECT COALESCE(u.name,''),COALESCE(u.employment_status,'active'),COALESCE(hd.name,''),r.mode,r.group_id,r.zone,"
      "r.expire_enable,r.expire_y,r.expire_m,r.expire_d FROM users u JOIN user_roveva r ON r.user_no=u.user_no "
      "LEFT JOIN hr_person_assignments ha ON ha.person_id=?2 LEFT JOIN hr_departments hd ON hd.id=ha.department_id "
      "WHERE u.user_no=?1");
  if (!st) return std::nullopt;
  st->bind_all(static_cast<std::int64_t>(g.user_no), g.person_id);
  row = st->step();
  if (!row || !*row) return std::nullopt;
  g.name = st->text(0);
  g.dept = st->text(2);
  g.group_id = st->int64(4);
  g.zone = st->int64(5);
  // An inactive person, mode 0 or a zone of 256 and up ends the grant.
  if (st->text(1) == "inactive" || st->int64(3) == 0 || g.zone >= 256) return std::nullopt;
  // The year is stored as an offset from 2000: 27, 3, 15 means 2027-03-15. That day itself still
  // passes and the 16th is refused. A date that does not exist, such as 30 February, also refuses.
  if (st->int64(6) != 0) {
    auto until = date_from_ymd(static_cast<int>(2000 + st->int64(7)), static_cast<unsigned>(st->int64(8)),
                               static_cast<unsigned>(st->int64(9)));
    if (!until || *until < now.date) return std::nullopt;
  }
  // Two layers of result: the outer one fails when the query fails, which refuses; the inner one
  // is empty when there is no member profile, which sets no limit.
  auto member = conn.query_optional<std::string>(
      "SELECT COALESCE(valid_until,'') FROM member_profiles WHERE user_no=?1", static_cast<std::int64_t>(g.user_no));
  if (!member) return std::nullopt;
  // Compared as text, which follows time order because the format runs from year to second with
  // padded fields. The end is exclusive: a key valid until 10:00:00 is refused at 10:00:00.
  if (*member && !(*member)->empty() &&
      !(**member > render_to_string(renderable(now), "%Y-%m-%d %H:%M:%S")))
    return std::nullopt;
  return g;
}

// With bits 2 an H controller passes, but another model does not, as bit 0 is clear; bits 3 pass
// on both.
bool key_may_open_door(db::Connection& conn, std::int64_t group_id, std::string_view device_key,
                       std::string_view model) {
  const std::uint16_t bits = event::group_door_bits(conn, group_id, device_key);
  // A key opens the main door only; an H controller has no door bits of its own.
  return model == "H" ? bits != 0 : (bits & 1) != 0;
}

std::optional<MobileKeyPage> mobile_key_doors(db::Connection& conn, std::string_view token,
                                              const NaiveDateTime& now) {
  auto grant = validate_mobile_key(conn, token, now);
  if (!grant) return std::nullopt;
  auto rules = open_rules(conn);
  if (!rules) return std::nullopt;
  // The filter on retired_at and power_saver matches the one in mobile_key_open; change both
  // together, or the page offers doors that the open refuses.
  auto st = conn.prepare(
      "SELECT device_key,name,door_name,area,model FROM configured_devices WHERE retired_at IS NULL AND power_saver=0 "
      "ORDER BY area,CASE WHEN door_name<>'' THEN door_name ELSE name END,device_key");
  if (!st) return std::nullopt;
  struct Row {
    std::string key, name, door_name, area, model;
  };
  // Rows are gathered in full first; the rights lookups for each door then run on the same
  // connection after this walk has ended.
  std::vector<Row> rows;
  if (!st->each_row([&](db::Statement& r) { rows.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)}); }))
    return std::nullopt;
  MobileKeyPage page{site_name(conn), grant->dept, grant->name, *grant, {}, {}};
  auto shortcut = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", kShortcutUrlSetting);
  if (shortcut && *shortcut) page.shortcut_url = **shortcut;
  // A door outside the group's rights is left out, while one outside its opening hours is listed
  // with open_now false.
  for (const Row& r : rows) {
    if (!key_may_open_door(conn, grant->group_id, r.key, r.model)) continue;
    page.doors.push_back({r.key, r.door_name.empty() ? r.name : r.door_name, r.area,
                          open_now(*rules, *grant, r.model == "H", now)});
  }
  return page;
}

MobileKeyAnswer mobile_key_open(db::Connection& conn, const std::string& database_path, std::string_view token,
                                std::string_view device_key, const std::string& client) {
  // Read once, so expiry and opening hours are judged at the same instant.
  const NaiveDateTime now = local_now();
  auto grant = validate_mobile_key(conn, token, now);
  if (!grant) {
    // A live key whose holder lacks rights today is not counted; counting it would push an honest
    // client towards the limit.
    if (!mobile_key_exists(conn, token)) count_key_use(client);
    return refusal("403 Forbidden", kInvalid, "invalid");
  }
  auto model = conn.query_optional<std::string>(
      "SELECT model FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL AND power_saver=0", device_key);
  auto rules = open_rules(conn);
  // An unknown door, a failed read and a missing right share one answer, which does not tell the
  // client whether the door exists.
  if (!model || !*model || !rules || !key_may_open_door(conn, grant->group_id, device_key, **model))
    return refusal("403 Forbidden", kInvalid, "invalid");
  // Tested before the cooldown, so a press outside the opening hours does not make others wait for
  // that door.
  if (!open_now(*rules, *grant, **model == "H", now)) return refusal("403 Forbidden", "非開放時段", "outside_hours");
  if (!take_cooldown(std::string(device_key))) return refusal("429 Too Many Requests", "請稍候 3 秒再試", "cooldown");
  // When the device list cannot be read, the command still runs with an empty list, and its
  // outcome decides the answer.
  auto active = server::list_active_devices(conn);
  const auto outcome = door_commands::run_door_open(database_path, active ? *active : std::vector<server::ActiveDevice>{},
                                                    device_key, false,
                                                    door_commands::MobileKeyActor{grant->key_id, grant->user_no});
  using Tag = door_commands::DoorOpenTag;
  // An unconfirmed or failed command may still have moved the door, so both tell the user to look
  // first. Several unsuccessful outcomes carry "200 OK", so a client has to read ok and state, not
  // the status alone. Refused leaves the switch and returns the command's own text.
  switch (outcome.tag) {
    case Tag::Confirmed: return {true, "卡機已收到開門指令", "200 OK", std::nullopt, "confirmed"};
    case Tag::SentUnconfirmed:
    case Tag::Failed: return {false, "結果不明，請先看門有沒有開，不要連按", "200 OK", std::nullopt, "uncertain"};
    case Tag::NotSent: return {false, "連不到卡機，門沒有開，請稍候再按一次", "200 OK", "not_sent", "not_sent"};
    case Tag::RowNotWritten:
      return {false, "無法寫入開門紀錄；未送出命令", "500 Internal Server Error", std::nullopt, "error"};
    case Tag::Refused: break;
  }
  return {false, outcome.text, "400 Bad Request", "invalid", std::nullopt};
}

void count_key_use(const std::string& client) {
  auto& t = uses();
  const std::int64_t minute = key_minute();
  std::lock_guard lock(t.mutex);
  prune_uses(t, minute);
  // A new client starts with a default entry at minute 0, which the next line resets to the
  // current minute.
  UseCount& c = t.counts[client];
  if (c.minute != minute) c = UseCount{minute, 0};
  // Stops at the largest int, because signed overflow is undefined behaviour.
  if (c.count < std::numeric_limits<int>::max()) ++c.count;
}

// Reads without counting. mobile_key_open adds to the counts but does not ask here, so a caller
// that wants the limit must ask itself.
bool key_use_limited(const std::string& client) {
  auto& t = uses();
  const std::int64_t minute = key_minute();
  std::lock_guard lock(t.mutex);
  prune_uses(t, minute);
  auto it = t.counts.find(client);
  // 29 uses in the minute still pass, and the 30th makes this true. A count left from an earlier
  // minute is ignored, so the limit lifts when the minute changes.
  return it != t.counts.end() && it->second.minute == minute && it->second.count > 29;
}

// A door name of blanks alone falls back to the device name. Retired devices are found too; an
// unknown key or a failed read gives an empty text.
std::string door_display_name(db::Connection& conn, std::string_view device_key) {
  auto v = conn.query_optional<std::string>(
      "SELECT COALESCE(NULLIF(TRIM(door_name),''),name) FROM configured_devices WHERE device_key=?1", device_key);
  return v && *v ? **v : std::string();
}

Result<std::string> mobile_key_base_url(const ShareAddress& share) {
  // The final slash matters because issue_one appends "d/" and the token directly. A remote mode
  // without an address falls through to the refusals below.
  if (share.mode == "remote" && !share.url.empty()) return share.url.ends_with('/') ? share.url : share.url + "/";
  if (share.mode == "lan")
    return fail("手機鑰匙需要遠端網址才能從外面開門；請到「系統設定 → 訂閱、雲端與通知」開啟遠端網址");
  if (!share.reason.empty()) return fail(share.reason);
  return fail("尚未啟用遠端網址；請到「系統設定 → 訂閱、雲端與通知」開啟遠端網址");
}

namespace {

// Must run inside the caller's transaction: it revokes the old key before inserting the new one,
// and a failure between the two would otherwise leave the person with none.
Result<IssuedKey> issue_one(db::Connection& conn, std::uint32_t user_no, std::int64_t admin_id,
                            std::string_view admin_name, const std::string& base) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT COALESCE(u.name,''),COALESCE(hd.name,'') FROM users u LEFT JOIN person_identity p ON "
      "p.user_no=u.user_no AND p.retired_at IS NULL LEFT JOIN hr_person_assignments ha ON ha.person_id=p.id "
      "LEFT JOIN hr_departments hd ON hd.id=ha.department_id WHERE u.user_no=?1"));
  st.bind_all(static_cast<std::int64_t>(user_no));
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail(fmt::format("找不到用戶位置 #{} 的人員", user_no));
  IssuedKey item{user_no, st.text(0), st.text(1), {}, false, {}};
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
  if (!person) return fail(fmt::format("#{} {} 沒有有效人員身分，請重新載入", user_no, item.name));
  // Revokes by person, not by number, so a key issued to the same person under an earlier number
  // ends as well.
  VEKO_TRY_ASSIGN(int revoked, conn.execute("UPDATE mobile_keys SET revoked_at=datetime('now','+8 hours') WHERE "
                                            "person_id=?1 AND revoked_at IS NULL",
                                            *person));
  item.replaced = revoked > 0;
  VEKO_TRY_ASSIGN(std::string token, new_token());
  // The row holds the hash alone. The plain token leaves in the returned link and cannot be read
  // back later; a lost link needs a new key.
  VEKO_TRY(conn.execute("INSERT INTO mobile_keys(token_hash,user_no,person_id,created_by) VALUES(?1,?2,?3,?4)",
                        mobile_key_token_hash(token), static_cast<std::int64_t>(user_no), *person, admin_name));
  // Read before the audit entry is written, since a later insert on this connection would change
  // the value.
  const std::int64_t key_id = conn.last_insert_rowid();
  VEKO_TRY(auth::write_audit(conn, admin_id, item.replaced ? "mobile_key_reissue" : "mobile_key_issue",
                             fmt::format("user_no={} key={}", user_no, key_id), "ok"));
  item.url = fmt::format("{}d/{}?openExternalBrowser=1", base, token);
  return item;
}

}  // namespace

Result<IssueResult> issue_mobile_keys(const std::string& database_path, const std::vector<std::uint32_t>& numbers,
                                      std::int64_t admin_id, std::string_view admin_name, const ShareAddress& share) {
  if (numbers.empty()) return fail("請選擇至少一位人員");
  auto conn = db::open_database(database_path);
  if (!conn) return fail(conn.error().message, std::string(kDatabaseUnavailable));
  VEKO_TRY_ASSIGN(std::string base, mobile_key_base_url(share));
  std::vector<std::uint32_t> unique;
  // Drops repeats and keeps the order: 5, 7, 5 becomes 5, 7. A second pass over 5 would revoke the
  // key just made and return a dead link beside the live one.
  for (auto n : numbers) {
    if (n == 0) return fail("用戶位置無效");
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  }
  // Counted after repeats are gone, so 2,001 entries with one repeat are accepted.
  if (unique.size() > 2000) return fail("單次最多產生 2,000 位人員的手機鑰匙");
  IssueResult out;
  // Immediate mode takes SQLite's write lock at the start, not at the first write in the middle of
  // the batch.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
  for (auto n : unique) {
    VEKO_TRY_ASSIGN(IssuedKey item, issue_one(*conn, n, admin_id, admin_name, base));
    out.replaced += item.replaced ? 1 : 0;
    out.items.push_back(std::move(item));
  }
  if (out.items.size() == 1) out.items[0].qr_svg = share::qr_code_svg(out.items[0].url);
  // Links are returned after a successful commit, so no caller receives a link whose row was not
  // stored.
  VEKO_TRY(tx.commit());
  out.message = out.replaced == 0 ? fmt::format("已產生 {} 把手機鑰匙", out.items.size())
                                  : fmt::format("已產生 {} 把手機鑰匙（其中 {} 位已換發，舊連結失效）",
                                                out.items.size(), out.replaced);
  return out;
}

Result<bool> revoke_mobile_key(const std::string& database_path, std::uint32_t user_no, std::int64_t admin_id) {
  auto conn = db::open_database(database_path);
  if (!conn) return fail(conn.error().message, std::string(kDatabaseUnavailable));
  const auto n = static_cast<std::int64_t>(user_no);
  VEKO_TRY_ASSIGN(auto exists, conn->query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", n));
  if (!exists) return fail("找不到這位人員");
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(*conn, n));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
  int changed = 0;
  // With a person known, keys go by person or by number, which also catches those left at this
  // number by an earlier holder. Without one, the number is the sole handle.
  if (person) {
    VEKO_TRY_ASSIGN(changed, conn->execute("UPDATE mobile_keys SET revoked_at=datetime('now','+8 hours') WHERE "
                                           "revoked_at IS NULL AND (person_id=?1 OR user_no=?2)",
                                           *person, n));
  } else {
    VEKO_TRY_ASSIGN(changed, conn->execute("UPDATE mobile_keys SET revoked_at=datetime('now','+8 hours') WHERE "
                                           "revoked_at IS NULL AND user_no=?1",
                                           n));
  }
  // With no live key there is no audit entry, and the result is false, not an error.
  if (changed > 0) VEKO_TRY(auth::write_audit(*conn, admin_id, "mobile_key_revoke", fmt::format("user_no={}", n), "ok"));
  VEKO_TRY(tx.commit());
  return changed > 0;
}

// The join wants the key's person to still hold the key's number, so an unrevoked key of someone
// who has moved to another number is not listed. A null last_used_at comes back as empty text.
Result<std::vector<std::tuple<std::uint32_t, std::string, std::string>>> live_keys(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT k.user_no,k.created_at,COALESCE(k.last_used_at,'') FROM mobile_keys k JOIN person_identity p ON "
      "p.id=k.person_id AND p.retired_at IS NULL AND p.user_no=k.user_no WHERE k.revoked_at IS NULL ORDER BY k.user_no"));
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.emplace_back(static_cast<std::uint32_t>(r.int64(0)), r.text(1), r.text(2));
  }));
  return out;
}

}  // namespace veko::mobile_keys
