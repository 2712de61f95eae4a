// A migrated database on the fake clock (2027-01-01 00:00 UTC, 08:00 local) with
// the to-do sources of the route groups installed as the server installs them,
// and the answers of services whose owners come later set by each test.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "todos/collect.h"
#include "todos/sources.h"
#include "todos/todo_list.h"
#include "web/routes/device_sync.h"
#include "web/routes/fingerprint_routes.h"

namespace veko::test {

class TodoTest : public ::testing::Test {
 protected:
  TodoTest();
  ~TodoTest() override;

  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec_script(sql)) << sql; }
  std::string one(const std::string& sql);
  // The active items of `scope` after the stored choices, as the overview builds them.
  std::vector<todos::TodoItem> list(const todos::TodoScope& scope);
  std::vector<std::string> keys(const todos::TodoScope& scope);
  // The item of `key` in the collected items of `scope`; fails the test when missing.
  todos::TodoItem item(const todos::TodoScope& scope, const std::string& key);
  bool collected(const todos::TodoScope& scope, const std::string& key);

  // The fake clock's UTC time `ago` seconds back, as the database stores it.
  std::string stamp(int ago) const;
  // A controller in use whose link answered `checked_ago` seconds ago.
  void online_controller(const std::string& key, const std::string& name, int checked_ago = 10);

  static todos::TodoScope access_only();
  static todos::TodoScope system_only();

  FakeClock fake_;
  ScopedClock scoped_{fake_};
  TempDir dir_;
  db::Connection conn_;
  todos::TodoSources sources_;  // installed again by reinstall()
  std::string backup_ = R"({"ok":true,"status":"ok","secondary_dir":"/mnt/copy","attachments":0})";
  std::string update_ = R"({"ok":true,"available":false})";
  void reinstall();
};



namespace todo_fixture {

inline db::Connection migrated(const TempDir& dir) {
  auto c = db::open_database(dir.file("veko.sqlite"));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

}  // namespace todo_fixture

inline TodoTest::TodoTest() : conn_(todo_fixture::migrated(dir_)) {
  sources_.people_sync_status = web::people_sync_status;
  sources_.fingerprint_jobs_json = web::fingerprint_jobs_json;
  sources_.backup_status = [this](db::Connection&) -> Result<std::string> { return backup_; };
  sources_.update_status = [this](db::Connection&) -> Result<std::string> { return update_; };
  reinstall();
}

inline TodoTest::~TodoTest() { todos::install_todo_sources({}); }

inline void TodoTest::reinstall() { todos::install_todo_sources(sources_); }

inline std::string TodoTest::one(const std::string& sql) {
  auto v = conn_.query_optional<std::string>(sql);
  if (!v) return "<error " + v.error().message + ">";
  return *v ? **v : "<null>";
}

inline std::vector<todos::TodoItem> TodoTest::list(const todos::TodoScope& scope) {
  auto collected = todos::collect_todos(conn_, scope);
  auto now = now_utc();
  auto built = todos::build_todo_list(conn_, scope.access, scope.system, std::move(collected.items),
                                      collected.failures.empty(), now->utc, false);
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  return built ? built->active : std::vector<todos::TodoItem>{};
}

inline std::vector<std::string> TodoTest::keys(const todos::TodoScope& scope) {
  std::vector<std::string> out;
  for (const auto& i : list(scope)) out.push_back(i.key);
  return out;
}

inline todos::TodoItem TodoTest::item(const todos::TodoScope& scope, const std::string& key) {
  for (auto& i : todos::collect_todos(conn_, scope).items)
    if (i.key == key) return i;
  ADD_FAILURE() << "no item " << key;
  return {};
}

inline bool TodoTest::collected(const todos::TodoScope& scope, const std::string& key) {
  for (const auto& i : todos::collect_todos(conn_, scope).items)
    if (i.key == key) return true;
  return false;
}

inline std::string TodoTest::stamp(int ago) const {
  auto t = datetime_from_unix_seconds(fake_.now_unix_ms() / 1000 - ago);
  return render_to_string(renderable(*t), "%Y-%m-%d %H:%M:%S");
}

inline void TodoTest::online_controller(const std::string& key, const std::string& name, int checked_ago) {
  const std::string address = key.substr(0, key.find('@'));
  exec(fmt::format("INSERT INTO configured_devices(device_key,address,node,name) VALUES('{}','{}',{},'{}');"
                   "INSERT INTO event_transport_health(source_device,state,checked_at,last_response_at) VALUES"
                   "('{}','response','{}','{}')",
                   key, address, key.substr(key.find('@') + 1), name, key, stamp(checked_ago), stamp(checked_ago)));
}

inline todos::TodoScope TodoTest::access_only() {
  todos::TodoScope s;
  s.access = true;
  s.account_id = 1;
  return s;
}

inline todos::TodoScope TodoTest::system_only() {
  todos::TodoScope s;
  s.system = true;
  s.account_id = 1;
  return s;
}

}  // namespace veko::test
