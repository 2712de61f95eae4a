// People import cost per row, 5,000 against 50,000 rows in the same run: the
// conversion of a people text file into import CSV, the row parse with its
// database checks, the whole preview and the apply into an empty database. A
// step that grows with the square of the rows shows as a per-row ratio near 10;
// linear work stays near 1. The apply is also set against a plain loop that
// inserts the same persons and access rows in one transaction.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "db/open.h"
#include "people_format/format.h"
#include "people_format/reader.h"
#include "people_import/apply.h"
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
  double convert_s = 0, parse_s = 0, preview_s = 0, apply_s = 0, plain_s = 0, restored_s = 0;
};

Result<std::string> any_floor(db::Connection&, std::string_view s) { return std::string(s); }
Result<std::optional<std::string>> no_limit(db::Connection&, std::uint32_t) { return std::optional<std::string>(); }

db::Connection fresh_database(const test::TempDir& dir, const std::string& name) {
  auto conn = db::open_database(dir.file(name));
  fail_if(!conn, "open");
  fail_if(!conn->execute("INSERT INTO roveva_groups(id,name) VALUES(2,'大門')"), "group");
  return std::move(*conn);
}

double apply_seconds(db::Connection& conn, const std::string& csv) {
  const people_import::ImportOptions options{true, people_import::FillMode::none, std::nullopt, {}};
  return seconds_of([&] {
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    fail_if(!tx, "begin");
    auto summary = people_import::apply_people_import(conn, csv, options, {any_floor, no_limit});
    if (!summary) fmt::print(stderr, "{}\n", summary.error().message);
    fail_if(!summary || !tx->commit(), "apply");
  });
}

// The same persons and access rows, written by hand with two cached statements per row.
double plain_seconds(db::Connection& conn, const std::vector<people_import::PeopleImportRow>& rows) {
  return seconds_of([&] {
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    fail_if(!tx, "begin");
    for (const auto& r : rows) {
      const auto no = static_cast<std::int64_t>(*r.user_no);
      fail_if(!conn.execute("INSERT INTO users(user_no,card_tag,card_display,emp_id,name,alias,pin) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                            no, r.card_tag, r.card_display, r.emp_id, r.name, r.alias, r.pin),
              "plain users");
      const auto& p = *r.policy;
      fail_if(!conn.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id,patrol,fp_card_omit,card_fp_omit,"
                            "expire_enable,expire_y,expire_m,expire_d) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                            no, p.mode, p.zone, p.group, p.patrol.value_or(false), p.fp_only, p.card_only,
                            p.expire_enabled, p.expire_y, p.expire_m, p.expire_d),
              "plain access");
    }
    fail_if(!tx->commit(), "plain commit");
  });
}

Timing run(const test::TempDir& dir, db::Connection& conn, int n) {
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
  auto applied = fresh_database(dir, fmt::format("apply-{}.db", n));
  t.apply_s = apply_seconds(applied, csv);
  // The same file once more over the persons it stored: every line an update.
  t.restored_s = seconds_of([&] {
    const std::string json =
        people_import::preview_people_import(applied, csv, true, people_import::FillMode::none, any_floor, no_limit);
    fail_if(!json.starts_with("{\"ok\":true"), "preview over stored persons");
  });
  auto rows = people_import::parse_people_rows(conn, csv, any_floor);
  fail_if(!rows, "parse");
  auto plain = fresh_database(dir, fmt::format("plain-{}.db", n));
  t.plain_s = plain_seconds(plain, *rows);
  return t;
}

}  // namespace

int main() {
  test::TempDir dir;
  auto conn = fresh_database(dir, "bench.db");
  const Timing small = run(dir, conn, 5000);
  const Timing large = run(dir, conn, 50000);
  auto line = [](const char* step, double small_s, double large_s) {
    const double small_us = small_s / 5000 * 1e6, large_us = large_s / 50000 * 1e6;
    fmt::print("{:<28} 5,000 rows {:>8.2f} us/row   50,000 rows {:>8.2f} us/row   ratio {:.2f}\n", step, small_us,
               large_us, large_us / small_us);
  };
  line("convert", small.convert_s, large.convert_s);
  line("parse", small.parse_s, large.parse_s);
  line("preview", small.preview_s, large.preview_s);
  line("preview over stored persons", small.restored_s, large.restored_s);
  line("apply", small.apply_s, large.apply_s);
  fmt::print("apply against a plain insert loop: 5,000 rows {:.2f}x   50,000 rows {:.2f}x\n",
             small.apply_s / small.plain_s, large.apply_s / large.plain_s);
}
