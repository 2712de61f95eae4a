/*
 * Builds the blank import workbook for one scenario as bytes in memory. Everything hangs on the
 * order of kColumns: it gives the header row, the rows of the explanation sheet and, through the
 * index constants, the columns that get drop-downs. Active department and position names come from
 * the database, while status and person-kind words are fixed here. These lists become side-by-side
 * columns of the options sheet, and the validations on the people sheet refer to them by cell
 * range, so list order, options columns and target columns must change together.
 */
#include "people_import/template.h"

#include <fmt/format.h>

#include "xlsx/xlsx_writer.h"

namespace veko::people_import {
namespace {

enum class Scenario { company, community, lodging };

// Anything but the two known words, an empty value included, falls back to company, so an unknown
// scenario yields the company columns and not an error.
Scenario scenario_of(std::string_view s) {
  if (s == "community") return Scenario::community;
  if (s == "lodging") return Scenario::lodging;
  return Scenario::company;
}

constexpr std::string_view kDate = "可留空；YYYY-MM-DD 或 YYYY/MM/DD。";
constexpr std::string_view kMay = "可留空。";

// One column under its three scenario labels; description and example are shared, so their wording
// has to suit all three.
struct TemplateColumn {
  std::string_view company, community, lodging;
  std::string_view description;
  std::string_view example;
};

// The person-kind column (the last) belongs to the company scenario only.
constexpr TemplateColumn kColumns[] = {
    {"用戶位置", "用戶位置", "用戶位置",
     "可留空。填了就更新該位址的人員；留空時依工號（系統中唯一）或卡號對應既有人員，對不上就新增並自動分配位址。",
     "12"},
    {"工號", "編號", "編號", "可留空；同一個工號只能屬於一位人員。", "A001"},
    {"姓名", "姓名", "姓名", "必填。", "王小明"},
    {"別名", "別名", "別名", "可留空；卡機顯示用的名稱，留空時用姓名。", "小明"},
    {"卡號", "卡號", "卡號", "可留空；格式為 高:低（例如 39700:12479），或 32 位整數卡號。", "39700:12479"},
    {"密碼", "密碼", "密碼", "可留空；開門密碼，0 到 65535 的數字，不可和其他人重複。", ""},
    {"部門", "戶別", "房號", "可留空；從下拉選單選擇，必須是「人員設定 → 部門與職務」已建立的名稱。", ""},
    {"職稱", "身分", "身分", "可留空；從下拉選單選擇。", ""},
    {"到職日", "入住日", "入住日", kDate, "2026-01-05"},
    {"離職日", "遷出日", "退房日", kDate, "2026-01-05"},
    {"任職狀態", "居住狀態", "住宿狀態", kMay, ""},
    {"手機", "手機", "手機", kMay, "0912345678"},
    {"Email", "Email", "Email", kMay, "ming@example.com"},
    {"性別", "性別", "性別", "可留空；男 或 女。", "男"},
    {"生日", "生日", "生日", "可留空；YYYY-MM-DD。", "1990-02-03"},
    {"身分證字號", "身分證字號", "身分證字號", kMay, ""},
    {"地址", "地址", "地址", kMay, ""},
    {"車號", "車號", "車號", kMay, ""},
    {"人員身分", "", "", "可留空；員工 或 會員，沒填當員工。會員只走門禁，不算考勤、薪資與考勤人數。", "員工"},
};
// Zero-based positions in kColumns. A column inserted before 部門 would shift all four by one, and
// unchanged constants would then put the drop-downs on the neighbouring columns.
constexpr std::size_t kDepartmentColumn = 6, kPositionColumn = 7, kStatusColumn = 10, kKindColumn = 18;

std::string_view label_of(const TemplateColumn& c, Scenario s) {
  return s == Scenario::company ? c.company : s == Scenario::community ? c.community : c.lodging;
}

// 19 columns for company, 18 for the others. Dropping only the last one keeps the other indexes
// valid in each scenario.
std::size_t column_count(Scenario s) { return s == Scenario::company ? std::size(kColumns) : std::size(kColumns) - 1; }

// The query must select the name first; its ORDER BY becomes the order of the drop-down.
Result<std::vector<std::string>> active_names(db::Connection& conn, const char* sql) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<std::string> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) { out.push_back(row.text(0)); }));
  return out;
}

xlsx::XlsxSheet description_sheet(Scenario s) {
  xlsx::XlsxSheet sheet{.name = "欄位說明", .rows = {{"欄位", "說明", "範例"}}, .validations = {},
                        .column_widths = {14, 70, 16}, .header_row = 0, .hidden = false};
  for (std::size_t i = 0; i < column_count(s); ++i)
    sheet.rows.push_back({std::string(label_of(kColumns[i], s)), std::string(kColumns[i].description),
                          std::string(kColumns[i].example)});
  // A one-cell closing note below the table, not a column description.
  sheet.rows.push_back({"只會更新檔案中有填的欄位；匯入只存電腦，卡機要另外按「同步卡機」。"});
  return sheet;
}

}  // namespace

std::vector<std::string> template_headers(std::string_view scenario) {
  const Scenario s = scenario_of(scenario);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < column_count(s); ++i) out.emplace_back(label_of(kColumns[i], s));
  return out;
}

Result<std::string> people_import_template(db::Connection& conn, std::string_view scenario) {
  const Scenario s = scenario_of(scenario);
  VEKO_TRY_ASSIGN(const auto departments,
                  active_names(conn, "SELECT name FROM hr_departments WHERE active=1 ORDER BY name COLLATE NOCASE"));
  VEKO_TRY_ASSIGN(const auto positions,
                  active_names(conn, "SELECT name FROM hr_positions WHERE active=1 ORDER BY name COLLATE NOCASE"));
  const std::vector<std::string> statuses =
      s == Scenario::company     ? std::vector<std::string>{"在職", "待離職", "已離職"}
      : s == Scenario::community ? std::vector<std::string>{"居住中", "待遷出", "已遷出"}
                                 : std::vector<std::string>{"住宿中", "待退房", "已退房"};
  // The position in this vector decides both the options column a list fills and the entry of
  // `targets` it is paired with.
  std::vector<std::vector<std::string>> lists{departments, positions, statuses};
  if (s == Scenario::company) lists.push_back({"員工", "會員"});
  const std::string_view pair = s == Scenario::company     ? "部門與職務"
                                : s == Scenario::community ? "戶別與身分"
                                                           : "房號與身分";

  xlsx::XlsxSheet options{.name = "選項", .rows = {}, .validations = {}, .column_widths = {18, 18, 12, 12},
                          .header_row = 0, .hidden = false};
  options.rows.push_back({fmt::format("{}：{}", pair, label_of(kColumns[kDepartmentColumn], s)),
                          std::string(label_of(kColumns[kPositionColumn], s)),
                          std::string(label_of(kColumns[kStatusColumn], s))});
  // Goes with the fourth list above; without it the person-kind column would have no heading.
  if (s == Scenario::company) options.rows[0].push_back("人員身分");
  std::size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  for (std::size_t i = 0; i < longest; ++i) {
    std::vector<std::string> row;
    // Shorter lists are padded so later ones stay in their own column: with one department, one
    // position and three statuses, the second data row is "", "", 待離職, 會員.
    for (const auto& l : lists) row.push_back(i < l.size() ? l[i] : "");
    options.rows.push_back(std::move(row));
  }

  xlsx::XlsxSheet people{.name = "人員", .rows = {template_headers(scenario)}, .validations = {},
                         .column_widths = {}, .header_row = 0, .hidden = false};
  // Same order as `lists`. The loop runs over `lists`, so with three lists the person-kind target
  // is not used.
  const std::size_t targets[] = {kDepartmentColumn, kPositionColumn, kStatusColumn, kKindColumn};
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const std::string col = xlsx::xlsx_column_letters(k);
    // Row 1 holds the heading, so three statuses span $2:$4. An empty list still gets $2:$2, since
    // a last row of 1 would turn the range back onto the heading.
    const std::size_t last = std::max<std::size_t>(lists[k].size(), 1) + 1;
    people.validations.push_back({targets[k], fmt::format("'選項'!${0}$2:${0}${1}", col, last)});
  }
  // size() counts bytes, and a Chinese character takes three in UTF-8 and about two column units:
  // 身分證字號 is 15 bytes, giving 10 + 4 = 14. Short labels get the minimum of 10.
  for (const auto& h : people.rows[0]) people.column_widths.push_back(std::max<float>(10, h.size() / 3.0f * 2 + 4));
  return xlsx::write_xlsx({people, description_sheet(s), options});
}

}  // namespace veko::people_import
