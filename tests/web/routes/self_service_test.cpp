// The self-service switches: what a save stores and audits, what it refuses,
// and which side of the house may set which switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/self_service_routes.h"

namespace veko {
namespace {

using nlohmann::json;

// Calls the self-service routes directly, giving each request its own list of rights, so one test
// can act as different kinds of account without signing in. Saves and reads share one database per
// test, and a read after a save shows what was really stored. The audit count tells an accepted
// save from a refused one.
class SelfService : public ::testing::Test {
 protected:
  // The helpers dereference the connection, so a database that did not open must end the test
  // here.
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message; }
  // Returns status and parsed body together. A request the routes do not take gives "(none)" and a
  // null JSON, which no expectation matches.
  std::pair<std::string, json> call(std::vector<std::string> rights, const char* method, const char* path,
                                    const std::string& body) {
    web::Headers headers;
    auth::Session session;
    session.id = 7;
    session.permissions = std::move(rights);
    db::FeatureModules modules;
    const web::ApiRequest r{db_, method, path, "", path, body, body, headers, *conn_, session, modules, false, std::nullopt};
    auto answer = web::self_service_routes(r);
    if (!answer) return {"(none)", json()};
    return {answer->status, json::parse(answer->body)};
  }
  json read() { return call({"people"}, "GET", "/api/self-service", "").second; }
  // -1 marks a failed query, so it cannot pass for a table without matching rows.
  std::int64_t audits() {
    return conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_audit WHERE action='self_service_save'").value_or(-1);
  }

  test::TempDir dir_;
  std::string db_ = dir_.file("self.sqlite");
  Result<db::Connection> conn_ = db::open_database(db_);
};

TEST_F(SelfService, SavedSwitchesReadBackWithTheirAuditRow) {
  EXPECT_EQ(read()["photos"], false) << "photos start off";
  EXPECT_EQ(read()["leave"], true) << "leave starts on";
  // Two switches go in one form and leave one audit row, not one for each switch.
  auto [status, body] = call({"people"}, "POST", "/api/self-service/save", "photos=1&card_qr=1");
  EXPECT_EQ(status, "200 OK");
  EXPECT_EQ(body, (json{{"ok", true}, {"msg", "員工自助設定已儲存"}}));
  EXPECT_EQ(read()["photos"], true);
  EXPECT_EQ(read()["card_qr"], true);
  EXPECT_EQ(read()["photo_upload"], false) << "a switch not given stays";
  EXPECT_EQ(audits(), 1);
}

TEST_F(SelfService, RefusalsStoreNothing) {
  // The people right covers photos but not leave, and attendance does not cover photos. In the
  // first case photos=1 would be allowed alone; the forbidden leave=0 beside it refuses the whole
  // form.
  struct Case {
    std::vector<std::string> rights;
    std::string body, msg;
  } cases[] = {
      {{"people"}, "photos=1&leave=0", "沒有權限變更這項員工自助設定"},
      {{"attendance"}, "photos=1", "沒有權限變更這項員工自助設定"},
      {{"people"}, "photos=yes", "「photos」只能是 1 或 0"},
      {{"people"}, "unknown=1", "沒有要儲存的設定"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.rights, "POST", "/api/self-service/save", c.body);
    EXPECT_EQ(status, "400 Bad Request") << c.body;
    EXPECT_EQ(body, (json{{"ok", false}, {"msg", c.msg}})) << c.body;
  }
  EXPECT_EQ(read()["photos"], false);
  EXPECT_EQ(read()["leave"], true);
  EXPECT_EQ(audits(), 0);
  // The same two switches pass in one form with the system right, so the first refusal above came
  // from the rights and not from the combination.
  EXPECT_TRUE(call({"system"}, "POST", "/api/self-service/save", "leave=0&photos=1").second["ok"]);
  EXPECT_EQ(read()["leave"], false);
}

}  // namespace
}  // namespace veko
