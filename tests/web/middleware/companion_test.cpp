/*
 * Sends requests for two tray endpoints straight to serve_companion_request, with no server or
 * router between. A test writes rows into a fresh temporary database through exec, then compares
 * the JSON body that get returns. The status counts depend on the age of each controller's last
 * answer, so the fixture pins the clock and the rows carry timestamps close to that moment.
 */
#include "web/middleware/companion.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

class Companion : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so get and exec can dereference conn_
  // unchecked.
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  // Returns a value, so it can't use ASSERT; a failed request is recorded and yields "".
  std::string get(const std::string& target) {
    HttpRequest r;
    r.target = target;
    r.peer = SocketAddress::ipv4("127.0.0.1", 5000);
    auto answer = serve_companion_request(r, *conn_);
    EXPECT_TRUE(answer);
    return answer ? answer->body : "";
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }

  // Order matters: scoped_ refers to fake_, and conn_ is destroyed before dir_, which holds its
  // file.
  test::FakeClock fake_{1800000000000};  // 2027-01-15 08:00:00 UTC
  ScopedClock scoped_{fake_};
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

// Fault: the companion always saw zero held and offline controllers.
TEST_F(Companion, StatusCountsControllersFromTheirLinkAndHolds) {
  // At 08:00:00, a's answer is 20 s old and c's probe 29.5 s, so both are online; e at 120 s and d
  // at 91 s are too old. Without f's retirement its hold would make held 3.
  exec("INSERT INTO configured_devices(device_key,address,node,name) VALUES"
       "('a@1','a',1,'a'),('b@1','b',1,'b'),('c@1','c',1,'c'),('d@1','d',1,'d'),('e@1','e',1,'e'),('f@1','f',1,'f');"
       "UPDATE configured_devices SET retired_at='2027-01-01 00:00:00' WHERE device_key='f@1';"
       "INSERT INTO event_transport_health(source_device,state,checked_at) VALUES"
       "('a@1','response','2027-01-15 07:59:40'),('b@1','transport_error','2027-01-15 07:59:59'),"
       "('e@1','response','2027-01-15 07:58:00'),('f@1','response','2027-01-15 07:59:59');"
       "INSERT INTO queue_holds(device,reason) VALUES('c@1','advance_not_proven'),('d@1','session_blocked'),"
       "('f@1','x');"
       "INSERT INTO device_probe_health(device_key,state,checked_at) VALUES('c@1','response','2027-01-15 07:59:30.500'),"
       "('d@1','response','2027-01-15 07:58:29.000');"
       "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(1,1,'b@1','','paused');");
  // a: recent response; c: held with a recent probe; b, d, e: no recent response; f: retired.
  // To-dos: b offline and the holds of c and d.
  EXPECT_NE(get("/api/tray/status").find(R"("counts":{"held":2,"offline":3,"online":2,"paused":4,"todos":3})"),
            std::string::npos)
      << get("/api/tray/status");
}

// Fault: the restart check always allowed a restart, even in the middle of a controller write.
TEST_F(Companion, RestartWaitsForDeviceWork) {
  const struct {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) VALUES(1,1,'a@1','running')",
       "有指紋資料正在寫入卡機"},
      {"INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(1,1,'a@1','','running')",
       "有人員資料正在寫入卡機"},
      {"INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame,state) "
       "VALUES(1,1,'a@1','E-1',1,x'01','inflight')",
       "有未完成的事件佇列移除工作"},
  };
  EXPECT_EQ(get("/api/tray/restart-preflight"), R"({"can_restart":true,"ok":true,"reason":""})");
  for (const auto& c : cases) {
    // Rows pile up over the cases, so the newest reason must outrank the earlier ones: the third
    // case still has both running writes in place. Reordering the list breaks the test.
    exec(c.sql);
    EXPECT_EQ(get("/api/tray/restart-preflight"),
              std::string(R"({"can_restart":false,"ok":true,"reason":")") + c.reason + "\"}");
  }
}

}  // namespace
}  // namespace veko::web
