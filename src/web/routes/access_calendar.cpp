// The holiday and lift routes of the access group.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "attendance_calendar.h"
#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/base64.h"
#include "core/device_key.h"
#include "core/json_strict.h"
#include "core/json_text.h"
#include "core/text_units.h"
#include "db/open.h"
#include "event/apply_jobs.h"
#include "event/apply_signal.h"
#include "holidays.h"
#include "lift.h"
#include "server/operations.h"
#include "sync_preview.h"
#include "web/routes/access_internal.h"

namespace veko::web::access {
namespace {

// Converted from UTC to the local date, so the limit between past and future days used below moves
// at local midnight.
NaiveDate local_today() {
  auto now = now_utc();
  return now ? local_date_of(*now) : NaiveDate{};
}

// Keeps empty pieces: "a,,b" gives three and an empty text gives one, so callers decide whether a
// blank is skipped or refused. The pieces are views and the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(sep, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Range-checks before the cast, so -1 or 4294967296 gives nothing instead of wrapping to another
// user number.
std::optional<std::uint32_t> unsigned_param(const QueryMap& q, std::string_view name) {
  auto v = int_param(q, name);
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// An absent name means the line had no tab, which differs from a name that was sent empty.
struct HolidayEntry {
  NaiveDate date;
  std::optional<std::string> name;
};

// Reads one day per line: the date, then optionally a tab and a name. One bad date rejects the
// whole list, so a caller never stores half of it. Blank lines are skipped, but repeated dates
// count towards the limit of 800.
Result<std::vector<HolidayEntry>> holiday_entries(std::string_view items) {
  std::vector<HolidayEntry> out;
  for (std::string_view line : split(items, '\n')) {
    line = trim(line);
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    // Without a tab the position is npos, and substr(0, npos) takes the whole line as the date.
    auto date = holidays::parse_holiday_date(line.substr(0, tab));
    if (!date) return fail("日期格式不正確；未儲存");
    HolidayEntry e{*date, std::nullopt};
    if (tab != std::string_view::npos) e.name = utf8_prefix(trim(line.substr(tab + 1)), 40);
    out.push_back(std::move(e));
  }
  if (out.empty()) return fail("沒有要儲存的日期");
  if (out.size() > 800) return fail("一次最多 800 天；未儲存");
  return out;
}

// Gives the objects joined by commas without the brackets, which the caller adds. If the statement
// cannot be prepared the list is empty, so the holiday page still gets its other data.
Result<std::string> calendar_rows(db::Connection& conn) {
  auto st = conn.prepare("SELECT date,kind,shift_id,name FROM attendance_calendar ORDER BY date");
  if (!st) return std::string();
  std::string out;
  (void)st->each_row([&](db::Statement& row) {
    out += fmt::format(R"({}{{"date":{},"kind":{},"shift_id":{},"name":{}}})", out.empty() ? "" : ",",
                       json_string(row.text(0)), json_string(row.text(1)),
                       row.is_null(2) ? std::string("null") : std::to_string(row.int64(2)), json_string(row.text(3)));
  });
  return out;
}

// Shared gate for writing to and reading from a lift device. It returns the device key only if the
// car exists, its device has a model on record and that model is H; otherwise the error text says
// which condition failed.
Result<std::string> lift_write_guard(db::Connection& conn, std::int64_t car_id) {
  VEKO_TRY_ASSIGN(auto key, conn.query_optional<std::string>("SELECT device_key FROM lift_cars WHERE id=?1", car_id));
  if (!key) return fail("找不到這部電梯，請重新整理");
  VEKO_TRY_ASSIGN(auto model, lift::device_model_or_e(conn, *key));
  if (!model) return fail("電梯卡機已停用或不在設定內");
  if (*model != "H") return fail("E 系列電梯樓層尚未真機驗證，不能寫入或讀回（設定已存電腦）");
  return *key;
}

}  // namespace

ApiResponse holidays_list(const ApiRequest& r) {
  // The VEKO_TRY macros leave the enclosing function on failure, so the work sits in a lambda
  // returning Result, and body_or_message() turns its error into an answer. Other handlers here
  // use the same shape.
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // Read once, so the bounds and the counted window refer to the same day even if midnight
    // passes in between.
    const NaiveDate today = local_today();
    const auto [from, until] = holidays::holiday_window_bounds(today);
    VEKO_TRY_ASSIGN(auto window, holidays::load_holiday_dates_window(conn, today));
    VEKO_TRY_ASSIGN(auto calendar, calendar_rows(conn));
    VEKO_TRY_ASSIGN(auto dates, holidays::load_holiday_dates(conn));
    // The upper bound is exclusive but the page shows the last day included: an end of 2027-01-01
    // is reported as 2026-12-31.
    const NaiveDate last = date_pred(until).value_or(until);
    return fmt::format(
        R"({{"ok":true,"today":"{}","dates":{},"attendance_calendar":[{}],"window":{{"from":"{}","to":"{}","count":{}}},)"
        R"("cap":{{"e":120,"h":120}},"national_years":[2026, 2027]}})",
        write_date(today), dates, calendar, write_date(from), write_date(last), window.size());
  }();
  return body_or_message(body);
}

ApiResponse holiday_national(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto year = int_param(q, "year");
  if (!year || *year < 2026 || *year > 2099) return message(false, "年份不正確");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto sources, holidays::holiday_sources(conn));
    VEKO_TRY_ASSIGN(auto found, holidays::national_holidays_for_year(static_cast<int>(*year),
                                                                     roveva_param(q, "online") == "1", sources));
    std::string items, workdays;
    for (const auto& it : found.first) {
      // Make-up workdays go into their own list; every other kind is reported as a holiday item.
      std::string& list = it.kind == "workday" ? workdays : items;
      list += fmt::format(R"({}{{"date":"{}","name":{}}})", list.empty() ? "" : ",", write_date(it.date),
                          json_string(it.name));
    }
    return fmt::format(R"({{"ok":true,"year":{},"source":{},"items":[{}],"workdays":[{}]}})", *year,
                       json_string(found.second), items, workdays);
  }();
  return body_or_message(body);
}

// Stores the days on the computer only; sending them to devices is holiday_apply()'s job. The door
// holiday list and the attendance calendar change in one transaction.
ApiResponse holiday_save(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  // Leaving kind out means holiday, while sending it empty is refused by the next check.
  std::string kind = q.contains("kind") ? std::string(trim(roveva_param(q, "kind"))) : std::string("holiday");
  if (kind != "holiday" && kind != "workday" && kind != "rest" && kind != "shift")
    return message(false, "日期類型無效；未儲存");
  const bool sync = roveva_param(q, "sync_attendance") == "1";
  std::optional<std::int64_t> shift_id;
  // A blank shift ID means none was chosen; text that is not a number is refused instead of being
  // treated as blank.
  if (!trim(roveva_param(q, "shift_id")).empty()) {
    shift_id = int_param(q, "shift_id");
    if (!shift_id) return message(false, "班別 ID 格式不正確");
  }
  auto entries = holiday_entries(roveva_param(q, "items"));
  if (!entries) return message(false, entries.error().message);
  auto past = [&]() -> Result<std::size_t> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    const NaiveDate today = local_today();
    // Immediate takes the write lock at the start, so the changes below cannot be interleaved with
    // another writer.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    std::vector<NaiveDate> dates;
    std::vector<std::pair<NaiveDate, std::optional<std::string>>> named;
    for (const auto& e : *entries) dates.push_back(e.date), named.emplace_back(e.date, e.name);
    // The door list follows only two kinds: holiday adds the dates and workday removes them. Rest
    // and shift leave it alone and reach just the attendance calendar.
    if (kind == "holiday") VEKO_TRY(holidays::insert_holiday_dates(conn, named));
    if (kind == "workday") VEKO_TRY(holidays::delete_holiday_dates(conn, dates));
    std::size_t counted = 0;
    // A plain holiday touches attendance only when sync is asked for; the other kinds always do.
    if (sync || kind != "holiday")
      for (const auto& e : *entries) {
        // Today and earlier days are counted but not written, so attendance already worked is not
        // reinterpreted. With today at 10 May, a workday entry for 9, 10 and 11 May writes only
        // the 11th and returns 2.
        if (e.date <= today) {
          ++counted;
          continue;
        }
        VEKO_TRY(attendance_calendar::save_calendar_exception(conn, write_date(e.date), kind, shift_id,
                                                             e.name.value_or(""), today));
      }
    // Inside the transaction, so the change and its audit row are stored together or not at all.
    VEKO_TRY(auth::write_audit(conn, r.session.id, "holiday_save", fmt::format("{} {} 天", kind, entries->size()), "ok"));
    VEKO_TRY(tx.commit());
    return counted;
  }();
  if (!past) return message(false, past.error().message);
  if (*past > 0) return message(true, fmt::format("已儲存（{} 天為今日或過去日期，僅保留門禁設定、未改寫考勤歷史）", *past));
  return message(true, "已儲存在電腦");
}

ApiResponse holiday_delete(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  const bool sync = roveva_param(q, "sync_attendance") == "1";
  std::vector<NaiveDate> dates;
  // Kept in a named variable because split() returns views into it.
  const std::string text = roveva_param(q, "dates");
  for (std::string_view piece : split(text, ',')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto d = holidays::parse_holiday_date(piece);
    // Nothing has been opened or changed yet, so one bad date leaves everything as it was.
    if (!d) return message(false, "日期格式不正確；未變更");
    dates.push_back(*d);
  }
  auto done = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    const NaiveDate today = local_today();
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY(holidays::delete_holiday_dates(conn, dates));
    // The door list loses all the given dates, the attendance calendar only the future ones. The
    // outcome of this second removal is ignored and does not undo the first.
    if (sync)
      for (const auto& d : dates)
        if (d > today) (void)attendance_calendar::delete_calendar_exception(conn, write_date(d), today);
    VEKO_TRY(auth::write_audit(conn, r.session.id, "holiday_delete", fmt::format("{} 天", dates.size()), "ok"));
    return tx.commit();
  }();
  if (!done) return message(false, done.error().message);
  return message(true, "已儲存在電腦");
}

// Sends the stored holiday table to one device, or to all active ones if none is named. Devices
// are written one after another, and a failure on one does not stop the rest.
ApiResponse holiday_apply(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  const std::string device = roveva_param(q, "device");
  const bool has_token = q.contains("preview_token");
  // Naming a device requires the token from the preview; without a device the token is optional
  // but is still checked when sent.
  if (!device.empty() && !has_token) return message(false, "指定卡機套用缺少預覽 token；請重新預覽，未連線設備");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto days = [&]() -> Result<std::vector<protocol::MonthDay>> {
    // One read transaction covers the fingerprint and the days, so the days sent are those the
    // token was compared with. It ends with the lambda, before the slow device traffic begins.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Deferred));
    if (has_token) {
      VEKO_TRY_ASSIGN(auto token, veko::device_sync_config_fingerprint(*conn));
      if (token != roveva_param(q, "preview_token")) return fail("時段或假日設定在預覽後已變更；請重新預覽，未傳送卡機命令");
    }
    return holidays::holiday_days_for_device(*conn);
  }();
  if (!days) return message(false, days.error().message);
  auto active = active_devices(*conn);
  if (!active) return message(false, active.error().message);
  std::string results;
  bool all_ok = true, any = false;
  for (const auto& d : *active) {
    const std::string key = device_key(d.address, d.node);
    if (!device.empty() && key != device) continue;
    any = true;
    // H devices take a separate write command that also needs the number of days; other models use
    // the E command.
    const auto o = server::device_model(*conn, key) == "H" ? server::write_holidays_h(d.address, d.node, *days, days->size())
                                                           : server::write_holidays_e(d.address, d.node, *days);
    // Only a write verified by reading back counts as success; any other outcome makes the overall
    // answer false, with the reason listed under its device.
    all_ok = all_ok && o == server::WriteOutcome::Verified;
    results += fmt::format(R"({}{{"device":{},"ok":{},"msg":{}}})", results.empty() ? "" : ",", json_string(key),
                           o == server::WriteOutcome::Verified, json_string(readback_outcome_text(static_cast<int>(o))));
  }
  // Also reached when no device was named and the active list is empty.
  if (!any) return message(false, "指定卡機不在目前使用中的設備清單");
  return ok_body(fmt::format(R"({{"ok":{},"msg":"{}","targets":[{}]}})", all_ok,
                             all_ok ? "假日表已下載並讀回核對" : "部分卡機未完成，見各結果", results));
}

ApiResponse lifts_list(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto json, lift::lift_settings_json(conn));
    return dump_compact(json);
  }();
  return body_or_message(body);
}

ApiResponse lifts_export(const ApiRequest& r) {
  auto id = int_param(params_of(r), "id");
  if (!id) return message(false, "電梯編號無效");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto file, lift::lift_floor_file(conn, *id));
    // A failed query has already returned above; an empty result here means the car does not
    // exist.
    if (!file) return fail("找不到這部電梯，請重新整理");
    (void)auth::write_audit(conn, r.session.id, "lift_export", fmt::format("電梯 #{}", *id), file->name);
    // The Base64 text needs no JSON escaping, unlike the file name.
    return fmt::format(R"({{"ok":true,"name":{},"mime":"text/plain","b64":"{}"}})", json_string(file->name),
                       base64_encode(file->bytes));
  }();
  return body_or_message(body);
}

ApiResponse lifts_save(const ApiRequest& r) {
  auto car = parse_json_strict(roveva_param(params_of(r), "data"));
  if (!car) return message(false, "資料格式錯誤");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // Saves to the database only. The audit row is written afterwards and its failure does not turn
  // a finished save into an error.
  auto id = lift::save_lift_car(*conn, *car);
  if (!id) return message(false, id.error().message);
  (void)auth::write_audit(*conn, r.session.id, "lift_save", fmt::format("電梯 #{}", *id), "ok");
  return ok_body(fmt::format(R"({{"ok":true,"id":{},"msg":"已儲存電梯設定；人員樓層要「同步卡機」才寫入"}})", *id));
}

// Queues a lift write instead of talking to the device: it validates the range or user list,
// checks the device, records a job in one transaction and then wakes the dispatcher. A job row is
// kept even when the device is offline or busy.
ApiResponse lifts_write(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto id = int_param(q, "id");
  // Both ends are required even with a user list, although the list then replaces them.
  auto from = unsigned_param(q, "from"), to = unsigned_param(q, "to");
  if (!id || !from || !to) return message(false, "請填寫入範圍");
  std::optional<std::vector<std::uint32_t>> list;
  if (const std::string users = roveva_param(q, "users"); !users.empty()) {
    list.emplace();
    for (std::string_view piece : split(users, ',')) {
      piece = trim(piece);
      // Parsed as 64 bits and then compared with the 32-bit limit, so 4294967296 is refused. An
      // empty piece is an error too, so "5,,7" fails.
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || v > 4294967295ULL)
        return message(false, "用戶清單無效");
      list->push_back(static_cast<std::uint32_t>(v));
    }
    // The limit applies before duplicates are removed.
    if (list->empty() || list->size() > 5000) return message(false, "用戶清單無效");
    // Sorting is needed both for unique() and for the span: "9,3,9,5" becomes 3, 5, 9 with from 3
    // and to 9.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    from = list->front(), to = list->back();
  }
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // The remember option counts only for a typed range; the span of a user list is not saved. From
  // here on the returned bounds are used, not the raw input.
  auto bounds = !list && roveva_param(q, "remember") == "1" ? lift::save_lift_range(*conn, *from, *to)
                                                             : lift::lift_range_bounds(*from, *to);
  if (!bounds) return message(false, bounds.error().message);
  const auto [first, last] = *bounds;
  auto key = lift_write_guard(*conn, *id);
  if (!key) return message(false, key.error().message);
  const std::string shortl = !list ? fmt::format("用戶 {}～{}", first, last)
                             : list->size() == 1 ? fmt::format("用戶 {}", first)
                                                 : fmt::format("{} 位用戶", list->size());
  std::string joined;
  if (list)
    for (auto u : *list) joined += fmt::format("{}{}", joined.empty() ? "" : ",", u);
  enum class Queued { Offline, Busy, Yes };
  auto job = [&]() -> Result<std::pair<std::int64_t, Queued>> {
    // The busy check and the insert share one write lock, so two simultaneous requests cannot both
    // find the device free and queue the same write.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    VEKO_TRY(conn->execute("INSERT INTO apply_jobs(label,actor_id) VALUES(?1,?2)",
                           "電梯寫入：" + shortl, r.session.id));
    const std::int64_t job_id = conn->last_insert_rowid();
    Queued queued = Queued::Yes;
    VEKO_TRY_ASSIGN(auto reason, event::device_skip_reason(*conn, *key));
    if (reason) {
      queued = Queued::Offline;
      VEKO_TRY(conn->execute("INSERT INTO apply_run_devices(job_id,device_key,status,pending,msg) VALUES(?1,?2,'offline',"
                             "0,?3)",
                             job_id, *key, *reason));
    } else {
      // An item queued below is stored under its first user number, so the second probe finds an
      // open write with the same start. The first probe looks for one stored under 0.
      VEKO_TRY_ASSIGN(bool busy0, event::has_open_apply_item(*conn, *key, "lift", 0));
      VEKO_TRY_ASSIGN(bool busy1, event::has_open_apply_item(*conn, *key, "lift", first));
      if (busy0 || busy1) {
        queued = Queued::Busy;
        VEKO_TRY(conn->execute("INSERT INTO apply_run_devices(job_id,device_key,status,pending,msg) VALUES(?1,?2,"
                               "'nothing',0,'電梯樓層已有進行中的寫入，未重複排入')",
                               job_id, *key));
      } else {
        // The range is spread over two columns, user_no for its start and lift_to for its end. For
        // users 3, 5 and 9 these are 3 and 9 with "3,5,9" in lift_users; a plain range leaves
        // lift_users null.
        VEKO_TRY(conn->execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,kind,lift_to,"
                               "lift_users) VALUES(?1,?2,?3,'range','queued','lift',?4,?5)",
                               job_id, static_cast<std::int64_t>(first), *key, static_cast<std::int64_t>(last),
                               list ? std::optional<std::string>(joined) : std::nullopt));
        VEKO_TRY(conn->execute("INSERT INTO apply_run_devices(job_id,device_key,status,pending,msg) VALUES(?1,?2,"
                               "'queued',0,'')",
                               job_id, *key));
      }
    }
    // Exactly one of the three counts is 1, because a job here concerns a single device.
    event::ApplyJobResult summary{job_id, queued == Queued::Yes ? 1u : 0u, queued == Queued::Offline ? 1u : 0u,
                                  queued == Queued::Busy ? 1u : 0u};
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "lift_write", fmt::format("電梯 #{} {}", *id, shortl),
                               event::apply_summary_text(summary)));
    VEKO_TRY(tx.commit());
    return std::pair{job_id, queued};
  }();
  if (!job) return message(false, job.error().message);
  // Must come after the commit; a dispatcher woken earlier could look before the new item is
  // visible.
  if (job->second == Queued::Yes) event::wake_apply_dispatcher();
  const std::string msg = job->second == Queued::Offline ? std::string("電梯卡機離線，未寫入；連線後再寫入")
                          : job->second == Queued::Busy  ? std::string("電梯樓層已有進行中的寫入，請稍候")
                                                         : fmt::format("寫入中：{}…", shortl);
  // The answer is ok even if the device was offline or busy; the queued field tells whether a
  // write will follow.
  return ok_body(fmt::format(R"({{"ok":true,"job":{},"queued":{},"msg":{}}})", job->first,
                             job->second == Queued::Yes ? 1 : 0, json_string(msg)));
}

// Reads floor data straight from the device and returns only the users whose data differs from the
// computer's. It changes nothing on the device.
ApiResponse lifts_read(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto id = int_param(q, "id");
  auto from = unsigned_param(q, "from"), to = unsigned_param(q, "to");
  if (!id || !from || !to) return message(false, "請填讀回範圍");
  const std::string rem = roveva_param(q, "remember");
  // Remembering is on by default here, unlike in lifts_write(): a missing value or "1" saves the
  // range, an empty value or "0" does not.
  const bool remember = !q.contains("remember") || rem.size() > 1 || (rem.size() == 1 && rem != "0");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto bounds = remember ? lift::save_lift_range(*conn, *from, *to) : lift::lift_range_bounds(*from, *to);
  if (!bounds) return message(false, bounds.error().message);
  const auto [first, last] = *bounds;
  auto key = lift_write_guard(*conn, *id);
  if (!key) return message(false, key.error().message);
  // There are three outcomes: the check itself failed, it gave a reason to skip the device, or it
  // gave none and the device can be contacted.
  auto reason = event::device_skip_reason(*conn, *key);
  if (!reason) return message(false, reason.error().message);
  if (*reason) return message(false, "電梯卡機離線或目前無法連線，未讀回");
  auto active = active_devices(*conn);
  if (!active) return message(false, active.error().message);
  auto device = find_device_entry(*active, *key);
  if (!device) return message(false, "電梯卡機已停用或不在設定內");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto bits, lift::lift_floor_bits(*conn, *key));
    VEKO_TRY_ASSIGN(auto st, conn->prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE user_no BETWEEN ?1 AND ?2"));
    st.bind_all(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
    // Only numbers that belong to a stored user are compared, so leftovers on unused positions are
    // not reported.
    std::map<std::uint32_t, std::string> people;
    VEKO_TRY(st.each_row([&](db::Statement& row) { people[static_cast<std::uint32_t>(row.int64(0))] = row.text(1); }));
    std::string rows;
    int reads = 0;
    // The device is read in blocks of eight users, so the start is rounded down to a multiple of
    // 8. For 13 to 18 the blocks begin at 8 and 16, giving two reads.
    for (std::uint32_t b = first & ~7u; b <= last; b += 8) {
      VEKO_TRY_ASSIGN(auto address, lift::lift_block_address(b));
      auto block = server::read_eeprom_locked(device->address, device->node, address, lift::kLiftBlockBytes);
      // A short block is refused before it is indexed, and one failed block discards the whole
      // result, so a partial comparison is never shown as complete.
      if (!block || block->size() < lift::kLiftBlockBytes) return fail(fmt::format("讀取第 {}～{} 位樓層失敗", b, b + 7));
      ++reads;
      for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t pos = b + i;
        // The first and last block can reach beyond the requested range, so their outer positions
        // are dropped.
        if (pos < first || pos > last || !people.contains(pos)) continue;
        const auto* m = &(*block)[i * 4];
        // Four bytes per user, lowest first: 01 02 00 00 gives 513. The top byte is made unsigned
        // before the shift, since a value of 0x80 or more would not fit a signed int.
        const std::uint32_t held = m[0] | m[1] << 8 | m[2] << 16 | static_cast<std::uint32_t>(m[3]) << 24;
        auto it = bits.find(pos);
        // A user without stored floors is expected to hold 0, so floors left on the device show up
        // as a difference.
        const std::uint32_t want = it == bits.end() ? 0 : it->second;
        if (held != want)
          rows += fmt::format(R"({}{{"user_no":{},"name":{},"pc":{},"device":{}}})", rows.empty() ? "" : ",", pos,
                              json_string(people[pos]), want, held);
      }
    }
    return fmt::format(R"({{"ok":true,"rows":[{}],"reads":{}}})", rows, reads);
  }();
  return body_or_message(body);
}

ApiResponse lifts_delete(const ApiRequest& r) {
  auto id = int_param(params_of(r), "id");
  if (!id) return message(false, "電梯編號無效");
  auto done = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    // Floor rows go first, so none is left pointing at a deleted car.
    VEKO_TRY(conn.execute("DELETE FROM lift_floors WHERE car_id=?1", *id));
    VEKO_TRY_ASSIGN(int gone, conn.execute("DELETE FROM lift_cars WHERE id=?1", *id));
    // Returns before the commit, so a wrong ID leaves neither a deletion nor an audit row behind.
    if (gone == 0) return fail("找不到這部電梯，請重新整理");
    VEKO_TRY(auth::write_audit(conn, r.session.id, "lift_delete", fmt::format("電梯 #{}", *id), "ok"));
    return tx.commit();
  }();
  if (!done) return message(false, done.error().message);
  return message(true, "已刪除電梯設定；卡機上的樓層資料不會自動清除");
}

}  // namespace veko::web::access
