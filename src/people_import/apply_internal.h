// Pieces of the import apply shared by its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "people_import/apply.h"

namespace veko::people_import::apply_detail {

struct ApplyCounts {
  std::size_t created = 0, updated = 0, skipped = 0;
  std::size_t policies = 0, defaults = 0, legacy = 0, deletes = 0;
  std::vector<std::string> group_notes;
};

// users, legacy profile, lift floors, kind, employment and assignment of one
// written row. `is_new`: the row created the person.
Result<void> write_person_fields(db::Connection& conn, const PeopleImportRow& r, std::uint32_t user_no, bool is_new,
                                 FillMode fill, const std::string& today);

// The access row of one written row (step after the person fields).
Result<void> write_person_access(db::Connection& conn, const PeopleImportRow& r, std::uint32_t user_no, bool is_new,
                                 const ImportOptions& options, ApplyCounts& counts);

std::string json_text(std::string_view s);

}  // namespace veko::people_import::apply_detail
