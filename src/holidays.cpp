/*
 * Stores and lists holiday dates, and gathers one year's national holidays for import. The import
 * tries the calendar mirror, then the open-data dataset, then the built-in table, and takes the
 * first that yields any item; a source that cannot be reached or read simply yields none. The
 * sources share one item form, with dates checked against the requested year and names limited to
 * 40 characters for online rows. Gathering writes nothing to the database: storing the result is a
 * separate call.
 */
#include "holidays.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "official_source.h"

namespace veko::holidays {
namespace {

using nlohmann::json;

// Zero padding gives text whose alphabetical order is the date order, which `ORDER BY date` in
// `load_holiday_dates` depends on.
std::string date_text(NaiveDate d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, and the cut falls
// where the 41st character begins. Forty Chinese characters of three bytes each therefore stay
// whole at 120 bytes, and no character is split.
std::string cut40(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == 40)
      return std::string(s.substr(0, i));
  return std::string(s);
}

// "%Y%m%d"
std::optional<NaiveDate> compact_date(std::string_view s) {
  // The digit check must come first, as `std::stoi` throws on text without a number and would
  // accept a leading sign or blank.
  if (s.size() != 8 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return date_from_ymd(std::stoi(std::string(s.substr(0, 4))),
                       static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2)))),
                       static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2)))));
}

// Monday is 0, so 5 and 6 are Saturday and Sunday. With day 0 as Thursday 1970-01-01, (0+3)%7
// gives 3. The second +7 handles earlier dates: day -5 gives -2, then 5, a Saturday.
bool weekend(NaiveDate d) {
  auto w = ((d.days + 3) % 7 + 7) % 7;
  return w == 5 || w == 6;
}

std::string text_member(const json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Source A: the office calendar mirror. Nothing usable gives an empty list.
std::vector<NationalHolidayItem> calendar_items(int year, const HolidaySources& src) {
  if (src.calendar_base.empty()) return {};
  auto body = fetch_official_source(fmt::format("{}/{}.json", src.calendar_base, year),
                                    src.calendar_limit_seconds);
  if (!body) return {};
  // With exceptions turned off, unreadable text gives a discarded value, which also fails the
  // array test below.
  json list = json::parse(*body, nullptr, false);
  if (!list.is_array()) return {};  // 備援來源格式無法辨識
  std::vector<NationalHolidayItem> out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto date = compact_date(text_member(e, "date"));
    if (!date || date->year() != year) continue;
    const std::string desc = text_member(e, "description");
    auto flag = e.find("isHoliday");
    if (flag != e.end() && flag->is_boolean() && flag->get<bool>()) {
      // An ordinary weekend is marked as a holiday without a description and would only swell the
      // list; a weekend with a description is a named holiday and stays.
      if (desc.empty() && weekend(*date)) continue;
      out.push_back({*date, cut40(desc), "holiday"});
    } else if (weekend(*date) || contains(desc, "補行上班") || contains(desc, "補班")) {
      // Reached by days not flagged as holidays: a weekend is then a make-up working day even
      // without a description, while a weekday needs the wording in its description.
      out.push_back({*date, desc.empty() ? "補行上班日" : cut40(desc), "workday"});
    }
  }
  return out;
}

// Source B: the open-data dataset, up to six pages of 1,000.
std::vector<NationalHolidayItem> dataset_items(int year, const HolidaySources& src) {
  if (src.dataset_url.empty()) return {};
  std::vector<NationalHolidayItem> out;
  for (int page = 0; page < 6; ++page) {
    auto body = fetch_official_source(fmt::format("{}?page={}&size=1000", src.dataset_url, page),
                                      src.dataset_limit_seconds);
    if (!body) break;
    json list = json::parse(*body, nullptr, false);
    if (!list.is_array()) break;  // 官方資料格式無法辨識
    std::optional<int> last_year;
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      auto date = compact_date(text_member(e, "date"));
      // Taken before the year filter, so that the page loop can see when the dataset has moved
      // past the requested year.
      if (date) last_year = date->year();
      if (!date || date->year() != year) continue;
      const std::string name = text_member(e, "name"), category = text_member(e, "holidaycategory"),
                        desc = text_member(e, "description");
      if (text_member(e, "isholiday") == "是") {
        // Armed Forces Day is a day off for the military, not a general holiday.
        if (name == "軍人節") continue;
        // A nameless row whose category speaks of the weekday is an ordinary weekend.
        if (name.empty() && contains(category, "星期")) continue;
        out.push_back({*date,
                       cut40(!name.empty()   ? name
                             : !desc.empty() ? desc
                                             : category),
                       "holiday"});
      } else if (category == "補行上班日" || contains(desc, "補行上班") ||
                 contains(name, "補行上班")) {
        out.push_back({*date,
                       cut40(!desc.empty()   ? desc
                             : !name.empty() ? name
                                             : "補行上班日"),
                       "workday"});
      }
    }
    // A page with fewer than 1,000 rows is the last one. The year test relies on ascending dates:
    // when 2026 is wanted and a page ends in 2027, later pages hold nothing more.
    if (list.size() < 1000 || (last_year && *last_year > year)) break;
  }
  return out;
}

struct BuiltinYear {
  int year;
  std::vector<const char*> holidays;
  std::vector<const char*> workdays;
};

// Each line is MMDD, one blank, then the name, the form `add_builtin_lines` takes apart. A year
// added here should also be added to `kBuiltinYears` in the header.
const std::vector<BuiltinYear>& builtin_table() {
  static const std::vector<BuiltinYear> table{
      {2026,
       {"0101 開國紀念日", "0215 小年夜",    "0216 農曆除夕", "0217 春節",       "0218 春節",
        "0219 春節",       "0220 補假",      "0227 補假",     "0228 和平紀念日", "0403 補假",
        "0404 兒童節",     "0405 清明節",    "0406 補假",     "0501 勞動節",     "0619 端午節",
        "0925 中秋節",     "0928 教師節",    "1009 補假",     "1010 國慶日",     "1025 臺灣光復節",
        "1026 補假",       "1225 行憲紀念日"},
       {}},
      {2027,
       {"0101 開國紀念日", "0204 小年夜", "0205 農曆除夕",   "0206 春節",       "0207 春節",
        "0208 春節",       "0209 補假",   "0210 補假",       "0228 和平紀念日", "0301 補假",
        "0404 兒童節",     "0405 清明節", "0406 補假",       "0430 補假",       "0501 勞動節",
        "0609 端午節",     "0915 中秋節", "0928 教師節",     "1010 國慶日",     "1011 補假",
        "1025 臺灣光復節", "1224 補假",   "1225 行憲紀念日", "1231 補假"},
       {}},
  };
  return table;
}

void add_builtin_lines(int year, const std::vector<const char*>& lines, const char* kind,
                       std::vector<NationalHolidayItem>& out) {
  for (std::string_view line : lines) {
    auto blank = line.find(' ');
    // Guarantees four characters before the blank. '0101 開國紀念日' has its blank at 4, giving month
    // 1, day 1 and the rest as the name; a line of another shape is skipped.
    if (blank == std::string_view::npos || blank < 4) continue;
    auto md = line.substr(0, 4);
    if (!std::all_of(md.begin(), md.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto d = date_from_ymd(year, static_cast<unsigned>(std::stoi(std::string(md.substr(0, 2)))),
                           static_cast<unsigned>(std::stoi(std::string(md.substr(2, 2)))));
    if (d) out.push_back({*d, std::string(line.substr(blank + 1)), kind});
  }
}

}  // namespace

Result<std::string> load_holiday_dates(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT date,name FROM holiday_dates ORDER BY date"));
  std::string out = "[";
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    // The size is 1 while only the opening bracket is there, so the first row gets no comma and an
    // empty table gives [].
    if (out.size() > 1) out += ',';
    out += fmt::format("{{\"date\":{},\"name\":{}}}", json_string(row.text(0)),
                       json_string(row.text(1)));
  }));
  return out + "]";
}

// In the update branch a bare `name` means the stored value, which is how an absent name leaves it
// alone. No transaction is opened here, so a caller that wants all dates or none must hold one.
Result<void> insert_holiday_dates(
    db::Connection& conn,
    const std::vector<std::pair<NaiveDate, std::optional<std::string>>>& items) {
  for (const auto& [date, name] : items)
    VEKO_TRY(
        conn.execute("INSERT INTO holiday_dates(date,name) VALUES(?1,COALESCE(?2,'')) ON "
                     "CONFLICT(date) DO UPDATE SET "
                     "name=COALESCE(?2,name)",
                     date_text(date), name));
  return {};
}

// Answers the number of rows really removed; a date that is not stored, or is repeated in the
// list, adds 0.
Result<int> delete_holiday_dates(db::Connection& conn, const std::vector<NaiveDate>& dates) {
  int n = 0;
  for (auto d : dates) {
    VEKO_TRY_ASSIGN(int changed,
                    conn.execute("DELETE FROM holiday_dates WHERE date=?1", date_text(d)));
    n += changed;
  }
  return n;
}

// A setting that is missing or blank ends as an empty address, which the import treats as a source
// to pass over. The time limits keep their defaults.
Result<HolidaySources> holiday_sources(db::Connection& conn) {
  HolidaySources s;
  VEKO_TRY_ASSIGN(auto a,
                  conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1",
                                                   kCalendarMirrorSetting));
  VEKO_TRY_ASSIGN(auto b, conn.query_optional<std::string>(
                              "SELECT value FROM app_settings WHERE key=?1", kOpenDataSetting));
  s.calendar_base = trim(a.value_or(""));
  s.dataset_url = trim(b.value_or(""));
  return s;
}

std::optional<std::vector<NationalHolidayItem>> builtin_national_holidays(int year) {
  for (const auto& y : builtin_table()) {
    if (y.year != year) continue;
    std::vector<NationalHolidayItem> out;
    add_builtin_lines(year, y.holidays, "holiday", out);
    add_builtin_lines(year, y.workdays, "workday", out);
    // Holidays and workdays were appended as two groups; sorting merges them by date, and being
    // stable it leaves a holiday ahead of a workday on the same date.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.date < b.date; });
    return out;
  }
  return std::nullopt;
}

Result<std::pair<std::vector<NationalHolidayItem>, std::string>> national_holidays_for_year(
    int year, bool online, const HolidaySources& sources) {
  using Answer = std::pair<std::vector<NationalHolidayItem>, std::string>;
  if (!online) {
    if (auto items = builtin_national_holidays(year)) return Answer{std::move(*items), "內建資料"};
    return fail(fmt::format("程式沒有內建 {} 年；請連上網路後再試", year));
  }
  // An empty list means unreachable, unreadable or not yet published alike, and in each case the
  // next source is tried.
  if (auto a = calendar_items(year, sources); !a.empty())
    return Answer{std::move(a), "線上：人事行政總處辦公日曆表"};
  if (auto b = dataset_items(year, sources); !b.empty())
    return Answer{std::move(b), "線上：新北市政府資料開放平臺"};
  if (auto items = builtin_national_holidays(year))
    return Answer{std::move(*items), "目前連不上線上來源，改用內建資料"};
  return fail(fmt::format("線上來源目前連不上或尚未公告 {} 年，程式也沒有內建這一年", year));
}

}  // namespace veko::holidays
