// Punch export cost, against a baseline in the same run: 1,000,000 punches over
// 100 days exported into per-day 701-style files (query, render, atomic writes with
// a full sync per file) against a straightforward loop that reads the same rows and
// writes them as plain CSV into one file; then the Big5 path with a character that
// Big5 lacks on every line, against the UTF-8 render of the same rows.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "clock/datetime_text.h"
#include "db/open.h"
#include "punch_export/folder.h"
#include "punch_export/render.h"
#include "support/export_dir.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 1'000'000;
constexpr int kDays = 100;

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench punch_export: {} failed\n", what);
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void fill(db::Connection& conn) {
  // Filling is set-up, not measured: no sync per page while it runs.
  fail_if(!conn.exec_script("PRAGMA synchronous=OFF"), "sync off");
  fail_if(!conn.exec_script(fmt::format(
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
              "INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,card_tag,emp_id_snapshot,"
              "name_snapshot,source_device,door_name_snapshot,device_direction_snapshot) "
              "SELECT 1, date('2026-01-01', '+'||(i % {})||' days')||' '||printf('%02d:%02d:%02d', 6+(i/100)%14,"
              "(i/7)%60, i%60), 11, '允許｜刷卡', 1+(i/{})%5000, 100000+(i/{})%5000, 'E'||((i/{})%5000), "
              "'員工'||((i/{})%5000), '10.0.0.9:1621@1', '大門', CASE WHEN i%2 THEN 'out' ELSE 'in' END FROM n;",
              kRows - 1, kDays, kDays, kDays, kDays, kDays)),
          "fill");
  fail_if(!conn.exec_script("PRAGMA synchronous=FULL"), "sync back on");
}

void baseline_csv(db::Connection& conn, const std::string& path, std::size_t& rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  fail_if(!f, "open baseline file");
  auto st = conn.prepare(
      "SELECT COALESCE(emp_id_snapshot,''), COALESCE(name_snapshot,''), event_time, COALESCE(door_name_snapshot,'') "
      "FROM roveva_events WHERE event_time>=?1 AND event_time<?2 ORDER BY substr(event_time,1,10), id");
  fail_if(!st, "prepare baseline");
  st->bind_all(std::string("2026-01-01"), std::string("2026-04-11"));
  fail_if(!st->each_row([&](db::Statement& r) {
    fmt::print(f, "{},{},{},{}\r\n", r.text(0), r.text(1), r.text(2), r.text(3));
    ++rows;
  }),
          "baseline rows");
  ::fsync(::fileno(f));
  std::fclose(f);
}

}  // namespace

int main() {
  test::TempDir dir;
  test::ExportDir out;
  const std::string db_path = dir.file("bench.db");
  auto conn = db::open_database(db_path);
  fail_if(!conn, "open");
  const double fill_s = seconds_of([&] { fill(*conn); });
  fmt::print("filled {} punches over {} days in {:.1f} s\n", kRows, kDays, fill_s);

  punch_export::SavedSettings s;
  s.auto_export.dir = out.path();
  std::vector<NaiveDate> days;
  for (int d = 0; d < kDays; ++d) days.push_back(NaiveDate{parse_ymd("2026-01-01")->days + d});

  std::size_t baseline_rows = 0;
  const double base_s = seconds_of([&] { baseline_csv(*conn, out.path() + "/baseline.csv", baseline_rows); });
  const long base_peak = peak_mib();
  std::size_t export_rows = 0;
  const double export_s = seconds_of([&] {
    auto r = punch_export::export_days_to_folder(*conn, db_path, s, days);
    fail_if(!r, "export");
    export_rows = r->rows;
  });
  fail_if(export_rows != baseline_rows, "same rows");
  fmt::print("(a) plain CSV loop, one file           {:>12.0f} rows/s  (peak {} MiB)\n", baseline_rows / base_s, base_peak);
  fmt::print("    per-day 701 files, atomic + sync   {:>12.0f} rows/s  (peak {} MiB)\n", export_rows / export_s,
             peak_mib());
  fmt::print("    ratio export / baseline time       {:>12.2f}x\n", export_s / base_s);

  // (b) Big5 with one character it lacks on every line, against UTF-8 of the same rows
  // (30 days: one query stops at 300,000 rows).
  auto rows = punch_export::query_export_punches(*conn, s.software, days.front(), days[29]);
  fail_if(!rows, "query");
  for (auto& p : *rows) p.name += "😀";
  punch_export::ExportSettings utf8 = s.software, big5 = s.software;
  big5.encoding = punch_export::TextEncoding::ansi;
  std::size_t replaced = 0;
  const double utf8_s = seconds_of([&] { (void)punch_export::render_software_export(utf8, *rows); });
  const double big5_s = seconds_of([&] { replaced = punch_export::render_software_export(big5, *rows).replaced_chars; });
  fail_if(replaced != rows->size(), "one replacement per line");
  fmt::print("(b) render UTF-8                       {:>12.0f} rows/s\n", rows->size() / utf8_s);
  fmt::print("    render Big5, '?' on every line     {:>12.0f} rows/s  ({} replaced)\n", rows->size() / big5_s, replaced);
  fmt::print("    ratio Big5 / UTF-8 time            {:>12.2f}x  (peak {} MiB)\n", big5_s / utf8_s, peak_mib());
  return 0;
}
