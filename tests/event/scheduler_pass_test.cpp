/*
 * Runs the daily digest and a scheduler pass against the fixture's database and checks what they
 * leave in the settings. A webhook address and an optional switch go in, and the digest's last-run
 * date, its last error or the backup folder is read back. The digest takes its time of day as an
 * argument, so its tests don't depend on when they run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/settings.h"
#include "event/apply_fixture.h"
#include "event/scheduler.h"
#include "event/scheduler_digest.h"

namespace veko::event {
namespace {

class SchedulerPass : public test::ApplyFixture {
 protected:
  // Local time 2027-03-02 at the given time of day.
  NaiveDateTime local(unsigned h, unsigned m, unsigned s) {
    return datetime_from_date_hms(date_from_ymd(2027, 3, 2).value(), h, m, s).value();
  }
  std::string setting(const std::string& key) {
    auto v = db::read_setting(conn(), key);
    return v && *v ? **v : "<none>";
  }
};

TEST_F(SchedulerPass, DigestRunsOnceADayFromNine) {
  ASSERT_TRUE(
      db::write_setting(conn(), "attendance_notify_webhook_url", "  https://hooks.example/x  "));
  run_daily_digest(db_path(), local(8, 59, 59));
  EXPECT_EQ(setting("attendance_notify_digest_last"), "<none>");
  run_daily_digest(db_path(), local(9, 0, 30));
  EXPECT_EQ(setting("attendance_notify_digest_last"), "2027-03-02");
  // Yesterday has no open exception: nothing is sent, so no error is recorded.
  EXPECT_EQ(setting("attendance_notify_last_error"), "<none>");
}

TEST_F(SchedulerPass, DigestNeedsTheSwitchAndAnAddress) {
  struct Case {
    std::optional<std::string> enabled;
    std::string url;
    bool runs;
  } cases[] = {
      {std::nullopt, "https://hooks.example/x", true},
      {"1", "https://hooks.example/x", true},
      {"0", "https://hooks.example/x", false},
      {std::nullopt, "   ", false},
  };
  for (const auto& c : cases) {
    // The last-run date shares this prefix. Left over from a case that ran, it would make a later
    // case that must not run look as if it had.
    ASSERT_TRUE(conn().execute("DELETE FROM app_settings WHERE key LIKE 'attendance_notify_%'"));
    if (c.enabled) {
      ASSERT_TRUE(db::write_setting(conn(), "attendance_notify_daily_digest", *c.enabled));
    }
    ASSERT_TRUE(db::write_setting(conn(), "attendance_notify_webhook_url", c.url));
    run_daily_digest(db_path(), local(10, 0, 0));
    EXPECT_EQ(setting("attendance_notify_digest_last") == "2027-03-02", c.runs)
        << c.enabled.value_or("<none>") << " " << c.url;
  }
}

TEST_F(SchedulerPass, FirstPassStoresTheSecondBackupFolder) {
  SchedulerState state;
  // The state belongs to the caller, and the pass itself turns first_pass off in it.
  run_scheduler_pass(db_path(), state);
  EXPECT_FALSE(state.first_pass);
  EXPECT_EQ(setting("scheduled_backup_secondary_dir"),
            "/Library/Application Support/Veko Roveva/backups/secondary");
}

}  // namespace
}  // namespace veko::event
