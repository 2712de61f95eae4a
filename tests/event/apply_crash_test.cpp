// An apply runner killed with SIGKILL right after a controller write, then a
// restart: the item is never sent again by itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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
  test::ProcessResult run_child(const std::string& point) {
    ::setenv("VEKO_APPLY_CHILD_DB", db_path().c_str(), 1);
    ::setenv("VEKO_APPLY_CHILD_ADDRESS", sim().address().c_str(), 1);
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
