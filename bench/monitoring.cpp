// Two figures of the monitoring pages, each against a baseline run in the same
// process:
//  1. GET /api/overview?compact=1 (overview_feed) with 20,000 persons on 10
//     controllers and a day of poll statistics, against the same call on the same
//     controllers and statistics without persons.
//  2. The access-log workbook of 100,000 records against the same records written
//     as CSV, with the peak memory after each.
#include <fmt/format.h>

#include <cstdlib>

#include "db/open.h"
#include "event/roveva_log.h"
#include "overview_feed.h"
#include "people/upload_attempts.h"
#include "process_stats.h"
#include "punch_export/render.h"
#include "support/temp_dir.h"
#include "web/routes/access_log_export.h"

using namespace veko;

namespace {

// These counts also stand as literals in the SQL below (20000, 10 and 99999, the last counting
// from zero). A change has to be made in both places, or the printed text no longer matches the
// data.
constexpr int kPersons = 20'000;
constexpr int kControllers = 10;
constexpr int kRecords = 100'000;

// Ends the process at once with status 1, so no figure is printed from a failed step. It is also
// called inside the timed functions, where a return value would be lost.
void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench monitoring: {} failed\n", what);
  std::exit(1);
}

// On failure the SQL text itself is the message, which shows the script that failed.
void exec(db::Connection& conn, const std::string& sql) { fail_if(!conn.exec_script(sql), sql.c_str()); }

// Ten controllers, each with 1,440 one-minute buckets of poll statistics over the last day.
void controllers_and_polls(db::Connection& conn) {
  // configured_devices is filled first because the next two inserts select from it. Minutes 0 to
  // 1439 before now, for each of ten controllers, give 14,400 statistics rows.
  exec(conn,
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<10) "
       "INSERT INTO configured_devices(device_key,address,node,name,area) "
       "SELECT '10.0.0.'||i||':1621@1','10.0.0.'||i||':1621',1,'門'||i,'A' FROM c;"
       "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM m WHERE i<1439) "
       "INSERT INTO device_poll_stats(source_device,bucket,ok,fail,drops) "
       "SELECT d.device_key,datetime('now',printf('-%d minutes',m.i)),40,1,0 FROM m,configured_devices d;"
       "INSERT INTO event_transport_health(source_device,state,failures) "
       "SELECT device_key,'response',0 FROM configured_devices;");
}

void persons(db::Connection& conn) {
  // users comes first, as the other two tables are filled from it. Person 12 gets card_tag 100012,
  // card_display 1:00012 and emp_id E00012.
  exec(conn,
       "WITH RECURSIVE p(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM p WHERE i<20000) "
       "INSERT INTO users(user_no,name,card_tag,card_display,emp_id) "
       "SELECT i,'員工'||i,100000+i,'1:'||printf('%05d',i%65536),'E'||printf('%05d',i) FROM p;"
       "INSERT INTO person_identity(user_no,created_at) SELECT user_no,datetime('now') FROM users;"
       "INSERT INTO user_roveva(user_no,mode,zone,group_id) SELECT user_no,1,0,"
       "(SELECT id FROM roveva_groups WHERE builtin='all') FROM users;");
}

double overview_ms(const std::string& path, const auth::Session& s) {
  // overview_feed is called directly, so the figure holds no HTTP or login cost.
  return bench::ms_per_call(5, [&] { fail_if(!overview_feed(path, s, true), "overview_feed"); });
}

void overview_figure(const test::TempDir& dir) {
  people::install_upload_states();
  // Both databases get the same controllers and statistics, and only the first gets persons, so
  // the ratio shows what the persons add.
  const std::string with = dir.file("with.sqlite"), without = dir.file("without.sqlite");
  {
    // The block closes both connections before the timing starts; overview_feed is given just the
    // path.
    auto a = db::open_database(with), b = db::open_database(without);
    fail_if(!a || !b, "open");
    controllers_and_polls(*a);
    controllers_and_polls(*b);
    persons(*a);
  }
  // The session is filled in by hand, with no login behind it.
  auth::Session s;
  s.id = 1, s.role = "admin", s.permissions = {"roveva"};
  const double base = overview_ms(without, s);
  const double full = overview_ms(with, s);
  fmt::print("overview compact: {} persons on {} controllers {:.1f} ms, without persons {:.1f} ms, ratio {:.2f}\n",
             kPersons, kControllers, full, base, full / base);
}

std::string csv_of(const std::vector<event::RovevaLogRow>& rows) {
  std::string out = "流水號,日期,時間,門,方向,用戶位置,姓名,部門,結果\r\n";
  for (const auto& r : rows) {
    // The cells must keep the order of the header line. A time such as 2026-05-01 00:00:20 is cut
    // into ten characters of date and eight of time, and the device name stands in for an empty
    // door name. The event is cut by bytes: six bytes are two Chinese characters in UTF-8, so
    // 允許｜刷卡 becomes 允許.
    const std::string cells[] = {std::to_string(r.seq), r.time.substr(0, 10), r.time.substr(11, 8),
                                 r.door_name.empty() ? r.device_name : r.door_name, r.direction,
                                 std::to_string(r.user_no), r.name, r.dept, r.event.substr(0, 6)};
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      out += '"' + punch_export::csv_safe_cell(cells[i]) + '"';
      // A comma follows every cell but the last, which ends the record with CRLF.
      out += i + 1 < std::size(cells) ? "," : "\r\n";
    }
  }
  return out;
}

void export_figure(const test::TempDir& dir) {
  auto conn = db::open_database(dir.file("log.sqlite"));
  fail_if(!conn, "open log");
  // Records lie 20 seconds apart, so the last one, i=99999, falls on 2026-05-24 at 03:33:00. They
  // rotate over 3000 users and 8 nodes.
  exec(*conn,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
       "INSERT INTO roveva_events(node,event_time,created_at,func_code,event_name,user_no,card_tag,card_display,"
       "name_snapshot,source_device,device_name_snapshot,device_direction_snapshot) "
       "SELECT 1+i%8,datetime('2026-05-01 00:00:00',printf('+%d seconds',i*20)),"
       "datetime('2026-05-01 00:00:00',printf('+%d seconds',i*20)),11,'允許｜刷卡',1+i%3000,65536+i%3000,"
       "'1:'||printf('%05d',i%3000),'員工'||(i%3000),'127.0.0.1:1621@'||(1+i%8),'大門','in' FROM n;");
  web::LogExportRequest e;
  e.columns = web::export_columns("");
  e.account = "boss";
  e.scenario = "company";
  std::size_t csv_bytes = 0, xlsx_bytes = 0;
  // Counting and querying are timed together with the formatting, because the workbook call below
  // also starts from the connection and not from ready rows.
  const double csv_ms = bench::ms_per_call(2, [&] {
    auto n = event::count_roveva_log_rows(*conn, e.filter);
    // Checks that the default filter lets every record through; otherwise the two exports would
    // not cover the full set.
    fail_if(!n || *n != kRecords, "count");
    auto rows = event::query_roveva_log(*conn, e.filter, kRecords, 0, *n);
    fail_if(!rows, "query");
    csv_bytes = csv_of(*rows).size();
  });
  // Peak memory never goes down, so this has to be read before the workbook is built. The later
  // reading is the higher of the two phases and exceeds this one only if the workbook needed more.
  const long csv_peak = bench::peak_rss_mb();
  const double xlsx_ms = bench::ms_per_call(2, [&] {
    auto file = web::build_log_export(*conn, e);
    fail_if(!file || file->count != kRecords, "export");
    xlsx_bytes = file->bytes.size();
  });
  const long xlsx_peak = bench::peak_rss_mb();
  fmt::print("access log export of {} records: xlsx {:.0f} ms ({} KiB), csv {:.0f} ms ({} KiB), ratio {:.2f}; "
             "peak memory {} MiB after csv, {} MiB after xlsx\n",
             kRecords, xlsx_ms, xlsx_bytes / 1024, csv_ms, csv_bytes / 1024, xlsx_ms / csv_ms, csv_peak, xlsx_peak);
}

}  // namespace

int main() {
  test::TempDir dir;
  // Runs first in the same process, so its memory use is already contained in both peaks that
  // export_figure prints.
  overview_figure(dir);
  export_figure(dir);
  return 0;
}
