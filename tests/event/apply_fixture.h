// A migrated database in a temporary folder with controllers on the loopback
// simulator, and the few rows a person needs, for the apply tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "event/apply_runner.h"
#include "support/fake_clock.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::test {

// The defaults describe a person who can be applied as is, so a test names just the fields it
// cares about. Tests with several people give each a user number and card of their own.
struct PersonRow {
  std::int64_t user_no = 1;
  std::optional<std::int64_t> card = 1000;
  std::string name = "王小明";
  std::string alias = "Ming";
  std::int64_t pin = 0;
  std::int64_t mode = 1;
  std::int64_t zone = 1;
  std::int64_t group_id = 0;  // 0: the fixture's all-doors group
};

// Members are destroyed in reverse order of declaration, and the order below relies on that: the
// connection goes before the folder that holds its file, and the scoped clock before the fake
// clock it was built from.
class ApplyFixture : public ::testing::Test {
 protected:
  ApplyFixture();
  ~ApplyFixture() override;

  db::Connection& conn() { return *conn_; }
  const std::string& db_path() const { return db_path_; }

  // Starts a simulator and registers it as an active controller; returns its device key.
  std::string add_controller(sim::Series series, std::uint8_t node = 1);
  // Counts from 0 in the order of the add_controller calls; at() throws if that controller was not
  // added.
  sim::ControllerSim& sim(std::size_t i = 0) { return *sims_.at(i); }

  void add_person(const PersonRow& p);
  // A group with door bits on the given controllers.
  std::int64_t add_group(const std::string& name,
                         const std::vector<std::pair<std::string, int>>& doors);
  std::int64_t all_group() const { return all_group_; }

  // Queues one item and returns its id.
  std::int64_t queue_item(const std::string& kind, std::int64_t user_no, const std::string& key,
                          const std::string& fingerprint = "");
  std::string item_state(std::int64_t id);
  std::string item_msg(std::int64_t id);
  std::int64_t count(const std::string& sql);

  // Frames of a command the simulator received since the last clear.
  std::size_t frames(std::uint8_t command, std::size_t sim_index = 0);

  FakeClock fake_clock_;
  ScopedClock scoped_clock_{fake_clock_};

 private:
  TempDir dir_;
  std::string db_path_;
  // Optional because the database is opened in the constructor body, after the members are built.
  std::optional<db::Connection> conn_;
  // Held by pointer so that a reference from sim() stays valid when a later add_controller makes
  // the vector grow.
  std::vector<std::unique_ptr<sim::ControllerSim>> sims_;
  std::int64_t all_group_ = 0;
};

// Runs passes for an address until nothing more waits (at most `limit`).
void run_until_idle(db::Connection& conn, const std::string& address, int limit = 50);

inline ApplyFixture::ApplyFixture() : db_path_(dir_.file("veko.sqlite")) {
  auto c = db::open_database(db_path_);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  conn_.emplace(std::move(*c));
  // The lift tables come with a later migration step; until then they are made from the schema's
  // own text.
  EXPECT_TRUE(conn_->exec_script(db::schema::kLiftTables));
  // No roveva_group_devices rows are written for this group, here or in add_controller, unlike the
  // groups made by add_group.
  EXPECT_TRUE(conn_->execute("INSERT INTO roveva_groups(name,builtin) VALUES('測試全部','all')"));
  all_group_ = conn_->last_insert_rowid();
}

inline ApplyFixture::~ApplyFixture() {
  for (auto& s : sims_) s->stop();
}

inline std::string ApplyFixture::add_controller(sim::Series series, std::uint8_t node) {
  auto s = std::make_unique<sim::ControllerSim>(series, node);
  EXPECT_TRUE(s->start());
  std::string address = s->address();
  // The node alone would not tell two controllers apart, since most tests use node 1 for each; the
  // address in front does.
  std::string key = fmt::format("{}@{}", address, node);
  // The simulator joins the list only after this insert, hence the + 1: the first controller is
  // named 卡機1. A series other than H is stored as E.
  EXPECT_TRUE(conn_->execute(
      "INSERT INTO configured_devices(device_key,address,node,name,model) VALUES(?1,?2,?3,?4,?5)",
      key, address, static_cast<std::int64_t>(node), fmt::format("卡機{}", sims_.size() + 1),
      series == sim::Series::H ? "H" : "E"));
  sims_.push_back(std::move(s));
  return key;
}

inline void ApplyFixture::add_person(const PersonRow& p) {
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(
      conn_->execute("INSERT INTO users(user_no,card_tag,name,alias,pin) VALUES(?1,?2,?3,?4,?5)",
                     p.user_no, p.card, p.name, p.alias, p.pin));
  ASSERT_TRUE(conn_->execute(
      "INSERT INTO person_identity(user_no,created_at) VALUES(?1,datetime('now'))", p.user_no));
  ASSERT_TRUE(
      conn_->execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(?1,?2,?3,?4)",
                     p.user_no, p.mode, p.zone, p.group_id ? p.group_id : all_group_));
}

inline std::int64_t ApplyFixture::add_group(const std::string& name,
                                            const std::vector<std::pair<std::string, int>>& doors) {
  EXPECT_TRUE(conn_->execute("INSERT INTO roveva_groups(name) VALUES(?1)", name));
  std::int64_t id = conn_->last_insert_rowid();
  for (const auto& [key, bits] : doors)
    EXPECT_TRUE(conn_->execute(
        "INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES(?1,?2,?3)", id, key,
        bits));
  return id;
}

// Writes the rows directly, past the checks of create_apply_job: each call makes a job of its own,
// adds no apply_run_devices row and does not look for an open item. An empty fingerprint is
// replaced by the kind, as in a clock item, where both are "clock".
inline std::int64_t ApplyFixture::queue_item(const std::string& kind, std::int64_t user_no,
                                             const std::string& key,
                                             const std::string& fingerprint) {
  EXPECT_TRUE(conn_->execute("INSERT INTO apply_jobs(label) VALUES('測試')"));
  std::int64_t job = conn_->last_insert_rowid();
  EXPECT_TRUE(
      conn_->execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,kind) "
                     "VALUES(?1,?2,?3,?4,'queued',?5)",
                     job, user_no, key, fingerprint.empty() ? kind : fingerprint, kind));
  return conn_->last_insert_rowid();
}

inline std::string ApplyFixture::item_state(std::int64_t id) {
  return conn_->query_value<std::string>("SELECT state FROM apply_items WHERE id=?1", id)
      .value_or("<none>");
}

inline std::string ApplyFixture::item_msg(std::int64_t id) {
  return conn_->query_value<std::string>("SELECT msg FROM apply_items WHERE id=?1", id)
      .value_or("<none>");
}

// A failed query gives -1 and not 0, so a test that expects no rows cannot pass on broken SQL.
inline std::int64_t ApplyFixture::count(const std::string& sql) {
  return conn_->query_value<std::int64_t>(sql).value_or(-1);
}

inline std::size_t ApplyFixture::frames(std::uint8_t command, std::size_t i) {
  std::size_t n = 0;
  for (auto c : sims_.at(i)->received_commands()) n += c == command;
  return n;
}

// Each pass reports whether more work waits. An item that keeps coming back uses up the limit and
// fails the test, where an open loop would hang.
inline void run_until_idle(db::Connection& conn, const std::string& address, int limit) {
  for (int i = 0; i < limit; ++i) {
    auto more = event::run_apply_items(conn, address);
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) return;
  }
  FAIL() << "the runner did not become idle";
}

}  // namespace veko::test
