// Person photos and person logins through the real local router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

class PhotoLoginRoutes : public ::testing::Test {
 protected:
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    exec("INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all')");
    // People 3 and 4 are saved through the route, not inserted, so they also get the
    // person_identity rows that the login binding in the last test selects from.
    for (int n : {3, 4}) {
      json r = post("/api/user/save",
                    fmt::format("user_no={}&name=人{}&roveva_mode=1&zone=0&group_id=7", n, n));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  // The caller names the status it expects, because login refusals answer 400 Bad Request while
  // the photo routes here refuse with 200 OK and ok false.
  json post(std::string_view path, std::string_view form, std::string_view status = "200 OK") {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, status) << path << " " << form << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(PhotoLoginRoutes, ThumbnailsAreLookedUpForTheFirstFiveHundredOnly) {
  auto off = admin_.get("/api/people/photos?users=3,4");
  EXPECT_EQ(off.body, R"({"ok":true,"enabled":false,"thumbs":{}})");
  // The recursion makes 600 people, 10 to 609, each with a photo and a different, shorter thumb,
  // so an answer shows which of the two columns it came from.
  exec(
      "INSERT INTO app_settings(key,value) VALUES('photos_enabled','1');"
      "WITH RECURSIVE n(x) AS (SELECT 10 UNION ALL SELECT x+1 FROM n WHERE x<609) "
      "INSERT INTO users(user_no,name) SELECT x,'p' FROM n;"
      "INSERT INTO person_photos(user_no,photo,thumb) SELECT user_no,x'FFD8FF00FFD9',x'FFD8FFD9' "
      "FROM users WHERE user_no>=10");
  // The word is skipped rather than refusing the request, and person 3, who has no photo, is left
  // out of the map.
  json few = json::parse(admin_.get("/api/people/photos?users=10,%20word,11,3").body);
  EXPECT_EQ(few["thumbs"], json::parse(R"({"10":"data:image/jpeg;base64,/9j/2Q==",)"
                                       R"("11":"data:image/jpeg;base64,/9j/2Q=="})"));
  std::string users;
  // 600 positions are asked for and the first 500 count: 10 + 500 - 1 = 509 is the last one
  // answered and 510 the first one dropped.
  for (int n = 10; n < 610; ++n) users += fmt::format("{},", n);
  json many = json::parse(admin_.get("/api/people/photos?users=" + users).body);
  EXPECT_EQ(many["thumbs"].size(), 500u);
  EXPECT_TRUE(many["thumbs"].contains("509"));
  EXPECT_FALSE(many["thumbs"].contains("510"));

  json one_photo = json::parse(admin_.get("/api/people/photo?user_no=10").body);
  EXPECT_EQ(one_photo.value("photo", ""), "data:image/jpeg;base64,/9j/AP/Z");
  EXPECT_EQ(json::parse(admin_.get("/api/people/photo?user_no=x").body).value("msg", ""),
            "人員編號無效");
}

TEST_F(PhotoLoginRoutes, PhotoDeleteWithoutPhotoIsAuditedAndSaveRefusesForNow) {
  // Deleting a photo that is not there still succeeds and still leaves its audit row.
  json r = post("/api/people/photo/delete", "user_no=3");
  EXPECT_EQ(r.value("msg", ""), "已刪除照片");
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='person_photo_delete'"),
            "3 ok");
  EXPECT_EQ(post("/api/people/photo/delete", "user_no=-1").value("msg", ""), "人員編號無效");
  // A refused save must leave no audit row, unlike the delete above.
  json save = post("/api/people/photo", "user_no=3&photo=AAAA&thumb=AAAA");
  EXPECT_EQ(save.value("ok", true), false);
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='person_photo_save'"), "0");
}

TEST_F(PhotoLoginRoutes, LoginCreateRenameResetAndDisable) {
  json none = json::parse(admin_.get("/api/people/login?user_no=3").body);
  EXPECT_EQ(none, json::parse(R"({"ok":true,"username":null,"manageable":true})"));

  json made = post("/api/people/login/save", "user_no=3&login=amy");
  EXPECT_EQ(made.value("msg", ""), "已建立登入帳號 amy");
  // The password is handed out in this answer, so the test keeps it to search the account hash and
  // the audit trail for it and to compare it after the reset.
  const std::string first = made.value("one_time_password", "");
  EXPECT_EQ(first.size(), 14u);
  // Only the hash is kept, and the audit trail does not carry the password.
  EXPECT_EQ(
      one("SELECT instr(password_hash,'" + first + "') FROM auth_accounts WHERE username='amy'"),
      "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE instr(target||outcome,'" + first + "')>0"),
            "0");
  // The two columns are joined: 1 for must_change_password and viewer for the role.
  EXPECT_EQ(one("SELECT must_change_password||role FROM auth_accounts WHERE username='amy'"),
            "1viewer");

  // Saving the same name counts as no change and must not issue a new password.
  json same = post("/api/people/login/save", "user_no=3&login=amy");
  EXPECT_EQ(same.value("msg", ""), "登入帳號沒有變更");
  EXPECT_TRUE(same["one_time_password"].is_null());
  json renamed = post("/api/people/login/save", "user_no=3&login=amy.lin");
  EXPECT_EQ(renamed.value("msg", ""), "登入帳號已改為 amy.lin；原本的登入已登出");
  // Counted before the reset and the disabling, so only the three saves so far can have added
  // these rows.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='person_login_update'"), "2");

  json reset = post("/api/people/login/reset", "user_no=3");
  EXPECT_EQ(reset.value("msg", ""), "已產生新的一次性密碼；本人登入後必須修改");
  EXPECT_NE(reset.value("one_time_password", ""), first);
  // An empty login disables the account but keeps it and its name: the reset is refused while it
  // is off, and saving the same name switches it on again.
  json off = post("/api/people/login/save", "user_no=3&login=");
  EXPECT_EQ(off.value("msg", ""), "已停用登入帳號 amy.lin");
  json again = post("/api/people/login/reset", "user_no=3", "400 Bad Request");
  EXPECT_EQ(again.value("msg", ""), "帳號已停用，請先重新啟用");
  json back = post("/api/people/login/save", "user_no=3&login=amy.lin");
  EXPECT_EQ(back.value("msg", ""), "已重新啟用 amy.lin");
}

TEST_F(PhotoLoginRoutes, LoginRefusalsAnswerBadRequest) {
  // The name bob belongs to person 4, so person 3 asking for it collides.
  post("/api/people/login/save", "user_no=4&login=bob");
  exec(
      "INSERT INTO users(user_no,name,employment_status,employment_end) "
      "VALUES(9,'走了','inactive','2026-01-01')");
  struct Case {
    std::string path, form, msg;
  } cases[] = {
      {"/api/people/login/save", "login=x", "請先選擇人員"},
      {"/api/people/login/save", "user_no=x&login=x", "請先選擇人員"},
      {"/api/people/login/save", "user_no=77&login=x", "找不到這位人員，請重新整理"},
      {"/api/people/login/save", "user_no=9&login=gone", "已離職人員不能建立登入帳號"},
      {"/api/people/login/save", "user_no=3&login=a%20b",
       "登入帳號須為 1～80 個英數字，可含 . _ - @ +（例如 Email 或員工編號）"},
      {"/api/people/login/save", "user_no=3&login=bob", "這個登入帳號已被使用"},
      {"/api/people/login/save", "user_no=3&login=", "這位人員沒有登入帳號"},
      {"/api/people/login/reset", "user_no=3", "這位人員還沒有登入帳號"},
  };
  for (const auto& c : cases) {
    json r = post(c.path, c.form, "400 Bad Request");
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.path << " " << c.form;
  }
  // The administrator and bob are the only accounts, so no refused request created one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_accounts"), "2");
}

TEST_F(PhotoLoginRoutes, TheLastSystemAccountStaysEnabled) {
  // The first administrator is bound to person 3 and is the only system account.
  exec(
      "INSERT INTO auth_account_people(account_id,user_no,person_id) SELECT a.id,3,p.id FROM "
      "auth_accounts a, person_identity p WHERE p.user_no=3 AND p.retired_at IS NULL");
  // Person 3 is tied to the administrator's account, so an empty login here would switch off the
  // only account with system rights. The refusal leaves it enabled and its session valid.
  json r = post("/api/people/login/save", "user_no=3&login=", "400 Bad Request");
  EXPECT_EQ(r.value("msg", ""), "至少要保留一位啟用中、具備「系統」權限的帳號；此變更未儲存");
  EXPECT_EQ(one("SELECT enabled FROM auth_accounts"), "1");
  EXPECT_EQ(admin_.get("/api/users/summary").status, "200 OK") << "still signed in";
}

}  // namespace
}  // namespace veko
