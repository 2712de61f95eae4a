/*
 * Exercises the stored audit log against a real migrated database: how rows are listed and
 * filtered, how they join a transaction, and how old ones are pruned. Most rows are inserted
 * directly so that a test can choose their created_at; the listing or the pruning then runs on the
 * same connection. Pruning reads its retention from the settings table, takes the time from the
 * held clock and remembers its last run per database path, so the order of clock steps, setting
 * writes and forget calls decides each result.
 */
#include <gtest/gtest.h>

#include "auth/audit_log.h"
#include "auth_fixture.h"
#include "db/auth_services.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

using test::AuthDb;
using namespace std::chrono_literals;

class AuditStore : public AuthDb {
 protected:
  // The outcome is fixed to 'ok' and created_at comes from the caller, so rows can be placed on
  // either side of a date limit. A failed ASSERT_TRUE leaves this helper but not the test that
  // called it.
  void row_at(const std::string& created_at, std::optional<std::int64_t> actor,
              const std::string& action, const std::string& target) {
    ASSERT_TRUE(
        conn.execute("INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) "
                     "VALUES(?1,?2,?3,'ok',?4)",
                     actor, action, target, created_at));
  }
  // A failed query is recorded as a test failure and then treated as an empty list, so the
  // caller's comparison still runs. Each row is reduced to "actor|action", in the order list_audit
  // returned it.
  std::vector<std::string> listed(AuditQuery q) {
    auto rows = list_audit(conn, q);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<AuditRow>{}))
      out.push_back(r.actor + "|" + r.action);
    return out;
  }
};

TEST_F(AuditStore, ActorsAsTheLogShowsThem) {
  auto ann = add_account("ann");
  ASSERT_TRUE(
      conn.execute("INSERT INTO auth_support_sessions(id,token_hash,csrf,operator,expires_at) "
                   "VALUES(5,x'01','c','Lee',0)"));
  row_at("2026-05-01 10:00:00", ann, "login", "ann");
  // A negative actor is a support session's id with the sign turned: -5 finds session 5 and shows
  // its operator, Lee.
  row_at("2026-05-01 10:00:01", -5, "support_request", "/api/x");
  row_at("2026-05-01 10:00:02", 999, "group_save", "g");
  row_at("2026-05-01 10:00:03", std::nullopt, "mobile_key_open", "key=12 door=1@1");
  row_at("2026-05-01 10:00:04", std::nullopt, "mobile_key_open", "key=12");
  row_at("2026-05-01 10:00:05", std::nullopt, "offboarding", "x");
  // Newest first. Actor 999 has no account and falls back to the system label, as the null actor
  // of "offboarding" does. For mobile_key_open the number is read out of the target, with or
  // without the door part behind it.
  EXPECT_EQ(listed({}),
            (std::vector<std::string>{"系統|offboarding", "手機鑰匙 #12|mobile_key_open",
                                      "手機鑰匙 #12|mobile_key_open", "系統|group_save",
                                      "廠商遠端協助：Lee|support_request", "ann|login"}));
}

TEST_F(AuditStore, FiltersAndPaging) {
  auto ann = add_account("ann");
  row_at("2026-05-31 23:59:59", ann, "login", "ann");
  row_at("2026-06-01 00:00:00", ann, "logout", "");
  row_at("2026-06-02 08:00:00", std::nullopt, "request", "/api/user_save");
  // A `to` date includes its whole day, so 2026-05-31 still takes the row of 23:59:59, and `from`
  // starts at midnight. A `to` that is no date gives no rows instead of dropping the filter. Limit
  // 1 with offset 1 skips the newest of the three rows and returns "logout".
  struct Case {
    AuditQuery q;
    std::vector<std::string> rows;
  } cases[] = {
      {{.to = "2026-05-31"}, {"ann|login"}},
      {{.to = "not a date"}, {}},
      {{.from = "2026-06-01"}, {"系統|request", "ann|logout"}},
      {{.action = "logout"}, {"ann|logout"}},
      {{.search = "ANN"}, {"ann|logout", "ann|login"}},  // the actor's name counts, without case
      {{.search = "user_"}, {"系統|request"}},
      {{.limit = 1, .offset = 1}, {"ann|logout"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed(c.q), c.rows) << c.q.action << c.q.from << c.q.to << c.q.search;
}

TEST_F(AuditStore, AuditRowsRunInsideTheCallersTransaction) {
  {
    // tx is not committed, so leaving the block undoes the row as well. This holds as long as
    // insert_audit_row writes on the caller's connection and does not commit by itself.
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db::insert_audit_row(conn, 1, "group_save", "g;permissions=people;off=", "ok"));
  }  // rolled back
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='group_save'"), 0);
  ASSERT_TRUE(db::insert_audit_row(conn, std::nullopt, "x", "", "ok"));
  // created_at equals the held clock, so the time is taken from the process clock and not from the
  // machine's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE actor_id IS NULL AND "
                  "created_at='2027-01-01 00:00:00'"),
            1);
}

TEST_F(AuditStore, RetentionAsItCounts) {
  // Reading a stored value is lenient: 10 is raised to 30, 9999 lowered to 3650, and 0 kept. Text
  // that is no number, a negative one or 2^32 falls back to 365.
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t days;
  } cases[] = {{std::nullopt, 365}, {"abc", 365},   {"0", 0},    {"10", 30},
               {"45", 45},          {"9999", 3650}, {"-3", 365}, {"4294967296", 365}};
  for (const auto& c : cases)
    EXPECT_EQ(db::retention_days_from_text(c.stored), c.days) << c.stored.value_or("-");
  // Saving is strict where reading is lenient: 1, 29 and 3651 are refused with a message instead
  // of being moved into range.
  for (std::uint64_t ok : {0u, 30u, 3650u}) EXPECT_TRUE(save_audit_retention(conn, ok)) << ok;
  for (std::uint64_t bad : {1u, 29u, 3651u}) {
    auto r = save_audit_retention(conn, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "保留天數請填 30～3650 天，或設為 0 代表永久保留");
  }
}

TEST_F(AuditStore, PruningDeletesOnlyOldGenericRowsAndWaitsSixHours) {
  // The clock stands at 2027-01-01; retention 30 days reaches back to 2026-12-02.
  ASSERT_TRUE(db::write_setting(conn, "auth_audit_retention_days", "10"));  // counts as 30
  row_at("2026-12-01 23:59:59", 1, "request", "/old");
  row_at("2026-12-01 23:59:59", 1, "result", "/old");
  // As old as the rows above, but "login" is not among the generic actions, so it survives.
  // Together with "/new" it makes the two rows counted below.
  row_at("2026-12-01 00:00:00", 1, "login", "ann");
  row_at("2026-12-02 00:00:01", 1, "request", "/new");
  db::forget_audit_prune(path);  // opening the database pruned already
  ASSERT_TRUE(db::prune_audit_log(conn, path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE target='/old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), 2);

  row_at("2026-11-01 00:00:00", 1, "request", "/older");
  // One second short of six hours after the last prune: the call reports success and deletes
  // nothing.
  fake.advance(6h - 1s);
  ASSERT_TRUE(db::prune_audit_log(conn, path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE target='/older'"), 1) << "throttled";
  fake.advance(1s);
  ASSERT_TRUE(db::write_setting(conn, "auth_audit_retention_days", "0"));
  ASSERT_TRUE(db::prune_audit_log(conn, path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE target='/older'"), 1)
      << "0 keeps for ever";
  // Drops the remembered run, so the next prune does its work whatever the call with retention 0
  // recorded.
  db::forget_audit_prune(path);
  ASSERT_TRUE(db::write_setting(conn, "auth_audit_retention_days", "30"));
  ASSERT_TRUE(db::prune_audit_log(conn, path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE target='/older'"), 0);
}

TEST_F(AuditStore, PruningIsBoundedPerRun) {
  // One run deletes at most 5000 rows: of 5003 the first call leaves 3 and the second takes those.
  // The path is just the key of the throttle here; the deletes still go to conn.
  ASSERT_TRUE(
      conn.exec_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5003) "
                       "INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) "
                       "SELECT NULL,'request','/x','started','2020-01-01 00:00:00' FROM n"));
  ASSERT_TRUE(db::prune_audit_log(conn, ":memory:"));  // not a pooled path: no throttle
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), 3);
  ASSERT_TRUE(db::prune_audit_log(conn, ":memory:"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), 0);
}

}  // namespace
}  // namespace veko::auth
