/*
 * Reads the persons, settings, events, controllers, door groups and punches of a legacy
 * installation into one LegacyImportData. import_701_range validates the dates, then drives a
 * single Reader through its steps in a fixed order. Every step writes to the same result and most
 * also feed the same running hash, so the order of calls shapes the fingerprint as well as the
 * data. Some steps lean on earlier ones: door groups take names from the door file, and the list
 * of other files looks at the zones already read. Trouble with a single input becomes a text in
 * skipped and the run goes on.
 */
#include "legacy/import_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/sha256.h"
#include "people_import/default_usr.h"

namespace veko::legacy {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Limits in bytes: 32 MiB of person text, 24 MiB of hex message text (which is 12 MiB of records),
// and 100 MiB of message files in total.
constexpr std::size_t kUsersLimit = 33554432;
constexpr std::size_t kMessageTextLimit = 25165824;
constexpr std::size_t kMessageBytesLimit = 104857600;
constexpr std::size_t kDatedFileLimit = 370;
// 256 records of 514 bytes. Record 0 is not read, so groups 1 to 255 end exactly at the last byte.
constexpr std::size_t kGroupFileBytes = 131584;

// The error_code overload keeps an unreachable path from throwing; it just counts as no folder.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Days since 1970-01-01. Years start in March here, so a leap day falls at the end of its year.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
// gives 0.
long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to the unsigned month wraps around to the right small number: March gives 0, and
  // January, through the 9, gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097L + static_cast<long>(doe) - 719468;
}

std::optional<long> day_number(const std::string& date) {
  // Rebuilds the date as a file name so that legacy_file_date does the calendar check:
  // "2024-02-30" becomes "20240230.x" and is refused. After this the number conversions below see
  // digits only and cannot throw.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' ||
      !legacy_file_date(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + ".x", "x"))
    return std::nullopt;
  return days_from_civil(std::stoi(date.substr(0, 4)), std::stoul(date.substr(5, 2)), std::stoul(date.substr(8, 2)));
}

// (file name, date) of the dated files with that extension inside the range, by path.
Result<std::vector<std::pair<std::string, std::string>>> dated_files(const std::string& folder, std::string_view ext,
                                                                      const LegacyImportData& d) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto date = legacy_file_date(name, ext);
    if (!date || !entry.is_regular_file(ec)) continue;
    // Dates in YYYY-MM-DD form sort as text in calendar order, so plain string comparison is
    // enough. Both ends of the range are included.
    if ((d.date_from && *date < *d.date_from) || (d.date_to && *date > *d.date_to)) continue;
    out.emplace_back(name, *date);
  }
  // Directory order is unspecified. Names begin with YYYYMMDD, so sorting puts the oldest first,
  // which keep_newest relies on and which keeps the hash repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the newest 370; the message names how many older ones were dropped.
void keep_newest(std::vector<std::pair<std::string, std::string>>& files, std::string_view format,
                 std::vector<std::string>& skipped) {
  if (files.size() <= kDatedFileLimit) return;
  // With 400 files, 30 are dropped from the front, where the oldest are.
  const std::size_t dropped = files.size() - kDatedFileLimit;
  files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(dropped));
  skipped.push_back(fmt::format(fmt::runtime(format), dropped));
}

// Holds references to the source and the result, so both must outlive it. One instance serves one
// import, because the hash state carries over from step to step.
class Reader {
 public:
  Reader(const LegacyImportSource& s, LegacyImportData& d) : s_(s), d_(d) {}

  // Fills users_csv from the override if there is one, otherwise from Default.usr. In each failing
  // case users_csv stays unset, which differs from an empty text.
  void persons() {
    if (s_.users_override) {
      // The sv suffix keeps the embedded NUL characters in the label; a plain C string would stop
      // at the first one. The text is hashed before the size check, so an oversized one still
      // changes the fingerprint.
      feed("701-legacy-import-v1\0browser-Default.usr\0"sv, *s_.users_override);
      if (s_.users_override->size() > kUsersLimit) d_.skipped.push_back("人員資料超過 32 MB，人員略過");
      else d_.users_csv = *s_.users_override;
      return;
    }
    if (!client_) {
      // A blank folder setting means no client import was asked for and gives no message; only a
      // named folder that is not there does.
      if (!blank(s_.client_dir))
        d_.skipped.push_back(fmt::format("找不到 701Vuzodo 資料夾：{}，人員與門禁設定略過", s_.client_dir));
      return;
    }
    const fs::path file = fs::path(s_.client_dir) / "Default.usr";
    std::string error;
    auto bytes = read_whole_file(file, &error);
    if (!bytes) {
      d_.skipped.push_back(fmt::format("無法讀取 {}：{}；人員略過", file.string(), error));
      return;
    }
    feed("701-legacy-import-v1\0Default.usr\0"sv, *bytes);
    auto csv = people_import::default_usr_to_csv(s_.client_dir, *bytes);
    if (!csv) d_.skipped.push_back(fmt::format("{}；人員略過", csv.error().message));
    else d_.users_csv = std::move(*csv);
  }

  // Makes the chosen range part of the fingerprint, so the same files under another range give
  // another value. A missing bound is an empty text: a start of 2024-01-01 without an end feeds
  // "2024-01-01/".
  void date_range() {
    feed("\0attendance-event-date-range\0"sv,
         fmt::format("{}/{}", d_.date_from.value_or(""), d_.date_to.value_or("")));
  }

  // Does not depend on client_, since the overrides can supply these settings without a folder.
  // Raw bytes are hashed before they are parsed, so content that fails to parse still counts in
  // the fingerprint, and a failure leaves only its own field unset.
  void settings() {
    if (auto zon = load_701_settings_file(s_.client_dir, "Default.zon ", s_.zones_override, "Default.zon", d_.skipped)) {
      feed("\0client-time-zones\0"sv, *zon);
      zon_bytes_ = *zon;
      if (auto zones = read_701_zones(*zon)) d_.zones = std::move(*zones);
      else d_.skipped.push_back(fmt::format("{}（通行時段略過，其他資料照常匯入）", zones.error().message));
    }
    auto hol = load_701_settings_file(s_.client_dir, "Default.hol ", s_.holidays_override, "Default.hol", d_.skipped);
    auto special = load_701_settings_file(s_.client_dir, "SpecialHoliday.hol ", s_.special_holidays_override,
                                          "SpecialHoliday.hol", d_.skipped);
    if (hol) feed("\0client-holidays\0"sv, *hol);
    if (special) feed("\0client-special-holidays\0"sv, *special);
    if (hol) {
      if (auto h = read_701_holidays(*hol, "Default.hol ")) d_.holidays = std::move(*h);
      else d_.skipped.push_back(fmt::format("{}（一般假日略過）", h.error().message));
    }
    if (special) {
      if (auto h = read_701_holidays(*special, "SpecialHoliday.hol ")) d_.special_holidays = std::move(*h);
      else d_.skipped.push_back(fmt::format("{}（特殊假日略過）", h.error().message));
    }
  }

  // Must run before door_groups, which looks up door names in dor_. If the door file cannot be
  // read, dor_ stays empty.
  void doors_and_aliases() {
    if (!client_) return;
    if (auto dor = read_whole_file(fs::path(s_.client_dir) / "Default.dor")) {
      dor_ = *dor;
      for (unsigned i = 1; i <= 255; ++i)
        if (auto name = door_name(dor_, i); !name.empty()) d_.door_names[i] = name;
    }
    // With replaced person data, the record numbers in the folder's Default.usr need not belong to
    // the same people, so no aliases are taken from it.
    if (s_.users_override) return;
    auto usr = read_whole_file(fs::path(s_.client_dir) / "Default.usr");
    if (!usr) return;
    // Record k starts at k * 576 and record 0 is passed over. The size test admits whole records
    // only: a file of 1728 bytes yields k = 1 and 2.
    for (std::size_t k = 1; k <= 65534 && (k + 1) * 576 <= usr->size(); ++k) {
      const std::string_view rec = std::string_view(*usr).substr(k * 576, 576);
      if (rec.find_first_not_of('\0') == std::string_view::npos) continue;
      // Only a record whose field at byte 56 is empty can enter alias_only, and then only if the
      // field at byte 204 has text.
      if (!people_import::utf16le_field(rec.substr(56, 64)).empty()) continue;
      if (auto alias = people_import::utf16le_field(rec.substr(204, 40)); !alias.empty())
        d_.alias_only[static_cast<unsigned>(k)] = alias;
    }
  }

  // Takes events from the picked text or from the dated .msg files, never from both, and removes
  // repeats at the end.
  void events() {
    if (s_.messages_override) {
      const std::string& text = *s_.messages_override;
      feed("\0browser-701Savelo-msg\0"sv, text);
      // Two hex digits make one byte, so an odd length cannot be valid.
      if (text.size() > kMessageTextLimit || text.size() % 2 != 0) {
        d_.skipped.push_back("選取的 701Savelo 歷史事件資料超出上限或格式無效，歷史事件略過");
      } else if (auto bytes = decode_hex_setting(text, std::nullopt); !bytes) {
        d_.skipped.push_back("選取的 701Savelo 歷史事件資料無效，歷史事件略過");
      } else {
        // 200 hex digits are one 100-byte record. This counts whole records, including empty or
        // rejected ones, so it can exceed the number of events.
        d_.message_records = text.size() / 200;
        d_.events = read_701_msg_file(*bytes, "選取的 .msg 檔案", d_.skipped, d_.received);
      }
    } else if (server_) {
      feed("\0server-msg\0"sv, "");
      auto files = dated_files(s_.server_dir, "msg", d_);
      if (!files) {
        d_.skipped.push_back(fmt::format("無法掃描 701Savelo 歷史事件：{}；歷史事件略過", files.error().message));
      } else {
        keep_newest(*files, "歷史事件檔超過 370 個，只匯入最近 370 個，較舊的 {} 個檔略過（可設日期範圍分次匯入）",
                    d_.skipped);
        std::size_t total = 0;
        for (const auto& [name, date] : *files) {
          auto bytes = read_server_file(name);
          if (!bytes) continue;
          // The total is checked before the file is hashed or parsed, so the file that crosses the
          // limit leaves no trace in the result. As files come oldest first, it is the newer ones
          // that are left out.
          total += bytes->size();
          if (total > kMessageBytesLimit) {
            d_.skipped.push_back(
                fmt::format("歷史事件檔總量超過 100 MB，從 {} 起略過（可設日期範圍分次匯入）", name));
            break;
          }
          hash_.update(name);
          hash_.update(*bytes);
          d_.message_records += bytes->size() / 100;
          // Passing the number of events already held makes the row limit apply to all files
          // together and not to each one.
          auto more = read_701_msg_file(*bytes, name, d_.skipped, d_.received, d_.events.size());
          d_.events.insert(d_.events.end(), more.begin(), more.end());
          if (d_.events.size() >= kMaxLegacyRows && more.size() > 0 &&
              d_.skipped.back().find("超過單次 1,000,000 筆上限") != std::string::npos) {
            d_.skipped.back() =
                fmt::format("歷史通行事件超過 1,000,000 筆，從 {} 起略過（可設日期範圍分次匯入）", name);
            break;
          }
        }
      }
    }
    // The first of repeated events stays.
    std::set<EventKey> seen;
    // The set is captured by reference, so its contents survive if the algorithm copies the
    // predicate. The row limit was applied earlier and therefore counts repeats too.
    std::erase_if(d_.events, [&](const protocol::EventRecord& e) { return !seen.insert(event_key(e)).second; });
  }

  // Lists the polled controllers from the server folder. It does nothing when messages or punches
  // were replaced, even if a server folder exists.
  void controllers() {
    if (s_.messages_override || s_.punches_override || !server_) return;
    auto polling = read_whole_file(fs::path(s_.server_dir) / "PollingNode.txt");
    if (!polling) return;
    const auto idname = read_whole_file(fs::path(s_.server_dir) / "Default.IDName");
    feed("\0server-controllers\0"sv, "");
    // This platform has no area connection table: every polled controller is unbound.
    for (const auto& [area, station] : read_701_polling_list(*polling)) {
      d_.unbound.push_back({area, station, legacy_controller_name(idname, area, station)});
      d_.skipped.push_back(fmt::format(
          "701 區域 {:02} 站號 {}：這台電腦找不到連線設定（PortArea{:02}=），匯入後可在「切換到 Veko」頁補上 IP 或 COM",
          area, station, area));
    }
  }

  // A missing Default.grp is silent, while an unreadable one or one of the wrong size gives a
  // message. In all these cases door_groups stays unset.
  void door_groups() {
    if (s_.users_override || !client_) return;
    const fs::path grp = fs::path(s_.client_dir) / "Default.grp";
    std::error_code ec;
    if (!fs::exists(grp, ec)) return;
    std::string error;
    auto bytes = read_whole_file(grp, &error);
    if (!bytes) {
      d_.skipped.push_back(fmt::format("無法讀取 701Vuzodo\\Default.grp：{}（新進人員改用新系統預設門組）", error));
      return;
    }
    if (bytes->size() != kGroupFileBytes) {
      d_.skipped.push_back(
          "701Vuzodo\\Default.grp 長度不符（應為 131,584 bytes），未匯入門組（新進人員改用新系統預設門組）");
      return;
    }
    // Without the name file the groups are still built, just with empty names.
    const auto dgn = read_whole_file(fs::path(s_.client_dir) / "Default.dgn").value_or("");
    std::vector<LegacyDoorGroup> groups;
    // Every number from 1 to 255 gets an entry, even one without doors.
    for (unsigned j = 1; j <= 255; ++j) {
      LegacyDoorGroup g;
      g.number = j;
      // Names sit in 256-byte slots, and a short file simply names fewer groups: 1024 bytes cover
      // groups 1 to 3.
      if ((j + 1) * 256 <= dgn.size()) g.name = people_import::utf16le_field(std::string_view(dgn).substr(j * 256, 256));
      // Skips the first 2 bytes of the 514-byte record and hands over the other 512. Group 1 uses
      // bytes 516 to 1027.
      g.doors = door_bits_with_names(std::string_view(*bytes).substr(j * 514 + 2, 512), dor_);
      groups.push_back(std::move(g));
    }
    d_.door_groups = std::move(groups);
  }

  // Hashes the known client files that can be read and sorts them into carried over, empty or not
  // carried over. Needs settings to have run, because the verdict on Default.zon depends on
  // d_.zones.
  void other_files() {
    if (s_.users_override || !client_) return;
    feed("\0client-setting\0"sv, "");
    static constexpr std::string_view names[] = {
        "Default.acc",     "Default.dgn",    "Default.dor",      "Default.email", "Default.grp",
        "Default.hol",     "SpecialHoliday.hol", "Default.sly",  "Default.usrdep", "Default.usrdep2",
        "Default.usrSite", "Default.wrk",    "Default.wrkName",  "Default.zon"};
    for (std::string_view name : names) {
      auto bytes = read_whole_file(fs::path(s_.client_dir) / std::string(name));
      if (!bytes) continue;
      // The name goes in with the bytes, so the same content under another name gives another
      // fingerprint.
      hash_.update(name);
      hash_.update(*bytes);
      const std::string label = fmt::format("701Vuzodo\\{}", name);
      // These files are hashed but appear in neither list.
      if (name == "Default.grp" || name == "Default.dgn" || name == "Default.dor" || name == "Default.usrdep" ||
          name == "Default.usrdep2" || name == "Default.wrkName")
        continue;
      if (name == "Default.zon") {
        if (bytes->size() == 1920 && bytes->find_first_not_of('\0') == std::string::npos) d_.empty_settings.push_back(label);
        else if (!(d_.zones && !d_.zones->empty())) d_.other_files.push_back(label);
        continue;
      }
      if (name == "Default.hol" || name == "SpecialHoliday.hol") {
        // Parses the folder's own file again, because d_.holidays and d_.special_holidays may have
        // come from an override.
        auto h = read_701_holidays(*bytes, name);
        if (!h || h->empty()) d_.empty_settings.push_back(label);
        continue;
      }
      d_.other_files.push_back(label);
    }
    scan_client_extras();
  }

  // Files found by a scan (names without regard to case): the door map is only
  // listed; duty and leave settings are hashed and listed; so are the monthly
  // work tables.
  void scan_client_extras() {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s_.client_dir, ec)) names.push_back(entry.path().filename().string());
    // The hash depends on the order of its input and directory order is unspecified, so the names
    // are sorted first.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Four digits followed by "duty.wth", 12 characters in all, such as "0001duty.wth".
      const bool duty = lower.size() == 12 && lower.ends_with("duty.wth") &&
                        std::all_of(lower.begin(), lower.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
      if (lower == "default.usrdoormap") {
        d_.other_files.push_back(fmt::format("701Vuzodo\\{}", name));
      } else if (duty || lower == "leave.set") {
        // An unreadable file is left out of the hash but is still listed.
        if (auto bytes = read_whole_file(fs::path(s_.client_dir) / name)) {
          hash_.update(name);
          hash_.update(*bytes);
        }
        d_.other_files.push_back(fmt::format("701Vuzodo\\{}", name));
      }
    }
    for (int month = 1; month <= 12; ++month) {
      const std::string name = fmt::format("Default.wrk{:02}", month);
      auto bytes = read_whole_file(fs::path(s_.client_dir) / name);
      if (!bytes) continue;
      hash_.update(name);
      hash_.update(*bytes);
      d_.other_files.push_back(fmt::format("701Vuzodo\\{}", name));
    }
  }

  // Builds the punch CSV and the list of days from the override or from the .dut files.
  void punches() {
    if (s_.punches_override) {
      const std::string& text = *s_.punches_override;
      feed("\0browser-701Savelo-dut\0"sv, text);
      if (text.size() > kPunchTextLimit) {
        d_.skipped.push_back("考勤資料超過 24 MB，每日打卡略過（可設日期範圍分次匯入）");
      } else {
        d_.punch_csv = text;
        std::set<std::string> days;
        // Starts behind the first line feed, so the header line is never taken for a date. The set
        // removes repeated days and returns them in order.
        for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
             at = text.find('\n', at + 1)) {
          const std::string date = text.substr(at + 1, 10);
          if (day_number(date)) days.insert(date);
        }
        d_.days.assign(days.begin(), days.end());
      }
    } else if (!server_) {
      if (!blank(s_.server_dir))
        d_.skipped.push_back(fmt::format("找不到 701Savelo 資料夾：{}，打卡與歷史事件略過", s_.server_dir));
    } else {
      feed("\0"sv, "");
      // This header has to match kPunchHeader, which parse_daily_punch_rows demands of the first
      // line.
      d_.punch_csv = "date,user_no,time\r\n";
      auto files = dated_files(s_.server_dir, "dut", d_);
      if (files) {
        keep_newest(*files, "每日打卡檔超過 370 個，只匯入最近 370 個，較舊的 {} 個檔略過（可設日期範圍分次匯入）",
                    d_.skipped);
        for (const auto& [name, date] : *files) {
          auto bytes = read_server_file(name);
          if (!bytes) continue;
          // A file that fails here adds neither hash, rows nor day. One that converts to no rows
          // at all still adds its day.
          auto rows = convert_dut_file(name, *bytes);
          if (!rows) {
            d_.skipped.push_back(fmt::format("{}；這個檔略過", rows.error().message));
            continue;
          }
          hash_.update(name);
          hash_.update(*bytes);
          d_.punch_csv += *rows;
          d_.days.push_back(date);
        }
      }
    }
    // This listing runs after an override too, as long as the server folder exists.
    if (!server_) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s_.server_dir, ec)) {
      std::string lower = entry.path().filename().string();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "default.idname" || lower == "default.areaname" || lower == "default.addr" || lower == "default.acc")
        d_.other_files.push_back(fmt::format("701Savelo\\{}", entry.path().filename().string()));
    }
  }

  // Moves the hash state away, so call it once, after the last step.
  std::string finish() { return sha256_bytes_hex(std::move(hash_)); }

 private:
  // A dated file of the server folder; one that cannot be read is skipped with its reason.
  std::optional<std::string> read_server_file(const std::string& name) {
    std::string error;
    auto bytes = read_whole_file(fs::path(s_.server_dir) / name, &error);
    if (!bytes) d_.skipped.push_back(fmt::format("無法讀取 701Savelo\\{}：{}；這個檔略過", name, error));
    return bytes;
  }

  void feed(std::string_view label, std::string_view data) {
    hash_.update(label);
    hash_.update(data);
  }

  const LegacyImportSource& s_;
  LegacyImportData& d_;
  Sha256 hash_ = sha256_digest();
  // Members are initialised in order of declaration, so s_ must stay above these two, which read
  // it.
  bool client_ = is_dir(s_.client_dir);
  bool server_ = is_dir(s_.server_dir);
  std::string zon_bytes_, dor_;
};

}  // namespace

std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, DateRangeError>
parse_legacy_date_range(const std::optional<std::string>& from, const std::optional<std::string>& to, bool limit_366) {
  std::optional<std::string> a, b;
  if (from && !from->empty()) {
    if (!day_number(*from)) return std::unexpected(DateRangeError::bad_start);
    a = *from;
  }
  if (to && !to->empty()) {
    if (!day_number(*to)) return std::unexpected(DateRangeError::bad_end);
    b = *to;
  }
  // Both texts have passed day_number, so comparing them as strings compares the dates.
  if (a && b && *a > *b) return std::unexpected(DateRangeError::start_after_end);
  // The limit is on the difference, not on the days counted with both ends: 2024-01-01 to
  // 2025-01-01 is 366 and passes, one day more is refused.
  if (limit_366 && a && b && *day_number(*b) - *day_number(*a) > 366) return std::unexpected(DateRangeError::too_long);
  return std::pair{a, b};
}

Result<LegacyImportData> import_701_range(const LegacyImportSource& source) {
  // The span limit is off, so too_long cannot come back and the default case below stands for
  // start_after_end alone.
  auto range = parse_legacy_date_range(source.date_from, source.date_to, false);
  if (!range) {
    switch (range.error()) {
      case DateRangeError::bad_start: return fail("開始日期格式無效");
      case DateRangeError::bad_end: return fail("結束日期格式無效");
      default: return fail("開始日期不能晚於結束日期");
    }
  }
  LegacyImportData d;
  d.client_dir = source.client_dir;
  d.server_dir = source.server_dir;
  d.date_from = range->first;
  d.date_to = range->second;
  Reader r(source, d);
  // Changing the order of these calls changes the fingerprint for the same input and can take data
  // from steps that need it.
  r.persons();
  r.date_range();
  r.settings();
  r.doors_and_aliases();
  r.events();
  r.controllers();
  r.door_groups();
  r.other_files();
  r.punches();
  d.fingerprint = r.finish();
  return d;
}

}  // namespace veko::legacy
