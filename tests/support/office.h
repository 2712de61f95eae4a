// LibreOffice headless as a second reader of the workbooks the system writes:
// every sheet converted to CSV (UTF-8, comma, quote) in a folder of the test.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace veko::test {

// The soffice program, or empty when LibreOffice is not installed.
std::string find_soffice();

struct OfficeCsv {
  bool ok = false;
  std::string log;                            // the converter's output when it failed
  std::map<std::string, std::string> sheets;  // CSV file name → its text
};

// Converts `workbook` with every sheet to CSV files next to it, with a profile of
// its own in the same folder.
OfficeCsv office_sheets_as_csv(const std::filesystem::path& workbook);

}  // namespace veko::test
