// GET /api/people/export: the people list as CSV rows or a workbook, and the
// people file of a range of positions as text, CSV or workbook.
#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "core/base64.h"
#include "db/open.h"
#include "people/person_form.h"
#include "people_format/format.h"
#include "people_format/people_export.h"
#include "people_format/text_export.h"
#include "web/routes/people_internal.h"
#include "xlsx/xlsx_writer.h"

namespace veko::web::people_routes {
namespace {

constexpr std::string_view kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// A date such as 2024-05-01 becomes 20240501. Only the directory file names use this form;
// people_file keeps the dashes.
std::string compact_date(std::string today) {
  std::erase(today, '-');
  return today;
}

// Gives the items as quoted, escaped JSON strings without the outer brackets, which the callers
// add. Each item adds at least its two quotes, so out.empty() holds only before the first one,
// even when that item is blank.
std::string json_strings(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += fmt::format("{}\"{}\"", out.empty() ? "" : ",", json_escape(s));
  return out;
}

// The file travels inside the JSON answer as base64, whose alphabet needs no escaping. The name,
// the mime type and the notes are escaped.
std::string file_answer(std::string_view name, std::string_view mime, std::size_t count,
                        const std::vector<std::string>& notes, std::string_view bytes) {
  return fmt::format(R"({{"ok":true,"name":"{}","mime":"{}","count":{},"notes":[{}],"b64":"{}"}})",
                     json_escape(name), mime, count, json_strings(notes), base64_encode(bytes));
}

// A whole number within 1..65535 territory, else the default.
std::int64_t range_bound(const QueryMap& q, std::string_view key, std::int64_t fallback) {
  // Text that is not a whole number falls back without an error. A number that does parse comes
  // back as it is, even 0 or 70000, so people_file has to test the range itself.
  const auto n = people::whole_number(people::form_text(q, key));
  return n ? *n : fallback;
}

ApiResponse directory(const ApiRequest& r, db::Connection& conn, const QueryMap& q) {
  const auto table = people_format::export_people_list(conn, q, holds(r.session, "roveva"), r.modules.scenario);
  if (!table) return refusal(table.error().message);
  // Row 0 is the header, so a table of 11 rows counts as 10 people. The empty test keeps the
  // unsigned subtraction from wrapping round.
  const std::size_t count = table->empty() ? 0 : table->size() - 1;
  const std::string date = compact_date(today_text());
  // Here the rows go out as JSON arrays, header included, and not as finished CSV text. A format
  // that is missing or has another value gets the workbook below.
  if (people::form_text(q, "format") == "csv") {
    std::string rows;
    for (const auto& row : *table) rows += fmt::format("{}[{}]", rows.empty() ? "" : ",", json_strings(row));
    (void)auth::write_audit(conn, r.session.id, "people_export", "1-65535", fmt::format("directory_csv {}", count));
    return ok_json(fmt::format(R"({{"ok":true,"name":"{}","count":{},"rows":[{}]}})",
                               json_escape(fmt::format("人員名單-{}.csv", date)), count, rows));
  }
  xlsx::XlsxSheet sheet{.name = "人員名單", .rows = *table, .validations = {}, .column_widths = {},
                        .header_row = 0, .hidden = false};
  // Column count comes from the header row, and a row with fewer cells adds nothing to the widths
  // beyond its end.
  for (std::size_t c = 0; !table->empty() && c < (*table)[0].size(); ++c) {
    std::size_t widest = 8;
    // size() counts UTF-8 bytes, and most Chinese characters take three bytes but show about two
    // columns wide, hence the 2/3, plus 2 for margin. Four such characters are 12 bytes and give
    // 10; the result stays between 8 and 60.
    for (const auto& row : *table) widest = std::max(widest, c < row.size() ? row[c].size() * 2 / 3 + 2 : 0);
    sheet.column_widths.push_back(static_cast<float>(std::min<std::size_t>(widest, 60)));
  }
  (void)auth::write_audit(conn, r.session.id, "people_export",
                          fmt::format("{}-{}", range_bound(q, "from", 1), range_bound(q, "to", 65535)),
                          fmt::format("directory {}", count));
  return ok_json(file_answer(fmt::format("人員名單-{}.xlsx", date), kXlsxMime, count, {}, xlsx::write_xlsx({sheet})));
}

ApiResponse people_file(const ApiRequest& r, db::Connection& conn, const QueryMap& q, const std::string& type) {
  const std::int64_t from = range_bound(q, "from", 1), to = range_bound(q, "to", 65535);
  // Checked after the defaults are filled in, so from=10 alone means 10 to 65535, while from=10
  // with to=5 is refused.
  if (from < 1 || to > 65535 || from > to) return refusal("匯出範圍要在 1 到 65535 之間，起始不能大於結束");
  const auto format = people_format::load_people_io_format(conn);
  const auto people = people_format::load_export_people(conn, from, to);
  if (!people) return refusal(people.error().message);
  const auto table = people_format::people_text_table(format, *people);
  const std::string date = today_text();
  std::string answer;
  if (type == "csv") {
    answer = file_answer(fmt::format("people_{}.csv", date), "text/csv", people->size(), {},
                         people_format::render_people_csv(table));
  } else if (type == "xlsx") {
    answer = file_answer(fmt::format("people_{}.xlsx", date), kXlsxMime, people->size(), {},
                         people_format::render_people_xlsx(format, table));
  } else {
    // The text form alone produces notes for the answer; the CSV and workbook branches send an
    // empty list.
    const auto text = people_format::render_people_text(format, table);
    answer = file_answer(fmt::format("UserCard_{}.txt", date), "text/plain", people->size(), text.notes, text.bytes);
  }
  (void)auth::write_audit(conn, r.session.id, "people_export", fmt::format("{}-{}", from, to), type);
  return ok_json(std::move(answer));
}

}  // namespace

RouteAnswer people_export(const ApiRequest& r) {
  // std::nullopt means the request is not for this route. From here on every outcome is an answer,
  // refusals included.
  if (r.method != "GET" || r.path != "/api/people/export") return std::nullopt;
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  const auto q = parse_query(r.query);
  const std::string type = people::form_text(q, "type");
  // people_file treats what is neither csv nor xlsx as the text file, so an unknown type has to be
  // stopped here.
  if (type != "directory" && type != "txt" && type != "csv" && type != "xlsx") return refusal("匯出檔案類型無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  return type == "directory" ? directory(r, *conn, q) : people_file(r, *conn, q, type);
}

}  // namespace veko::web::people_routes
