// The system's own small reader of uploaded workbooks: the ZIP container held
// in memory (stored and deflated entries, declared sizes checked before any
// inflating), the first worksheet and the shared strings, scanned as plain text
// (no XML tree). Reads text and stored values, never formulas or styles.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::xlsx {

inline constexpr std::size_t kXlsxPartLimit = 16u << 20;
inline constexpr std::size_t kXlsxTotalLimit = 32u << 20;
inline constexpr std::size_t kXlsxCellLimit = 4096;
inline constexpr std::size_t kXlsxColumnLimit = 128;
inline constexpr std::size_t kXlsxScheduleRowLimit = 15501;
inline constexpr std::size_t kXlsxPeopleRowLimit = 65536;

struct XlsxPart {
  std::string name;
  std::string bytes;  // uncompressed
};

struct XlsxCell {
  std::string value;
  std::string type;  // the `t` attribute as written
  bool has_formula = false;
  bool operator==(const XlsxCell&) const = default;
};

struct XlsxRow {
  std::vector<XlsxCell> cells;  // by 0-based column; gaps are empty cells
  std::size_t number = 0;
};

// Accepts a row (empty result) or stops the walk with an error.
using XlsxRowSink = std::function<Result<>(XlsxRow&&)>;
using XlsxPartPredicate = std::function<bool(std::string_view)>;

Result<std::vector<XlsxPart>> open_xlsx(std::string_view file, const XlsxPartPredicate& keep);
bool xlsx_keep_part(std::string_view name);
std::optional<std::string_view> find_part(const std::vector<XlsxPart>& parts, std::string_view name);
std::optional<std::string> first_sheet_part(const std::vector<XlsxPart>& parts);

std::string xlsx_strip_element_prefixes(std::string_view xml);
std::optional<std::string_view> xlsx_attribute(std::string_view tag, std::string_view name);
std::vector<std::string> parse_shared_strings(std::string_view xml);
std::string xlsx_text_runs(std::string_view item);
std::string xlsx_xml_unescape(std::string_view text);

// Requires: `sheet_xml` has had its element prefixes stripped.
Result<> parse_sheet_rows(std::string_view sheet_xml, const std::vector<std::string>& shared, std::size_t max_rows,
                          const XlsxRowSink& sink);
XlsxRowSink collect_sheet_rows(std::vector<XlsxRow>& out);
XlsxRowSink xlsx_rows_to_csv(std::string& out);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veko::xlsx
