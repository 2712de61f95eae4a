// The evaluation loaders: what one person-day's punch list holds, and that the
// cached range and the direct query give the same list.
#include "attendance_eval.h"

#include <gtest/gtest.h>

#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance {
namespace {

// The connection is declared after the directory, so it is destroyed first and the database is
// closed before its folder goes.
class Loaders : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::optional<db::Connection> conn;

  void SetUp() override {
    auto c = db::open_database(dir.file("e.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    // Person 7 appears under two identities, a retired one (1) and the current one (2), so that
    // records of a number's former holder can be told apart. The rows sit on both sides of the
    // limits the tests probe: day distance, month end, correction status and unreadable time.
    ASSERT_TRUE(conn->exec_script(
        "INSERT INTO users(user_no,name,employment_start) VALUES(7,'甲','2020-01-01'),(8,'乙',NULL);"
        "INSERT INTO person_identity(id,user_no,retired_at) VALUES(1,7,'2023-01-01');"
        "INSERT INTO person_identity(id,user_no) VALUES(2,7),(3,8);"
        "INSERT INTO punches(user_no,date,time,source,direction) VALUES"
        "(7,'2024-03-03','23:00','device',NULL),"   // D-2
        "(7,'2024-03-04','23:50','device',NULL),"   // D-1
        "(7,'2024-03-05','08:01','device','out'),"  // event says single: the punch's own direction
        "(7,'2024-03-05','12:00','device',NULL),"   // two events: the lowest id wins
        "(7,'2024-03-05','25:00','device',NULL),"   // unreadable time
        "(7,'2024-03-06','01:30','mobile_gps','in'),"
        "(7,'2024-03-07','08:00','device',NULL),"   // D+2
        "(7,'2024-03-08','08:00','device',NULL),"   // D+3
        "(7,'1999-12-31','08:00','device',NULL),"
        "(7,'2024-03-31','18:00','device',NULL),(7,'2024-04-01','09:00','device',NULL),"
        "(7,'2024-04-02','09:00','device',NULL);"
        "INSERT INTO roveva_events(id,source_device,device_direction_snapshot) VALUES"
        "(10,'10.0.0.5@1','single'),(20,'10.0.0.6@1','in'),(21,'10.0.0.7@1','out');"
        "INSERT INTO event_punch_links(event_id,user_no,date,time) VALUES"
        "(10,7,'2024-03-05','08:01'),(21,7,'2024-03-05','12:00'),(20,7,'2024-03-05','12:00');"
        "INSERT INTO attendance_corrections(id,user_no,work_date,punch_date,punch_time,punch_kind,reason,status,"
        "created_by,person_id) VALUES"
        "(31,7,'2024-03-05','2024-03-06','02:00','out','忘記打卡','approved',1,2),"
        "(32,7,'2024-03-05','2024-03-05','09:00','in','忘記打卡','pending',1,2),"
        "(33,7,'2024-03-05','2024-03-05','09:10','in','忘記打卡','rejected',1,2),"
        "(34,7,'2024-03-05','2024-03-05','09:20','in','前任人員的補登','approved',1,1),"
        "(35,7,'2024-04-01','2024-04-01','18:00','out','忘記打卡','approved',1,2);"
        "INSERT INTO attendance_calendar(date,kind,name) VALUES('2024-03-08','holiday','補假');"
        "INSERT INTO holiday_dates(date,name) VALUES('2024-04-04','兒童節');"));
  }
  // Both dates are dereferenced unchecked, so pass valid ones. `one` narrows the context to a
  // single user number.
  attendance_workbench::EvalContext context(const char* from, const char* to,
                                            std::optional<std::uint32_t> one = std::nullopt) {
    return attendance_workbench::new_eval_context(*conn, *parse_ymd(from), *parse_ymd(to), one);
  }
};

TEST_F(Loaders, PunchesAroundTheEvaluatedDate) {
  auto ctx = context("2024-03-01", "2024-03-31");
  auto list = load_punches_for_evaluation(ctx, 7, "2024-03-05");
  ASSERT_TRUE(list) << list.error().message;
  // Minutes count from midnight of the evaluated date: 23:50 the day before is -10, 01:30 the day
  // after is 1440 + 90 = 1530, and 08:00 two days later is 2880 + 480 = 3360. The correction comes
  // last although 1560 is earlier than 3360, because corrections follow the punches. Left out are
  // the punches two days before and three days after, the one at 25:00, the pending and rejected
  // corrections, and the approved one of the retired identity.
  struct Want {
    std::string key;
    std::int64_t minute;
    std::string direction, device;
    bool correction;
  } want[] = {
      {"2024-03-04T23:50", -10, "", "", false},
      {"2024-03-05T08:01", 481, "out", "10.0.0.5@1", false},
      {"2024-03-05T12:00", 720, "in", "10.0.0.6@1", false},
      {"2024-03-06T01:30", 1530, "in", "", false},
      {"2024-03-07T08:00", 3360, "", "", false},
      {"correction:31", 1560, "out", "", true},
  };
  ASSERT_EQ(list->size(), std::size(want));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const EvalPunch& p = (*list)[i];
    EXPECT_EQ(p.key, want[i].key) << i;
    EXPECT_EQ(p.minute, want[i].minute) << p.key;
    // The punch at 12:00 takes direction and device from event 20, although the link to event 21
    // was inserted first. The one at 08:01 keeps its own "out" but still gets its device from the
    // event.
    EXPECT_EQ(p.direction, want[i].direction) << p.key;
    EXPECT_EQ(p.source_device, want[i].device) << p.key;
    EXPECT_EQ(p.from_correction, want[i].correction) << p.key;
  }
  EXPECT_EQ(list->back().source, "核准補登 #31");
  EXPECT_EQ((*list)[3].source, "mobile_gps");
}

TEST_F(Loaders, OutsideTheContextTheDirectQueryGivesTheSameList) {
  auto march = context("2024-03-01", "2024-03-31");
  auto april = context("2024-04-01", "2024-04-30");
  // Covers the date but holds only user 8, so a question about user 7 must bypass its cache.
  auto other_person = context("2024-03-01", "2024-04-30", 8);
  struct Case {
    attendance_workbench::EvalContext* ctx;
    const char* date;
    bool cached;  // the range cell is filled afterwards
  } cases[] = {{&march, "2024-04-01", false}, {&other_person, "2024-04-01", false}, {&april, "2024-04-01", true}};
  std::vector<std::vector<EvalPunch>> lists;
  for (auto& c : cases) {
    auto list = load_punches_for_evaluation(*c.ctx, 7, c.date);
    ASSERT_TRUE(list) << list.error().message;
    // A direct query must leave the cell empty; filling it with one person-day would make later
    // answers from this context incomplete.
    EXPECT_EQ(c.ctx->punches.has_value(), c.cached) << c.date;
    lists.push_back(*list);
  }
  ASSERT_EQ(lists[0].size(), 4u);  // 03-31 18:00, 04-01 09:00, 04-02 09:00 and correction 35
  // 18:00 on the last day of March is six hours before the evaluated midnight. A list cut at the
  // month's edge would lose it.
  EXPECT_EQ(lists[0].front().minute, -360);
  EXPECT_EQ(lists[0].back().key, "correction:35");
  EXPECT_EQ(lists[0], lists[2]);
  EXPECT_EQ(lists[1], lists[2]);
  // The March context answers March from its cache, and the same as the direct query.
  auto direct_ctx = context("2024-04-01", "2024-04-30");
  // This is the first question within the March range, so it fills the cell that the April date
  // above left empty. The April context is then asked for the same March day and has to query
  // directly.
  auto cached = load_punches_for_evaluation(march, 7, "2024-03-05");
  auto direct = load_punches_for_evaluation(direct_ctx, 7, "2024-03-05");
  ASSERT_TRUE(cached && direct);
  EXPECT_TRUE(march.punches.has_value());
  EXPECT_EQ(*cached, *direct);
}

TEST_F(Loaders, AFailedLoadKeepsNeitherCellAndRetries) {
  auto ctx = context("2024-03-01", "2024-03-31");
  // With its table renamed the corrections query fails. The punches must not stay cached on their
  // own, or a later call could take a half-loaded range for a complete one.
  ASSERT_TRUE(conn->exec_script("ALTER TABLE attendance_corrections RENAME TO corrections_away"));
  EXPECT_FALSE(load_punches_for_evaluation(ctx, 7, "2024-03-05"));
  EXPECT_FALSE(ctx.punches.has_value());
  EXPECT_FALSE(ctx.corrections.has_value());
  ASSERT_TRUE(conn->exec_script("ALTER TABLE corrections_away RENAME TO attendance_corrections"));
  // The table was renamed twice, so cached statements are dropped before the retry.
  conn->flush_statement_cache();
  // The same context is used again, which shows that a failure is not remembered.
  auto list = load_punches_for_evaluation(ctx, 7, "2024-03-05");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->back().key, "correction:31");
}

TEST_F(Loaders, CalendarEmploymentAndPlanAssignments) {
  auto ctx = context("2024-03-01", "2024-03-31");
  auto entry = calendar_entry_on(ctx, "2024-03-08");
  // Two levels are checked: whether the lookup worked, then whether the date has an entry.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->kind, "holiday");
  // A date without zero padding matches nothing and is no error.
  EXPECT_FALSE(*calendar_entry_on(ctx, "2024-3-08"));
  EXPECT_EQ(holiday_entry_on(ctx, "2024-04-04")->value_or(""), "兒童節");
  auto windows = load_employment_windows(ctx);
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)->at(7).employment_start.value_or(""), "2020-01-01");
  EXPECT_FALSE((*windows)->at(8).employment_start);

  // For 2024-03-05, assignment 3 starts a day too late and 4 ended a day too early. Assignments 1,
  // 2 and 5 cover the date, 2 through an open end.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO attendance_wb_versions(id,family,kind,name,payload,created_by) VALUES(1,1,'plan','P','{}',1);"
      "INSERT INTO attendance_wb_assignments(id,person_id,plan_id,starts_on,ends_on,created_by) VALUES"
      "(1,2,1,'2024-03-01','2024-03-31',1),(2,2,1,'2024-03-01',NULL,1),(3,2,1,'2024-03-06',NULL,1),"
      "(4,2,1,'2024-02-01','2024-03-04',1),(5,2,1,'2024-02-01','2024-03-10',1)"));
  auto rows = load_plan_assignments(ctx, 2, "2024-03-05");
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Overlapping assignments are all returned, here with the highest id first, not the latest
  // start: 5 starts in February, before 2 and 1.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 2, 1}));
  EXPECT_TRUE(load_plan_assignments(ctx, 3, "2024-03-05")->empty());
}

}  // namespace
}  // namespace veko::attendance
