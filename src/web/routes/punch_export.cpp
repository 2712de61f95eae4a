/*
 * Answers the punch export requests: settings, the state and retry of the automatic export, a
 * folder test, and manual exports as a preview, a download or files in the saved folder. The
 * dispatcher at the end picks a handler by path and method. Manual exports share one path: the
 * request members and the settings in force become a ManualExport, the punches of its range are
 * queried, and render turns them into files. Saving settings, retrying and writing to the folder
 * can also change the stored status, which is loaded, altered and saved back as a whole.
 */
#include "web/routes/punch_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "auth/rights.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/base64.h"
#include "core/json_strict.h"
#include "db/settings.h"
#include "protocol/big5.h"
#include "punch_export/answers.h"
#include "punch_export/auto_export.h"
#include "punch_export/folder.h"
#include "punch_export/render.h"
#include "punch_export/settings.h"
#include "xlsx/zip.h"

namespace veko::web {
namespace {

using nlohmann::json;
namespace pe = punch_export;

constexpr std::string_view kPrefix = "/api/punch-export/";
constexpr std::string_view kNoPermission = "需要門禁、考勤或系統權限才能匯出刷卡紀錄";
constexpr std::string_view kNeedSystem = "變更轉存路徑需要系統管理員權限";

bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

// By default dump throws on text that is not valid UTF-8. With the replace handler such bytes
// become replacement characters, so an odd name or system message cannot break the answer.
std::string answer_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
ApiResponse ok_json(const json& j) { return json_answer("200 OK", answer_text(j)); }

// Keeps the settings together with where they came from, because the defaults alone would look the
// same as a saved copy of them.
struct InForce {
  pe::SavedSettings settings;
  bool saved = false;
  std::string_view source() const { return saved ? "saved" : "default"; }
};

// Having nothing stored is not an error: it gives default settings with saved false. Only a failed
// load is passed on.
Result<InForce> settings_in_force(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored, pe::load_export_settings(conn));
  if (!stored) return InForce{};
  return InForce{std::move(*stored), true};
}

// Rows are collected apart from the empty list, so a read that fails midway yields an empty list
// and not half of one. Retired devices are included and carry their retired_at.
json device_options(db::Connection& conn) {
  json list = json::array();
  auto st = conn.prepare("SELECT device_key,node,name,retired_at FROM configured_devices ORDER BY node,name,device_key");
  if (!st) return list;
  json rows = json::array();
  auto r = st->each_row([&](db::Statement& row) {
    rows.push_back(json{{"key", row.text(0)},
                        {"node", row.opt_int64(1) ? json(*row.opt_int64(1)) : json(nullptr)},
                        {"name", row.text(2)},
                        {"retired_at", row.opt_text(3) ? json(*row.opt_text(3)) : json(nullptr)}});
  });
  return r ? rows : list;
}

// Empty when the clock does not give a usable time. Callers that must stamp a status refuse the
// request in that case.
std::optional<NaiveDateTime> local_now() {
  auto now = now_utc();
  if (!now) return std::nullopt;
  return to_local(*now);
}

std::string stamp_of(const NaiveDateTime& dt) { return render_to_string(renderable(dt), "%Y-%m-%d %H:%M:%S"); }

// Members of a request: a JSON object body, or (GET) the query.
struct Members {
  // Only one of body and query is filled, and from_query tells which. A body that did not parse
  // stays empty, and its members then read as empty text.
  std::optional<OrderedJson> body;
  QueryMap query;
  bool from_query = false;

  // A missing member and one that is not a string both read as empty text, so a JSON number sent
  // for a date is treated as if it had been left out.
  std::string text(std::string_view key) const {
    if (from_query) {
      auto it = query.find(std::string(key));
      return it == query.end() ? std::string() : it->second;
    }
    if (!body || !body->is_object()) return {};
    auto it = body->find(std::string(key));
    if (it == body->end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return {};
  }

  // The settings member as JSON text (an object is written back out).
  std::string settings_text() const {
    // A query can carry the settings only as text, while a body may hold an object or text. All of
    // them leave here as text, so manual_export has a single form to read.
    if (from_query) return text("settings");
    if (!body || !body->is_object()) return {};
    auto it = body->find("settings");
    if (it == body->end()) return {};
    if (it->is_object()) return it->dump(-1, ' ', false, json::error_handler_t::replace);
    if (it->is_string()) return it->get<std::string>();
    return {};
  }
};

// A parse error is not reported here. It shows up later, when the members that are needed turn out
// to be empty.
Members members_of(const ApiRequest& r) {
  Members m;
  if (r.method == "GET") {
    m.query = parse_query(r.query);
    m.from_query = true;
  } else if (auto j = parse_json_strict(r.body)) {
    m.body = std::move(*j);
  }
  return m;
}

// The label names the field in the message, so the start and end dates share this check and still
// give different errors.
Result<NaiveDate> parse_export_date(std::string_view text, std::string_view label) {
  if (auto d = parse_ymd(pe::trim_blank(text))) return *d;
  return fail(fmt::format("{}要是 YYYY-MM-DD", label));
}

// The match is exact after trimming, so "Excel" is refused. Blank text means software here, but
// manual_export handles a blank format itself and uses the stored one.
Result<pe::ExportFormat> parse_export_format(std::string_view text) {
  const std::string_view t = pe::trim_blank(text);
  if (t.empty() || t == "software") return pe::ExportFormat::software;
  if (t == "excel") return pe::ExportFormat::excel;
  return fail("匯出格式要是 software 或 excel");
}

// A failed audit write is ignored and does not change the answer to the request.
void write_audit_row(const ApiRequest& r, std::string_view action, std::string_view target, std::string_view outcome) {
  (void)auth::write_audit(r.connection, r.session.id, action, target, outcome);
}

// Starts from the stored status, so the time, files and row count of the last good run survive a
// failure. When attempted is given it replaces the pending days. Without it they stay as they
// were, which suits a manual export that has nothing to do with them. The status is returned even
// if saving it failed.
pe::AutoExportStatus record_failure(db::Connection& conn, const NaiveDateTime& now, std::string_view trigger,
                                    const Error& e, const std::optional<std::set<NaiveDate>>& attempted) {
  auto status = pe::load_auto_export_status(conn);
  status.status = "failed";
  status.last_run_at = stamp_of(now);
  status.last_trigger = trigger;
  status.detail = pe::status_detail(e.message);
  if (attempted) status.pending_days = pe::pending_texts(*attempted);
  (void)pe::save_auto_export_status(conn, status);
  return status;
}

// The two flags are for runs that cover the automatic export's own days. clear_pending may be set
// only when the pending days were part of the run, and daily_today records today as the last daily
// date. A manual export passes false for both.
pe::AutoExportStatus record_success(db::Connection& conn, const NaiveDateTime& now, std::string_view trigger,
                                    const std::vector<std::string>& files, std::size_t rows, bool clear_pending,
                                    bool daily_today) {
  auto status = pe::load_auto_export_status(conn);
  status.status = "ok";
  // Both times come from one stamp, so after a good run they are equal. After a later failure
  // last_ok_at lags behind last_run_at.
  status.last_run_at = status.last_ok_at = stamp_of(now);
  status.last_trigger = trigger;
  status.last_files = files;
  status.last_rows = rows;
  status.detail.clear();
  if (clear_pending) status.pending_days.clear();
  if (daily_today) status.last_daily_date = write_date(now.date);
  (void)pe::save_auto_export_status(conn, status);
  return status;
}

bool can_punch_export(const auth::Session& s) { return auth::may_export_punches(s); }

// GET /settings
ApiResponse get_settings(const ApiRequest& r) {
  const json devices = device_options(r.connection);
  auto in_force = settings_in_force(r.connection);
  if (!in_force) return json_bad_request(in_force.error().message);
  const auto status = pe::load_auto_export_status(r.connection);
  return ok_json(pe::export_options_json(in_force->settings, in_force->source(), status, devices));
}

// Whether the saved document changes what lands in the folder.
bool changes_output(const std::optional<pe::SavedSettings>& stored, const pe::SavedSettings& next) {
  // With nothing stored, or with no automatic mode on before, any save counts as a change.
  if (!stored || !stored->auto_export.any_mode()) return true;
  // Folders are compared trimmed, so a trailing blank alone is no change. Switching between
  // automatic modes is not compared either: it leads to a wake-up and not to queued days.
  return pe::trim_blank(stored->auto_export.dir) != pe::trim_blank(next.auto_export.dir) ||
         stored->format != next.format || !(stored->software == next.software);
}

// The order matters: parse, fill in from the stored settings, check who may change the folder,
// validate, and only then write. A request refused by one of these checks leaves the stored
// settings untouched. The automatic export is told after the write, so it can find the new
// settings.
ApiResponse post_settings(const ApiRequest& r) {
  const json devices = device_options(r.connection);
  auto body = parse_json_strict(r.body);
  if (!body) return json_bad_request(fmt::format("匯出設定格式不對：{}", body.error().message));
  auto next = pe::read_saved_settings_json(*body);
  if (!next) return json_bad_request(fmt::format("匯出設定格式不對：{}", next.error().message));
  // This has to be read from the raw body, because the parsed settings have an auto_export member
  // whether or not the request sent one.
  const bool has_auto = body->is_object() && body->contains("auto");
  auto stored = pe::load_export_settings(r.connection);
  if (!stored) return json_bad_request(stored.error().message);

  // Without the attendance module the mobile and correction choices in the request are ignored.
  // The stored ones are kept, or the defaults if nothing is stored, so saving with the module off
  // does not lose them.
  if (!r.modules.attendance) {
    const pe::ExportSettings keep = *stored ? (*stored)->software : pe::default_export_settings();
    next->software.include_mobile = keep.include_mobile;
    next->software.mobile_node = keep.mobile_node;
    next->software.include_corrections = keep.include_corrections;
    next->software.correction_node = keep.correction_node;
  }
  // A document without "auto" keeps the stored automatic export. This must come before the folder
  // comparison below, or such a save would look like an attempt to clear the folder.
  if (*stored && !has_auto) next->auto_export = (*stored)->auto_export;
  next->auto_export.dir = std::string(pe::trim_blank(next->auto_export.dir));
  const std::string stored_dir = *stored ? std::string(pe::trim_blank((*stored)->auto_export.dir)) : std::string();

  // Changing the folder takes the system permission and a request that is not remote. Others may
  // still save everything else, as long as the trimmed folder equals the stored one: " /srv/out "
  // passes when "/srv/out" is stored.
  if (!holds(r.session, "system") || r.remote) {
    if (next->auto_export.dir != stored_dir) return json_bad_request(kNeedSystem);
    // The folder equals the stored one at this point, so an empty stored folder means an automatic
    // mode would have nowhere to write.
    if (next->auto_export.any_mode() && stored_dir.empty()) return json_bad_request("請先由系統管理員設定轉存路徑");
  }
  if (auto bad = pe::validate_export_settings(next->software)) return json_bad_request(*bad);
  if (auto bad = pe::validate_auto_export_settings(next->auto_export)) return json_bad_request(*bad);
  // An empty folder skips this check, since automatic export can be left without one.
  if (!next->auto_export.dir.empty())
    if (auto ok = pe::check_export_folder(next->auto_export.dir, r.database_path); !ok)
      return json_bad_request(ok.error().message);

  if (auto ok = db::write_setting(r.connection, pe::kSettingsKey, pe::saved_settings_text(*next)); !ok)
    return json_bad_request(fmt::format("無法儲存匯出設定：{}", ok.error().message));

  if (next->auto_export.any_mode() && !next->auto_export.dir.empty()) {
    // The comparison uses the settings loaded before the write. Loading them again here would
    // compare the new settings with themselves.
    if (changes_output(*stored, *next)) {
      const auto now = local_now();
      std::vector<NaiveDate> days;
      if (now) days = pe::export_day_span(std::nullopt, now->date, 0);
      pe::auto_export_queue().add_save_days(days);
    } else {
      pe::wake_auto_export();
    }
  } else {
    // Without a mode or a folder nothing is left to catch up on, so the status becomes idle and
    // the pending days are dropped. The record of the last run stays. The status is saved before
    // the wake-up, so the export does not start from the old one.
    auto status = pe::load_auto_export_status(r.connection);
    status.status = "idle";
    status.detail.clear();
    status.pending_days.clear();
    if (auto ok = pe::save_auto_export_status(r.connection, status); !ok) return json_bad_request(ok.error().message);
    pe::wake_auto_export();
  }
  write_audit_row(r, "punch_export_settings", pe::kSettingsKey, r.body);
  return ok_json(pe::export_options_json(*next, "saved", pe::load_auto_export_status(r.connection), devices));
}

ApiResponse get_status(const ApiRequest& r) {
  auto j = pe::auto_export_status_json(r.connection);
  if (!j) return json_bad_request(j.error().message);
  return ok_json(*j);
}

// Exports the pending days together with the days that are due now, in one run. It needs saved
// settings with a folder, because the defaults do not count as a choice.
ApiResponse post_retry(const ApiRequest& r) {
  auto in_force = settings_in_force(r.connection);
  if (!in_force) return json_bad_request(in_force.error().message);
  const pe::SavedSettings& s = in_force->settings;
  if (!in_force->saved || pe::trim_blank(s.auto_export.dir).empty()) return json_bad_request("尚未設定並儲存轉存資料夾");
  if (auto bad = pe::validate_export_settings(s.software)) return json_bad_request(*bad);
  if (auto ok = pe::validate_export_dir(s.auto_export.dir); !ok) return json_bad_request(ok.error().message);
  // Taken once before the export, so the day range and the recorded times agree even if the run
  // passes midnight.
  const auto now = local_now();
  if (!now) return json_bad_request("系統時鐘超出範圍");

  const auto status = pe::load_auto_export_status(r.connection);
  const auto pending = pe::parse_pending_days(status.pending_days);
  // The set sorts the days and drops duplicates, so a day that is both pending and in the span
  // below is exported once.
  std::set<NaiveDate> days(pending.begin(), pending.end());
  std::optional<NaiveDate> last_daily;
  if (auto d = parse_ymd(status.last_daily_date)) last_daily = *d;
  // With daily export on, the span is worked out from the last daily date, which is empty if none
  // was recorded or its text is not a date. Otherwise no earlier date is passed.
  const auto span = s.auto_export.daily ? pe::export_day_span(last_daily, now->date, 30)
                                        : pe::export_day_span(std::nullopt, now->date, 0);
  days.insert(span.begin(), span.end());

  auto result = pe::export_days_to_folder(r.connection, r.database_path, s, {days.begin(), days.end()});
  if (!result) {
    // All days of this attempt become the pending ones, so the next retry takes them up again,
    // including those that were not pending before.
    record_failure(r.connection, *now, "retry", result.error(), days);
    return json_bad_request(result.error().message);
  }
  // The pending days can be cleared because each of them was put into the set above. Today counts
  // as done for the daily export only if that mode is on.
  const auto saved = record_success(r.connection, *now, "retry", result->files, result->rows, true, s.auto_export.daily);
  write_audit_row(r, "punch_export_retry", "pending", fmt::format("{} 列 {} 檔", result->rows, result->files.size()));
  const std::string msg = result->files.empty()
                              ? std::string("已完成補轉檢查（目前無需寫入的新刷卡）")
                              : fmt::format("已補轉 {} 個檔（共 {} 列）", result->files.size(), result->rows);
  return ok_json(json{{"ok", true},
                      {"files", result->files},
                      {"count", result->rows},
                      {"auto_status", pe::auto_status_json(saved)},
                      {"msg", msg}});
}

ApiResponse post_test_path(const ApiRequest& r) {
  // It creates folders on the host: only an administrator on the local network.
  if (!holds(r.session, "system") || r.remote) return json_forbidden(kNeedSystem);
  std::string dir;
  // A body that is not JSON is read as a form. Valid JSON without a text "dir" leaves the folder
  // empty and does not fall back to the form.
  if (auto j = parse_json_strict(r.body); j && j->is_object()) {
    if (auto it = j->find("dir"); it != j->end() && it->is_string()) dir = it->get<std::string>();
  } else if (!j) {
    auto q = parse_query(r.body);
    if (auto it = q.find("dir"); it != q.end()) dir = it->second;
  }
  auto folder = pe::check_export_folder(dir, r.database_path);
  if (!folder) return json_bad_request(folder.error().message);
  auto& fsys = pe::export_file_system();
  // Calls on this file system give 0 for success and an error number otherwise. A folder created
  // here stays after the test, and only the probe file is removed.
  if (int err = fsys.make_dirs(*folder))
    return json_bad_request(pe::export_folder_test_error("無法建立或開啟轉存資料夾", pe::os_error_text(err)));
  const std::int64_t ms = clock().now_unix_ms();
  // The process id and the time keep probes of different runs apart. The time is scaled from
  // milliseconds, so 5 becomes 5000000, and a clock before 1970 gives 0.
  const std::string probe =
      fmt::format("{}/.veko-punch-export-test-{}-{}.tmp", *folder, ::getpid(), ms < 0 ? 0 : ms * 1'000'000);
  int fd = -1;
  if (int err = fsys.create_exclusive(probe, fd))
    return json_bad_request(pe::export_folder_test_error("轉存資料夾無法寫入", pe::os_error_text(err)));
  // Sync runs only after a good write, so err keeps the first failure. The file is closed on both
  // paths before it is removed.
  int err = fsys.write_all(fd, "Veko Roveva punch export path write test\n");
  if (!err) err = fsys.sync(fd);
  ::close(fd);
  // The result of this removal is ignored, because the write error is the one the user needs to
  // see.
  if (err) {
    fsys.remove(probe);
    return json_bad_request(pe::export_folder_test_error("轉存資料夾寫入測試失敗", pe::os_error_text(err)));
  }
  if (int rm = fsys.remove(probe))
    return json_bad_request(fmt::format("寫入測試成功，但暫存檔無法移除：{}", pe::os_error_text(rm)));
  write_audit_row(r, "punch_export_test_path", *folder, "ok");
  return json_ok("轉存資料夾可寫入；測試暫存檔已移除");
}

// What a manual export renders: the range, the format and the layout in force.
struct ManualExport {
  NaiveDate from, to;
  pe::ExportFormat format;
  pe::ExportSettings settings;
};

// Builds the export from the request and fills gaps from the stored settings: a blank format or
// blank settings mean the stored ones. Settings sent along apply to this export only and are not
// saved. The final check covers both sources, so stored settings are validated again too.
Result<ManualExport> manual_export(const Members& m, const pe::SavedSettings& stored) {
  ManualExport x{};
  VEKO_TRY_ASSIGN(x.from, parse_export_date(m.text("from"), "啟始日期"));
  VEKO_TRY_ASSIGN(x.to, parse_export_date(m.text("to"), "終止日期"));
  const std::string format = m.text("format");
  if (pe::trim_blank(format).empty()) {
    x.format = stored.format;
  } else {
    VEKO_TRY_ASSIGN(x.format, parse_export_format(format));
  }
  const std::string text = m.settings_text();
  if (pe::trim_blank(text).empty()) {
    x.settings = stored.software;
  } else {
    auto read = pe::read_export_settings(text);
    if (!read) return fail(fmt::format("匯出設定格式不對：{}", read.error().message));
    x.settings = std::move(*read);
  }
  if (auto bad = pe::validate_export_settings(x.settings)) return fail(*bad);
  return x;
}

pe::RenderedExport render(const ManualExport& x, const std::vector<pe::ExportPunch>& rows) {
  return x.format == pe::ExportFormat::excel ? pe::render_excel_csv(x.settings, rows, x.from, x.to)
                                             : pe::render_software_export(x.settings, rows);
}

// The folder comes from the saved settings and not from the request, so the caller can choose what
// is written but not where.
ApiResponse post_write_dir(const ApiRequest& r) {
  auto in_force = settings_in_force(r.connection);
  if (!in_force) return json_bad_request(in_force.error().message);
  const std::string dir(pe::trim_blank(in_force->settings.auto_export.dir));
  if (dir.empty()) return json_bad_request("尚未設定轉存資料夾，請先在下方設定並儲存");
  auto x = manual_export(members_of(r), in_force->settings);
  if (!x) return json_bad_request(x.error().message);
  if (auto ok = pe::validate_export_dir(dir); !ok) return json_bad_request(ok.error().message);
  auto rows = pe::query_export_punches(r.connection, x->settings, x->from, x->to);
  if (!rows) return json_bad_request(rows.error().message);
  const auto rendered = render(*x, *rows);
  // Refusals up to here leave the status alone. Only a failed folder check or a failed write is
  // recorded as a failed run.
  if (rendered.files.empty()) return json_bad_request("這段期間沒有可匯出的刷卡紀錄");
  const auto now = local_now();
  if (!now) return json_bad_request("系統時鐘超出範圍");
  auto folder = pe::check_export_folder(dir, r.database_path);
  // A refused folder is turned into a failed write, so both kinds of failure are recorded and
  // answered in one place.
  Result<std::pair<std::vector<std::string>, std::size_t>> written =
      folder ? pe::write_file_atomically(*folder, rendered.files) : fail(folder.error());
  if (!written) {
    record_failure(r.connection, *now, "manual", written.error(), std::nullopt);
    return json_bad_request(written.error().message);
  }
  const auto& [files, count] = *written;
  // The range was chosen by hand and need not cover the pending days, so they stay and today is
  // not marked as done.
  const auto saved = record_success(r.connection, *now, "manual", files, count, false, false);
  write_audit_row(r, "punch_export_write_dir", fmt::format("{}~{}", write_date(x->from), write_date(x->to)),
                  fmt::format("{} 列 {} 檔", count, files.size()));
  return ok_json(json{{"ok", true},
                      {"files", files},
                      {"count", count},
                      {"dir", *folder},
                      {"auto_status", pe::auto_status_json(saved)},
                      {"msg", fmt::format("已寫入 {} 個檔（共 {} 列）至 {}", files.size(), count, *folder)}});
}

// Turns the bytes of a rendered file back into text for the preview. A byte order mark or an
// encoding other than ansi selects UTF-8, and the rest goes through decode_text_with_bom.
std::string file_text(const pe::ExportSettings& s, const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.starts_with("\xEF\xBB\xBF") || s.encoding != pe::TextEncoding::ansi) {
    // Read back as UTF-8; malformed sequences become replacement characters.
    const std::string_view b = bytes.starts_with("\xEF\xBB\xBF") ? std::string_view(bytes).substr(3) : bytes;
    // An existing mark was cut off above, so exactly one stands in front whether or not the file
    // had its own. The decoder needs it to choose UTF-8.
    std::string marked = "\xEF\xBB\xBF" + std::string(b);
    return protocol::decode_big5(protocol::ByteView(reinterpret_cast<const std::uint8_t*>(marked.data()), marked.size()));
  }
  return pe::decode_text_with_bom(std::string_view(reinterpret_cast<const char*>(data), bytes.size())).text;
}

// Replaces each card text with as many asterisks as it has characters, which keeps the columns
// aligned: with card 12345, "0012345 07:30" becomes "00***** 07:30".
std::string mask_cards(std::string line, const std::vector<std::string>& cards) {
  for (const auto& c : cards)
    for (std::size_t pos = 0; (pos = line.find(c, pos)) != std::string::npos; pos += c.size())
      line.replace(pos, c.size(), std::string(pe::char_count(c), '*'));
  return line;
}

// Shows at most ten lines but counts the rows of every file. Unlike a download it writes no audit
// row, and having no files is not an error.
ApiResponse preview(const ApiRequest& r, const ManualExport& x, const std::vector<pe::ExportPunch>& rows,
                    const pe::RenderedExport& rendered) {
  json files = json::array(), lines = json::array();
  std::size_t total = 0;
  // Cards are masked only in the software format, and only when the chosen order contains item 4.
  // Otherwise the card list stays empty and mask_cards returns lines unchanged.
  const bool mask = x.format == pe::ExportFormat::software &&
                    std::find(x.settings.order.begin(), x.settings.order.end(), 4) != x.settings.order.end();
  const auto cards = mask ? pe::card_texts_of(x.settings, rows) : std::vector<std::string>{};
  for (const auto& f : rendered.files) {
    files.push_back(json{{"name", f.name}, {"rows", f.lines}});
    total += f.lines;
    // Later files are still visited for their names and row counts, but their text is no longer
    // decoded.
    if (lines.size() >= 10) continue;
    const std::string text = file_text(x.settings, f.bytes);
    for (std::size_t pos = 0; pos < text.size() && lines.size() < 10;) {
      // Lines end in CR LF, and the last one may lack it. Empty lines are skipped: "a\r\n\r\nb"
      // gives a at position 0, nothing at 3 and b at 5.
      std::size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) lines.push_back(json{{"file", f.name}, {"line", mask_cards(text.substr(pos, end - pos), cards)}});
      pos = end + 2;
    }
  }
  // A set counts each person once, however many punches they have. User number 0 is left out, and
  // so are punches that the export filter drops.
  std::set<std::uint32_t> without_emp_id;
  for (const auto& p : rows)
    if (p.user_no != 0 && pe::trim_blank(p.emp_id).empty() && pe::passes_export_filter(x.settings, p))
      without_emp_id.insert(p.user_no);
  (void)r;
  return ok_json(json{{"ok", true},
                      {"files", files},
                      {"rows", total},
                      {"lines", lines},
                      {"replaced_chars", rendered.replaced_chars},
                      {"people_without_emp_id", without_emp_id.size()}});
}

std::string strip_dashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// One file is sent as it is, and several are packed into a zip archive. Having none is refused
// before the audit row, so an empty export leaves no trace there.
ApiResponse download(const ApiRequest& r, const Members& m, const pe::RenderedExport& rendered) {
  if (rendered.files.empty()) return json_bad_request("這段期間沒有可匯出的刷卡紀錄");
  std::string name, mime, bytes;
  std::size_t rows = 0;
  for (const auto& f : rendered.files) rows += f.lines;
  if (rendered.files.size() == 1) {
    name = rendered.files[0].name;
    mime = name.ends_with(".csv") ? "text/csv" : "text/plain";
    bytes = rendered.files[0].bytes;
  } else {
    std::vector<xlsx::ZipEntry> entries;
    for (const auto& f : rendered.files) entries.push_back({f.name, f.bytes});
    bytes = xlsx::write_zip_archive(entries);
    // The dashes are taken out of the dates, so 2024-05-01 to 2024-05-31 gives
    // 刷卡匯出_20240501-20240531.zip.
    name = fmt::format("刷卡匯出_{}-{}.zip", strip_dashes(m.text("from")), strip_dashes(m.text("to")));
    mime = "application/zip";
  }
  write_audit_row(r, "punch_export", fmt::format("{}~{}", m.text("from"), m.text("to")),
                  fmt::format("{} 列 {}", rows, rendered.files.size()));
  // JSON cannot carry raw bytes, so the file travels as base64 and the client rebuilds it with
  // name and mime.
  return ok_json(json{{"ok", true},
                      {"name", name},
                      {"mime", mime},
                      {"count", rows},
                      {"files", rendered.files.size()},
                      {"b64", base64_encode(bytes)}});
}

// Both go through the same query and rendering, so with the same input and data the preview shows
// what a download would contain.
ApiResponse preview_or_download(const ApiRequest& r, bool is_download) {
  const Members m = members_of(r);
  auto in_force = settings_in_force(r.connection);
  if (!in_force) return json_bad_request(in_force.error().message);
  auto x = manual_export(m, in_force->settings);
  if (!x) return json_bad_request(x.error().message);
  auto rows = pe::query_export_punches(r.connection, x->settings, x->from, x->to);
  if (!rows) return json_bad_request(rows.error().message);
  const auto rendered = render(*x, *rows);
  return is_download ? download(r, m, rendered) : preview(r, *x, *rows, rendered);
}

}  // namespace

// An unknown name or a wrong method gives an empty answer, not a refusal. Status and retry also
// accept the system permission, while settings, write-dir, preview and download need the export
// right itself. The folder test is passed on unchecked because its handler also has to look at
// whether the request is remote.
RouteAnswer handle_punch_export_routes(const ApiRequest& r) {
  if (!r.path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = r.path.substr(kPrefix.size());
  const bool get = r.method == "GET", post = r.method == "POST";
  const bool exporter = can_punch_export(r.session);
  const bool exporter_or_system = exporter || holds(r.session, "system");
  if (name == "settings" && (get || post)) {
    if (!exporter) return json_forbidden(kNoPermission);
    return get ? get_settings(r) : post_settings(r);
  }
  if (name == "status" && get) return exporter_or_system ? get_status(r) : json_forbidden(kNoPermission);
  if (name == "retry" && post) return exporter_or_system ? post_retry(r) : json_forbidden(kNoPermission);
  if (name == "test-path" && post) return post_test_path(r);
  if (name == "write-dir" && post) return exporter ? post_write_dir(r) : json_forbidden(kNoPermission);
  if ((name == "preview" || name == "download") && (get || post)) {
    if (!exporter) return json_forbidden(kNoPermission);
    return preview_or_download(r, name == "download");
  }
  return std::nullopt;
}

}  // namespace veko::web
