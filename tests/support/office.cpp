/*
 * Converts a workbook with LibreOffice in the folder where it lies and gathers the resulting CSV
 * files by name. The scan takes in any .csv found there, even one present before the call, so a
 * workbook needs a folder of its own. Files are gathered whatever the exit status, so callers
 * check `ok` first.
 */
#include "support/office.h"

#include <fstream>

#include "support/process.h"

namespace veko::test {

namespace fs = std::filesystem;

std::string find_soffice() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/lib/libreoffice/program"})
    if (fs::exists(fs::path(dir) / "soffice")) return (fs::path(dir) / "soffice").string();
  return {};
}

OfficeCsv office_sheets_as_csv(const fs::path& workbook) {
  OfficeCsv out;
  const fs::path dir = workbook.parent_path();
  const auto converted = run_process(
      {find_soffice(), "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
       "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
       workbook.string(), "--outdir", dir.string()});
  out.ok = converted.status == 0;
  out.log = converted.out + converted.err;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".csv") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.sheets[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

}  // namespace veko::test
