// Punch export rendering: the rows of a date range (controller events, mobile
// punches, approved corrections) and the two renderers, 701-style text lines and
// the CSV with its header. The query runs on the caller's connection with plain
// reads; the renderers are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "punch_export/settings.h"

namespace veko::punch_export {

inline constexpr std::size_t kExportRowLimit = 300000;

struct ExportPunch {
  std::string door_name;
  std::string device_key;  // empty for mobile punches and corrections
  std::string emp_id;
  std::string name;
  std::string alias;
  std::string national_id;
  std::string department1;
  std::string department2;
  std::string address;
  std::string car_no;
  std::string attendance_group;
  bool has_card = false;
  std::uint32_t card = 0;
  TimeOfDay time;
  NaiveDate date;
  NaiveDate received_date;
  std::uint32_t user_no = 0;
  bool has_func_code = false;
  std::uint8_t func_code = 0;
  std::uint16_t node = 0;
  bool direction_known = false;
  std::uint8_t kind = 0;  // 0 in, 1 out, 2 power saver on, 3 power saver off
};

struct ExportFile {
  std::string name;
  std::string bytes;
  std::size_t lines = 0;
};

struct RenderedExport {
  std::vector<ExportFile> files;  // in order of first appearance
  std::size_t replaced_chars = 0;
};

Result<std::vector<ExportPunch>> query_export_punches(db::Connection& conn, const ExportSettings& s,
                                                      NaiveDate from, NaiveDate to);

RenderedExport render_software_export(const ExportSettings& s, const std::vector<ExportPunch>& rows);
RenderedExport render_excel_csv(const ExportSettings& s, const std::vector<ExportPunch>& rows, NaiveDate from,
                                NaiveDate to);

bool passes_export_filter(const ExportSettings& s, const ExportPunch& row);
// Card texts of the filtered rows that have a card, distinct and ascending, each
// at least 4 characters (the preview masks them).
std::vector<std::string> card_texts_of(const ExportSettings& s, const std::vector<ExportPunch>& rows);

std::string format_card_number(CardFormat f, std::uint32_t card);
std::string csv_safe_cell(std::string_view text);

struct DecodedText {
  std::string text;
  std::string encoding;  // "utf8", "utf16le", "utf16be" or "big5"
  bool had_errors = false;
};
DecodedText decode_text_with_bom(std::string_view bytes);

// The date cell of field 0 for a date and time under the settings.
std::string render_date_cell(const ExportSettings& s, NaiveDate date, TimeOfDay time);
std::string export_year_text(int year, bool roc, int width);

}  // namespace veko::punch_export
