// What a people import will do, before anything is written: the state of each
// line (create, update, skip, delete), employee numbers and cards taken over
// from other persons, departments still to be created, and the counts. The
// apply recomputes the same steps on the same text, so both agree line by line.
// Reads only; thread-safe per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "people_import/rows.h"

namespace veko::people_import {

struct ImportRowPlan {
  PeopleImportRow row;
  std::string state;  // "新增", "更新", "略過", "刪除"
  std::string message;
};

struct ImportClassification {
  std::vector<ImportRowPlan> plans;
  std::size_t create = 0, update = 0, skip = 0;
};

struct ImportTakeover {
  unsigned line = 0;
  bool card = false;  // else the employee number
  std::string value;
  std::int64_t holder = 0;
  std::string holder_name;
  std::optional<std::uint32_t> target;  // none for a person still to be numbered
};

// The capacity check of a new position: the refusal text when `user_no` lies
// beyond the effective user capacity, else nothing.
using PositionCapacityCheck = std::function<Result<std::optional<std::string>>(db::Connection&, std::uint32_t)>;

Result<ImportClassification> classify_import_row(db::Connection& conn, const std::vector<PeopleImportRow>& rows,
                                                 bool update_existing, FillMode fill,
                                                 const PositionCapacityCheck& capacity);
Result<std::vector<ImportTakeover>> find_import_takeovers(db::Connection& conn,
                                                          const std::vector<PeopleImportRow>& rows,
                                                          bool update_existing, FillMode fill);
Result<std::vector<std::string>> find_new_departments(db::Connection& conn, const std::vector<PeopleImportRow>& rows);
std::string takeover_message(const ImportTakeover& t);
bool has_legacy_profile(const PeopleImportRow& r);

// The preview JSON: {"ok":true,...} or {"ok":false,"msg":...}.
std::string preview_people_import(db::Connection& conn, std::string_view text, bool update_existing, FillMode fill,
                                  const LiftFloorCheck& floors, const PositionCapacityCheck& capacity);

}  // namespace veko::people_import
