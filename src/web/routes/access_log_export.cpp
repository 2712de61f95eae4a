/*
 * Turns an access-log filter and a list of column keys into an XLSX workbook held in memory. The
 * column table drives everything: export_columns lets through only keys found in it, and
 * build_log_export looks the same keys up again for headings, widths and cells. The export counts
 * first, then queries, then lays out a title row, a heading row and one row per record. Errors
 * from the count, the query or the clock end the export before any workbook is built.
 */
#include "web/routes/access_log_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "web/http/text.h"
#include "xlsx/xlsx_writer.h"

namespace veko::web {
namespace {

// One exportable column: the key used in requests, three headings to choose from and the sheet
// width. Adding a column also needs a branch in cell_of, because a key without one falls through
// to the controller text.
struct Column {
  std::string_view key, header, resident_header, english;
  float width;
};

constexpr std::array<Column, 16> kColumns = {{
    {"seq", "流水號", "流水號", "Seq", 8},
    {"date", "日期", "日期", "Date", 12},
    {"time", "時間", "時間", "Time", 10},
    {"area", "區域", "區域", "Area", 12},
    {"door", "門", "門", "Door", 16},
    {"direction", "方向", "方向", "Direction", 7},
    {"user_no", "用戶位置", "用戶位置", "User slot", 10},
    {"name", "姓名", "姓名", "Name", 14},
    {"alias", "別名", "別名", "Alias", 12},
    {"emp_id", "工號", "編號", "Employee ID", 12},
    {"dept", "部門", "戶別", "Department", 14},
    {"title", "職稱", "身分", "Title", 12},
    {"card", "卡號", "卡號", "Card no.", 14},
    {"result", "結果", "結果", "Result", 8},
    {"event", "事件說明", "事件說明", "Event", 26},
    {"device", "卡機（站號）", "卡機（站號）", "Controller (node)", 20},
}};

// Each entry must also be a key of kColumns, since build_log_export dereferences the lookup
// without checking it.
constexpr std::string_view kDefaultColumns[] = {"seq",     "date", "time", "door",  "direction",
                                                "user_no", "name", "dept", "result"};

// The pointer refers into the constexpr table, so it stays valid; nullptr marks an unknown key.
const Column* column_of(std::string_view key) {
  for (const auto& c : kColumns)
    if (c.key == key) return &c;
  return nullptr;
}

std::string header_of(const Column& c, const LogExportRequest& e) {
  if (e.english) return std::string(c.english);
  // Must come before the community/lodging test, which would otherwise return the resident heading
  // 戶別 for lodging too.
  if (c.key == "dept" && e.scenario == "lodging") return "房號";
  if (e.scenario == "community" || e.scenario == "lodging") return std::string(c.resident_header);
  return std::string(c.header);
}

std::string cell_of(std::string_view key, const event::RovevaLogRow& row, bool english) {
  if (key == "seq") return std::to_string(row.seq);
  if (key == "date") return row.time.substr(0, std::min<std::size_t>(10, row.time.size()));
  // The length test keeps substr from throwing on short text. "2024-05-01 08:30:00" gives
  // "08:30:00"; a bare date gives an empty cell.
  if (key == "time") return row.time.size() > 11 ? row.time.substr(11, 8) : std::string();
  if (key == "area") return row.area;
  if (key == "door") return row.door_name.empty() ? row.device_name : row.door_name;
  if (key == "direction") {
    if (row.direction == "in") return english ? "In" : "進";
    if (row.direction == "out") return english ? "Out" : "出";
    return "";
  }
  if (key == "user_no") return row.user_no >= 1 ? std::to_string(row.user_no) : std::string();
  if (key == "name") return row.name;
  if (key == "alias") return row.alias;
  if (key == "emp_id") return row.emp_id;
  if (key == "dept") return row.dept;
  if (key == "title") return row.title;
  if (key == "card") return row.card == "—" ? std::string() : row.card;
  if (key == "result") {
    // Pass or denied is read from the prefix of the event text, so rewording those prefixes would
    // blank this column. Events with neither prefix leave it empty.
    if (row.event.starts_with("允許｜")) return english ? "Pass" : "通過";
    if (row.event.starts_with("拒絕｜")) return english ? "Denied" : "拒絕";
    return "";
  }
  if (key == "event") return row.event;
  // Reached for "device", the one table key without a branch above. A node below 1 is left out,
  // leaving the device name alone.
  return row.node >= 1 ? fmt::format("{} · {}", row.node, row.device_name) : row.device_name;
}

std::string without_hyphens(std::string_view date) {
  std::string out;
  for (char c : date)
    if (c != '-') out += c;
  return out;
}

std::string file_name(const LogExportRequest& e) {
  const std::string prefix = e.english ? "roveva-log" : "進出紀錄";
  const std::string from(trim(e.filter.from)), to(trim(e.filter.to));
  // A single day appears once: from and to both 2024-05-01 give roveva-log_20240501.xlsx in
  // English. With only one end of the range set, the name carries no date at all.
  if (!from.empty() && from == to) return fmt::format("{}_{}.xlsx", prefix, without_hyphens(from));
  if (!from.empty() && !to.empty())
    return fmt::format("{}_{}-{}.xlsx", prefix, without_hyphens(from), without_hyphens(to));
  return prefix + ".xlsx";
}

Result<std::string> title_of(const LogExportRequest& e) {
  VEKO_TRY_ASSIGN(auto now, now_utc());
  const std::string at = render_to_string(renderable(to_local(now)), "%Y-%m-%d %H:%M");
  const std::string desc = e.description.empty() ? (e.english ? "All" : "全部") : e.description;
  if (e.english) return fmt::format("Roveva log  Filter: {}  Exported: {} {}", desc, at, e.account);
  return fmt::format("進出紀錄\u3000查詢條件：{}\u3000匯出：{} {}", desc, at, e.account);
}

}  // namespace

std::vector<std::string> export_columns(std::string_view cols) {
  std::vector<std::string> out;
  while (!cols.empty()) {
    // For " name,bogus,name,date" the loop keeps name and date: pieces are trimmed, unknown keys
    // dropped and repeats ignored. The last piece has no comma, so substr takes the rest and the
    // loop breaks.
    const auto comma = cols.find(',');
    const std::string key(trim(cols.substr(0, comma)));
    if (column_of(key) && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  if (out.empty()) out.assign(std::begin(kDefaultColumns), std::end(kDefaultColumns));
  return out;
}

Result<LogExportFile> build_log_export(db::Connection& conn, const LogExportRequest& e) {
  VEKO_TRY_ASSIGN(std::int64_t total, event::count_roveva_log_rows(conn, e.filter));
  // Exactly 100,000 matches still pass; 100,001 are refused with both numbers in the message.
  if (total > kLogExportLimit)
    return fail(fmt::format(
        "符合條件的紀錄有 {} 筆，超過單次匯出上限 {} 筆，請縮小日期範圍或加上篩選。", total,
        kLogExportLimit));
  VEKO_TRY_ASSIGN(auto rows, event::query_roveva_log(conn, e.filter, kLogExportLimit, 0, total));
  VEKO_TRY_ASSIGN(std::string title, title_of(e));
  xlsx::XlsxSheet sheet;
  sheet.name = e.english ? "Roveva log" : "進出紀錄";
  // The title is rows[0] and the headings are rows[1], hence 1 here and the two extra rows
  // reserved below.
  sheet.header_row = 1;
  sheet.rows.reserve(rows.size() + 2);
  sheet.rows.push_back({std::move(title)});
  std::vector<std::string> headers;
  for (const auto& key : e.columns) {
    // The dereference relies on e.columns holding only known keys, as export_columns returns them;
    // an unknown key would be a null pointer here.
    const Column& c = *column_of(key);
    headers.push_back(header_of(c, e));
    sheet.column_widths.push_back(c.width);
  }
  sheet.rows.push_back(std::move(headers));
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    cells.reserve(e.columns.size());
    // Cells follow the same key order as the headings and widths, which keeps the three aligned.
    for (const auto& key : e.columns) cells.push_back(cell_of(key, row, e.english));
    sheet.rows.push_back(std::move(cells));
  }
  LogExportFile file;
  file.count = static_cast<std::int64_t>(rows.size());
  file.name = file_name(e);
  file.bytes = xlsx::write_xlsx({sheet});
  return file;
}

}  // namespace veko::web
