/*
 * Runs the built program with different command lines and compares its exit status, stdout and
 * stderr with exact text. Status 2 marks a command line without a known word, status 1 a known
 * word that failed. The init-db tests also open the database file through SQLite themselves, to
 * dump its state before and after a second run or to plant a version number, so they do not rely
 * on the program's own report.
 */
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "main/commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

TEST(Cli, UnknownOrMissingWordPrintsUsageWithStatus2) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"service"},
                    std::vector<std::string>{"Serve"}}) {
    auto r = test::run_veko(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, std::string(cli::kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, TooFewArgumentsIsAnErrorWithUsage) {
  auto r = test::run_veko({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: 參數不足\n" + std::string(cli::kUsage) + "\n");
}

TEST(Cli, Version) {
  auto r = test::run_veko({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.2.271\n");
}

// What one init-db leaves behind that a second must not change.
std::string database_state(const std::string& path) {
  auto c = db::Connection::open(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c);
  std::string out;
  // COALESCE is needed because sqlite_master has a NULL sql for automatic indexes, and NULL would
  // blank the whole joined text. schema_version grows with schema changes, so even dropping and
  // recreating an identical table shows up as a difference.
  for (auto sql : {"SELECT type||name||COALESCE(sql,'') FROM sqlite_master ORDER BY type,name",
                   "SELECT key||'='||value FROM app_settings ORDER BY key",
                   "SELECT id||name||builtin FROM auth_groups ORDER BY id",
                   "SELECT name||seq FROM sqlite_sequence",
                   "SELECT 'schema '||schema_version FROM pragma_schema_version",
                   "SELECT 'user '||user_version FROM pragma_user_version"}) {
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    (void)st->each_row([&](db::Statement& r) { out += r.text(0) + "\n"; });
  }
  return out;
}

TEST(Cli, InitDbCreatesThenLeavesTheDatabaseAlone) {
  test::TempDir dir;
  const auto path = dir.file("veko.sqlite");
  auto first = test::run_veko({"init-db", path});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "已建立/開啟資料庫: " + path + "\n");
  const std::string state = database_state(path);
  EXPECT_NE(state.find("user 7"), std::string::npos);
  auto second = test::run_veko({"init-db", path});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(database_state(path), state);
}

TEST(Cli, InitDbRefusesANewerDatabase) {
  test::TempDir dir;
  const auto path = dir.file("newer.sqlite");
  {
    auto c = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Version 9 is above the 7 that the program supports, so init-db must refuse the file.
    ASSERT_TRUE(c && c->exec_script("PRAGMA user_version=9"));
  }
  auto r = test::run_veko({"init-db", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: 資料庫版本 9 高於程式支援版本 7\n");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, BuildInfo) {
  auto r = test::run_veko({"build-info"});
  EXPECT_EQ(r.status, 0);
  const std::string head =
      "dev-update=false\ndev-key-in-customer-trust=false\ndev-key-loopback-trusted=false\nplatform="
      "macos-arm64\ncommit=";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  const std::string rest = r.out.substr(head.size());
  // The commit changes with the build, so only its length of 40 and its lowercase hex digits are
  // checked. The size is asserted first because substr(40) throws on a shorter string.
  ASSERT_EQ(rest.size(), 40u + std::string("\ndemo=false\n").size()) << rest;
  EXPECT_EQ(rest.substr(0, 40).find_first_not_of("0123456789abcdef"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(40), "\ndemo=false\n");
}

}  // namespace
}  // namespace veko
