/*
 * Checks how a list of punch days becomes files in the export folder. The days are first grouped
 * into date ranges that suit the settings, then the files of each range are written under a
 * temporary name and renamed over their targets. File calls go through a replaceable file system
 * object, so a test version can refuse them on request. A fake clock measures the retry waits
 * without real waiting.
 */
#include "punch_export/folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/export_dir.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::punch_export {
namespace {

namespace fs = std::filesystem;

NaiveDate day(const char* text) { return *parse_ymd(text); }

// Binary mode keeps line ends as stored, so comparisons are byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Refuses chosen calls a given number of times with a given error.
class FaultyFileSystem : public ExportFileSystem {
 public:
  // rename_times counts down, so a rename can fail first and succeed later, while create_err and
  // write_err stay in force until set back to 0. renames counts refused attempts too, which
  // reveals the number of tries.
  int rename_err = 0, rename_times = 0, create_err = 0, write_err = 0;
  int renames = 0;
  int rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (rename_times > 0) {
      --rename_times;
      return rename_err;
    }
    return ExportFileSystem::rename(from, to);
  }
  int create_exclusive(const std::string& path, int& fd) override {
    if (create_err) return create_err;
    return ExportFileSystem::create_exclusive(path, fd);
  }
  // A refusal here comes after the temporary file exists, so it is the case where clean-up has
  // something to remove.
  int write_all(int fd, std::string_view bytes) override {
    if (write_err) return write_err;
    return ExportFileSystem::write_all(fd, bytes);
  }
};

TEST(ExportRanges, DaysBecomeRanges) {
  auto ranges_of = [](const SavedSettings& s, std::vector<const char*> days) {
    std::vector<NaiveDate> d;
    for (auto t : days) d.push_back(day(t));
    std::string out;
    for (auto [a, b] : export_ranges(s, d)) out += write_date(a) + ".." + write_date(b) + " ";
    return out;
  };
  // Days are sorted and repeats removed, then each becomes its own range.
  SavedSettings daily;
  EXPECT_EQ(ranges_of(daily, {"2025-03-02", "2025-03-01", "2025-03-02"}),
            "2025-03-01..2025-03-01 2025-03-02..2025-03-02 ");
  // A month file is replaced as a whole, so a single punch day asks for its full month; a shorter
  // range would lose the other days.
  SavedSettings monthly;
  monthly.software.month_file = true;
  EXPECT_EQ(ranges_of(monthly, {"2025-03-02", "2025-03-01"}), "2025-03-01..2025-03-31 ");
  EXPECT_EQ(ranges_of(monthly, {"2025-04-09", "2025-02-10"}), "2025-02-01..2025-02-28 2025-04-01..2025-04-30 ");
  // A fixed name means one file, so the days merge into one range from first to last. Its start is
  // held to 366 days before the last day: 2025-06-30 gives 2024-06-29. With month files on as
  // well, both ends widen to whole months.
  SavedSettings fixed;
  fixed.software.fixed_file_name = "PUNCH.TXT";
  EXPECT_EQ(ranges_of(fixed, {"2024-01-15", "2025-06-30"}), "2024-06-29..2025-06-30 ");
  fixed.software.month_file = true;
  EXPECT_EQ(ranges_of(fixed, {"2025-01-15", "2025-12-20"}), "2025-01-01..2025-12-31 ");
  // A blank fixed name counts as none, and the Excel format ignores both file name options.
  SavedSettings blank_fixed;
  blank_fixed.software.fixed_file_name = "   ";
  EXPECT_EQ(ranges_of(blank_fixed, {"2025-03-02", "2025-03-01"}), ranges_of(daily, {"2025-03-01", "2025-03-02"}));
  SavedSettings excel = fixed;
  excel.format = ExportFormat::excel;
  EXPECT_EQ(ranges_of(excel, {"2025-03-02", "2025-03-01"}), ranges_of(daily, {"2025-03-01", "2025-03-02"}));
  EXPECT_TRUE(export_ranges(daily, {}).empty());
}

class AtomicWrite : public ::testing::Test {
 protected:
  test::FakeClock fake;
  ScopedClock scoped{fake};
  FaultyFileSystem faulty;
  // seam refers to faulty, so faulty has to be declared before it and outlive it.
  ScopedExportFileSystem seam{faulty};
  test::TempDir dir;
  std::string folder() const { return dir.path().string(); }
  // The row count 2 is independent of the content; the writer hands it back as its total without
  // counting lines.
  std::vector<ExportFile> one(std::string content) { return {{"20260510.txt", std::move(content), 2}}; }
};

TEST_F(AtomicWrite, LockedTargetIsRetriedThreeTimesThenReplaced) {
  std::ofstream(dir.file("20260510.txt")) << "old";
  // Three refusals and then a success make four rename calls, with 300 ms of waiting in all on the
  // fake clock.
  faulty.rename_err = EACCES;
  faulty.rename_times = 3;
  const auto before = fake.steady_now();
  auto done = write_file_atomically(folder(), one("new"));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(fake.steady_now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(faulty.renames, 4);
  EXPECT_EQ(done->first, std::vector<std::string>{"20260510.txt"});
  EXPECT_EQ(done->second, 2u);
  EXPECT_EQ(slurp(dir.file("20260510.txt")), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"20260510.txt"});
}

TEST_F(AtomicWrite, FailuresKeepTheOldTargetAndLeaveNoTemporaryFile) {
  std::ofstream(dir.file("20260510.txt")) << "old";
  // Four EACCES refusals use up the first try and its three retries. EXDEV is refused just once,
  // so an unwanted retry would succeed and fail the test.
  struct Case {
    int rename_err, rename_times, create_err, write_err;
    const char* prefix;
  } cases[] = {
      {EACCES, 4, 0, 0, "更新目標檔案 20260510.txt 失敗（可能正被其他程式鎖定）：Permission denied (os error 13)"},
      {EXDEV, 1, 0, 0, "更新目標檔案 20260510.txt 失敗（可能正被其他程式鎖定）：Invalid cross-device link"},
      {0, 0, EEXIST, 0, "無法建立暫存檔 20260510.txt：File exists (os error 17)"},
      {0, 0, 0, ENOSPC, "寫入暫存檔 20260510.txt 失敗：No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    // The faulty object is shared by the cases, so each one sets every refusal again and restarts
    // the rename count.
    faulty.rename_err = c.rename_err;
    faulty.rename_times = c.rename_times;
    faulty.create_err = c.create_err;
    faulty.write_err = c.write_err;
    faulty.renames = 0;
    auto done = write_file_atomically(folder(), one("new"));
    ASSERT_FALSE(done) << c.prefix;
    EXPECT_TRUE(done.error().message.starts_with(c.prefix)) << done.error().message;
    EXPECT_TRUE(done.error().message.ends_with("（網路共用請先掛載到本機目錄，例如 /mnt/hr）"));
    EXPECT_EQ(slurp(dir.file("20260510.txt")), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"20260510.txt"}) << c.prefix;
    if (c.rename_err == EXDEV) {
      EXPECT_EQ(faulty.renames, 1);  // no retry for another kind of error
    }
  }
}

// The message quotes the name with outer blanks removed, so three spaces leave nothing after the
// colon.
TEST_F(AtomicWrite, BadNamesAreRefusedBeforeAnythingIsCreated) {
  for (const char* name : {"a/b.txt", "..", "   ", "x:y"}) {
    auto done = write_file_atomically(folder(), {{name, "x", 1}});
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().message, "匯出檔名無效：" + std::string(trim_blank(name)));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

class FolderExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(db_dir.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  test::TempDir db_dir;
  test::ExportDir out;
  std::optional<db::Connection> conn;
};

TEST_F(FolderExport, FolderChecksAndAnEmptyDayList) {
  SavedSettings s;
  s.auto_export.dir = out.path() + "/new/inner";
  // An empty day list still checks the folder and creates it, nested levels included.
  auto empty = export_days_to_folder(*conn, db_dir.file("veko.db"), s, {});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->files.empty());
  EXPECT_TRUE(fs::is_directory(s.auto_export.dir));

  std::ofstream(out.path() + "/file") << "x";
  s.auto_export.dir = out.path() + "/file";
  EXPECT_EQ(export_days_to_folder(*conn, db_dir.file("veko.db"), s, {day("2026-05-01")}).error().message,
            "此路徑是檔案，請指定資料夾");
  // The folder that holds the database is refused as an export target.
  s.auto_export.dir = db_dir.path().string();
  EXPECT_TRUE(export_days_to_folder(*conn, db_dir.file("veko.db"), s, {day("2026-05-01")})
                  .error()
                  .message.starts_with("轉存資料夾不可使用："));
}

TEST_F(FolderExport, RangesWriteTheirFilesAndEmptyRangesKeepOldOnes) {
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO roveva_events(node,event_time,func_code,user_no,card_tag,source_device) VALUES"
      "(1,'2026-05-01 08:00:00',11,1,5,'a@1'),(1,'2026-05-02 08:00:00',11,1,5,'a@1');"));
  SavedSettings s;
  s.auto_export.dir = out.path();
  // May 3 has no punches: its old file stays as it was and is not listed in the result, so an
  // empty range does not wipe an earlier export.
  std::ofstream(out.path() + "/20260503.txt") << "kept";
  auto done = export_days_to_folder(*conn, db_dir.file("veko.db"), s,
                                    {day("2026-05-02"), day("2026-05-01"), day("2026-05-03")});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->files, (std::vector<std::string>{"20260501.txt", "20260502.txt"}));
  EXPECT_EQ(done->rows, 2u);
  EXPECT_EQ(slurp(out.path() + "/20260503.txt"), "kept");

  s.format = ExportFormat::software;
  // In the text format this name would merge both days into one file. The Excel format ignores it
  // and names each CSV after the two ends of its range.
  s.software.fixed_file_name = "PUNCH.TXT";
  s.format = ExportFormat::excel;  // one range per day: two CSV files
  auto csv = export_days_to_folder(*conn, db_dir.file("veko.db"), s, {day("2026-05-01"), day("2026-05-02")});
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->files, (std::vector<std::string>{"刷卡紀錄_20260501-20260501.csv", "刷卡紀錄_20260502-20260502.csv"}));
}

}  // namespace
}  // namespace veko::punch_export
