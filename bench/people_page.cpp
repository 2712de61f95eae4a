// What the people list costs when it has to know each person's controller state:
// GET /api/users/page over the real local listener for 16,000 persons and 8
// controllers, sorted by reminder and filtered to unsynced persons, against the
// plain page in the same run. Prints each time and the ratios to the plain page.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "db/open.h"
#include "http_timing.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"

namespace {

constexpr int kPersons = 16000;
constexpr int kControllers = 8;
constexpr int kRounds = 3;

bool fill(const std::string& path) {
  auto conn = veko::db::open_database(path);
  if (!conn) return false;
  std::string sql = "BEGIN;INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all');";
  for (int c = 1; c <= kControllers; ++c)
    sql += fmt::format(
        "INSERT INTO configured_devices(device_key,address,node,name) VALUES('10.0.0.{0}:1621@1',"
        "'10.0.0.{0}:1621',1,'門{0}');INSERT INTO roveva_group_devices(group_id,device_key) "
        "VALUES(7,'10.0.0.{0}:1621@1');",
        c);
  sql += fmt::format(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<{0}) "
      "INSERT INTO users(user_no,card_tag,card_display,emp_id,name,alias,pin,dept1,dept2) "
      "SELECT x,65536+x,'1:'||printf('%05d',x),'E'||x,'人'||x,'',0,0,0 FROM n;"
      "INSERT INTO person_identity(user_no,created_at) SELECT user_no,datetime('now') FROM users;"
      "INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT user_no,1,0,7 FROM users;"
      // Every other person has a verified attempt of an older record on each controller.
      "INSERT INTO "
      "device_upload_attempts(device_key,user_no,preview_token,allowed,door_bits,person_id,"
      "fingerprint,state) SELECT d.device_key,p.user_no,'t',1,65535,p.id,'old','verified' FROM "
      "person_identity p, configured_devices d WHERE p.user_no%2=0;COMMIT;",
      kPersons);
  return conn->exec_script(sql).has_value();
}

double time_page(const veko::test::SignedClient& admin, std::string_view target) {
  return veko::bench::best_get_ms(admin, target, kRounds);
}

}  // namespace

int main() {
  veko::test::TestServer server;
  auto admin = veko::test::setup_first_admin(server);
  if (!fill(server.database_path())) {
    std::fprintf(stderr, "could not fill the database\n");
    return 1;
  }
  const double plain = time_page(admin, "/api/users/page?page=3");
  const double reminder = time_page(admin, "/api/users/page?page=3&sort=reminder");
  const double unsynced = time_page(admin, "/api/users/page?page=3&roveva=unsynced");
  if (plain <= 0 || reminder < 0 || unsynced < 0) return 1;
  fmt::print("people page, {} persons x {} controllers (best of {}):\n", kPersons, kControllers,
             kRounds);
  fmt::print("  plain page            {:9.1f} ms\n", plain);
  fmt::print("  sort=reminder         {:9.1f} ms  ratio {:.1f}x\n", reminder, reminder / plain);
  fmt::print("  roveva=unsynced       {:9.1f} ms  ratio {:.1f}x\n", unsynced, unsynced / plain);
  return 0;
}
