/*
 * Checks how attendance rows are tied to a person when a position number passes from one holder to
 * the next. user_no names the position and can be reused, while the id in person_identity names
 * the holder. New rows get their person_id from a trigger and older ones from
 * backfill_person_links, and the live_ view leaves out an unlinked row when the position has had
 * another holder.
 */
#include "db/person_link.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

using test::rows_of;
using test::value_of;

class PersonLink : public ::testing::Test {
 protected:
  PersonLink() : conn_(open_database(dir_.file("veko.sqlite")).value()) {}

  // Position 7: a first holder retired on 2026-03-01 12:00 UTC (20:00 local), a second one active.
  void two_holders() {
    ASSERT_TRUE(conn_.execute("INSERT INTO users(user_no,name,emp_id) VALUES(7,'新人','E02')"));
    ASSERT_TRUE(
        conn_.execute("INSERT INTO person_identity(id,user_no,retired_at,created_at) "
                      "VALUES(1,7,'2026-03-01 12:00:00','2025-01-01 00:00:00'),"
                      "(2,7,NULL,'2026-03-02 00:00:00')"));
  }
  // Passing no person_id binds NULL, which leaves the choice to the insert trigger.
  std::int64_t leave(const char* created_at, std::optional<std::int64_t> person_id = std::nullopt) {
    auto r = conn_.execute(
        "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,"
        "reason,requested_by,created_at,person_id) "
        "VALUES(7,'2026-01-05','2026-01-05','annual','',1,?1,?2)",
        created_at, person_id);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return conn_.last_insert_rowid();
  }
  void rerun_backfill() {
    // The marker row stops a repeated run, as the end of BackfillPlacesOldRowsByTheirTime shows,
    // so it has to go first.
    ASSERT_TRUE(conn_.execute("DELETE FROM app_settings WHERE key='person_link_backfill_v1'"));
    auto r = backfill_person_links(conn_);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Declared before conn_ because the database lives in this folder: it is created first and
  // removed after the connection has closed.
  veko::test::TempDir dir_;
  Connection conn_;
};

TEST_F(PersonLink, ActiveIdentityOfAPosition) {
  // A position without an active identity is a success holding nullopt, not an error.
  EXPECT_EQ(person_id_for_user_no(conn_, 7).value(), std::nullopt);
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO person_identity(id,user_no,retired_at) VALUES(4,7,'2026-01-01 00:00:00')"));
  EXPECT_EQ(person_id_for_user_no(conn_, 7).value(), std::nullopt) << "only retired identities";
  ASSERT_TRUE(conn_.execute("INSERT INTO person_identity(id,user_no) VALUES(5,7)"));
  EXPECT_EQ(person_id_for_user_no(conn_, 7).value(), 5);
  EXPECT_EQ(active_person_id_expr("NEW.user_no"),
            "(SELECT id FROM person_identity WHERE user_no=NEW.user_no AND retired_at IS NULL)");
}

TEST_F(PersonLink, FilterShowsOnlyTheCurrentHoldersRows) {
  ASSERT_TRUE(conn_.execute("INSERT INTO person_identity(id,user_no) VALUES(3,8)"));
  ASSERT_TRUE(conn_.execute(
      "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,"
      "requested_by,person_id) VALUES(8,'2026-01-05','2026-01-05','annual','',1,NULL)"));
  // The trigger binds a new row of a position with one active holder.
  EXPECT_EQ(value_of<std::int64_t>(
                conn_, "SELECT person_id FROM attendance_leave_requests WHERE user_no=8"),
            3);
  two_holders();
  std::int64_t old_linked = leave("2026-02-01 08:00:00", 1);
  std::int64_t new_linked = leave("2026-03-05 08:00:00", 2);
  // Imitates a row from before linking. With a retired and an active holder at position 7 the
  // missing link leaves open whose row it is.
  ASSERT_TRUE(
      conn_.execute("UPDATE attendance_leave_requests SET person_id=NULL WHERE id=?1", old_linked));
  // An unlinked row of a position that had a retired holder is hidden.
  EXPECT_EQ(
      rows_of(conn_, "SELECT id FROM live_attendance_leave_requests WHERE user_no=7 ORDER BY id"),
      std::to_string(new_linked) + "\n");
  EXPECT_EQ(rows_of(conn_, "SELECT COUNT(*) FROM live_attendance_leave_requests WHERE user_no=8"),
            "1\n");
}

TEST_F(PersonLink, BackfillPlacesOldRowsByTheirTime) {
  two_holders();
  // created_at is local time and retired_at is UTC, so 8 hours come off before the comparison:
  // 19:30 is 11:30 UTC, 30 minutes before the 12:00 retirement, and 20:45 is 12:45, 45 minutes
  // after it. Both are too close to assign and stay NULL.
  struct Case {
    const char* created_at;  // local time
    std::optional<std::int64_t> linked;
  } cases[] = {
      {"2026-02-20 08:00:00", 1},             // long before the retirement
      {"2026-03-01 19:30:00", std::nullopt},  // within an hour of it (20:00 local)
      {"2026-03-01 20:45:00", std::nullopt},  // within an hour after it
      {"2026-03-03 09:00:00", 2},             // after the new holder came
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(leave(c.created_at));
  // Wipes whatever the insert trigger set, so the rows look like ones from before linking.
  ASSERT_TRUE(conn_.execute("UPDATE attendance_leave_requests SET person_id=NULL"));
  ASSERT_TRUE(
      conn_.execute("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date) "
                    "VALUES(?1,7,'annual','2026-01-05')",
                    ids[0]));
  ASSERT_TRUE(conn_.execute("UPDATE attendance_leave_days SET person_id=NULL"));
  rerun_backfill();
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(conn_
                  .query_value<std::optional<std::int64_t>>(
                      "SELECT person_id FROM attendance_leave_requests WHERE id=?1", ids[i])
                  .value(),
              cases[i].linked)
        << cases[i].created_at;
  EXPECT_EQ(value_of<std::int64_t>(conn_, "SELECT person_id FROM attendance_leave_days"), 1)
      << "a leave day takes its request's retired identity";

  // A second run with the marker in place changes nothing.
  const std::string before =
      rows_of(conn_, "SELECT id,person_id FROM attendance_leave_requests ORDER BY id") +
      rows_of(conn_, "SELECT name,sql FROM sqlite_master ORDER BY name");
  // The comparison covers the schema text too, so a changed trigger or view would show as well as
  // a changed link.
  ASSERT_TRUE(backfill_person_links(conn_));
  EXPECT_EQ(rows_of(conn_, "SELECT id,person_id FROM attendance_leave_requests ORDER BY id") +
                rows_of(conn_, "SELECT name,sql FROM sqlite_master ORDER BY name"),
            before);
}

TEST_F(PersonLink, IdentitiesOfAPositionNameOnlyTheActiveHolder) {
  two_holders();
  // The users row belongs to the current holder, so the retired one gets an empty name and emp_id
  // instead of someone else's. The active identity comes first, and retired_at appears as stored,
  // in UTC.
  EXPECT_EQ(
      person_candidates_json(conn_, 7).value(),
      R"([{"person_id":2,"active":true,"name":"新人","emp_id":"E02","retired_at":null},)"
      R"({"person_id":1,"active":false,"name":"","emp_id":"","retired_at":"2026-03-01 12:00:00"}])");
}

}  // namespace
}  // namespace veko::db
