#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/devices.h"

namespace veko {
namespace {

class QueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO queue_sessions(id,device,epoch,state) VALUES(1,'10.0.0.5@1','E-1','blocked');"
        "INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame,state,reason,send_started) "
        "VALUES(1,1,'10.0.0.5@1','E-1',4,x'01','uncertain','advance_not_proven',1);"
        "INSERT INTO queue_holds(device,reason) VALUES('10.0.0.5@1','advance_not_proven');"));
  }
  web::RouteAnswer post(std::string_view path, std::string_view query, std::string_view role,
                        std::string_view body = "") {
    web::Headers headers;
    auth::Session session;
    session.id = 3;
    session.role = std::string(role);
    db::FeatureModules modules;
    const web::ApiRequest r{dir_.file("veko.db"), "POST", path, query, path, body, body, headers, *conn_,
                            session, modules, false, std::nullopt};
    return web::handle_device_routes(r);
  }
  std::string state() {
    return conn_
        ->query_value<std::string>("SELECT (SELECT state||':'||reason FROM queue_advances)||' '||(SELECT state FROM "
                                   "queue_sessions)||' '||(SELECT COUNT(*) FROM queue_holds)")
        .value_or("?");
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(QueueRoutes, OnlyAnAdministratorGivesUpAnUnprovenRemoval) {
  auto refused = post("/api/queue/resolve", "device=10.0.0.5@1", "viewer");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "403 Forbidden");
  EXPECT_EQ(state(), "uncertain:advance_not_proven blocked 1");

  auto resolved = post("/api/queue/resolve", "device=10.0.0.5@1", "admin");
  ASSERT_TRUE(resolved);
  EXPECT_NE(resolved->body.find("\"ok\":true"), std::string::npos) << resolved->body;
  EXPECT_EQ(state(), "abandoned:manual_resolved:advance_not_proven closed 0");
}

TEST_F(QueueRoutes, IsolationNeedsAReceiptNumber) {
  auto answer = post("/api/queue/isolate", "receipt_id=x", "admin");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("缺少或無效的收據編號"), std::string::npos) << answer->body;
  EXPECT_FALSE(post("/api/queue/other", "", "admin").has_value());
}

// Fault: resolving a controller without a hold still closed its session and abandoned its
// in-flight removal, and answered success.
TEST_F(QueueRoutes, ResolvingAControllerWithoutAHoldChangesNothing) {
  ASSERT_TRUE(conn_->exec_script("DELETE FROM queue_holds; UPDATE queue_sessions SET state='active';"
                                 "UPDATE queue_advances SET state='inflight',reason='';"));
  auto answer = post("/api/queue/resolve", "", "admin", "device=10.0.0.5%401");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":false,"msg":"此設備目前沒有暫停"})");
  EXPECT_EQ(state(), "inflight: active 0");
}

TEST_F(QueueRoutes, ResolveReadsTheDeviceFromTheForm) {
  auto resolved = post("/api/queue/resolve", "", "admin", "device=10.0.0.5%401");
  ASSERT_TRUE(resolved);
  EXPECT_NE(resolved->body.find("\"ok\":true"), std::string::npos) << resolved->body;
  EXPECT_EQ(state(), "abandoned:manual_resolved:advance_not_proven closed 0");
}

}  // namespace
}  // namespace veko
