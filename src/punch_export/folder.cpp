/*
 * Turns punch days into files in the export folder: the days become date ranges, and each range is
 * queried, rendered and written before the next one starts. The folder is checked before the first
 * query, and the first failure ends the run, leaving files already renamed in place. Creating,
 * writing, syncing, renaming and removing go through one process-wide file-system pointer, which
 * ScopedExportFileSystem swaps and puts back.
 */
#include "punch_export/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "clock/clock.h"
#include "platform/folder_paths.h"

namespace veko::punch_export {
namespace {

ExportFileSystem real_file_system;
std::atomic<ExportFileSystem*> current_file_system{&real_file_system};

constexpr std::string_view kUncHint = "（網路共用請先掛載到本機目錄，例如 /mnt/hr）";

// The name is appended to the folder path, so a separator or ".." would lead out of the folder.
// The other characters are ones Windows refuses in file names.
bool bad_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  return name.find_first_of("/\\:*?\"<>|") != std::string_view::npos;
}

std::int64_t unix_nanos() {
  const std::int64_t ms = clock().now_unix_ms();
  return ms < 0 ? 0 : ms * 1'000'000;
}

}  // namespace

// create_directories reports no error for a folder that already exists, so the second check is
// what confirms that the path can hold files.
int ExportFileSystem::make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  return std::filesystem::is_directory(path, ec) ? 0 : ENOTDIR;
}

int ExportFileSystem::create_exclusive(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  return fd < 0 ? errno : 0;
}

// write may take only part of the bytes, so the loop drops what was written and goes on; a signal
// interruption is retried. After an error the file may hold a partial text, which the caller
// removes.
int ExportFileSystem::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int ExportFileSystem::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int ExportFileSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int ExportFileSystem::remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// A failing stat gives false, so a folder that does not exist yet is not refused as a file.
bool ExportFileSystem::is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ExportFileSystem& export_file_system() { return *current_file_system.load(std::memory_order_acquire); }

// Keeps the pointer it replaced, so nested scopes must end in reverse order to restore properly.
// The object passed in is not owned and must outlive the scope.
ScopedExportFileSystem::ScopedExportFileSystem(ExportFileSystem& fs)
    : previous_(current_file_system.exchange(&fs, std::memory_order_acq_rel)) {}
ScopedExportFileSystem::~ScopedExportFileSystem() { current_file_system.store(previous_, std::memory_order_release); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string export_folder_error(std::string_view label, std::string_view io_error) {
  return fmt::format("{}：{}{}", label, io_error, kUncHint);
}

std::string export_folder_test_error(std::string_view label, std::string_view io_error) {
  return fmt::format("{}：{}（網路共用請先掛載到本機目錄，例如 /mnt/hr，並確認資料夾有寫入權限）", label, io_error);
}

// The last day is the day before the next month's first, which handles leap years: for February
// 2024, 2024-03-01 steps back to 2024-02-29. December takes January of the next year.
std::optional<std::pair<NaiveDate, NaiveDate>> month_bounds(int year, unsigned month) {
  const auto first = date_from_ymd(year, month, 1);
  const auto next = month == 12 ? date_from_ymd(year + 1, 1, 1) : date_from_ymd(year, month + 1, 1);
  if (!first || !next) return std::nullopt;
  const auto last = date_pred(*next);
  if (!last) return std::nullopt;
  return std::pair{*first, *last};
}

std::vector<std::pair<NaiveDate, NaiveDate>> export_ranges(const SavedSettings& s, std::vector<NaiveDate> days) {
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  std::vector<std::pair<NaiveDate, NaiveDate>> ranges;
  if (days.empty()) return ranges;
  const bool software = s.format == ExportFormat::software;
  // With a fixed name all ranges would land in the same file, each replacing the one before, so
  // the days must become a single range.
  if (software && !trim_blank(s.software.fixed_file_name).empty()) {
    const NaiveDate min = days.front(), max = days.back();
    if (s.software.month_file) {
      const auto a = month_bounds(min.year(), min.month());
      const auto b = month_bounds(max.year(), max.month());
      // Days 2023-01-10 and 2024-01-20 widen to 2023-01-01 through 2024-01-31, 395 days apart, so
      // this is skipped. Below, 366 days back from the latest day gives 2023-01-19, and the range
      // runs from there to 2024-01-20.
      if (a && b && b->second.days - a->first.days <= 366) {
        ranges.emplace_back(a->first, b->second);
        return ranges;
      }
    }
    const auto back = date_minus_days(max, 366);
    ranges.emplace_back(back && *back > min ? *back : min, max);
    return ranges;
  }
  // A month file is replaced as a whole, so one new day needs its full month rendered again. The
  // set yields each month once, in order.
  if (software && s.software.month_file) {
    std::set<std::pair<int, unsigned>> months;
    for (auto d : days) months.emplace(d.year(), d.month());
    for (auto [y, m] : months)
      if (auto b = month_bounds(y, m)) ranges.push_back(*b);
    return ranges;
  }
  for (auto d : days) ranges.emplace_back(d, d);
  return ranges;
}

Result<std::string> check_export_folder(std::string_view dir, std::string_view database_path) {
  VEKO_TRY_ASSIGN(std::string folder, validate_export_dir(dir));
  if (export_file_system().is_regular_file(folder)) return fail("此路徑是檔案，請指定資料夾");
  if (auto ok = platform::validate_output_folder(database_path, folder, false); !ok)
    return fail(fmt::format("轉存資料夾不可使用：{}", ok.error().message));
  return folder;
}

Result<std::pair<std::vector<std::string>, std::size_t>> write_file_atomically(const std::string& folder,
                                                                              const std::vector<ExportFile>& files) {
  ExportFileSystem& fsys = export_file_system();
  if (int err = fsys.make_dirs(folder)) return fail(export_folder_error("無法建立或開啟轉存資料夾", os_error_text(err)));
  std::vector<std::string> names;
  std::size_t rows = 0;
  if (files.empty()) return std::pair{names, rows};
  const std::int64_t stamp = unix_nanos();
  for (std::size_t seq = 0; seq < files.size(); ++seq) {
    const std::string name(trim_blank(files[seq].name));
    if (bad_file_name(name)) return fail(fmt::format("匯出檔名無效：{}", name));
    const std::string target = folder + "/" + name;
    // The stamp is taken once per call, so seq keeps the files of one call apart. The temporary
    // file sits in the target folder because rename cannot cross file systems.
    const std::string temp = fmt::format("{}/.{}.tmp-{}-{}-{}", folder, name, ::getpid(), stamp, seq);
    int fd = -1;
    if (int err = fsys.create_exclusive(temp, fd))
      return fail(export_folder_error(fmt::format("無法建立暫存檔 {}", name), os_error_text(err)));
    int err = fsys.write_all(fd, files[seq].bytes);
    // Syncing must come before the rename; otherwise a crash could leave the target name on data
    // that never reached the disk.
    if (!err) err = fsys.sync(fd);
    ::close(fd);
    if (err) {
      fsys.remove(temp);
      return fail(export_folder_error(fmt::format("寫入暫存檔 {} 失敗", name), os_error_text(err)));
    }
    // Errors that may mean a locked target are retried after 50, 100 and 150 ms; the fourth
    // failure, or another kind of error, removes the temporary file and gives up.
    for (int attempt = 1;; ++attempt) {
      err = fsys.rename(temp, target);
      if (!err) break;
      const bool locked = err == EACCES || err == EPERM || err == EEXIST;
      if (!locked || attempt == 4) {
        fsys.remove(temp);
        return fail(export_folder_error(fmt::format("更新目標檔案 {} 失敗（可能正被其他程式鎖定）", name),
                                        os_error_text(err)));
      }
      clock().sleep_for(std::chrono::milliseconds(50 * attempt));
    }
    names.push_back(name);
    rows += files[seq].lines;
  }
  return std::pair{names, rows};
}

Result<FolderExportResult> export_days_to_folder(db::Connection& conn, std::string_view database_path,
                                                 const SavedSettings& s, const std::vector<NaiveDate>& days) {
  const auto ranges = export_ranges(s, days);
  VEKO_TRY_ASSIGN(const std::string folder, check_export_folder(s.auto_export.dir, database_path));
  if (int err = export_file_system().make_dirs(folder))
    return fail(fmt::format("無法建立或開啟轉存資料夾：{}{}", os_error_text(err), kUncHint));
  FolderExportResult result;
  // A range without rows to export renders no file, so a target from an earlier run stays as it
  // is.
  for (const auto& [first, last] : ranges) {
    VEKO_TRY_ASSIGN(const auto rows, query_export_punches(conn, s.software, first, last));
    const RenderedExport rendered = s.format == ExportFormat::excel ? render_excel_csv(s.software, rows, first, last)
                                                                    : render_software_export(s.software, rows);
    VEKO_TRY_ASSIGN(const auto written, write_file_atomically(folder, rendered.files));
    for (const auto& name : written.first)
      if (std::find(result.files.begin(), result.files.end(), name) == result.files.end())
        result.files.push_back(name);
    result.rows += written.second;
  }
  return result;
}

}  // namespace veko::punch_export
