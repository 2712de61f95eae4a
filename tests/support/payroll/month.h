// A payroll month written from tables, for the computation's table tests and its
// benchmark: the seven official tables as approved versions, staff with their
// pay terms, monthly and recurring items and a sealed attendance close. Rows are
// written with plain SQL the way the screens would store them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"

namespace veko::test {

// The insured grades the official tables list.
const std::vector<std::int64_t>& payroll_grades();

struct PayStaff {
  std::string name = "員工";
  std::int64_t base = 30000;
  std::int64_t insured = 30300;  // labour, health, pension and disaster
  std::string pay_type = "monthly";
  std::int64_t rate = 0;  // daily or hourly
  std::string start = "2020-01-01";
  std::string end{};
  std::string method = "table";
  double employer_rate = 6;
  double voluntary_rate = 0;
  std::int64_t disaster_bp = 21;
  std::string labor_status = "standard";
  std::string health_status = "standard";
  std::string pension_status = "standard";
  std::string effective = "2020-01-01";
  bool included = true;
  std::string note{};
};

struct PayItem {
  std::string kind = "earning";
  std::string label = "項目";
  std::int64_t amount = 0;
  std::string payment_date{};
  std::string withholding = "monthly_table";
  bool nhi_company_salary = false;
  bool nhi_employee_bonus = false;
  std::string target{};
  std::string origin = "manual";
};

class PayrollMonth {
 public:
  explicit PayrollMonth(db::Connection& conn) : conn_(conn) {}

  // The seven tables, approved from `applicable_from`.
  void official_tables(const std::string& applicable_from = "2020-01-01");
  std::uint32_t staff(const PayStaff& s);
  std::int64_t person_id(std::uint32_t user_no);
  void profile(std::uint32_t user_no, const PayStaff& s);
  void item(std::uint32_t user_no, const std::string& month, const PayItem& item);
  void recurring(std::uint32_t user_no, const std::string& kind, const std::string& label, std::int64_t amount,
                 bool counts_as_wage, const std::string& from, const std::string& to = "", bool prorate = true);
  // A sealed close of the month; `close` holds its members other than schema.
  void close(const std::string& month, nlohmann::json close = nlohmann::json::object(), std::int64_t schema = 4);
  // One approved run of an earlier month, written as given.
  void approved_run(const std::string& month, const std::string& snapshot_json);
  void company_disaster_rate(std::int64_t bp, const std::string& from = "2020-01-01");
  void rules(const nlohmann::json& rules);

 private:
  void ok(const Result<int>& r);
  db::Connection& conn_;
  std::uint32_t next_user_ = 0;
};

// A weekday daily row of a close.
nlohmann::json day_row(std::uint32_t user_no, const std::string& date, nlohmann::json extra = nlohmann::json::object());

}  // namespace veko::test
