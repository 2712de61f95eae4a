// A database with one account and the push service stand-in reachable as
// push.example.test: the name table gives it a public address and the test
// connector leads that address to the loopback stand-in, whose CA is trusted
// for push only. evil.example.test resolves to loopback.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/open.h"
#include "platform/http_client.h"
#include "support/fake_clock.h"
#include "support/http/push_service.h"
#include "support/temp_dir.h"
#include "web_push/send.h"

namespace veko::web_push {

// Installs the seams for the life of the object.
struct ReachablePushService {
  ReachablePushService() {
    // The public address lets the push host pass the check on resolved addresses. Other hosts fail
    // to resolve, so a test cannot reach a real network by accident.
    platform::set_test_name_table([](const std::string& host, platform::IpFamily) -> Result<std::vector<std::string>> {
      if (host == test::PushServiceStandIn::kHost) return std::vector<std::string>{"93.184.216.34"};
      if (host == "evil.example.test") return std::vector<std::string>{"127.0.0.1"};
      return fail("查無此主機");
    });
    platform::set_test_connector([this](const std::string&, std::uint16_t) {
      return std::optional<std::pair<std::string, std::uint16_t>>({"127.0.0.1", service.port()});
    });
    set_test_push_trust(service.ca_file());
  }
  // The seams are process-wide and are cleared here while service is still alive, since members
  // are destroyed only after this body.
  ~ReachablePushService() {
    platform::set_test_name_table({});
    platform::set_test_connector({});
    set_test_push_trust("");
  }
  ReachablePushService(const ReachablePushService&) = delete;
  ReachablePushService& operator=(const ReachablePushService&) = delete;
  test::PushServiceStandIn service;
};

class PushFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = dir.file("push.db");
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  void account(std::int64_t id, bool enabled = true) {
    auto r = conn->execute("INSERT INTO auth_accounts(id,username,password_hash,role,enabled) VALUES(?1,?2,'x','admin',?3)",
                           id, "push" + std::to_string(id), enabled);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::int64_t subscribe(std::int64_t account_id, const std::string& path, std::string p256dh = "") {
    auto r = conn->execute("INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth) VALUES(?1,?2,?3,?4)",
                           account_id, service.endpoint(path), p256dh.empty() ? service.p256dh() : p256dh,
                           service.auth());
    EXPECT_TRUE(r) << r.error().message;
    return conn->last_insert_rowid();
  }
  // Gives "used|" or "unused|" followed by the last error, or "gone" when no row is left. A failed
  // query also reads as "gone".
  std::string row_state(std::int64_t id) {
    auto v = conn->query_optional<std::string>(
        "SELECT (CASE WHEN last_used_at IS NULL THEN 'unused' ELSE 'used' END)||'|'||last_error "
        "FROM auth_push_subscriptions WHERE id=?1",
        id);
    return v && *v ? **v : "gone";
  }

  test::FakeClock fake;
  // Declared after fake, so it is destroyed before the clock it was given.
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::string db_path;
  std::optional<db::Connection> conn;
  ReachablePushService reach;
  // An alias into reach, so it has to be declared after it.
  test::PushServiceStandIn& service = reach.service;
};

}  // namespace veko::web_push
