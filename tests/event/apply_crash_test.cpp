// An apply runner killed with SIGKILL right after a controller write, then a
// restart: the item is never sent again by itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "event/apply_dispatcher.h"
#include "event/apply_fixture.h"
#include "event/apply_jobs.h"
#include "event/apply_runner.h"
#include "support/fault_stop.h"
#include "support/process.h"

namespace veko::event {
namespace {

using test::PersonRow;
using test::run_until_idle;
namespace cmd = protocol::cmd;

// Runs in the child process only: works the queue until the fault point kills it.
TEST(ApplyChild, RunUntilKilled) {
  const char* db = std::getenv("VEKO_APPLY_CHILD_DB");
  const char* address = std::getenv("VEKO_APPLY_CHILD_ADDRESS");
  if (!db || !address) GTEST_SKIP() << "child process of the apply crash tests only";
  // A safety net should the fault point never be reached.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
  test::stop_at_fault_point_from_env();
  apply_runner_thread(db, address, std::make_shared<RunningSet>());
  std::_Exit(4);
}

class ApplyCrash : public test::ApplyFixture {
 protected:
  test::ProcessResult run_child(const std::string& point, std::size_t sim_index = 0) {
    ::setenv("VEKO_APPLY_CHILD_DB", db_path().c_str(), 1);
    ::setenv("VEKO_APPLY_CHILD_ADDRESS", sim(sim_index).address().c_str(), 1);
    ::setenv("VEKO_ROVEVA_FAULT_STOP", point.c_str(), 1);
    auto r = test::run_process({"/proc/self/exe", "--gtest_filter=ApplyChild.RunUntilKilled"});
    ::unsetenv("VEKO_APPLY_CHILD_DB");
    ::unsetenv("VEKO_APPLY_CHILD_ADDRESS");
    ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
    return r;
  }
};

TEST_F(ApplyCrash, KilledAfterThePersonWriteLeavesReviewAndSendsNothingAgain) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3});
  add_person(PersonRow{.user_no = 4, .card = 4});
  ASSERT_TRUE(create_person_apply_job(conn(), 1, key, {3, 4}, "測試"));
  auto child = run_child("apply_person_sent");
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE state='running'"), 2);

  sim().clear_log();
  ASSERT_TRUE(apply_restart_fixups(conn()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE state='review' AND "
                  "msg='服務重新啟動時正寫入資料，"
                  "無法確認卡機是否收到。請按「再確認一次」；不要直接重新套用。'"),
            2);
  run_until_idle(conn(), sim().address());
  EXPECT_TRUE(sim().received().empty());
}

// A batch killed at each of its durable steps: what the restart finds, and that no
// person is written a second time by itself.
TEST_F(ApplyCrash, BatchKilledAtEachStepNeverWritesAgain) {
  const struct {
    const char* point;
    std::size_t batch_frames;      // person frames the child sent
    std::int64_t pending_attempts;  // attempt rows left open by the child
    const char* state_after_restart;
  } cases[] = {
      {"apply_batch_claimed", 0, 0, "review"},
      {"apply_batch_recorded", 0, 3, "review"},
      {"apply_person_sent", 1, 3, "review"},
      {"apply_batch_settled", 1, 0, "verified"},
  };
  for (std::int64_t u = 3; u <= 5; ++u) add_person(PersonRow{.user_no = u, .card = u});
  std::size_t index = 0;
  for (const auto& c : cases) {
    // A controller of its own per case, so one case's review items leave the next alone.
    const std::string key = add_controller(sim::Series::E);
    const std::size_t i = index++;
    ASSERT_TRUE(create_person_apply_job(conn(), 1, key, {3, 4, 5}, "測試")) << c.point;
    const std::int64_t job = count("SELECT MAX(id) FROM apply_jobs");
    auto child = run_child(c.point, i);
    ASSERT_EQ(child.status, -1) << c.point << ": child was not killed: " << child.err;
    EXPECT_EQ(frames(cmd::kWritePersons, i), c.batch_frames) << c.point;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM device_upload_attempts WHERE device_key='{}' AND "
                                "state='pending'",
                                key)),
              c.pending_attempts)
        << c.point;

    sim(i).clear_log();
    ASSERT_TRUE(apply_restart_fixups(conn())) << c.point;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM apply_items WHERE job_id={} AND state='{}'", job,
                                c.state_after_restart)),
              3)
        << c.point;
    run_until_idle(conn(), sim(i).address());
    EXPECT_EQ(frames(cmd::kWritePersons, i), 0u) << c.point;
    EXPECT_EQ(frames(cmd::kNames, i), 0u) << c.point;
  }
}

TEST_F(ApplyCrash, KilledAfterAClearLeavesItFailedForTheOperator) {
  std::string key = add_controller(sim::Series::E);
  sim().with_state([](sim::SimState& s) {
    std::array<std::uint8_t, 24> r{};
    r[7] = 5;
    r[12] = 0x40;
    s.users_e[6] = r;
  });
  ASSERT_TRUE(conn().execute(
      "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(1,6,?1)", key));
  std::int64_t id = queue_item("clear", 6, key);
  auto child = run_child("apply_clear_sent");
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  EXPECT_EQ(item_state(id), "running");

  sim().clear_log();
  ASSERT_TRUE(apply_restart_fixups(conn()));
  EXPECT_EQ(item_state(id), "failed");
  EXPECT_EQ(item_msg(id), "服務重新啟動時正在移除，還沒確認；再按一次「同步卡機」");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clear WHERE state='verified'"), 0);
  run_until_idle(conn(), sim().address());
  EXPECT_TRUE(sim().received().empty());
}

}  // namespace
}  // namespace veko::event
