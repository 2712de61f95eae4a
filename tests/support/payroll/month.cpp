/*
 * Fills a database with the rows a payroll month is computed from: official tables, people, pay
 * items and attendance closes. payroll_grades feeds the grade and share tables alike, so a grade
 * found in one has its row in the others. staff hands out the user numbers that other writers
 * take, and recurring also needs the identity row that staff creates. Payloads and snapshots are
 * stored with the SHA-256 of the very same text. Inserts report through ok, which turns a database
 * error into a test failure.
 */
#include "support/payroll/month.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sha256.h"

namespace veko::test {

using nlohmann::json;

const std::vector<std::int64_t>& payroll_grades() {
  static const std::vector<std::int64_t> grades = [] {
    std::vector<std::int64_t> g = {27470, 28800, 30000, 30300, 31800, 33300, 34800, 36300, 38200, 40100,
                                   42000, 43900, 45800, 48200, 50600, 53000, 55400, 57800, 60800, 63800,
                                   66800, 69800, 72800, 76500, 80200, 83900, 87600, 92100, 96600, 101100,
                                   105600, 110100, 115500, 120900, 126300, 131700, 137100, 142500, 147900, 150000};
    return g;
  }();
  return grades;
}

namespace {

std::string labour_grade_json() {
  json rows = json::array();
  for (auto g : payroll_grades()) rows.push_back({{"月投保薪資", g}});
  return rows.dump();
}
// Employee 2.3 % and employer 8.05 % of the grade, whole dollars.
std::string labour_share_json() {
  json rows = json::array();
  // Integer division drops the fraction: grade 30300 gives 696 for the employee (from 696.9) and
  // 2439 for the employer (from 2439.15).
  for (auto g : payroll_grades())
    rows.push_back({{"投保薪資", g}, {"勞工應負擔保費金額", g * 23 / 1000}, {"單位應負擔保費金額", g * 805 / 10000}});
  return rows.dump();
}
std::string disaster_json() {
  json rows = json::array();
  // The sixty rows share one rate, written as text; 0.21 % equals the 21 basis points that
  // PayStaff starts with.
  for (int i = 0; i < 60; ++i) rows.push_back({{"費率編號", i}, {"行業類別", "業"}, {"災保費率%", "0.21"}});
  return rows.dump();
}
std::string pension_json() {
  json rows = json::array();
  // The grade is written as text here, once as an upper limit (30300以下) and once as the plain
  // amount. The date follows the Republic of China calendar, in which year 114 is 2025.
  for (auto g : payroll_grades())
    rows.push_back({{"實際工資/執行業務所得", fmt::format("{}以下", g)},
                    {"月提繳工資金額/月提繳執行業務所得金額", fmt::format("{}", g)},
                    {"生效日", "114年1月1日"}});
  return rows.dump();
}
std::string health_grade_csv() {
  std::string csv = "組別級距,投保等級,月投保金額,實際薪資月額\r\n";
  int i = 0;
  // Levels count from 1 in the order of the grades, so they match those of health_share_csv.
  for (auto g : payroll_grades()) csv += fmt::format("第一組,{},\"{}\",\"{}\"\r\n", ++i, g, g);
  return csv;
}
// Employee 1.55 % per insured person, employer 4.7 %.
std::string health_share_csv() {
  std::string csv = "投保金額等級,月投保金額,本人負擔金額,本人+1眷口負擔金額,本人+2眷口負擔金額,本人+3眷口負擔金額,投保單位負擔金額\r\n";
  int i = 0;
  for (auto g : payroll_grades()) {
    // Rounded down for one person first and multiplied afterwards: grade 30300 gives 469, and 938
    // with one dependant, where rounding last would give 939.
    const auto one = g * 155 / 10000;
    csv += fmt::format("{},{},{},{},{},{},{}\r\n", ++i, g, one, 2 * one, 3 * one, 4 * one, g * 470 / 10000);
  }
  return csv;
}
// Brackets of 1,000 up to 300,000; the 0-dependant tax starts above 2,000 at 80,001.
std::string withholding_csv() {
  std::string csv = "每月薪資所得,配偶及受扶養親屬計0人,配偶及受扶養親屬計1人,配偶及受扶養親屬計2人,配偶及受扶養親屬計3人\r\n";
  for (std::int64_t lo = 0; lo < 300000; lo += 1000) {
    std::vector<std::int64_t> tax;
    // The bracket's upper end, less 40,000 and 10,000 per dependant, is taxed at 5 % and never
    // falls below zero: 80,001 to 81,000 gives 2,050 without dependants and 1,550 with one.
    for (int k = 0; k < 4; ++k) tax.push_back(std::max<std::int64_t>(0, (lo + 1000 - 40000 - 10000 * k) * 5 / 100));
    csv += fmt::format("\"{}~{}\",{},{},{},{}\r\n", lo == 0 ? 1 : lo + 1, lo + 1000, tax[0], tax[1], tax[2], tax[3]);
  }
  // The open top row repeats the tax of the last bracket: (300,000 - 40,000) * 5 % = 13,000.
  return csv + "\"300,001以上\",13000,12500,12000,11500\r\n";
}

}  // namespace

// ASSERT_TRUE returns from this function only, so after a failed insert the calling writer still
// goes on to its next step.
void PayrollMonth::ok(const Result<int>& r) { ASSERT_TRUE(r) << r.error().message; }

void PayrollMonth::official_tables(const std::string& from) {
  const std::pair<const char*, std::string> tables[] = {
      {"labor_grade", labour_grade_json()},     {"labor_share", labour_share_json()},
      {"labor_disaster_rate", disaster_json()}, {"labor_pension_grade", pension_json()},
      {"health_grade", health_grade_csv()},     {"health_share", health_share_csv()},
      {"withholding_table", withholding_csv()}};
  for (const auto& [key, payload] : tables)
    ok(conn_.execute("INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,record_count,"
                     "applicable_from,status,reviewed_by,reviewed_at) VALUES(?1,'t','u',?2,?3,50,?4,'active',1,"
                     "'2020-01-01 09:00:00')",
                     key, payload, sha256_hex(payload), from));
}

std::uint32_t PayrollMonth::staff(const PayStaff& s) {
  // Numbers start at 1 and are counted per object, so two PayrollMonth objects on one database
  // would hand out the same ones.
  const std::uint32_t user_no = ++next_user_;
  ok(conn_.execute("INSERT INTO person_identity(user_no) VALUES(?1)", user_no));
  ok(conn_.execute("INSERT INTO users(user_no,name,employment_start,employment_end) VALUES(?1,?2,?3,?4)", user_no, s.name,
                   s.start, s.end));
  profile(user_no, s);
  return user_no;
}

// Gives 0 when no identity that is still in use has this number.
std::int64_t PayrollMonth::person_id(std::uint32_t user_no) {
  return conn_.query_value<std::int64_t>("SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL", user_no)
      .value_or(0);
}

// The insured amount fills all four wage columns through ?7. `rate` goes to the column its pay
// type names: 1500 with "daily" gives daily_rate 1500 and hourly_rate 0, while a monthly profile
// gets 0 in both.
void PayrollMonth::profile(std::uint32_t user_no, const PayStaff& s) {
  ok(conn_.execute("INSERT INTO payroll_profiles(user_no,effective_from,base_salary,pay_type,daily_rate,hourly_rate,"
                   "labor_wage,health_wage,pension_wage,disaster_wage,monthly_withholding_method,tax_residency,"
                   "employer_pension_rate,voluntary_pension_rate,disaster_rate_bp,labor_status,health_status,"
                   "pension_status,included,exception_note,created_by) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?7,?7,?7,?8,'resident',?9,?10,?11,?12,?13,?14,?15,?16,1)",
                   user_no, s.effective, s.base, s.pay_type, s.pay_type == "daily" ? s.rate : 0,
                   s.pay_type == "hourly" ? s.rate : 0, s.insured, s.method, s.employer_rate, s.voluntary_rate,
                   s.disaster_bp, s.labor_status, s.health_status, s.pension_status, s.included ? 1 : 0, s.note));
}

void PayrollMonth::item(std::uint32_t user_no, const std::string& month, const PayItem& i) {
  ok(conn_.execute("INSERT INTO payroll_items(month,user_no,kind,label,amount,payment_date,withholding_method,"
                   "nhi_company_salary,nhi_employee_bonus,adjustment_target,origin,created_by) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,1)",
                   month, user_no, i.kind, i.label, i.amount, i.payment_date, i.withholding, i.nhi_company_salary ? 1 : 0,
                   i.nhi_employee_bonus ? 1 : 0, i.target, i.origin));
}

void PayrollMonth::recurring(std::uint32_t user_no, const std::string& kind, const std::string& label,
                             std::int64_t amount, bool counts_as_wage, const std::string& from, const std::string& to,
                             bool prorate) {
  // Recurring items are keyed by person id, whereas payroll_items takes the user number, hence the
  // lookup.
  ok(conn_.execute("INSERT INTO payroll_recurring_items(person_id,kind,label,amount,counts_as_wage,"
                   "prorate_on_partial_month,from_month,to_month,created_by) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1)",
                   person_id(user_no), kind, label, amount, counts_as_wage ? 1 : 0, prorate ? 1 : 0, from, to));
}

void PayrollMonth::close(const std::string& month, json close, std::int64_t schema) {
  // The parameter wins over a schema member passed inside `close`.
  close["schema"] = schema;
  // Defaults go in only where a member is absent, so a test can pass just the part it is about.
  if (!close.contains("daily_rows")) close["daily_rows"] = json::array();
  if (!close.contains("leave")) close["leave"] = {{"day_minutes", 480}, {"requests", json::array()}, {"year_to_date", json::array()}};
  if (!close.contains("comp_off_expired")) close["comp_off_expired"] = json::array();
  const std::string text = close.dump();
  // Closing a month again adds the next version and leaves the earlier rows as they are: the first
  // close gets 1, the second 2.
  const auto version =
      conn_.query_value<std::int64_t>("SELECT COALESCE(MAX(version),0)+1 FROM attendance_period_closes WHERE month=?1", month)
          .value_or(1);
  ok(conn_.execute("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
                   "VALUES(?1,?2,'closed',?3,?4,1)",
                   month, version, text, sha256_hex(text)));
}

// The version is fixed at 1 and the snapshot is stored unparsed. Creator and approver are
// different users, 1 and 2.
void PayrollMonth::approved_run(const std::string& month, const std::string& snapshot_json) {
  ok(conn_.execute("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by,approved_by) "
                   "VALUES(?1,1,'approved',?2,?3,1,2)",
                   month, snapshot_json, sha256_hex(snapshot_json)));
}

// The rate is in basis points, so 21 stands for 0.21 %.
void PayrollMonth::company_disaster_rate(std::int64_t bp, const std::string& from) {
  ok(conn_.execute("INSERT INTO payroll_disaster_rate_defaults(effective_from,rate_bp,source_note,created_by) "
                   "VALUES(?1,?2,'t',1)",
                   from, bp));
}

// A second call replaces the stored rules as a whole; nothing is merged.
void PayrollMonth::rules(const json& rules) {
  ok(conn_.execute("INSERT INTO app_settings(key,value) VALUES('payroll_rules_v1',?1) ON CONFLICT(key) DO UPDATE SET "
                   "value=excluded.value",
                   rules.dump()));
}

json day_row(std::uint32_t user_no, const std::string& date, json extra) {
  json row{{"user_no", user_no}, {"date", date}, {"day_kind", "weekday"}, {"engine", "workbench_v1"},
           {"scheduled_minutes", 480}, {"actual_worked_minutes", 480}, {"observed_minutes", 480}};
  // Extras are applied last, so they override the defaults or add members: an
  // actual_worked_minutes of 240 leaves half a day worked against 480 scheduled.
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

}  // namespace veko::test
