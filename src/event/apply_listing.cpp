/*
 * Turns database rows into the JSON text of the job lists. One grouped query counts each job's
 * items by state, and the row functions read its columns by position, so the order of the columns
 * and the format arguments must change together.
 */
#include "event/apply_listing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace veko::event {
namespace {

// Keeps jobs with unfinished items plus the newest 20 of any kind. Skipped items are split by
// whether their message starts with "卡機離線", so rewording that message would move them between
// `skipped` and `offline_wait`.
constexpr std::string_view kJobsQuery =
    "SELECT j.id,j.label,j.created_at,\n"
    "      "
    "SUM(i.state='queued'),SUM(i.state='running'),SUM(i.state='verified'),SUM(i.state='failed'),"
    "SUM(i.state='review'),SUM(i.state='skipped' AND i.msg NOT LIKE "
    "'卡機離線%'),SUM(i.state='cancelled'),"
    "COUNT(i.id),SUM(i.state='paused'),SUM(i.state='skipped' AND i.msg LIKE '卡機離線%'),"
    "SUM(i.state='resolved')\n"
    "      FROM apply_jobs j LEFT JOIN apply_items i ON i.job_id=j.id GROUP BY j.id\n"
    "      HAVING SUM(i.state NOT IN ('verified','skipped','cancelled','resolved'))>0 OR j.id IN "
    "(SELECT id FROM apply_jobs ORDER BY id DESC LIMIT 20)\n"
    "      ORDER BY j.id DESC";

// A job without items has NULL sums.
std::int64_t count(const db::Statement& row, int col) {
  return row.is_null(col) ? 0 : row.int64(col);
}

}  // namespace

std::string json_string_body(std::string_view text) {
  // The `replace` handler substitutes invalid UTF-8, where the default would throw.
  std::string quoted = nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A dumped string has its two quotes even when empty, so the subtraction cannot wrap.
  return quoted.substr(1, quoted.size() - 2);
}

// Column 10 is the item total and column 12 the offline count; doubled braces print as single
// ones.
std::string apply_job_row_json(const db::Statement& row) {
  return fmt::format(
      R"({{"id":{},"label":"{}","created_at":"{}","queued":{},"running":{},"verified":{},"failed":{},)"
      R"("review":{},"skipped":{},"cancelled":{},"total":{},"paused":{},"offline_wait":{},"resolved":{}}})",
      row.int64(0), json_string_body(row.text(1)), row.text(2), count(row, 3), count(row, 4),
      count(row, 5), count(row, 6), count(row, 7), count(row, 8), count(row, 9), count(row, 10),
      count(row, 11), count(row, 12), count(row, 13));
}

// Expects twelve columns in this order, the first five never passing through the NULL check.
std::string fingerprint_job_row_json(const db::Statement& row) {
  return fmt::format(
      R"({{"id":{},"mode":"{}","source":"{}","label":"{}","created_at":"{}","total":{},"success":{},)"
      R"("skipped":{},"failed":{},"review":{},"paused":{},"active":{}}})",
      row.int64(0), json_string_body(row.text(1)), json_string_body(row.text(2)),
      json_string_body(row.text(3)), json_string_body(row.text(4)), count(row, 5), count(row, 6),
      count(row, 7), count(row, 8), count(row, 9), count(row, 10), count(row, 11));
}

Result<std::string> apply_jobs_json(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kJobsQuery));
  std::string joined;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    // Puts commas between objects only; no jobs gives an empty array.
    if (!joined.empty()) joined += ',';
    joined += apply_job_row_json(row);
  }));
  return fmt::format(R"({{"ok":true,"jobs":[{}]}})", joined);
}

}  // namespace veko::event
