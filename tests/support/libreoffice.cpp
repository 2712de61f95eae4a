/*
 * Runs LibreOffice as a child process to turn a workbook into CSV files or a fresh .xlsx, then
 * reads the results back as raw bytes. Both conversions go through convert, which returns false
 * for a missing program or a non-zero exit status and fills `error` if one was given. Each
 * conversion writes to its own subfolder of the work folder, with the user profile inside it.
 * libreoffice_style_csv builds matching text from rows without running the program.
 */
#include "support/libreoffice.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/process.h"

namespace veko::test {
namespace fs = std::filesystem;
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool convert(const fs::path& book, const fs::path& out, const std::string& filter, std::string* error) {
  const std::string soffice = find_soffice();
  if (soffice.empty()) {
    if (error) *error = "LibreOffice is not installed";
    return false;
  }
  fs::create_directories(out);
  const auto r = run_process({soffice, "-env:UserInstallation=file://" + (out / "profile").string(), "--headless",
                              "--convert-to", filter, book.string(), "--outdir", out.string()});
  if (r.status != 0 && error) *error = r.out + r.err;
  return r.status == 0;
}

}  // namespace

std::string libreoffice_style_csv(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < width; ++i) {
      // A short row gains empty cells: a single cell a at width 3 becomes a,, in the output.
      const std::string cell = i < r.size() ? r[i] : "";
      if (i > 0) out += ',';
      if (cell.find_first_of(",\"\n") == std::string::npos) {
        out += cell;
        continue;
      }
      out += '"';
      // A quote inside a quoted cell is doubled, so a"b comes out as "a""b".
      for (char c : cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    out += '\n';
  }
  return out;
}

std::string find_soffice() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/lib/libreoffice/program"})
    if (fs::exists(fs::path(dir) / "soffice")) return (fs::path(dir) / "soffice").string();
  return {};
}

std::optional<std::map<std::string, std::string>> libreoffice_sheets_csv(const fs::path& book, const fs::path& work,
                                                                         std::string* error) {
  const fs::path out = work / "lo-csv";
  if (!convert(book, out, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1", error))
    return std::nullopt;
  // Every sheet lands in "<book>-<sheet>.csv".
  const std::string prefix = book.stem().string() + "-";
  // The key is the sheet name alone: pay-May.csv from pay.xlsx is stored under May, while a plain
  // pay.csv goes under the empty key.
  std::map<std::string, std::string> sheets;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".csv") continue;
    if (name.starts_with(prefix))
      sheets[e.path().stem().string().substr(prefix.size())] = slurp(e.path());
    else if (e.path().stem() == book.stem())
      sheets[""] = slurp(e.path());
  }
  return sheets;
}

std::optional<std::string> libreoffice_resave_xlsx(const fs::path& book, const fs::path& work, std::string* error) {
  // The resaved file keeps the book's stem, so the subfolder stops it from landing on a book that
  // lies in `work` itself.
  const fs::path out = work / "lo-xlsx";
  if (!convert(book, out, "xlsx:Calc MS Excel 2007 XML", error)) return std::nullopt;
  return slurp(out / (book.stem().string() + ".xlsx"));
}

}  // namespace veko::test
