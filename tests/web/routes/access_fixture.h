// The access routes over the real local router on a loopback listener, signed in
// as the first administrator, with controllers simulated on 127.0.0.x and the
// process clock replaced by a fake one.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"

namespace veko::web {

struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

class AccessRoutes : public ::testing::Test {
 protected:
  LoopbackDevices loopback_;
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  db::Connection db() { return db::open_database(server_.database_path()).value(); }

  // Registers the simulator as an active controller; its device key.
  std::string add(const sim::ControllerSim& s, const std::string& name, const std::string& model,
                  const std::string& door_name = "", const std::string& area = "") {
    const std::string key = s.address() + "@" + std::to_string(s.node());
    auto c = db();
    EXPECT_TRUE(c.execute("INSERT INTO configured_devices(device_key,address,node,name,model,door_name,area) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                          key, s.address(), static_cast<std::int64_t>(s.node()), name, model, door_name, area));
    return key;
  }

  // A person with an identity and an access row in `group` (the built-in group when 0).
  void person(std::int64_t user_no, const std::string& name, std::int64_t card, int mode = 1, int zone = 0,
              std::int64_t group = 0, std::int64_t pin = 0) {
    auto c = db();
    if (group == 0) group = c.query_value<std::int64_t>("SELECT id FROM roveva_groups WHERE builtin='all'").value();
    ASSERT_TRUE(c.execute("INSERT INTO users(user_no,name,card_tag,pin) VALUES(?1,?2,?3,?4)", user_no, name, card, pin));
    ASSERT_TRUE(c.execute("INSERT INTO person_identity(user_no,created_at) VALUES(?1,datetime('now'))", user_no));
    ASSERT_TRUE(c.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(?1,?2,?3,?4)", user_no, mode,
                          zone, group));
  }

  nlohmann::json get(std::string_view target) {
    auto r = admin_.get(target);
    EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json post(std::string_view target, std::string_view body) {
    auto r = admin_.post(target, body);
    EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::int64_t count(std::string_view sql) { return db().query_value<std::int64_t>(sql).value(); }
};

// URL-encodes a form value.
inline std::string form_value(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace veko::web
