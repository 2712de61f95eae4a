/*
 * Turns punch export settings into JSON and back, and checks them against the limits the export
 * accepts. Reading runs in two stages: the read functions parse text strictly and check key names
 * and types over default values, then the validate functions apply ranges and naming rules. The
 * readers do not call the validators, so a caller that needs usable settings must run both, as
 * load_export_settings does. Writing goes through templates shared by the plain and the ordered
 * JSON types, and the enum name tables serve both directions.
 */
#include "punch_export/settings.h"

#include <fmt/format.h>

#include "auth/text.h"
#include "core/json_strict.h"
#include "db/settings.h"
#include "platform/folder_paths.h"

namespace veko::punch_export {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Shared by the file prefix and fixed file name checks, so both give the same message.
constexpr std::string_view kBadFileName = "檔名不可含 \\ / : * ? \" < > |，也不可為 . 或 ..";

// Covers the C0 range, DEL and the C1 range, such as U+0085, which a plain test for values below
// 0x20 would miss.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode scalar values of UTF-8 text (malformed bytes count one each).
std::vector<char32_t> scalars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that follow the lead byte: 0 for ASCII, 1 to 3 for a multi-byte
    // lead, -1 for a byte that cannot start a character.
    const int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end of the text is caught here as well, so the loop below never
    // reads past s. Its lead byte yields U+FFFD and the scan moves on by one byte.
    if (n <= 0 || i + n >= s.size()) {
      out.push_back(n == 0 ? c : 0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For E6 AA 94, n is 2, so the mask 0x0F
    // leaves 6; adding 0x2A gives 0x1AA and adding 0x14 gives U+6A94.
    char32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

template <class E>
struct NamedValue {
  std::string_view name;
  E value;
};

// The texts in these tables are the stored JSON values, so renaming one makes settings saved under
// the old text unreadable. The first entry of a table is also what name_of falls back to.
constexpr NamedValue<ExportFormat> kFormats[] = {{"software", ExportFormat::software},
                                                 {"excel", ExportFormat::excel}};
constexpr NamedValue<TextEncoding> kEncodings[] = {
    {"ansi", TextEncoding::ansi}, {"utf8", TextEncoding::utf8}, {"utf8_bom", TextEncoding::utf8_bom}};
constexpr NamedValue<CardFormat> kCardFormats[] = {{"wg34", CardFormat::wg34},
                                                   {"wg26", CardFormat::wg26},
                                                   {"aba10", CardFormat::aba10},
                                                   {"aba8", CardFormat::aba8},
                                                   {"aba6", CardFormat::aba6}};

template <class E, std::size_t N>
std::string_view name_of(const NamedValue<E> (&table)[N], E v) {
  for (const auto& e : table)
    if (e.value == v) return e.name;
  // Reached just for an enum value that has no table entry; the first name is returned so that the
  // writer still emits a text the reader knows.
  return table[0].name;
}

// One JSON object read field by field: every key must be known and is read once.
class ObjectReader {
 public:
  // Keeps a reference to the object and a view of the record name, so both must outlive the
  // reader.
  ObjectReader(const OrderedJson& object, std::string_view record) : object_(object), record_(record) {}

  // Must run before the field readers, which assume an object. With ignore_unknown set, keys is
  // not looked at and just the object test remains.
  Result<void> check_shape(std::initializer_list<std::string_view> keys, bool ignore_unknown) const {
    if (!object_.is_object()) return fail(fmt::format("{} 必須是物件", record_));
    if (ignore_unknown) return {};
    for (const auto& [k, v] : object_.items()) {
      bool known = false;
      for (auto key : keys) known = known || key == k;
      if (!known) return fail(fmt::format("{} 不認得欄位 {}", record_, k));
    }
    return {};
  }

  // Returns a pointer into the object, or nullptr when the key is absent. A key holding JSON null
  // counts as present, so the typed readers reject it instead of keeping the default.
  const OrderedJson* find(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  // Like the other field readers, leaves out untouched when the key is missing, so the default
  // already there stays, and writes it after all checks have passed.
  template <class T>
  Result<void> unsigned_field(std::string_view key, T& out) const {
    const OrderedJson* v = find(key);
    if (!v) return {};
    if (!v->is_number_integer()) return fail(fmt::format("欄位 {} 必須是整數", key));
    const auto n = v->get<std::int64_t>();
    // The library stores non-negative parsed integers as uint64, and one above the int64 range
    // would not survive in n, so that case is compared unsigned. For a uint8 field, 300 fails
    // against 255 and -1 fails the sign test.
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() > std::numeric_limits<T>::max()
                                : (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()))
      return fail(fmt::format("欄位 {} 超出範圍", key));
    out = static_cast<T>(n);
    return {};
  }

  Result<void> bool_field(std::string_view key, bool& out) const {
    const OrderedJson* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return fail(fmt::format("欄位 {} 必須是 true 或 false", key));
    out = v->get<bool>();
    return {};
  }

  Result<void> text_field(std::string_view key, std::string& out) const {
    const OrderedJson* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return fail(fmt::format("欄位 {} 必須是文字", key));
    out = v->get<std::string>();
    return {};
  }

  Result<void> text_list(std::string_view key, std::vector<std::string>& out) const {
    const OrderedJson* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return fail(fmt::format("欄位 {} 必須是陣列", key));
    // Collected aside so that a bad element leaves the caller's list as it was.
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail(fmt::format("欄位 {} 只能放文字", key));
      items.push_back(e.get<std::string>());
    }
    out = std::move(items);
    return {};
  }

  // The match is exact and case-sensitive. A value of the wrong type and an unknown name end in
  // the same error.
  template <class E, std::size_t N>
  Result<void> named_field(std::string_view key, const NamedValue<E> (&table)[N], E& out) const {
    const OrderedJson* v = find(key);
    if (!v) return {};
    if (v->is_string())
      for (const auto& e : table)
        if (e.name == v->get<std::string>()) {
          out = e.value;
          return {};
        }
    return fail(fmt::format("欄位 {} 的值無效", key));
  }

 private:
  const OrderedJson& object_;
  std::string_view record_;
};

// Accepts exactly six [start, end] pairs or a missing key, which keeps the defaults.
Result<void> read_zones(const ObjectReader& r, std::array<ZoneWindow, 6>& out) {
  const OrderedJson* v = r.find("zones");
  if (!v) return {};
  if (!v->is_array() || v->size() != 6) return fail("欄位 zones 必須剛好 6 組");
  std::array<ZoneWindow, 6> zones;
  for (std::size_t i = 0; i < 6; ++i) {
    const OrderedJson& pair = (*v)[i];
    if (!pair.is_array() || pair.size() != 2) return fail("欄位 zones 每組必須是 [起, 迄]");
    for (int k = 0; k < 2; ++k) {
      // This bound just makes the later conversion to uint16 lossless. The tighter limit of 1439
      // is applied by validate_export_settings, so 2000 passes here and is refused there.
      if (!pair[k].is_number_integer() || pair[k].get<std::int64_t>() < 0 || pair[k].get<std::int64_t>() > 65535)
        return fail("欄位 zones 的時間超出範圍");
    }
    zones[i] = {pair[0].get<std::uint16_t>(), pair[1].get<std::uint16_t>()};
  }
  out = zones;
  return {};
}

Result<void> read_user_strings(const ObjectReader& r, std::array<std::string, 5>& out) {
  std::vector<std::string> list;
  // Needed because text_list also succeeds on a missing key and leaves the list empty, which the
  // size check below would then report as an error.
  if (!r.find("user_strings")) return {};
  VEKO_TRY(r.text_list("user_strings", list));
  if (list.size() != 5) return fail("欄位 user_strings 必須剛好 5 個文字");
  for (std::size_t i = 0; i < 5; ++i) out[i] = std::move(list[i]);
  return {};
}

Result<void> read_order(const ObjectReader& r, std::vector<std::uint8_t>& out) {
  const OrderedJson* v = r.find("order");
  if (!v) return {};
  if (!v->is_array()) return fail("欄位 order 必須是陣列");
  std::vector<std::uint8_t> order;
  for (const auto& e : *v) {
    // Ensures the number fits a uint8. The highest field number, 28, and the maximum length of 10
    // are enforced by validate_export_settings.
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
      return fail("欄位 order 的欄位編號超出範圍");
    order.push_back(e.get<std::uint8_t>());
  }
  out = std::move(order);
  return {};
}

// J is json or ordered_json. The second keeps the keys in the order of these assignments, so their
// order here is the order in the saved text.
template <class J>
J shift_codes_value(const ShiftCodes& c) {
  J j = J::object();
  j["duty_on"] = c.duty_on;
  j["duty_off"] = c.duty_off;
  j["overtime_on"] = c.overtime_on;
  j["overtime_off"] = c.overtime_off;
  j["break_out"] = c.break_out;
  j["break_in"] = c.break_in;
  j["day_out"] = c.day_out;
  j["day_return"] = c.day_return;
  return j;
}

// The keys written here must match the list in read_export_settings_json. An extra one would make
// the reader reject the text that saved_settings_text produces.
template <class J>
J export_settings_value(const ExportSettings& s) {
  J j = J::object();
  j["date_format"] = s.date_format;
  j["time_format"] = s.time_format;
  j["separator"] = s.separator;
  j["roc_calendar"] = s.roc_calendar;
  j["encoding"] = encoding_name(s.encoding);
  j["no_year"] = s.no_year;
  j["node_digits"] = s.node_digits;
  j["card_format"] = card_format_name(s.card_format);
  j["shift"] = shift_codes_value<J>(s.shift);
  J zones = J::array();
  for (const auto& z : s.zones) zones.push_back(J::array({z.start, z.end}));
  j["zones"] = std::move(zones);
  j["week_table"] = s.week_table;
  j["first_last"] = s.first_last;
  j["row_number"] = s.row_number;
  j["only_relay"] = s.only_relay;
  j["user_strings"] = J::array();
  for (const auto& u : s.user_strings) j["user_strings"].push_back(u);
  j["leading"] = s.leading;
  j["trailing"] = s.trailing;
  j["symbol"] = s.symbol;
  // Created as an array up front so that an empty list is written as [] and not null, which
  // text_list would refuse.
  j["departments"] = J::array();
  for (const auto& d : s.departments) j["departments"].push_back(d);
  j["devices"] = J::array();
  for (const auto& d : s.devices) j["devices"].push_back(d);
  j["order"] = J::array();
  for (auto f : s.order) j["order"].push_back(f);
  j["file_prefix"] = s.file_prefix;
  j["month_file"] = s.month_file;
  j["fixed_file_name"] = s.fixed_file_name;
  j["include_mobile"] = s.include_mobile;
  j["mobile_node"] = s.mobile_node;
  j["include_corrections"] = s.include_corrections;
  j["correction_node"] = s.correction_node;
  return j;
}

template <class J>
J auto_settings_value(const AutoExportSettings& a) {
  J j = J::object();
  j["dir"] = a.dir;
  j["realtime"] = a.realtime;
  j["daily"] = a.daily;
  j["daily_time"] = a.daily_time;
  j["interval"] = a.interval;
  j["interval_minutes"] = a.interval_minutes;
  return j;
}

// Just the tail of s is lowered, so suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return auth::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Stepping over the inserted text keeps a replacement that contains from from being replaced
  // again. from must not be empty, since an empty match is found at every position.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Returns the error message, or nullopt when the name is acceptable; a blank name is acceptable.
std::optional<std::string> check_fixed_file_name(std::string_view raw) {
  const std::string_view name = trim_blank(raw);
  // The characters are checked on the untrimmed text, so a control character at either end is
  // refused even if trimming would drop it.
  if (!file_name_chars_ok(raw) || name == "." || name == "..") return std::string(kBadFileName);
  if (name.empty()) return std::nullopt;
  // Reuses the folder name rules; their message speaks of a folder name, so that term is swapped
  // for the fixed file name.
  if (auto ok = platform::validate_new_folder_name(name); !ok)
    return replace_all(ok.error().message, "資料夾名稱", "固定檔名");
  // "A.TXT" passes and "a.log" does not, as letter case is ignored.
  if (!ends_with_ci(name, ".txt") && !ends_with_ci(name, ".csv") && !ends_with_ci(name, ".dat"))
    return std::string("固定檔名的副檔名只能是 .txt、.csv 或 .dat");
  return std::nullopt;
}

}  // namespace

std::string_view format_name(ExportFormat f) { return name_of(kFormats, f); }
std::string_view encoding_name(TextEncoding e) { return name_of(kEncodings, e); }
std::string_view card_format_name(CardFormat c) { return name_of(kCardFormats, c); }

std::string_view trim_blank(std::string_view s) { return auth::trim_unicode(s); }
// Counts code points, not bytes: a week table of seven Chinese characters is 21 bytes long but
// counts as 7.
std::size_t char_count(std::string_view utf8) { return scalars_of(utf8).size(); }

// Empty text passes, and so do "." and ".."; check_fixed_file_name rejects those two itself.
bool file_name_chars_ok(std::string_view text) {
  for (char32_t c : scalars_of(text)) {
    if (is_control(c)) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool custom_text_too_long(std::string_view text) { return char_count(text) > 64; }

bool is_hhmm_time(std::string_view t) {
  auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // The length is tested first, so the digit lookups never index past the end.
  if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  // "23:59" passes; "24:00" and "12:60" fail.
  return (t[0] - '0') * 10 + (t[1] - '0') < 24 && (t[3] - '0') * 10 + (t[4] - '0') < 60;
}

// Returns the message of the first rule broken, or nullopt when all hold, so a filled result means
// failure.
std::optional<std::string> validate_export_settings(const ExportSettings& s) {
  if (s.date_format > 20) return "日期格式無效";
  if (s.time_format > 4) return "時間格式無效";
  if (s.separator > 12) return "插入間隔無效";
  if (s.node_digits < 1 || s.node_digits > 4) return "門號位數要是 1～4";
  // An empty order and repeated field numbers are both accepted.
  bool order_ok = s.order.size() <= 10;
  for (auto f : s.order) order_ok = order_ok && f <= 28;
  if (!order_ok) return "排列順序無效（最多 10 格，欄位編號 0～28）";
  if (char_count(s.week_table) != 7) return "星期表要剛好 7 個字（週日～週六）";
  // Times are minutes of the day, and 23 * 60 + 59 = 1439 is the last one. Start and end are not
  // compared with each other.
  for (const auto& z : s.zones)
    if (z.start > 1439 || z.end > 1439) return "區段時間無效";
  if (!file_name_chars_ok(s.file_prefix)) return std::string(kBadFileName);
  if (auto bad = check_fixed_file_name(s.fixed_file_name)) return bad;
  if (s.mobile_node < 1 || s.mobile_node > 9999 || s.correction_node < 1 || s.correction_node > 9999)
    return "虛擬門號要是 1～9999";
  // These lengths are counted in code points and before any trimming.
  for (std::string_view t : {std::string_view(s.leading), std::string_view(s.trailing), std::string_view(s.symbol),
                             std::string_view(s.file_prefix), std::string_view(s.fixed_file_name)})
    if (custom_text_too_long(t)) return "自訂字串最多 64 個字";
  for (const auto& u : s.user_strings)
    if (custom_text_too_long(u)) return "自訂字串最多 64 個字";
  return std::nullopt;
}

// Checks the text alone and does not touch the disk, so success does not mean the folder exists.
// Returns the trimmed path, which callers should use in place of their input.
Result<std::string> validate_export_dir(std::string_view text) {
  const std::string_view dir = trim_blank(text);
  if (dir.empty()) return fail("請填寫轉存資料夾路徑");
  const auto chars = scalars_of(dir);
  if (chars.size() > 400) return fail("轉存路徑最多 400 個字");
  for (char32_t c : chars)
    if (is_control(c)) return fail("轉存路徑不可包含控制字元");
  // A relative path would depend on the working directory of the process.
  if (!dir.starts_with("/")) return fail("轉存路徑必須是絕對路徑，例如 /mnt/hr/701_Output");
  return std::string(dir);
}

std::optional<std::string> validate_auto_export_settings(const AutoExportSettings& a) {
  const std::string_view dir = trim_blank(a.dir);
  // With all modes off and a blank folder there is nothing to check here. A folder that is filled
  // in must be valid even while the modes are off.
  if (a.any_mode() || !dir.empty()) {
    if (dir.empty()) return "啟用自動轉存前，請先填寫轉存資料夾路徑";
    if (auto ok = validate_export_dir(dir); !ok) return ok.error().message;
    // The daily mode is not part of this rule and can be combined with either of the two.
    if (a.realtime && a.interval) return "「即時轉存」與「每隔幾分鐘自動轉存」請二選一";
  }
  // Checked even when the daily and interval modes are off, so values kept for later use are valid
  // too.
  if (!is_hhmm_time(a.daily_time)) return "定時轉存時間格式須為 HH:MM（例如 00:10）";
  if (a.interval_minutes < 1 || a.interval_minutes > 1440) return "自動轉存間隔須介於 1 到 1440 分鐘";
  return std::nullopt;
}

Result<ShiftCodes> read_shift_codes(const OrderedJson& value) {
  ObjectReader r(value, "shift");
  // The empty key list is not used, as unknown keys are ignored here; the call still ensures the
  // value is an object.
  VEKO_TRY(r.check_shape({}, true));
  ShiftCodes c;
  VEKO_TRY(r.text_field("duty_on", c.duty_on));
  VEKO_TRY(r.text_field("duty_off", c.duty_off));
  VEKO_TRY(r.text_field("overtime_on", c.overtime_on));
  VEKO_TRY(r.text_field("overtime_off", c.overtime_off));
  VEKO_TRY(r.text_field("break_out", c.break_out));
  VEKO_TRY(r.text_field("break_in", c.break_in));
  VEKO_TRY(r.text_field("day_out", c.day_out));
  VEKO_TRY(r.text_field("day_return", c.day_return));
  return c;
}

Result<ExportSettings> read_export_settings_json(const OrderedJson& value) {
  ObjectReader r(value, "software");
  // Unknown keys are an error, so a new setting needs its name here, a read below and a line in
  // export_settings_value.
  VEKO_TRY(r.check_shape({"date_format",  "time_format",  "separator",   "roc_calendar",   "encoding",
                          "no_year",      "node_digits",  "card_format", "shift",          "zones",
                          "week_table",   "first_last",   "row_number",  "only_relay",     "user_strings",
                          "leading",      "trailing",     "symbol",      "departments",    "devices",
                          "order",        "file_prefix",  "month_file",  "fixed_file_name", "include_mobile",
                          "mobile_node",  "include_corrections", "correction_node"},
                         false));
  ExportSettings s;
  VEKO_TRY(r.unsigned_field("date_format", s.date_format));
  VEKO_TRY(r.unsigned_field("time_format", s.time_format));
  VEKO_TRY(r.unsigned_field("separator", s.separator));
  VEKO_TRY(r.bool_field("roc_calendar", s.roc_calendar));
  VEKO_TRY(r.named_field("encoding", kEncodings, s.encoding));
  VEKO_TRY(r.bool_field("no_year", s.no_year));
  VEKO_TRY(r.unsigned_field("node_digits", s.node_digits));
  VEKO_TRY(r.named_field("card_format", kCardFormats, s.card_format));
  // A missing shift object keeps the default codes, while one that is present replaces the whole
  // struct: codes it leaves out take the ShiftCodes defaults.
  if (const OrderedJson* shift = r.find("shift")) {
    VEKO_TRY_ASSIGN(s.shift, read_shift_codes(*shift));
  }
  VEKO_TRY(read_zones(r, s.zones));
  VEKO_TRY(r.text_field("week_table", s.week_table));
  VEKO_TRY(r.bool_field("first_last", s.first_last));
  VEKO_TRY(r.bool_field("row_number", s.row_number));
  VEKO_TRY(r.bool_field("only_relay", s.only_relay));
  VEKO_TRY(read_user_strings(r, s.user_strings));
  VEKO_TRY(r.text_field("leading", s.leading));
  VEKO_TRY(r.text_field("trailing", s.trailing));
  VEKO_TRY(r.text_field("symbol", s.symbol));
  VEKO_TRY(r.text_list("departments", s.departments));
  VEKO_TRY(r.text_list("devices", s.devices));
  VEKO_TRY(read_order(r, s.order));
  VEKO_TRY(r.text_field("file_prefix", s.file_prefix));
  VEKO_TRY(r.bool_field("month_file", s.month_file));
  VEKO_TRY(r.text_field("fixed_file_name", s.fixed_file_name));
  VEKO_TRY(r.bool_field("include_mobile", s.include_mobile));
  VEKO_TRY(r.unsigned_field("mobile_node", s.mobile_node));
  VEKO_TRY(r.bool_field("include_corrections", s.include_corrections));
  VEKO_TRY(r.unsigned_field("correction_node", s.correction_node));
  return s;
}

// Checks key names and types; the folder, time and interval rules are left to
// validate_auto_export_settings.
Result<AutoExportSettings> read_auto_export_settings(const OrderedJson& value) {
  ObjectReader r(value, "auto");
  VEKO_TRY(r.check_shape({"dir", "realtime", "daily", "daily_time", "interval", "interval_minutes"}, false));
  AutoExportSettings a;
  VEKO_TRY(r.text_field("dir", a.dir));
  VEKO_TRY(r.bool_field("realtime", a.realtime));
  VEKO_TRY(r.bool_field("daily", a.daily));
  VEKO_TRY(r.text_field("daily_time", a.daily_time));
  VEKO_TRY(r.bool_field("interval", a.interval));
  VEKO_TRY(r.unsigned_field("interval_minutes", a.interval_minutes));
  return a;
}

// All three keys are optional, so an empty object gives the default settings.
Result<SavedSettings> read_saved_settings_json(const OrderedJson& value) {
  ObjectReader r(value, "設定");
  VEKO_TRY(r.check_shape({"format", "software", "auto"}, false));
  SavedSettings s;
  VEKO_TRY(r.named_field("format", kFormats, s.format));
  if (const OrderedJson* sw = r.find("software")) {
    VEKO_TRY_ASSIGN(s.software, read_export_settings_json(*sw));
  }
  if (const OrderedJson* a = r.find("auto")) {
    VEKO_TRY_ASSIGN(s.auto_export, read_auto_export_settings(*a));
  }
  return s;
}

// The result holds copies of the values, so it does not depend on the parsed document, which ends
// with this call.
Result<SavedSettings> read_saved_settings(std::string_view text) {
  VEKO_TRY_ASSIGN(const OrderedJson value, parse_json_strict(text));
  return read_saved_settings_json(value);
}

Result<ExportSettings> read_export_settings(std::string_view text) {
  VEKO_TRY_ASSIGN(const OrderedJson value, parse_json_strict(text));
  return read_export_settings_json(value);
}

// json keeps its keys sorted by name, unlike the ordered type used for the saved text.
json export_settings_json(const ExportSettings& s) { return export_settings_value<json>(s); }
json auto_export_settings_json(const AutoExportSettings& a) { return auto_settings_value<json>(a); }

std::string saved_settings_text(const SavedSettings& s) {
  ordered_json j = ordered_json::object();
  j["format"] = format_name(s.format);
  j["software"] = export_settings_value<ordered_json>(s.software);
  j["auto"] = auto_settings_value<ordered_json>(s.auto_export);
  // Writes one line with non-ASCII characters kept as UTF-8. Invalid UTF-8 in a setting becomes
  // U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Fails just when the database read fails. An empty optional means that nothing is stored or that
// the stored text is unreadable or invalid, and the caller cannot tell these apart.
Result<std::optional<SavedSettings>> load_export_settings(db::Connection& conn) {
  auto stored = db::read_setting(conn, kSettingsKey);
  if (!stored) return fail(fmt::format("無法讀取匯出設定：{}", stored.error().message));
  if (!*stored) return std::optional<SavedSettings>{};
  auto settings = read_saved_settings(**stored);
  // The order matters: settings is dereferenced after the parse is known to have succeeded. The
  // validators return a message on failure, so a filled optional counts as true and discards the
  // settings.
  if (!settings || validate_export_settings(settings->software) ||
      validate_auto_export_settings(settings->auto_export))
    return std::optional<SavedSettings>{};
  return std::optional<SavedSettings>(std::move(*settings));
}

}  // namespace veko::punch_export
