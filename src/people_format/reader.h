// The front door of a people import: one uploaded file (people text file,
// spreadsheet or CSV) becomes the CSV text the import reads, with warnings.
// A file in the organisation's people text layout is converted to the import's
// own column keys; any other spreadsheet or CSV passes through unchanged.
// Reads the database (format, departments, door groups), writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::people_format {

inline constexpr std::size_t kPeopleWarningCap = 200;

struct PeopleFileRead {
  std::string csv_text;
  std::vector<std::string> warnings;
  bool converted = false;
};

// `may_set_access`: the account holds the "roveva" permission. Without it the
// converted text carries no access columns at all, so its preview is allowed.
Result<PeopleFileRead> read_people_text_file(db::Connection& conn, std::string_view file_name,
                                             std::string_view bytes, bool may_set_access);

std::string decode_people_text(std::string_view bytes);
std::string cell_for_letter(const std::vector<char>& letters, const std::vector<std::string>& row, char letter);
// "YYYY-MM-DD" of a yyyymmdd cell, or empty.
std::string parse_people_date(std::string_view cell);
std::string char_flag(std::string_view text, std::size_t position, char letter);
std::string quote_csv_cell(std::string_view cell);

}  // namespace veko::people_format
