// People import cost per row, 5,000 against 50,000 rows in the same run: the
// conversion of a people text file into import CSV, the row parse with its
// database checks and the whole preview. A step that grows with the square of
// the rows shows as a per-row ratio near 10; linear work stays near 1.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "db/open.h"
#include "people_format/format.h"
#include "people_format/reader.h"
#include "people_import/preview.h"
#include "people_import/rows.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench people_import: {} failed\n", what);
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Default layout, tab separated, one person per line with card, PIN and access.
std::string people_text(int n) {
  std::string out = "Addres\tCard #\tName\tPIN\tDep.(1)\tGroup\tZone\tUserID\tCar #\tLevel\tBegin\tExpiry\t\tMode\t"
                    "VISA_ID\tAddress\tTEL#1\tTEL#2\r\n";
  for (int i = 1; i <= n; ++i)
    out += fmt::format("{:05}\t{:05}:{:05}\t員工{}\t{:04}\t\t002\t01\tE{}\t\t00\t20240101\t20311231Y\t\t1GxTD\t\t"
                       "台北市\t09{:08}\t\r\n",
                       i, i / 60000, i % 60000 + 1, i, i, i, i);
  return out;
}

struct Timing {
  double convert_s = 0, parse_s = 0, preview_s = 0;
};

Result<std::string> any_floor(db::Connection&, std::string_view s) { return std::string(s); }
Result<std::optional<std::string>> no_limit(db::Connection&, std::uint32_t) { return std::optional<std::string>(); }

Timing run(db::Connection& conn, int n) {
  const std::string text = people_text(n);
  Timing t;
  std::string csv;
  t.convert_s = seconds_of([&] {
    auto r = people_format::read_people_text_file(conn, "UserCard.txt", text, true);
    fail_if(!r, "convert");
    csv = std::move(r->csv_text);
  });
  t.parse_s = seconds_of([&] {
    auto rows = people_import::parse_people_rows(conn, csv, any_floor);
    if (!rows) fmt::print(stderr, "{}\n", rows.error().message);
    fail_if(!rows || rows->size() != static_cast<std::size_t>(n), "parse");
  });
  t.preview_s = seconds_of([&] {
    const std::string json =
        people_import::preview_people_import(conn, csv, true, people_import::FillMode::none, any_floor, no_limit);
    fail_if(!json.starts_with("{\"ok\":true"), "preview");
  });
  return t;
}

}  // namespace

int main() {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("bench.db"));
  fail_if(!conn, "open");
  fail_if(!conn->execute("INSERT INTO roveva_groups(id,name) VALUES(2,'大門')"), "group");
  const Timing small = run(*conn, 5000);
  const Timing large = run(*conn, 50000);
  auto per_row = [](double s, int n) { return s / n * 1e6; };
  fmt::print("convert  5,000 rows {:>8.2f} us/row   50,000 rows {:>8.2f} us/row   ratio {:.2f}\n",
             per_row(small.convert_s, 5000), per_row(large.convert_s, 50000),
             per_row(large.convert_s, 50000) / per_row(small.convert_s, 5000));
  fmt::print("parse    5,000 rows {:>8.2f} us/row   50,000 rows {:>8.2f} us/row   ratio {:.2f}\n",
             per_row(small.parse_s, 5000), per_row(large.parse_s, 50000),
             per_row(large.parse_s, 50000) / per_row(small.parse_s, 5000));
  fmt::print("preview  5,000 rows {:>8.2f} us/row   50,000 rows {:>8.2f} us/row   ratio {:.2f}\n",
             per_row(small.preview_s, 5000), per_row(large.preview_s, 50000),
             per_row(large.preview_s, 50000) / per_row(small.preview_s, 5000));
}
