// The pay lines a payroll month derives by itself for one person: recurring
// allowances and deductions, overtime and holiday extra pay, expired
// compensatory leave, work and holiday pay of daily and hourly staff, leave and
// lateness deductions, the attendance bonus and untaken annual leave at
// separation. Reads the database only for the annual leave balance.
// Thread-safety: plain functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "payroll_period.h"

namespace veko::payroll {

struct OvertimeTier {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;
  std::int64_t minutes = 0;
  std::uint8_t code = 0;
  std::string label;
};

// Tiers of `minutes` of overtime on a day class, 0-minute tiers included.
std::vector<OvertimeTier> overtime_tier_labels(std::string_view day_class, std::int64_t minutes);

// One person's sections of the sealed month close, taken by user number; the
// person-id check happens inside the derivation.
struct AttendanceInput {
  std::int64_t schema = 0;
  std::optional<std::int64_t> day_minutes;  // leave.day_minutes when an integer
  std::vector<const nlohmann::json*> daily_rows;
  std::vector<const nlohmann::json*> leave_requests;
  std::vector<const nlohmann::json*> year_to_date;
  std::vector<const nlohmann::json*> comp_off_expired;
};

struct DeriveInput {
  const AttendanceInput* attendance = nullptr;          // none under the legacy rules
  const std::vector<nlohmann::json>* recurring = nullptr;  // the identity's items of the month
  std::uint32_t user_no = 0;
  std::optional<std::int64_t> person_id;
  const PayPeriod* period = nullptr;
  std::string_view name;
  const nlohmann::json* rules = nullptr;
  std::string_view month;
};

struct DerivedLines {
  std::vector<nlohmann::json> lines;
  std::vector<std::string> warnings;
  std::int64_t wage_base = 0;
};

Result<DerivedLines> derive_attendance_pay_items(db::Connection& conn, const DeriveInput& in);

}  // namespace veko::payroll
