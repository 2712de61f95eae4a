/*
 * Proves that a folder can take backups by creating it if needed, then writing, flushing and
 * removing a small probe file. The folder rule runs before anything touches the disk, and the
 * first failure decides the message returned.
 */
#include "backup/folder_write_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "backup/daily_backup.h"
#include "clock/clock.h"
#include "platform/folder_paths.h"

namespace veko::backup {
namespace fs = std::filesystem;
namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The strongest flush the platform has.
int full_sync(int fd) {
#ifdef F_FULLFSYNC
  int rc;
  // A signal can interrupt the flush, so it is repeated until it succeeds or fails for another
  // reason.
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc != 0 && errno == EINTR);
  return rc;
#else
  return ::fsync(fd);
#endif
}

}  // namespace

Result<void> check_secondary_backup_dir(std::optional<std::string_view> database_path, std::string_view path) {
  // The built-in default is accepted on an exact match, without the output-folder rule.
  if (path == kDefaultSecondaryBackupDir) return {};
  if (auto ok = platform::validate_output_folder(database_path, path, false); !ok)
    return fail(fmt::format("第二份備份位置不可使用：{}", ok.error().message));
  return {};
}

Result<void> backup_folder_write_test(std::optional<std::string_view> database_path, std::string_view text) {
  const std::string_view path = trim_blanks(text);
  if (path.empty() || !path.starts_with('/')) return fail("備份位置必須是絕對路徑");
  // Checked before create_directories, so a refused path leaves no new folder behind.
  VEKO_TRY(check_secondary_backup_dir(database_path, path));
  std::error_code ec;
  fs::create_directories(fs::path(path), ec);
  if (ec) return fail(fmt::format("無法建立備份資料夾：{}", ec.message()));
  // Milliseconds scaled to nanoseconds for the file name; a clock before 1970 counts as 0, which
  // keeps a minus sign out of it.
  const std::int64_t ns = std::max<std::int64_t>(0, clock().now_unix_ms()) * 1000000;
  const std::string probe =
      (fs::path(path) / fmt::format(".veko-access-write-test-{}-{}.tmp", ::getpid(), ns)).string();
  // O_EXCL makes the call fail on a name that exists, so no file already there is overwritten.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("備份位置無法寫入：{}", std::strerror(errno)));
  constexpr std::string_view kProbe = "Veko Roveva backup path write test\n";
  std::string write_error;
  std::string_view rest = kProbe;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error = std::strerror(errno);
      break;
    }
    // A write may take only part of the text; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The error text is copied at once, because close and unlink below may change errno.
  if (write_error.empty() && full_sync(fd) != 0) write_error = std::strerror(errno);
  ::close(fd);
  // Removal is tried even after a failed write, so a bad folder is not left with a probe in it.
  const bool removed = ::unlink(probe.c_str()) == 0;
  const std::string remove_error = removed ? std::string() : std::strerror(errno);
  if (!write_error.empty()) return fail(fmt::format("備份位置寫入測試失敗：{}", write_error));
  if (!removed) return fail(fmt::format("寫入測試成功，但暫存檔無法移除：{}", remove_error));
  return {};
}

}  // namespace veko::backup
