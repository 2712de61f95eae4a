/*
 * Exercises the clock synchronisation against simulated controllers under a fake host clock. It
 * covers the check before a write, the read-back after it, the one row per slot and day in
 * clock_sync_runs, and the scheduler pass that starts due slots. controller_behind sets both
 * clocks, so a case begins with a known offset. Results are read from the run rows and from the
 * frames the simulator logged, which is why that log is cleared before a later step is judged.
 */
#include "event/clock_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <system_error>

#include "event/apply_fixture.h"
#include "event/scheduler.h"

namespace veko::event {
namespace {

using test::run_until_idle;

namespace cmd = protocol::cmd;

class ClockSync : public test::ApplyFixture {
 protected:
  // Host local time 2027-03-01 08:00:00 (a Monday); the controller `behind` seconds behind.
  void controller_behind(std::int64_t behind, std::uint8_t weekday = 2) {
    // The fake clock holds UTC while the controller shows local time. The offset is therefore
    // taken off for the host only, and the controller's value is built from the local time
    // directly.
    auto local = datetime_from_date_hms(date_from_ymd(2027, 3, 1).value(), 8, 0, 0).value();
    fake_clock_.set_unix_ms((unix_seconds_of(local) - kLocalOffsetSeconds) * 1000);
    auto shown = datetime_minus(local, TimeDelta{behind, 0}).value();
    auto c = protocol::controller_clock_bytes(shown.date, shown.time.secs).value();
    // Overwritten after the conversion, so that a case can pair a right time with a wrong weekday.
    c.weekday = weekday;
    sim().with_state([&](sim::SimState& s) { s.clock = c; });
  }
  std::string run_row(const std::string& slot) {
    auto st = conn().prepare("SELECT ok,failed,detail FROM clock_sync_runs WHERE slot=?1");
    EXPECT_TRUE(st);
    st->bind_all(slot);
    // Tells a missing row from one with an empty detail; a failed step gives the same text.
    if (!st->step().value_or(false)) return "<none>";
    return fmt::format("{}|{}|{}", st->int64(0), st->int64(1), st->text(2));
  }
};

TEST_F(ClockSync, CheckFirstWritesOnlyAClockThatIsOff) {
  std::string key = add_controller(sim::Series::E);
  // 45 seconds behind is tolerated and sends no set command, while 75 is corrected. A wrong
  // weekday forces a write even at offset 0.
  struct Case {
    std::int64_t behind;
    std::uint8_t weekday;
    std::size_t writes;
    std::string text;
  } cases[] = {
      {45, 2, 0, "時間正確，未寫入"},
      {75, 2, 1, "已讀回核對相符"},
      {0, 3, 1, "已讀回核對相符"},  // right time, wrong weekday
  };
  for (const auto& c : cases) {
    controller_behind(c.behind, c.weekday);
    // Without this, the set commands of earlier cases would be counted again.
    sim().clear_log();
    auto results = sync_device_clock(db_path(), sim().address(), {1}, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].first) << c.behind;
    EXPECT_EQ(results[0].second, fmt::format("{}：{}", key, c.text)) << c.behind;
    EXPECT_EQ(frames(cmd::kSetClock), c.writes) << c.behind;
  }
}

TEST_F(ClockSync, ReadBackWindowIsZeroToFiveSeconds) {
  add_controller(sim::Series::E);
  struct Case {
    int skew;
    bool verified;
  } cases[] = {{0, true}, {5, true}, {6, false}, {-1, false}};
  // A clock read back 0 to 5 seconds ahead of the written time is accepted. One second behind is
  // already a mismatch, so the window is not symmetric.
  for (const auto& c : cases) {
    controller_behind(600);
    sim::Faults f;
    f.clock_write_skew = c.skew;
    sim().set_faults(f);
    ClockWrite w = write_controller_clock(sim().address(), 1);
    EXPECT_EQ(w.outcome == server::WriteOutcome::Verified, c.verified) << c.skew;
    EXPECT_EQ(w.outcome == server::WriteOutcome::Mismatch, !c.verified) << c.skew;
  }
}

TEST_F(ClockSync, OneRunPerSlotAndDay) {
  std::string key = add_controller(sim::Series::E);
  controller_behind(600);
  run_clock_sync(db_path(), "08:00", "2027-03-01", false);
  EXPECT_EQ(run_row("08:00"), "1|0|");
  sim().clear_log();
  run_clock_sync(db_path(), "08:00", "2027-03-01", false);
  // An empty log means that not even a read was sent: the existing row for the slot and day stops
  // the run before any contact.
  EXPECT_TRUE(sim().received().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM clock_sync_runs"), 1);
}

// Fault: a thread that failed to start threw while the others were still joinable,
// which ended the whole server through std::terminate.
TEST_F(ClockSync, AThreadThatCannotStartIsReportedAndTheOthersFinish) {
  std::string first = add_controller(sim::Series::E);
  std::string second = add_controller(sim::Series::E);
  // The starter below fails from its second call on, and the expected text names the greater key,
  // so the keys are put in order first.
  if (second < first) std::swap(first, second);
  controller_behind(600);
  // controller_behind sets only the first simulator, so its clock is copied to the other one.
  sim(1).with_state([&](sim::SimState& s) { sim(0).with_state([&](sim::SimState& o) { s.clock = o.clock; }); });
  // Being static, it is usable in the lambda without a capture. It keeps its value if the test is
  // repeated in one process, hence the separate reset.
  static int started;
  started = 0;
  set_clock_sync_thread_starter([](std::function<void()> work) {
    if (++started > 1) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::thread(std::move(work));
  });
  run_clock_sync(db_path(), "08:00", "2027-03-01", false);
  // The starter would otherwise stay in force for later tests.
  set_clock_sync_thread_starter(nullptr);
  EXPECT_EQ(run_row("08:00"), fmt::format("1|1|{}：無法啟動校時執行緒，未校時（pthread_create: {}）", second,
                                          std::generic_category().message(EAGAIN)));
}

TEST_F(ClockSync, HostBefore2026ContactsNoController) {
  add_controller(sim::Series::E);
  fake_clock_.set_unix_ms(1735689600000);  // 2025-01-01
  run_clock_sync(db_path(), "00:00", "2025-01-01", false);
  EXPECT_TRUE(sim().received().empty());
  // The refused run is still recorded, as 0 done and 1 failed.
  EXPECT_EQ(run_row("00:00"), "0|1|主機系統時間異常（年份早於 2026），已鎖定禁止對卡機寫入校時");
}

TEST_F(ClockSync, SchedulerPassRunsADueSlotOnceAndNothingBefore2026) {
  add_controller(sim::Series::E);
  ASSERT_TRUE(
      conn().execute("INSERT INTO app_settings(key,value) VALUES('clock_sync_times','08:00')"));
  SchedulerState state;
  controller_behind(600);  // 08:00:00 local
  // Passes 30 seconds apart put more than one into the due minute, yet only the first may run the
  // slot.
  for (int i = 0; i < 3; ++i) {
    run_scheduler_pass(db_path(), state);
    fake_clock_.advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM clock_sync_runs WHERE slot='08:00' AND run_date='2027-03-01'"),
      1);
  EXPECT_EQ(frames(cmd::kSetClock), 1u);

  fake_clock_.set_unix_ms(1735718400000);  // 2025-01-01 16:00 local
  // The slot is due at the new time, so the year alone keeps the scheduler from running it. Unlike
  // the direct call above, no row is written.
  ASSERT_TRUE(conn().execute("UPDATE app_settings SET value='16:00' WHERE key='clock_sync_times'"));
  sim().clear_log();
  run_scheduler_pass(db_path(), state);
  EXPECT_TRUE(sim().received().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM clock_sync_runs WHERE run_date='2025-01-01'"), 0);
}

TEST_F(ClockSync, StartupSyncWaitsTwoMinutesAfterAnUpdate) {
  add_controller(sim::Series::E);
  ASSERT_TRUE(
      conn().execute("INSERT INTO app_settings(key,value) VALUES('clock_sync_startup','1'),"
                     "('clock_sync_times','')"));
  controller_behind(600);
  // The update ends 60 seconds before the first pass, inside the waiting time. The empty slot list
  // keeps scheduled runs from adding rows of their own.
  std::int64_t now = fake_clock_.now_unix_seconds();
  ASSERT_TRUE(conn().execute(
      "INSERT INTO update_runs(from_version,to_version,trigger,state,started_at,finished_at) "
      "VALUES('1','2','auto','success',?1,?2)",
      now - 120, now - 60));
  SchedulerState soon;
  run_scheduler_pass(db_path(), soon);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clock_sync_runs"), 0);
  fake_clock_.advance(std::chrono::hours(1));
  // A fresh state makes this pass act like another server start.
  SchedulerState later;
  run_scheduler_pass(db_path(), later);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clock_sync_runs WHERE slot LIKE 'startup %'"), 1);
}

}  // namespace
}  // namespace veko::event
