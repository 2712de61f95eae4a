// LibreOffice headless as an outside reader of our workbooks: every sheet of a
// file converted to CSV (comma, double quotes, UTF-8), each run with a profile
// of its own so parallel tests never share one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veko::test {

// The soffice program, or empty when LibreOffice is not installed.
std::string find_soffice();

// Sheet name -> CSV text ("\n" line ends) of `book`, converted inside `work`;
// nothing when the conversion failed (the reason goes to `error`).
std::optional<std::map<std::string, std::string>> libreoffice_sheets_csv(const std::filesystem::path& book,
                                                                         const std::filesystem::path& work,
                                                                         std::string* error = nullptr);

// `book` opened and saved again as .xlsx by LibreOffice; the new file's bytes.
std::optional<std::string> libreoffice_resave_xlsx(const std::filesystem::path& book, const std::filesystem::path& work,
                                                   std::string* error = nullptr);

// `rows` as the CSV filter above writes them: quotes only where needed, every
// row padded to the widest one.
std::string libreoffice_style_csv(const std::vector<std::vector<std::string>>& rows);

}  // namespace veko::test
