// The people file of a range of controller positions in the organisation's
// people text layout: as text for the legacy software (Big5 or UTF-8), as CSV
// or as a spreadsheet. The person rows are read from the caller's connection;
// the renderers are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "people_format/format.h"

namespace veko::people_format {

struct ExportPerson {
  std::int64_t user_no = 0;
  std::int64_t card_tag = 0;
  std::string name;
  std::int64_t pin = 0;
  std::string department;
  std::int64_t group = 0, zone = 0;
  std::string emp_id, car_no;
  std::int64_t level = 0;
  std::string valid_from;
  std::optional<std::int64_t> mode;
  bool patrol = false, fp_card_omit = false, card_fp_omit = false, expire_enable = false;
  std::int64_t expire_y = 0, expire_m = 0, expire_d = 0;  // year as stored: minus 2000
  bool antipassback = false;
  std::string alias, national_id, address, phone, phone2, birthday, department2_name, attendance_group_name;
};

struct PeopleTextFile {
  std::string bytes;
  std::vector<std::string> notes;
};

// Requires: 1 <= from <= to <= 65535.
Result<std::vector<ExportPerson>> load_export_people(db::Connection& conn, std::int64_t from, std::int64_t to);

// Header row, then one row per person, over the order's letters without M.
std::vector<std::vector<std::string>> people_text_table(const PeopleIoFormat& f,
                                                        const std::vector<ExportPerson>& people);
std::string people_cell(char letter, const ExportPerson& p);

PeopleTextFile render_people_text(const PeopleIoFormat& f, const std::vector<std::vector<std::string>>& table);
std::string render_people_csv(const std::vector<std::vector<std::string>>& table);
std::string render_people_xlsx(const PeopleIoFormat& f, const std::vector<std::vector<std::string>>& table);

}  // namespace veko::people_format
