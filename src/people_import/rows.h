// The rows of a people import table: every cell checked, the first problem
// ending the parse with "第 {} 列：{}". Shared by the preview and the apply, so a
// file that previews cleanly parses identically when applied. Reads the
// database (card format, lookups), writes nothing. Thread-safe per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::people_import {

inline constexpr std::size_t kImportTextLimit = 33554432;

struct ImportPolicy {
  std::int64_t mode = 0;   // 0..3
  std::int64_t group = 0;  // door group id
  std::int64_t zone = 0;   // 0..63
  std::optional<bool> patrol;
  std::optional<bool> anti_passback;
  bool fp_only = false;
  bool card_only = false;
  enum class Expiry { unset, off, date } expiry = Expiry::unset;
  std::uint8_t expire_y = 0;  // year - 2000
  std::uint8_t expire_m = 0;
  std::uint8_t expire_d = 0;
  bool expire_enabled = false;
  bool operator==(const ImportPolicy&) const = default;
};

struct PeopleImportRow {
  unsigned line = 0;  // header is 0
  std::optional<std::uint32_t> user_no;
  std::string name, emp_id, alias;
  std::optional<std::uint32_t> card_tag;
  std::string card_display;
  std::optional<std::uint16_t> pin;
  std::optional<int> gender;
  std::optional<std::string> birthday;
  std::optional<std::string> national_id, phone, email, address, car_no, phone2;
  std::optional<std::int64_t> department1, department2;
  std::optional<std::int64_t> attendance_group, time_zone, door_group, roveva_level, roveva_mode, expiry_enabled;
  std::optional<std::string> valid_from, valid_to;
  std::optional<std::string> department1_name, department2_name, attendance_group_name;
  std::optional<std::string> department, position;
  std::optional<std::string> employment_start, employment_end;
  std::optional<std::string> employment_status;  // active, leave_pending, inactive
  std::optional<std::string> person_kind;        // staff, member
  std::optional<std::string> lift_floors;        // names joined by ","
  std::optional<ImportPolicy> policy;
  std::set<std::string> blank_fields;
  bool delete_only = false;
};

enum class FillMode { none, clear, empty };

// The controlled-floor check of the lift settings: the normalised list, or the
// refusal text shown after "第 {} 列：".
using LiftFloorCheck = std::function<Result<std::string>(db::Connection&, std::string_view)>;

// "fill=clear" and "fill=empty"; anything else (also "keep") is none.
FillMode fill_mode_from(std::string_view value);

Result<std::vector<PeopleImportRow>> parse_people_rows(db::Connection& conn, std::string_view text,
                                                       const LiftFloorCheck& floors);
Result<std::vector<PeopleImportRow>> resolve_import_rows(db::Connection& conn, std::string_view text, FillMode mode,
                                                         const LiftFloorCheck& floors);

// Whether the parsed header row (not the first physical line: a quoted header
// cell may span a line break) holds an access column, which needs "roveva".
Result<bool> import_header_needs_access(std::string_view text);

// "YYYY-MM-DD" of a date cell ("2024/1/2", "2024-01-02 08:00", spreadsheet
// serial days 10000..79999), or nothing.
std::optional<std::string> import_date(std::string_view cell);

}  // namespace veko::people_import
