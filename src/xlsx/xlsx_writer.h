// The system's own minimal spreadsheet writer (Office Open XML, transitional):
// every cell is an inline string in the text format, so codes with leading zeros
// and dates stay text. Built wholly in memory; pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veko::xlsx {

struct XlsxListValidation {
  std::size_t column = 0;  // 0-based; the rule covers rows 2 to 1000
  std::string formula;     // the list source, written escaped
};

struct XlsxSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // an empty text is no cell
  std::vector<XlsxListValidation> validations;
  std::vector<float> column_widths;  // character units, from column 1
  std::size_t header_row = static_cast<std::size_t>(-1);  // 0-based; past the rows means none
  bool hidden = false;
};

std::string write_xlsx(const std::vector<XlsxSheet>& sheets);

std::string xlsx_xml_escape(std::string_view text);
std::string xlsx_column_letters(std::size_t index);

}  // namespace veko::xlsx
