// The account's own preferences: what is stored, what is refused, and that a
// support session keeps its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/prefs_routes.h"

namespace veko {
namespace {

using nlohmann::json;

// Calls web::prefs_routes directly with a hand-built request, so no router or sign-in takes part.
// The save and read helpers both go through call, which puts the account id into a session and
// parses the answer. The tests compare those answers and then count table rows, so a right message
// with a wrong write still fails. Account 7 is an ordinary account, and the negative id -3 stands
// for a support session.
class Prefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so conn_ is not dereferenced without
    // a connection.
    ASSERT_TRUE(conn_) << conn_.error().message;
    ASSERT_TRUE(conn_->exec_script("INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(7,'amy','x','admin')"));
  }
  json call(std::int64_t account, const char* method, const char* path, const std::string& query,
            const std::string& body) {
    web::Headers headers;
    auth::Session session;
    session.id = account;
    db::FeatureModules modules;
    const web::ApiRequest r{db_, method, path, query, path, body, body, headers, *conn_, session, modules, false, std::nullopt};
    auto answer = web::prefs_routes(r);
    // An empty answer becomes a JSON string, which equals none of the expected objects.
    return answer ? json::parse(answer->body) : json("(none)");
  }
  json save(std::int64_t account, const std::string& body) { return call(account, "POST", "/api/prefs/save", "", body); }
  json read(std::int64_t account, const std::string& key) { return call(account, "GET", "/api/prefs", "key=" + key, ""); }

  // Members are built in this order and destroyed in reverse, so the connection is gone before the
  // directory that holds its file.
  test::TempDir dir_;
  std::string db_ = dir_.file("prefs.sqlite");
  Result<db::Connection> conn_ = db::open_database(db_);
};

TEST_F(Prefs, StoredValuesReadBackAndAnEmptyValueRemovesThem) {
  EXPECT_EQ(save(7, "key=people_columns&value=name,card"), (json{{"ok", true}, {"msg", "已儲存"}}));
  EXPECT_EQ(save(7, "key=people_columns&value=position,name"), (json{{"ok", true}, {"msg", "已儲存"}}));
  EXPECT_EQ(read(7, "people_columns"), (json{{"ok", true}, {"key", "people_columns"}, {"value", "position,name"}}));
  EXPECT_EQ(read(-3, "people_columns")["value"], "") << "a support session has its own";
  EXPECT_TRUE(save(7, "key=people_columns&value=")["ok"]);
  EXPECT_EQ(read(7, "people_columns")["value"], "");
  // Reading cannot tell a removed row from a stored empty value, so the rows are counted; -1 marks
  // a failed query.
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_account_prefs").value_or(-1), 0);
}

TEST_F(Prefs, RefusalsStoreNothing) {
  struct Case {
    std::string body, msg;
  } cases[] = {
      {"key=last_seen_notify_at&value=x", "不認得的偏好設定"},
      {"key=people_columns&value=" + std::string(2001, 'a'), "偏好設定太長"},
      {"key=lang&value=fr", "不支援的語言設定"},
  };
  for (const auto& c : cases) EXPECT_EQ(save(7, c.body), (json{{"ok", false}, {"msg", c.msg}})) << c.body;
  // An unknown key is refused on reading too, while a known key with nothing stored reads as an
  // empty value.
  EXPECT_EQ(read(7, "theme"), (json{{"ok", false}, {"msg", "不認得的偏好設定"}}));
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_account_prefs").value_or(-1), 0);
}

TEST_F(Prefs, SupportSessionsWriteTheirOwnTable) {
  EXPECT_TRUE(save(-3, "key=lang&value=en")["ok"]);
  EXPECT_EQ(read(-3, "lang")["value"], "en");
  EXPECT_EQ(read(7, "lang")["value"], "");
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_support_prefs").value_or(-1), 1);
}

}  // namespace
}  // namespace veko
