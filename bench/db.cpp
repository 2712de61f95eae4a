// Database foundation costs, each against a baseline in the same run:
// (a) a pooled checkout of a migrated path against opening and preparing a new
//     connection to the same file;
// (b) one page of 100 people sorted by name with the stroke-count collation
//     against the same query whose name collation compares bytes.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

#include "db/open.h"
#include "db/people.h"
#include "db/pool.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

// Mean time of one call to f, after an untimed warm-up of a tenth of the count plus one. 40
// iterations get 5 warm-up calls, and even a count below 10 gets one. Because the result is per
// call, runs with different counts can be compared.
template <class F>
double ns_per_op(int iterations, F&& f) {
  for (int i = 0; i < iterations / 10 + 1; ++i) f();  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench db: {} failed\n", what);
  std::exit(1);
}

void bench_checkout(const std::string& path) {
  // The handle is destroyed at the end of each pass, so the figure covers the release as well as
  // the checkout. The fresh connection below is likewise destroyed inside its timed pass.
  const double pooled = ns_per_op(20000, [&] {
    auto p = db::checkout_connection(path);
    fail_if(!p, "checkout");
  });
  const double fresh = ns_per_op(2000, [&] {
    auto c = db::Connection::open(path,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    fail_if(!c || !db::prepare_connection(*c), "open");
  });
  fmt::print("(a) checkout_connection (pooled)        {:>10.0f} ns\n", pooled);
  fmt::print("    sqlite3_open_v2 + prepare_connection {:>10.0f} ns\n", fresh);
  fmt::print("    ratio open / pooled                  {:>10.1f}x\n", fresh / pooled);
}

// Inserts count people with generated three-character names. There are 20 x 20 x 20 = 8,000
// possible names, so 16,000 people must share some and the sort meets equal keys.
void fill_people(db::Connection& conn, int count) {
  static constexpr const char* kSurnames[] = {"陳", "林", "黃", "張", "李", "王", "吳",
                                              "劉", "蔡", "楊", "許", "鄭", "謝", "郭",
                                              "洪", "曾", "邱", "廖", "賴", "周"};
  static constexpr const char* kGiven[] = {"志", "明", "美", "華", "淑", "芬", "俊",
                                           "傑", "家", "豪", "怡", "君", "雅", "婷",
                                           "建", "宏", "文", "龍", "玉", "蘭"};
  // The fixed seed gives the same number sequence on each run, so timings from the same build
  // compare like with like.
  std::mt19937 rng(7);
  // One transaction for all rows, so the fill commits once and not once per person.
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  for (int i = 1; i <= count; ++i) {
    const std::string name =
        fmt::format("{}{}{}", kSurnames[rng() % 20], kGiven[rng() % 20], kGiven[rng() % 20]);
    // User number, card number and code all derive from i, so they stay distinct even where names
    // repeat: i = 1 gives 1, 1000001 and E1.
    fail_if(!db::insert_user(conn, static_cast<std::uint32_t>(i), 1000000 + i, "",
                             fmt::format("E{}", i), name, "", 0, 0, 0),
            "insert");
  }
  fail_if(!tx->commit(), "commit");
}

// SQLite passes lengths in bytes and doesn't promise a terminating zero, so only the common length
// is compared. On a tie the shorter text sorts first: 陳 (3 bytes) against 陳志 (6 bytes) returns -3.
int bytes_collation(void*, int na, const void* a, int nb, const void* b) {
  const int n = std::memcmp(a, b, static_cast<std::size_t>(std::min(na, nb)));
  return n != 0 ? n : na - nb;
}

void bench_people_page(const std::string& path) {
  // Both connections read the same file, so the rows inserted through strokes are also the ones
  // bytes sorts. A collation is registered per connection, so replacing it on bytes leaves strokes
  // unchanged.
  auto strokes = db::open_database(path);
  auto bytes = db::open_database(path);
  fail_if(!strokes || !bytes, "open");
  fill_people(*strokes, 16000);
  // The baseline connection compares names as bytes under the same collation name.
  fail_if(sqlite3_create_collation_v2(bytes->raw(), "people_strokes", SQLITE_UTF8, nullptr,
                                      bytes_collation, nullptr) != SQLITE_OK,
          "collation");
  db::PeopleQuery q;
  q.sort = "name";
  q.paging = std::pair<std::int64_t, std::int64_t>{3, 100};
  auto run = [&](db::Connection& c) {
    auto page = db::list_people(c, q);
    fail_if(!page, "list_people");
  };
  // Each side does 5 untimed runs before its 40 timed ones, so neither is measured with a cold
  // page cache.
  const double with_strokes = ns_per_op(40, [&] { run(*strokes); });
  const double with_bytes = ns_per_op(40, [&] { run(*bytes); });
  fmt::print("(b) list_people page of 100 of 16000, people_strokes {:>10.2f} ms\n",
             with_strokes / 1e6);
  fmt::print("    same query, byte comparison                      {:>10.2f} ms\n",
             with_bytes / 1e6);
  fmt::print("    ratio strokes / bytes                            {:>10.2f}x\n",
             with_strokes / with_bytes);
}

int main() {
  test::TempDir dir;
  const std::string path = dir.file("bench.sqlite");
  // Creates and migrates the file, then drops the connection at once. It has to come first,
  // because bench_checkout opens the same path directly and times only opening and preparing.
  fail_if(!db::open_database(path), "migrate");
  bench_checkout(path);
  bench_people_page(path);
  return 0;
}
