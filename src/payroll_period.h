// The pay period of one staff member in one payroll month: the employed part of
// the month, the pay-terms versions in force over it as segments prorated over a
// 30-day month, the version whose insured wages apply, the insured days and
// whether health insurance is charged. Only reads, through the live_ views, so a
// former holder of the position never counts.
// Thread-safety: plain reads over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

struct PaySegment {
  std::string pay_type;  // "monthly", "daily" or "hourly"
  NaiveDate from;
  NaiveDate to;
  std::int64_t pay_days = 0;
  std::int64_t base_salary = 0;
  std::int64_t amount = 0;
  std::int64_t rate = 0;
  std::int64_t profile_id = 0;
};

struct PayPeriod {
  std::vector<PaySegment> segments;
  nlohmann::json period;  // the person's `period` object of the snapshot
  std::int64_t employed_days = 0;
  std::int64_t base_salary = 0;
  std::int64_t profile_id = 0;
  std::int64_t grade_profile_id = 0;
  std::int64_t insured_days = 0;
  NaiveDate work_from;
  NaiveDate work_to;
  bool full_month = false;
  bool health_charged = false;
  bool separation = false;
  bool leave_prepaid = false;
};

// Listed in the run as excluded, with the reason.
struct PeriodExcluded {
  std::optional<std::int64_t> profile_id;
  std::string reason;
};

// No pay terms in force by the end of the employed part: left out and counted.
struct PeriodNoProfile {};

using PeriodOutcome = std::variant<PayPeriod, PeriodExcluded, PeriodNoProfile>;

// An error stops the whole run (bad month, database, amount overflow).
Result<PeriodOutcome> payroll_period_for_person(db::Connection& conn, std::uint32_t user_no, std::string_view month);

}  // namespace veko::payroll
