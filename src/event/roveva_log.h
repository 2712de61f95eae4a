// The access log: controller events (roveva_events) and the system's own door
// commands (door_commands) as one chronological row set with the same columns,
// filtered, numbered, sorted, paged and counted, with the present owner of each
// card, the orphan mark and the number of camera snapshots per row. History shows
// the snapshot columns stored with each row; only the card owner and the orphan
// mark read today's users table. A dates-only filter takes a fast path that reads
// just the page's row identities, walked in order from the recorded-time indexes.
// Thread-safety: a connection belongs to one thread; the statement texts built
// once per process are immutable afterwards.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

struct RovevaLogFilter {
  std::string from, to, device, q, origin, area, result, devices, direction, exclude, card, users,
      depts;
  std::int64_t user_no = 0;
  std::int64_t dept_id = 0;
  std::int64_t user_from = 0, user_to = 0;
  bool has_photo = false;
  std::string order, sort;
};

struct RovevaLogRow {
  std::string time;
  std::int64_t node = 0;
  std::int64_t user_no = 0;
  std::string card, name, event, source_device, device_name;
  bool source_known = false;
  std::optional<std::int64_t> func_code;
  std::int64_t card_owner = 0;
  std::string origin;
  std::int64_t id = 0;
  std::string area, direction, door_name, alias, emp_id, dept;
  std::int64_t dept_id = 0;
  std::string title, kind, card_owner_name, reason;
  std::int64_t seq = 0;
  bool orphan = false;
  std::optional<std::int64_t> snapshot_id;
  std::int64_t snapshot_count = 0;
};

inline constexpr std::int64_t kRovevaLogPageSize = 100;

// The person number of an event row under the table alias `a`.
std::string person_no_expr(std::string_view a);
// The newest controller events (?1 = how many) with person number and card-assigned flag.
const std::string& latest_roveva_events_sql();

// True when only the dates (and a known origin) are set.
bool filters_trivial(const RovevaLogFilter& f);

Result<std::int64_t> count_roveva_log_rows(db::Connection& conn, const RovevaLogFilter& f);
Result<std::vector<RovevaLogRow>> query_roveva_log(db::Connection& conn, const RovevaLogFilter& f,
                                                   std::int64_t limit, std::int64_t offset,
                                                   std::optional<std::int64_t> known_total);
// For tests and the benchmark: the general path whatever the filter.
Result<std::vector<RovevaLogRow>> query_roveva_log_general(db::Connection& conn,
                                                           const RovevaLogFilter& f,
                                                           std::int64_t limit, std::int64_t offset);
// One page of 100 rows as the JSON text of "/api/roveva/log"; the count and the
// page are read in one read transaction. Requires: conn in autocommit mode.
Result<std::string> roveva_log_json(db::Connection& conn, const RovevaLogFilter& f,
                                    std::int64_t page);

// Filter options of the access-log page.
Result<nlohmann::ordered_json> roveva_log_departments(db::Connection& conn);
Result<nlohmann::ordered_json> roveva_log_controllers(db::Connection& conn);
// Every person (user_no < 0) or one.
Result<nlohmann::ordered_json> roveva_log_people(db::Connection& conn, std::int64_t user_no);

}  // namespace veko::event
