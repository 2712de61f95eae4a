// The access log over 1,000,000 controller events: the first and the last page of
// a dates-only filter on the fast path (the page's row identities walked in order
// from the recorded-time index, then 100 rows one by one), against the identities
// alone read by one plain statement that sorts the date range, against the same
// pages forced through the general path (the window function over every matching
// row) and against a search text, which must take the general path. All run in
// the same process.
#include "event/roveva_log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "db/open.h"
#include "process_stats.h"
#include "support/temp_dir.h"

using namespace veko;
using bench::ms_per_call;

namespace {

constexpr int kRows = 1'000'000;

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench roveva_log: {} failed\n", what);
  std::exit(1);
}

void fill(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  const char* sql =
      ("INSERT INTO "
       "roveva_events(node,event_time,created_at,func_code,event_name,user_no,card_tag,card_"
       "display,"
       "name_snapshot,source_device,device_name_snapshot,port) "
       "VALUES(?1,?2,?2,?3,'允許｜刷卡',?4,?5,?6,?7,?8,'大門',?9)");
  // Two years of events, one every ~63 seconds, spread over 8 controllers.
  for (int i = 0; i < kRows; ++i) {
    const std::int64_t secs = std::int64_t{i} * 63;
    const std::int64_t day = secs / 86400;
    const int y = day < 365 ? 2025 : 2026;
    const int doy = static_cast<int>(day % 365);
    static constexpr int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 0, d = doy;
    while (d >= kMonth[m]) d -= kMonth[m++];
    const std::string t = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", y, m + 1, d + 1,
                                      secs % 86400 / 3600, secs % 3600 / 60, secs % 60);
    const int user = 1 + i % 3000;
    auto st = conn.prepare(sql);  // cached; reset when it goes out of scope
    fail_if(!st, "prepare");
    st->bind(1, 1 + i % 8)
        .bind(2, t)
        .bind(3, i % 17 == 0 ? 59 : 11)
        .bind(4, user)
        .bind(5, 65536 + user);
    st->bind(6, fmt::format("1:{:05}", user)).bind(7, fmt::format("員工{}", user));
    st->bind(8, fmt::format("127.0.0.1:1621@{}", 1 + i % 8)).bind(9, i % 2 + 1);
    if (auto r = st->run(); !r) {
      fmt::print(stderr, "bench roveva_log: insert {} failed: {}\n", i, r.error().message);
      std::exit(1);
    }
  }
  fail_if(!tx->commit(), "commit");
}

// The page's identities as one statement over both tables, sorted by the row order.
constexpr const char* kSorted =
    "SELECT 0 org,e.id id,COALESCE(e.created_at,e.event_time,'') rec FROM roveva_events e "
    "WHERE e.event_time>=?1 AND e.event_time<=?2||'~' UNION ALL "
    "SELECT 1 org,c.id id,c.created_at rec FROM door_commands c "
    "WHERE c.created_at>=?1 AND c.created_at<=?2||'~' "
    "ORDER BY rec,org,id LIMIT 100 OFFSET ?3";

std::size_t sorted_page(db::Connection& conn, const event::RovevaLogFilter& f,
                        std::int64_t offset) {
  auto st = conn.prepare(kSorted);
  fail_if(!st, "prepare");
  st->bind_all(f.from, f.to, offset);
  std::size_t n = 0;
  fail_if(!st->each_row([&](db::Statement&) { ++n; }), "sorted page");
  return n;
}

}  // namespace

int main() {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.sqlite"));
  fail_if(!conn, "open");
  fill(*conn);

  event::RovevaLogFilter dates;
  dates.from = "2025-07-01";
  dates.to = "2026-06-30";
  auto total = event::count_roveva_log_rows(*conn, dates);
  fail_if(!total || *total < 200, "count");
  event::RovevaLogFilter search = dates;
  search.q = "員工";  // matches every row, so the pages are the same size
  const std::int64_t last = *total - 100;

  struct Page {
    const char* name;
    std::int64_t offset;
  } pages[] = {{"first", 0}, {"last", last}};
  fmt::print("{} events, {} in the date range\n", kRows, *total);
  for (const auto& p : pages) {
    const double fast = ms_per_call(20, [&] {
      auto r = event::query_roveva_log(*conn, dates, 100, p.offset, *total);
      fail_if(!r || r->size() != 100, "fast page");
    });
    const double sorted =
        ms_per_call(5, [&] { fail_if(sorted_page(*conn, dates, p.offset) != 100, "sorted page"); });
    const double general = ms_per_call(2, [&] {
      auto r = event::query_roveva_log_general(*conn, dates, 100, p.offset);
      fail_if(!r || r->size() != 100, "general page");
    });
    const double text = ms_per_call(2, [&] {
      auto r = event::query_roveva_log(*conn, search, 100, p.offset, std::nullopt);
      fail_if(!r || r->size() != 100, "search page");
    });
    fmt::print("{} page, dates only, fast path       {:>10.2f} ms\n", p.name, fast);
    fmt::print(
        "{} page, identities, one sorted SQL  {:>10.2f} ms   ratio sorted / fast  {:>8.1f}x\n",
        p.name, sorted, sorted / fast);
    fmt::print(
        "{} page, same filter, general path   {:>10.2f} ms   ratio general / fast {:>8.1f}x\n",
        p.name, general, general / fast);
    fmt::print(
        "{} page, with search text            {:>10.2f} ms   ratio search / fast  {:>8.1f}x\n",
        p.name, text, text / fast);
  }
  return 0;
}
