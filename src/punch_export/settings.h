// The punch export settings document (app_settings "punch_export_settings_v1"):
// the layout of the 701-style text lines or the CSV, and the automatic export into
// a folder. Records, factory values, the vocabulary the settings index into, the
// checks with their messages, and the strict JSON readers and writers.
// Pure functions except load_export_settings; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::punch_export {

inline constexpr std::string_view kSettingsKey = "punch_export_settings_v1";

enum class ExportFormat { software, excel };
enum class TextEncoding { ansi, utf8, utf8_bom };
enum class CardFormat { wg34, wg26, aba10, aba8, aba6 };

std::string_view format_name(ExportFormat f);
std::string_view encoding_name(TextEncoding e);
std::string_view card_format_name(CardFormat c);

struct ShiftCodes {
  std::string duty_on = "1";
  std::string duty_off = "2";
  std::string overtime_on = "5";
  std::string overtime_off = "6";
  std::string break_out = "3";
  std::string break_in = "4";
  std::string day_out = "7";
  std::string day_return = "8";
  bool operator==(const ShiftCodes&) const = default;
};

struct ZoneWindow {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool operator==(const ZoneWindow&) const = default;
};

struct ExportSettings {
  std::uint8_t date_format = 3;
  std::uint8_t time_format = 1;
  std::uint8_t separator = 1;
  bool roc_calendar = false;
  TextEncoding encoding = TextEncoding::utf8;
  bool no_year = false;
  std::uint8_t node_digits = 2;
  CardFormat card_format = CardFormat::wg34;
  ShiftCodes shift;
  std::array<ZoneWindow, 6> zones{{{360, 420}, {660, 780}, {1020, 1080}, {1260, 1320}, {1250, 1410}, {1250, 1410}}};
  std::string week_table = "7123456";
  bool first_last = false;
  bool row_number = false;
  bool only_relay = false;  // carried and compared; nothing reads it
  std::array<std::string, 5> user_strings;
  std::string leading;
  std::string trailing;
  std::string symbol;
  std::vector<std::string> departments;
  std::vector<std::string> devices;
  std::vector<std::uint8_t> order{0, 1, 3, 27, 5, 10};
  std::string file_prefix;
  bool month_file = false;
  std::string fixed_file_name;
  bool include_mobile = true;
  std::uint16_t mobile_node = 900;
  bool include_corrections = true;
  std::uint16_t correction_node = 901;
  bool operator==(const ExportSettings&) const = default;
};

struct AutoExportSettings {
  std::string dir;
  bool realtime = false;
  bool daily = false;
  std::string daily_time = "00:10";
  bool interval = false;
  std::uint16_t interval_minutes = 10;
  bool operator==(const AutoExportSettings&) const = default;

  bool any_mode() const { return realtime || daily || interval; }
};

struct SavedSettings {
  ExportFormat format = ExportFormat::software;
  ExportSettings software;
  AutoExportSettings auto_export;  // "auto" in JSON
  bool operator==(const SavedSettings&) const = default;
};

inline ExportSettings default_export_settings() { return {}; }
inline ShiftCodes default_shift_codes() { return {}; }
inline AutoExportSettings default_auto_export_settings() { return {}; }
inline SavedSettings default_saved_settings() { return {}; }

// Vocabulary sent to the screen; the settings hold indexes into these.
inline constexpr std::array<std::string_view, 29> kExportFieldLabels = {
    "日期", "時間", "班別碼", "門號", "卡片碼", "工號", "略過", "序號", "身份證", "別名",
    "姓名", "字串1", "字串2", "字串3", "字串4", "字串5", "星期", "部門1", "部門2", "訊息碼",
    "地址", "區段", "接收日", "地區碼", "車牌", "考勤組", "站號", "門名", "體溫"};
inline constexpr std::uint8_t kSkipField = 6;
inline constexpr std::uint8_t kZoneField = 21;
inline constexpr std::array<std::string_view, 21> kDateFormatPatterns = {
    "YYMMDD",     "MMDDYY",     "DDMMYY",       "YYYYMMDD",   "MMDDYYYY",   "DDMMYYYY",  "YY/MM/DD",
    "MM/DD/YY",   "DD/MM/YY",   "YYYY/MM/DD",   "MM/DD/YYYY", "DD/MM/YYYY", "YYYYMMDDHHmm",
    "YYMMDDHHmm", "YY-MM-DD",   "MM-DD-YY",     "DD-MM-YY",   "YYYY-MM-DD", "MM-DD-YYYY",
    "DD-MM-YYYY", "YYYY,MM,DD"};
inline constexpr std::array<std::string_view, 5> kTimeFormatPatterns = {"HHMM", "HHMMSS", "HH:MM", "HH:MM:SS",
                                                                        "HH,MM,SS"};
inline constexpr std::array<std::string_view, 13> kSeparatorChars = {" ", ",", ";", "", "\t", "!", "#",
                                                                     "=", ":", ">", "<", "@", "*"};
inline constexpr std::array<std::string_view, 13> kSeparatorLabels = {
    "空白", "逗號 ,", "分號 ;", "不分隔", "Tab", "!", "#", "=", ":", ">", "<", "@", "*"};
inline constexpr std::array<std::string_view, 7> kExcelHeader = {"工號", "姓名", "日期", "時間",
                                                                 "門名", "方向", "來源"};

// Checks: nothing, or the message of the first failing check.
std::optional<std::string> validate_export_settings(const ExportSettings& s);
std::optional<std::string> validate_auto_export_settings(const AutoExportSettings& a);
// The trimmed folder path, or the refusal.
Result<std::string> validate_export_dir(std::string_view text);
bool file_name_chars_ok(std::string_view text);
bool custom_text_too_long(std::string_view text);
// "HH:MM" exactly: two digits, a colon, two digits, hour below 24, minute below 60.
bool is_hhmm_time(std::string_view text);

// Readers: missing keys take the record's default; unknown or repeated keys, a
// wrong type or a number outside its width refuse the document.
Result<SavedSettings> read_saved_settings(std::string_view text);
Result<SavedSettings> read_saved_settings_json(const OrderedJson& value);
Result<ExportSettings> read_export_settings(std::string_view text);
Result<ExportSettings> read_export_settings_json(const OrderedJson& value);
Result<AutoExportSettings> read_auto_export_settings(const OrderedJson& value);
Result<ShiftCodes> read_shift_codes(const OrderedJson& value);

// Answers (keys in ascending order) and the stored form (keys in table order).
nlohmann::json export_settings_json(const ExportSettings& s);
nlohmann::json auto_export_settings_json(const AutoExportSettings& a);
std::string saved_settings_text(const SavedSettings& s);

// None when nothing usable is stored; an error only when the query fails.
Result<std::optional<SavedSettings>> load_export_settings(db::Connection& conn);

// Shared text helpers of the punch export.
std::string_view trim_blank(std::string_view s);
std::size_t char_count(std::string_view utf8);

}  // namespace veko::punch_export
