// The backup folder write test refuses before it writes anything.
#include "backup/folder_write_test.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace veko::backup {
namespace {

TEST(BackupFolderWriteTest, Refusals) {
  test::TempDir dir;
  const std::string outside = dir.file("new/backups");
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {"backups", "備份位置必須是絕對路徑"},
      {"  ", "備份位置必須是絕對路徑"},
      {"", "備份位置必須是絕對路徑"},
      {"./x", "備份位置必須是絕對路徑"},
      // Folders outside the places allowed for output follow the second-copy rule.
      {" " + outside + " ", "第二份備份位置不可使用："},
  };
  for (const auto& c : cases) {
    auto r = backup_folder_write_test(dir.file("veko.sqlite"), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.path << ": " << r.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace veko::backup
