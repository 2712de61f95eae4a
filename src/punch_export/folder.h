// The folder export: turns punch days into export files in the configured folder,
// each written to a temporary name beside its target, fully synced, then renamed
// over the target, so a reader never sees half a file. The file-system calls go
// through a seam that tests replace to inject refusals.
// Thread-safe; no lock (temporary names never collide).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "punch_export/render.h"
#include "punch_export/settings.h"

namespace veko::punch_export {

// Each call returns 0 or an errno value.
class ExportFileSystem {
 public:
  virtual ~ExportFileSystem() = default;
  virtual int make_dirs(const std::string& path);
  // An exclusive create (0666 before the mask); the descriptor in `fd`.
  virtual int create_exclusive(const std::string& path, int& fd);
  virtual int write_all(int fd, std::string_view bytes);
  virtual int sync(int fd);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int remove(const std::string& path);
  virtual bool is_regular_file(const std::string& path);
};

ExportFileSystem& export_file_system();

class ScopedExportFileSystem {
 public:
  explicit ScopedExportFileSystem(ExportFileSystem& fs);
  ~ScopedExportFileSystem();
  ScopedExportFileSystem(const ScopedExportFileSystem&) = delete;
  ScopedExportFileSystem& operator=(const ScopedExportFileSystem&) = delete;

 private:
  ExportFileSystem* previous_;
};

struct FolderExportResult {
  std::vector<std::string> files;  // each once, in order of first writing
  std::size_t rows = 0;
};

// "{strerror} (os error N)".
std::string os_error_text(int err);
std::string export_folder_error(std::string_view label, std::string_view io_error);
std::string export_folder_test_error(std::string_view label, std::string_view io_error);

std::optional<std::pair<NaiveDate, NaiveDate>> month_bounds(int year, unsigned month);
// The date ranges a set of days renders as, in order.
std::vector<std::pair<NaiveDate, NaiveDate>> export_ranges(const SavedSettings& s, std::vector<NaiveDate> days);

// The folder (trimmed) or its refusal. `database_path` gives the protected data
// folder and the allowed share hosts.
Result<std::string> check_export_folder(std::string_view dir, std::string_view database_path);

Result<std::pair<std::vector<std::string>, std::size_t>> write_file_atomically(const std::string& folder,
                                                                              const std::vector<ExportFile>& files);

Result<FolderExportResult> export_days_to_folder(db::Connection& conn, std::string_view database_path,
                                                 const SavedSettings& s, const std::vector<NaiveDate>& days);

}  // namespace veko::punch_export
