// A migrated database and two simulated E controllers with the Fingerprint 9000
// module (a source and a target), a person on both, for the fingerprint job tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/open.h"
#include "db/sqlite.h"
#include "server/transport.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::test {

inline constexpr std::int64_t kPerson = 5;
inline constexpr std::uint32_t kCard = 70001;

// Leaves each test with a source that holds two templates, a target that holds none, and matching
// cards on both controllers and in users, so a copy can succeed once a vault row exists. Tests
// then break these conditions one at a time.
class FingerprintFixture : public ::testing::Test {
 protected:
  FingerprintFixture() : db_path(dir.file("veko.sqlite")) {
    // This setting lives outside the fixture, so the destructor puts the default value back for
    // the tests that follow.
    server::set_link_timeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
    auto c = db::open_database(db_path);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    conn.emplace(std::move(*c));
    for (auto* s : {&source, &target}) {
      EXPECT_TRUE(s->start());
      s->with_state([](sim::SimState& st) { sim::set_biometric(st, 1, 0); });
      put_person(*s, kCard);
    }
    source.with_state([](sim::SimState& st) { st.fingerprints[kPerson] = templates(); });
    EXPECT_TRUE(conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,'王小明')",
                              kPerson, std::int64_t{kCard}));
  }
  ~FingerprintFixture() override {
    source.stop();
    target.stop();
    server::set_link_timeouts({});
  }

  static std::vector<sim::Bytes> templates() {
    // The second argument varies the content: blocks (360, 2) and (360, 3) have equal lengths but
    // do not match in the reconcile test.
    return {sim::fmr_block(344, 1), sim::fmr_block(360, 2)};
  }
  static void put_person(sim::ControllerSim& s, std::uint32_t card) {
    sim::PersonE p;
    p.card = card;
    p.mode = 1;
    s.with_state([&](sim::SimState& st) { st.users_e[kPerson] = sim::encode_person_e(p); });
  }
  std::string key(sim::ControllerSim& s) { return fmt::format("{}@1", s.address()); }
  std::int64_t job(const std::string& mode, const std::string& source_key,
                   std::optional<std::int64_t> actor = 7) {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO fingerprint_jobs(mode,source_device,label,actor_id) VALUES(?1,?2,?3,?4)", mode,
        source_key, mode == "capture" ? "讀取並保存" : "批次派送", actor));
    // The id has to be read from the same connection, before its next insert.
    return conn->last_insert_rowid();
  }
  std::int64_t item(std::int64_t job_id, const std::string& target_key,
                    const std::string& state = "queued", std::int64_t user_no = kPerson) {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) VALUES(?1,?2,?3,?4)",
        job_id, user_no, target_key, state));
    return conn->last_insert_rowid();
  }
  // A capture names the source twice, as the job's source_device and as the item's target_device,
  // so it is run under the source's address.
  std::int64_t capture_item() { return item(job("capture", key(source)), key(source)); }
  std::int64_t copy_item(const std::string& state = "queued") {
    return item(job("copy", key(source)), key(target), state);
  }
  std::pair<std::string, std::string> outcome(std::int64_t id) {
    auto st = conn->prepare("SELECT state,msg FROM fingerprint_job_items WHERE id=?1");
    EXPECT_TRUE(st);
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return {"<none>", ""};
    return {st->text(0), st->text(1)};
  }
  std::vector<sim::Bytes> stored(sim::ControllerSim& s) {
    std::vector<sim::Bytes> t;
    s.with_state([&](sim::SimState& st) {
      if (auto it = st.fingerprints.find(kPerson); it != st.fingerprints.end()) t = it->second;
    });
    return t;
  }
  // The 0x8F sub-commands a simulator received since its log was cleared.
  static std::vector<std::uint8_t> subs(sim::ControllerSim& s) {
    // Takes the first data byte of each extended frame; frames that do not parse or are not
    // extended are left out.
    std::vector<std::uint8_t> out;
    for (const auto& f : s.received())
      if (auto p = sim::wire::parse(f); p && p->extended) out.push_back(p->data[0]);
    return out;
  }
  // Looks at the frames that arrived, not at the stored templates, so a write attempt counts even
  // if it changed nothing.
  static bool sent_write(sim::ControllerSim& s) {
    for (auto b : subs(s))
      if (b == 0x22 || b == 0x24) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the connection goes before the temporary directory
  // that holds its database. dir must also stay ahead of db_path, which the constructor builds
  // from it.
  TempDir dir;
  std::string db_path;
  std::optional<db::Connection> conn;
  sim::ControllerSim source{sim::Series::E, 1};
  sim::ControllerSim target{sim::Series::E, 1};
};

}  // namespace veko::test
