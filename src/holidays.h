// Holidays: full dates in holiday_dates, their JSON list and writers, and the
// import of one year's national holidays from two online sources or the built-in
// table. The window, the controller list and the fingerprint that the apply
// runners use live in event/apply_config and are shared from there.
// Plain functions; the online import makes HTTP requests on the caller's thread
// (call it with no transaction open).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "event/apply_config.h"

namespace veko::holidays {

using event::holiday_day_numbers;
using event::holiday_days_for_device;
using event::holiday_days_window;
using event::holiday_window_bounds;
using event::holidays_fingerprint;
using event::load_holiday_dates_window;
using event::parse_holiday_date;

// Every holiday of every year as [{"date","name"},...].
Result<std::string> load_holiday_dates(db::Connection& conn);
// An absent name keeps a stored name (and inserts ''); a given one replaces it.
Result<void> insert_holiday_dates(
    db::Connection& conn,
    const std::vector<std::pair<NaiveDate, std::optional<std::string>>>& items);
Result<int> delete_holiday_dates(db::Connection& conn, const std::vector<NaiveDate>& dates);

struct NationalHolidayItem {
  NaiveDate date;
  std::string name;
  std::string kind;  // "holiday" or "workday" (a make-up working day)
  bool operator==(const NationalHolidayItem&) const = default;
};

// The two online sources; an empty address means the source cannot be reached.
struct HolidaySources {
  std::string calendar_base;  // GET {base}/{year}.json
  std::string dataset_url;    // GET {url}?page={n}&size=1000
  int calendar_limit_seconds = 6;
  int dataset_limit_seconds = 8;
};
inline constexpr const char* kCalendarMirrorSetting = "holiday_calendar_mirror_url";
inline constexpr const char* kOpenDataSetting = "holiday_open_data_url";
// The addresses from app_settings.
Result<HolidaySources> holiday_sources(db::Connection& conn);

inline constexpr int kBuiltinYears[] = {2026, 2027};
std::optional<std::vector<NationalHolidayItem>> builtin_national_holidays(int year);
// (items, source label) or the error text shown to the user.
Result<std::pair<std::vector<NationalHolidayItem>, std::string>> national_holidays_for_year(
    int year, bool online, const HolidaySources& sources);

}  // namespace veko::holidays
