// Helpers on the people tables used by every subsystem: the paged people list,
// the insert-or-update of one person, active person identities, the PIN-clash
// lookup and the payroll guard before a delete.
// Thread-safety: each call uses only the connection it is given; the TEMP table
// people_list_sync is private to that connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct PeopleQuery {
  bool show_pin = false;
  std::string search;
  std::string status = "all";  // all, active, leave_pending, inactive
  std::string access = "all";  // all, unset, blocked, allowed, unsynced
  std::int64_t department_id = 0;
  std::int64_t user_no_from = 0, user_no_to = 0;  // 0 leaves a bound open
  std::string department_ids;                     // comma-separated, wins over department_id
  std::string sort = "user_no";
  bool descending = false;
  bool reminders = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> paging;  // page, per page
};

// One page of the people list as {"ok":true,"total":..,"page":..,"pages":..,"users":[..]}.
Result<std::string> list_people(Connection& conn, const PeopleQuery& query);

// Creates and empties temp.people_list_sync; with `compute`, fills the ranks of
// the given user numbers (all persons when none).
Result<void> fill_people_list_sync(Connection& conn, bool compute,
                                   const std::optional<std::vector<std::int64_t>>& user_nos);

std::string escape_quoted_text(std::string_view text);

Result<void> insert_user(Connection& conn, std::uint32_t user_no, std::int64_t card_tag,
                         std::string_view card_display, std::string_view emp_id,
                         std::string_view name, std::string_view alias, std::uint16_t pin,
                         std::uint8_t dept1, std::uint8_t dept2);

Result<void> create_person_identity(Connection& conn, std::int64_t user_no);
Result<std::int64_t> active_person_id(Connection& conn, std::int64_t user_no);

struct PinOwner {
  std::int64_t user_no;
  std::string name;
};
Result<std::optional<PinOwner>> find_pin_owner(Connection& conn, std::uint16_t pin,
                                               std::int64_t asking_user_no);

Result<void> check_user_delete_allowed(Connection& conn, std::int64_t user_no);

}  // namespace veko::db
