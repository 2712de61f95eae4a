/*
 * Drives person items from job creation through pre-read, write and read-back on a simulated
 * controller, and checks item states, messages and frame counts. Jobs store a fingerprint of the
 * person's plan, and the runner sends nothing when the plan has changed since. Simulator faults
 * produce lost acknowledgements, ignored writes and silence, to show which results end as failed
 * and which as review. Further tests cover the order of items, the clean-up after a restart and
 * the dispatcher, which shares a set of busy addresses with its runners.
 */
#include "event/apply_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "event/apply_dispatcher.h"
#include "event/apply_fixture.h"
#include "event/apply_jobs.h"
#include "protocol/big5.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using test::run_until_idle;

using test::PersonRow;
namespace cmd = protocol::cmd;

class ApplyRunner : public test::ApplyFixture {
 protected:
  // Creates a person job for the given users on one controller.
  void queue_persons(const std::string& key, const std::vector<std::uint32_t>& users) {
    // Every call makes a separate job, so calling it twice queues items whose order is that of the
    // calls. The job stores the fingerprint now, so later changes to a person count as changes
    // since the job.
    auto job = create_person_apply_job(conn(), 1, key, users, "測試");
    ASSERT_TRUE(job) << job.error().message;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    // Sorting by id returns the states in the order the items were queued, which the tests rely on
    // when they compare whole lists.
    auto st = conn().prepare("SELECT state FROM apply_items ORDER BY id");
    EXPECT_TRUE(st);
    (void)st->each_row([&](db::Statement& r) { out.push_back(r.text(0)); });
    return out;
  }
  // Stores the exact record of a person on the simulator, as a previous write would.
  void preload_e(std::size_t sim_index, std::uint32_t user_no) {
    // The controller and the person must already exist, because the record comes from the same
    // plan and encoder as a real write. A hand-made record could differ in some byte and cause a
    // write the test wants to rule out.
    auto controllers = server::list_active_devices(conn());
    ASSERT_TRUE(controllers);
    auto plan = build_person_apply(conn(), *controllers, user_no);
    ASSERT_TRUE(plan) << plan.error().message;
    // Controller keys have the form address@node, and the plan is searched by that key.
    const auto* found =
        plan->entry_for(fmt::format("{}@{}", sim(sim_index).address(), sim(sim_index).node()));
    ASSERT_TRUE(found);
    const auto& e = *found;
    auto record = protocol::person_record_e(e.user);
    sim(sim_index).with_state([&](sim::SimState& s) {
      std::array<std::uint8_t, 24> r{};
      // The first two bytes of the encoded record are left out, as the simulator stores the
      // remaining 24 under the position number. The array has no room for more, so a longer record
      // would overrun it.
      std::copy(record.begin() + 2, record.end(), r.begin());
      s.users_e[e.user.user_addr] = r;
      // The name is stored too; with only the record in place, the name would differ and have to
      // be written.
      s.names[e.user.user_addr] = controller_name(*plan);
    });
  }
};

TEST_F(ApplyRunner, HeldRecordIsVerifiedFromTheReadWithoutWriting) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 7});
  // With record and name already held, the pre-read alone settles the item. It is still logged as
  // an attempt, but as a readback, so the log doesn't claim a write.
  preload_e(0, 7);
  queue_persons(key, {7});
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(states(), std::vector<std::string>{"verified"});
  EXPECT_EQ(item_msg(1), "寫入前讀回已相符；本次未寫入");
  EXPECT_EQ(frames(cmd::kWritePersons), 0u);
  EXPECT_EQ(frames(cmd::kNames), 1u);  // the name read only
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_upload_attempts WHERE operation='readback' AND "
                  "state='verified'"),
            1);
}

TEST_F(ApplyRunner, WrittenPersonIsReadBackAndRecordedUnderItsFingerprint) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3, .card = 4242});
  queue_persons(key, {3});
  // Taken from the item before the run, then compared with the verified attempt. The equal value
  // ties the proof on the controller to the exact settings the job was made for.
  std::string fp = conn().query_value<std::string>("SELECT fingerprint FROM apply_items").value();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(states(), std::vector<std::string>{"verified"});
  EXPECT_EQ(item_msg(1), "人員資料與姓名都已確認寫入；讀回核對相符");
  EXPECT_EQ(conn()
                .query_value<std::string>(
                    "SELECT fingerprint FROM device_upload_attempts WHERE state='verified'")
                .value(),
            fp);
  // A new job for the same unchanged person finds nothing to send.
  auto states_now = roveva_why_device_states(
      conn(), build_person_apply(conn(), server::list_active_devices(conn()).value(), 3).value());
  ASSERT_TRUE(states_now);
  EXPECT_FALSE(states_now->front().second);
}

TEST_F(ApplyRunner, NinePersonsInOneRunTakeOneFrameOfEachKind) {
  std::string key = add_controller(sim::Series::E);
  std::vector<std::uint32_t> users;
  for (std::uint32_t u = 1; u <= 9; ++u) {
    add_person(PersonRow{.user_no = u, .card = 100 + u, .alias = fmt::format("P{}", u)});
    users.push_back(u);
  }
  queue_persons(key, users);
  sim().clear_log();
  // A single call is made on purpose: all nine items must be done by it, not by repeated passes.
  // Their positions 1 to 9 are adjacent, so one frame covers them in each step.
  auto more = run_apply_items(conn(), sim().address());
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(states(), std::vector<std::string>(9, "verified"));
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  // pre-read and read-back of persons; pre-read, write and read-back of names
  EXPECT_EQ(frames(cmd::kReadPersons), 2u);
  EXPECT_EQ(frames(cmd::kNames), 3u);
}

TEST_F(ApplyRunner, ScatteredPositionsAreReadBackOneRunEach) {
  std::string key = add_controller(sim::Series::E);
  for (std::uint32_t u : {1u, 5u, 40u}) add_person(PersonRow{.user_no = u, .card = 100 + u});
  queue_persons(key, {1, 5, 40});
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(states(), std::vector<std::string>(3, "verified"));
  // One write frame can carry positions that lie apart, but reads and names work on runs. The
  // pre-read bridges the gap from 1 to 5 but not the one from 5 to 40, while the read-back bridges
  // none.
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  // pre-read: 1..5 in one run, 40 in another; read-back: three runs of one
  EXPECT_EQ(frames(cmd::kReadPersons), 2u + 3u);
  // pre-read 2, name writes 3, name reads 3
  EXPECT_EQ(frames(cmd::kNames), 2u + 3u + 3u);
}

TEST_F(ApplyRunner, UnprovenWriteGoesToReviewAndIsNeverResent) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 2});
  queue_persons(key, {2});
  sim::Faults f;
  // Without an acknowledgement the record may or may not have arrived, so the item must not be
  // called failed or be sent again. The log is cleared once, before the first run, so the final
  // count of one covers the later passes and the restart too.
  f.no_ack = true;
  sim().set_faults(f);
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(1), "review");
  EXPECT_EQ(item_msg(1),
            "卡機沒有確認收到人員資料，寫入結果不明；姓名尚未處理。請先按「再確認一次」，不要直接重"
            "新套用。"
            "；結果不明，下次「同步卡機」會先讀卡機比對再決定要不要寫");
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  // Further passes and a restart send nothing for it.
  run_until_idle(conn(), sim().address());
  ASSERT_TRUE(apply_restart_fixups(conn()));
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  EXPECT_EQ(item_state(1), "review");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_upload_attempts WHERE state='unverified'"), 1);
}

TEST_F(ApplyRunner, ReadBackOfAnotherCardIsReviewNamingTheField) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 4});
  queue_persons(key, {4});
  sim::Faults f;
  f.ignore_writes = true;  // acknowledged, but the controller keeps its empty slot
  sim().set_faults(f);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(1), "review");
  // rfind with position 0 only matches at the start, so this tests a prefix. The card must be the
  // first field named, and whatever follows it is left open.
  EXPECT_EQ(item_msg(1).rfind("已讀回卡機資料，發現人員資料與系統不同：卡號", 0), 0u)
      << item_msg(1);
  EXPECT_NE(item_msg(1).find("；結果不明"), std::string::npos);
}

TEST_F(ApplyRunner, HPersonWithAnotherPinReadBackFails) {
  std::string key = add_controller(sim::Series::H);
  add_person(PersonRow{.user_no = 9, .pin = 1234, .mode = 2});
  queue_persons(key, {9});
  sim::Faults f;
  f.ignore_writes = true;
  sim().set_faults(f);
  run_until_idle(conn(), sim().address());
  // The write is ignored as in the E test above, but the item ends as failed, and its full text
  // has no ending about an unknown result.
  EXPECT_EQ(item_state(1), "failed");
  EXPECT_EQ(item_msg(1),
            "已讀回卡機資料，發現人員資料與系統不同：卡號、密碼、管制模式/"
            "一進一出、時段。確認後可按「重新寫入資料」。");
}

TEST_F(ApplyRunner, HPersonIsWrittenAndVerifiedWithoutName) {
  std::string key = add_controller(sim::Series::H);
  add_person(PersonRow{.user_no = 100});
  add_person(PersonRow{.user_no = 101, .card = 1001});
  queue_persons(key, {100, 101});
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(states(), (std::vector<std::string>{"verified", "verified"}));
  EXPECT_EQ(item_msg(1), "人員資料已確認（此卡機不支援顯示姓名）");
  // 101 is served from the read-ahead of 100: one multi-record read before the writes.
  EXPECT_EQ(frames(cmd::kReadPersons), 1u + 2u);
}

TEST_F(ApplyRunner, PersonBatchStopsBeforeTheControllersNextItemOfAnotherKind) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1, .card = 11});
  add_person(PersonRow{.user_no = 2, .card = 12});
  queue_persons(key, {1});
  // The clock item sits between the two person items. Collecting persons past it would put person
  // 2 on the controller before the clock, against the queue order, so the first call stops after
  // person 1.
  std::int64_t clock = queue_item("clock", 0, key);
  queue_persons(key, {2});
  sim().clear_log();
  auto more = run_apply_items(conn(), sim().address());
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(states(), (std::vector<std::string>{"verified", "queued", "queued"}));

  run_until_idle(conn(), sim().address());
  EXPECT_NE(item_state(clock), "queued");
  auto sent = sim().received_commands();
  auto set_clock = std::find(sent.begin(), sent.end(), cmd::kSetClock);
  ASSERT_NE(set_clock, sent.end());
  // The frames are split at the clock write: one person write has to lie before it and one after.
  // The ASSERT above guards this, since without a clock write the split point would be the end of
  // the list.
  EXPECT_EQ(std::count(sent.begin(), set_clock, cmd::kWritePersons), 1);
  EXPECT_EQ(std::count(set_clock, sent.end(), cmd::kWritePersons), 1);
}

TEST_F(ApplyRunner, CardAndPinWithoutPinIsRefusedBeforeAnyTraffic) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 5, .mode = 3});
  auto controllers = server::list_active_devices(conn()).value();
  auto plan = build_person_apply(conn(), controllers, 5).value();
  // The item gets the current fingerprint, so it can't be skipped for changed settings. What stops
  // it is mode 3, card plus PIN, without a PIN.
  queue_item("person", 5, key, person_fingerprint(plan, plan.devices[0]));
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(1), "skipped");
  EXPECT_EQ(item_msg(1),
            "管制模式是「讀卡加密碼」，但尚未設定開門密碼；請先補設密碼或改為「讀卡即可」，未傳送");
  EXPECT_TRUE(sim().received().empty());
}

TEST_F(ApplyRunner, ChangedDoorGroupSinceTheJobIsSkippedUnsent) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 6});
  queue_persons(key, {6});
  // The group is created and assigned after the job, which changes the person's doors and with
  // them the fingerprint. Sending the new doors under the old job would apply something its
  // creator never saw, so the item is skipped.
  std::int64_t narrow = add_group("一樓", {{key, 1}});
  ASSERT_TRUE(conn().execute("UPDATE user_roveva SET group_id=?1 WHERE user_no=6", narrow));
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(1), "skipped");
  EXPECT_EQ(item_msg(1), "建立工作後人員或門組設定已變更，未傳送；請重新建立工作");
  EXPECT_TRUE(sim().received().empty());
}

TEST_F(ApplyRunner, UnreadableControllerFailsTheItemAndSkipsTheRest) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1});
  add_person(PersonRow{.user_no = 2, .card = 2});
  queue_persons(key, {1});
  // Two jobs give two items for the same controller. The first uses up the timeout and fails, and
  // the second is skipped without waiting for a timeout of its own.
  queue_persons(key, {2});
  sim::Faults f;
  f.silent = true;
  sim().set_faults(f);
  const auto saved = server::link_timeouts();
  server::set_link_timeouts({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  auto more = run_person_item(conn(), sim().address());
  // The timeouts are restored before the first ASSERT, which could otherwise leave the test early
  // and pass the 200 ms on to later tests.
  server::set_link_timeouts(saved);
  ASSERT_TRUE(more);
  EXPECT_EQ(item_state(1), "failed");
  EXPECT_EQ(item_msg(1), "寫入前讀取卡機人員資料失敗；未寫入，工作待核對");
  EXPECT_EQ(item_state(2), "skipped");
  EXPECT_EQ(item_msg(2), std::string(kUnreadableMessage));
  EXPECT_EQ(frames(cmd::kWritePersons), 0u);
}

TEST_F(ApplyRunner, VerifiedPersonResolvesOlderFailuresOfItsPosition) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 12});
  // The two old items get ids 1 and 2, so the job below creates item 3, the number quoted in the
  // message. A verified write settles both the old person item and the old removal for position
  // 12, and the old state and text are kept in the new message.
  std::int64_t old_person = queue_item("person", 12, key);
  std::int64_t old_clear = queue_item("clear", 12, key);
  ASSERT_TRUE(
      conn().execute("UPDATE apply_items SET state='failed',msg='舊的' WHERE id=?1", old_person));
  ASSERT_TRUE(
      conn().execute("UPDATE apply_items SET state='review',msg='舊的' WHERE id=?1", old_clear));
  queue_persons(key, {12});
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(3), "verified");
  EXPECT_EQ(item_state(old_person), "resolved");
  EXPECT_EQ(item_msg(old_person), "已由同步工作 #3 讀回核對解除。先前狀態：failed；舊的");
  EXPECT_EQ(item_state(old_clear), "resolved");
}

TEST_F(ApplyRunner, RestartTurnsRunningItemsIntoReviewOrFailedAndSendsNothing) {
  std::string key = add_controller(sim::Series::E);
  std::int64_t person = queue_item("person", 1, key);
  std::int64_t clear = queue_item("clear", 2, key);
  std::int64_t before_write = queue_item("person", 3, key);
  std::int64_t paused = queue_item("person", 4, key);
  // Each of the four items is in a different situation. A running person write may have arrived
  // and goes to review, while a running removal becomes failed and can be requested again. The
  // third item is in review, but its text says nothing was written, so it becomes failed. The
  // paused one was never sent and becomes skipped.
  ASSERT_TRUE(
      conn().execute("UPDATE apply_items SET state='running' WHERE id IN (?1,?2)", person, clear));
  ASSERT_TRUE(conn().execute(
      "UPDATE apply_items SET state='review',msg='寫入前讀取卡機人員資料失敗；未寫入，工作待核對' "
      "WHERE id=?1",
      before_write));
  ASSERT_TRUE(conn().execute(
      "UPDATE apply_items SET state='paused',msg='卡機離線／等待同步：x' WHERE id=?1", paused));
  sim().clear_log();
  ASSERT_TRUE(apply_restart_fixups(conn()));
  EXPECT_EQ(item_state(person), "review");
  EXPECT_EQ(
      item_msg(person),
      "服務重新啟動時正寫入資料，無法確認卡機是否收到。請按「再確認一次」；不要直接重新套用。");
  EXPECT_EQ(item_state(clear), "failed");
  EXPECT_EQ(item_msg(clear), "服務重新啟動時正在移除，還沒確認；再按一次「同步卡機」");
  EXPECT_EQ(item_state(before_write), "failed");
  EXPECT_EQ(item_state(paused), "skipped");
  EXPECT_EQ(item_msg(paused),
            "卡機離線，已略過（待套用）：尚未傳送；恢復連線後請再按「同步卡機」。");
  // None of the four is queued after the clean-up, so a normal pass finds no work and the
  // controller receives nothing.
  run_until_idle(conn(), sim().address());
  EXPECT_TRUE(sim().received().empty());
}

TEST_F(ApplyRunner, DispatcherStartsOneRunnerPerAddressOnly) {
  std::string a = add_controller(sim::Series::E);
  std::string b = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1});
  queue_persons(a, {1});
  queue_persons(b, {1});
  auto running = std::make_shared<RunningSet>();
  ASSERT_TRUE(running->add(sim(0).address()));  // a runner is already busy with the first address
  sim(0).clear_log();
  dispatch_queued(db_path(), running);
  // The wait ends when the runner for the second address has taken itself out of the set, or after
  // 30 s. It relies on dispatch_queued adding the address before it returns; otherwise the address
  // would look free at once.
  ASSERT_TRUE(running->wait_until_free(sim(1).address(), std::chrono::seconds(30)));
  EXPECT_EQ(item_state(2), "verified");
  EXPECT_EQ(item_state(1), "queued");
  EXPECT_TRUE(sim(0).received().empty());
  // The address is the part of the key before the at sign, and a key without one is returned
  // whole.
  EXPECT_EQ(address_of_key(a), sim(0).address());
  EXPECT_EQ(address_of_key("no-at-sign"), "no-at-sign");
}

}  // namespace
}  // namespace veko::event
