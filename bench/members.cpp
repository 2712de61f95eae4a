// What the member list costs once a month of access events is stored: GET
// /api/members over the real local listener for 2,000 members, first with no
// events, then with 1,000,000 events of this month (members and staff, granted and
// refused reads). Prints both times and the ratio to the list without events.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "db/settings.h"
#include "http_timing.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"

namespace {

// fill_people numbers the members first: users 1 to 2000 are members and 2001 to 2500 are staff.
constexpr int kMembers = 2000;
constexpr int kStaff = 500;
constexpr int kEvents = 1000000;
constexpr int kRounds = 5;

// Everything goes in as one transaction. The order matters: the later inserts select from users,
// and member_profiles takes just the rows marked as members.
bool fill_people(veko::db::Connection& conn) {
  return conn
      .exec_script(fmt::format(
          "BEGIN;INSERT INTO app_settings(key,value) VALUES('module_members','on') ON CONFLICT(key) DO UPDATE SET "
          "value=excluded.value;"
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<{0}) "
          "INSERT INTO users(user_no,card_tag,card_display,name,person_kind) SELECT x,4259840000+x,'',"
          "'會員'||x,CASE WHEN x<={1} THEN 'member' ELSE 'staff' END FROM n;"
          "INSERT INTO person_identity(user_no) SELECT user_no FROM users;"
          "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) "
          "SELECT user_no,1,0,1,1,99,12,31 FROM users;"
          "INSERT INTO member_profiles(user_no,plan_id,plan_name) SELECT user_no,'month','月會員' FROM users "
          "WHERE person_kind='member';COMMIT;",
          kMembers + kStaff, kMembers))
      .has_value();
}

// Spread over the days of this month up to today, one in eight refused.
bool fill_events(veko::db::Connection& conn) {
  auto now = veko::now_utc();
  if (!now) return false;
  const std::string today = veko::write_date(veko::local_date_of(*now));
  // The date is text such as 2026-05-10: characters 8 and 9 give the day, 10, and the first seven
  // give the month used below. Days therefore run from 1 to today and no event lies on a later
  // date.
  const int days = std::stoi(today.substr(8, 2));
  // The values are computed from x, so runs on the same date store the same events. With today the
  // 10th, x=8 gives day 7 at 00:00:08, a refused read of user 853. 7919 has no common factor with
  // 2500, so the events fall evenly on all persons, 400 each.
  auto done = conn.exec_script(fmt::format(
          "BEGIN;WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<{0}) "
          "INSERT INTO roveva_events(node,event_time,func_code,user_no,card_tag,source_device) SELECT 1,"
          "'{1}-'||printf('%02d',1+(x*7)%{2})||' '||printf('%02d:%02d:%02d',(x/3600)%24,(x/60)%60,x%60),"
          "CASE WHEN x%8=0 THEN 20 ELSE 11 END,1+(x*7919)%{3},0,'10.0.0.9:1621@1' FROM n;COMMIT;",
          kEvents, today.substr(0, 7), days, kMembers + kStaff));
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done.has_value();
}

double time_list(const veko::test::SignedClient& admin) {
  // An untimed first call checks the body, because best_get_ms looks only at the status line and
  // would also time a 200 answer that reports an error.
  const auto r = admin.get("/api/members?filter=all");
  if (r.body.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "/api/members: %s %s\n", r.status.c_str(), r.body.substr(0, 200).c_str());
    return -1;
  }
  return veko::bench::best_get_ms(admin, "/api/members?filter=all", kRounds);
}

}  // namespace

int main() {
  veko::test::TestServer server;
  auto admin = veko::test::setup_first_admin(server);
  // A second connection to the database of the running server, which sees the rows once they are
  // committed.
  auto conn = veko::db::open_database(server.database_path());
  if (!conn || !fill_people(*conn)) {
    std::fprintf(stderr, "could not fill the database\n");
    return 1;
  }
  // Must be measured before fill_events, as the same database is used for both figures.
  const double empty = time_list(admin);
  if (!fill_events(*conn)) {
    std::fprintf(stderr, "could not store the events\n");
    return 1;
  }
  (void)conn->exec_script("ANALYZE");
  // Runs after ANALYZE, so SQLite plans the query with statistics of the filled tables.
  const double month = time_list(admin);
  // The first time is also the divisor of the ratio, so zero is refused along with the -1 of a
  // failed call.
  if (empty <= 0 || month < 0) return 1;
  fmt::print("member list, {} members and {} staff (best of {}):\n", kMembers, kStaff, kRounds);
  fmt::print("  no events                 {:9.1f} ms\n", empty);
  fmt::print("  {} events this month {:9.1f} ms  ratio {:.2f}\n", kEvents, month, month / empty);
  return 0;
}
