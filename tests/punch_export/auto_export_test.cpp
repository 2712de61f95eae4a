/*
 * Drives the automatic export worker one cycle at a time against a real database, a temporary
 * export folder and a fake clock. Tests save settings, plant an earlier status, queue punch days,
 * then call run_cycle and read the stored status back. That status is the main evidence: its
 * trigger tells why a run happened, and after a failure its pending days show what the run had
 * tried to export. The queue and the day-span helper are also tested alone.
 */
#include "punch_export/auto_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "db/settings.h"
#include "punch_export/settings.h"
#include "support/export_dir.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::punch_export {
namespace {

NaiveDate day(const char* text) { return *parse_ymd(text); }

// Unix milliseconds of a local (UTC+8) date and time.
std::int64_t local_ms(const char* date, unsigned h, unsigned m, unsigned s) {
  // The first factor is 64-bit, which keeps the final * 1000 from overflowing 32 bits. Taking off
  // 28800 s turns local time into UTC: 12:00 becomes 04:00.
  return (std::int64_t{day(date).days} * 86400 + h * 3600 + m * 60 + s - 28800) * 1000;
}

TEST(AutoExportQueue, TakesDateTextsAndKeepsTheLatest128) {
  AutoExportQueue q;
  // A time after the date and outer blanks are accepted; a date without zero padding and an empty
  // text are dropped silently.
  q.add_punch_day("2025-03-01T08:00");
  q.add_punch_day(" 2025-03-02 08:15:00 ");
  q.add_punch_day("2025-3-1");
  q.add_punch_day("");
  auto taken = q.take_now();
  EXPECT_EQ(taken.punch_days, (std::set<NaiveDate>{day("2025-03-01"), day("2025-03-02")}));
  // 130 consecutive days go in and the two earliest fall out, so 2025-01-03 is the first one left.
  for (int i = 0; i < 130; ++i) q.add_punch_day(write_date(NaiveDate{day("2025-01-01").days + i}));
  taken = q.take_now();
  ASSERT_EQ(taken.punch_days.size(), 128u);
  EXPECT_EQ(*taken.punch_days.begin(), NaiveDate{day("2025-01-01").days + 2});
}

// The span ends today and reaches back at most the given number of days, so 6 can yield seven
// dates. With no start, or one after today, it falls back to yesterday and today.
TEST(AutoExportSpan, DaysBetweenAStartAndToday) {
  auto span = [](std::optional<NaiveDate> start, int back) {
    std::string out;
    for (auto d : export_day_span(start, day("2025-03-03"), back)) out += write_date(d).substr(5) + " ";
    return out;
  };
  EXPECT_EQ(span(day("2025-03-01"), 30), "03-01 03-02 03-03 ");
  EXPECT_EQ(span(std::nullopt, 30), "03-02 03-03 ");
  EXPECT_EQ(span(day("2025-03-05"), 30), "03-02 03-03 ");
  EXPECT_EQ(span(day("2025-02-20"), 6), "02-25 02-26 02-27 02-28 03-01 03-02 03-03 ");
}

class AutoExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  // Starts from default settings on each call, so a test names just the trigger it wants.
  void save(const std::function<void(AutoExportSettings&)>& edit) {
    SavedSettings s;
    s.auto_export.dir = out.path();
    edit(s.auto_export);
    ASSERT_TRUE(db::write_setting(*conn, kSettingsKey, saved_settings_text(s)));
  }
  void set_status(const std::function<void(AutoExportStatus&)>& edit) {
    AutoExportStatus st;
    edit(st);
    ASSERT_TRUE(save_auto_export_status(*conn, st));
  }
  AutoExportStatus status() { return load_auto_export_status(*conn); }
  // The export folder replaced by a file: every run fails and keeps its days.
  void break_folder() {
    std::filesystem::remove_all(out.path());
    std::ofstream(out.path()) << "x";
  }
  // n must be at least 1, as the recursive query yields its first row before it tests the limit.
  // The day is queued n times, as n separate arrivals would do.
  void punches(const char* date, int n) {
    ASSERT_TRUE(conn->execute(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<?2) "
        "INSERT INTO roveva_events(node,event_time,func_code,user_no,card_tag,source_device) "
        "SELECT 1, ?1||' 08:00:00', 11, i, i, 'a@1' FROM k",
        std::string(date), n));
    for (int i = 0; i < n; ++i) queue.add_punch_day(date);
  }

  // Order matters here: the clock is set up before the members that may read it, and the worker
  // follows the queue it refers to, so it is destroyed first.
  test::FakeClock fake{local_ms("2025-03-03", 12, 0, 0)};
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::string db_path = dir.file("veko.db");
  test::ExportDir out;
  std::optional<db::Connection> conn;
  AutoExportQueue queue;
  AutoExportWorker worker{db_path, queue};
};

// Without stored settings the cycle still empties the queue, so days do not pile up, and it writes
// no status.
TEST_F(AutoExport, NeverSavedSettingsExportNothing) {
  punches("2025-03-03", 3);
  worker.run_cycle();
  EXPECT_FALSE(db::read_setting(*conn, kStatusKey)->has_value());
  EXPECT_EQ(queue.punch_day_count(), 0u);
}

TEST_F(AutoExport, ABurstOfPunchesIsOneRealtimeRun) {
  save([](AutoExportSettings& a) { a.realtime = true; });
  worker.run_cycle();  // first cycle: nothing queued yet
  punches("2025-03-01", 500);
  punches("2025-03-02", 500);
  worker.run_cycle();
  const auto st = status();
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(st.last_trigger, "realtime");
  EXPECT_EQ(st.last_files, (std::vector<std::string>{"20250301.txt", "20250302.txt"}));
  EXPECT_EQ(st.last_rows, 1000u);
  EXPECT_TRUE(std::filesystem::exists(out.path() + "/20250302.txt"));
}

TEST_F(AutoExport, DailyRunsOnceAtItsTime) {
  save([](AutoExportSettings& a) { a.daily = true; });
  set_status([](AutoExportStatus& s) { s.last_daily_date = "2025-03-01"; });
  fake.set_unix_ms(local_ms("2025-03-03", 0, 9, 59));
  worker.run_cycle();
  EXPECT_EQ(status().last_run_at, "");
  // Failing on purpose exposes the chosen days: the run starts at the last daily date, 03-01, and
  // goes through today. The default daily time lies between 00:09:59 and 00:10:05.
  break_folder();
  fake.set_unix_ms(local_ms("2025-03-03", 0, 10, 5));
  worker.run_cycle();
  EXPECT_EQ(status().last_trigger, "daily");
  EXPECT_EQ(status().pending_days, (std::vector<std::string>{"2025-03-01", "2025-03-02", "2025-03-03"}));
}

TEST_F(AutoExport, DailySuccessMovesItsDate) {
  save([](AutoExportSettings& a) { a.daily = true; });
  fake.set_unix_ms(local_ms("2025-03-03", 0, 10, 5));
  worker.run_cycle();
  EXPECT_EQ(status().status, "ok");
  EXPECT_EQ(status().last_daily_date, "2025-03-03");
  fake.advance(std::chrono::minutes(5));
  worker.run_cycle();
  EXPECT_EQ(status().last_run_at, "2025-03-03 00:10:05");
}

TEST_F(AutoExport, StartUpCatchesUpSevenDays) {
  save([](AutoExportSettings& a) { a.realtime = true; });
  // The last success is eleven days back, but catch-up reaches only six days before today: 02-25
  // to 03-03.
  set_status([](AutoExportStatus& s) { s.last_ok_at = "2025-02-20 18:00:00"; });
  break_folder();
  worker.run_cycle();
  EXPECT_EQ(status().last_trigger, "catchup");
  EXPECT_EQ(status().pending_days.front(), "2025-02-25");
  EXPECT_EQ(status().pending_days.size(), 7u);
}

TEST_F(AutoExport, IntervalRunsWhenItsMinutesHavePassed) {
  save([](AutoExportSettings& a) { a.interval = true; });
  // Nine minutes are too few for the default interval. The second run is stamped 12:00:15, which
  // is 10 minutes 15 seconds after the planted time.
  set_status([](AutoExportStatus& s) { s.last_interval_at = "2025-03-03 11:51:00"; });
  worker.run_cycle();
  EXPECT_EQ(status().last_run_at, "");
  set_status([](AutoExportStatus& s) { s.last_interval_at = "2025-03-03 11:50:00"; });
  worker.run_cycle();
  EXPECT_EQ(status().last_trigger, "interval");
  EXPECT_EQ(status().last_interval_at, "2025-03-03 12:00:15");
}

TEST_F(AutoExport, AFailureKeepsItsDaysAndHoldsUntilASave) {
  save([](AutoExportSettings& a) { a.realtime = true; });
  set_status([](AutoExportStatus& s) {
    s.last_ok_at = "2025-03-03 01:00:00";
    // A failure keeps the newest 64 of these 70 days: six drop off and 2024-12-07 comes first.
    // With a success already today, the run adds no catch-up day; one more would have moved the
    // front to 2024-12-08.
    for (int i = 0; i < 70; ++i) s.pending_days.push_back(write_date(NaiveDate{day("2024-12-01").days + i}));
  });
  break_folder();
  worker.run_cycle();
  auto st = status();
  EXPECT_EQ(st.status, "failed");
  EXPECT_EQ(st.pending_days.size(), 64u);
  EXPECT_EQ(st.pending_days.front(), "2024-12-07");
  EXPECT_EQ(st.last_ok_at, "2025-03-03 01:00:00");
  EXPECT_LE(char_count(st.detail), 300u);
  EXPECT_EQ(st.detail, "此路徑是檔案，請指定資料夾");

  punches("2025-03-03", 1);
  worker.run_cycle();  // held: fewer than 60 s since the failure
  EXPECT_EQ(status().last_run_at, st.last_run_at);

  std::filesystem::remove(out.path());
  std::filesystem::create_directories(out.path());
  // A save runs despite the hold, without the test moving the clock, and its success clears the
  // old pending days too.
  queue.add_save_days({day("2025-03-02"), day("2025-03-03")});
  worker.run_cycle();
  st = status();
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(st.last_trigger, "save");
  EXPECT_TRUE(st.pending_days.empty());
}

// Broken JSON, a repeated key or a value of the wrong type discards the whole status. An unknown
// key is ignored and an empty status text reads as idle, with last_rows still kept.
TEST_F(AutoExport, StatusReadsWrongShapesAsTheDefault) {
  const char* unreadable[] = {"nope", R"({"status":"ok","status":"failed"})", R"({"last_rows":"3"})"};
  for (const char* text : unreadable) {
    ASSERT_TRUE(db::write_setting(*conn, kStatusKey, text));
    EXPECT_EQ(status(), AutoExportStatus{}) << text;
  }
  ASSERT_TRUE(db::write_setting(*conn, kStatusKey, R"({"status":"","extra":1,"last_rows":4})"));
  EXPECT_EQ(status().status, "idle");
  EXPECT_EQ(status().last_rows, 4u);
}

}  // namespace
}  // namespace veko::punch_export
