// The people import and format routes: file conversion, the 701 person file,
// preview, the guarded apply, the template workbook and the text format.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "auth/audit.h"
#include "core/base64.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "db/settings.h"
#include "people_format/format.h"
#include "people_format/reader.h"
#include "people_import/apply.h"
#include "people_import/default_usr.h"
#include "people_import/template.h"
#include "people/person_form.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

using people::form_text;

constexpr std::string_view kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The body is the file as base64 text, and its name comes in the query string. The answer carries
// the file as CSV text with any warnings as notes.
ApiResponse convert(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  const auto query = parse_query(r.query);
  const auto bytes = decode_base64(r.body);
  if (!bytes) return refusal(bytes.error().message);
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  // The view points into bytes without a copy, so bytes has to live until the call returns.
  const auto read = people_format::read_people_text_file(
      *conn, form_text(query, "name"), std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
      holds(r.session, "roveva"));
  if (!read) return refusal(read.error().message);
  std::string notes;
  for (const auto& n : read->warnings) notes += fmt::format("{}\"{}\"", notes.empty() ? "" : ",", json_escape(n));
  return ok_json(fmt::format(R"({{"ok":true,"csv":"{}","notes":[{}],"formatted":{}}})", json_escape(read->csv_text),
                             notes, read->converted));
}

// The folder is a setting so a host without the 701 software can point it elsewhere.
std::string default_usr_folder(db::Connection& conn) {
  // A failed read, a missing setting and an empty one all lead to the default folder.
  auto stored = db::read_setting(conn, people_import::kDefaultUsrFolderSetting);
  if (stored && *stored && !(*stored)->empty()) return **stored;
  return std::string(people_import::kDefault701Folder);
}

ApiResponse default_usr(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要管理者權限");
  const std::string folder = default_usr_folder(r.connection);
  // A backslash is used only when the folder contains one and no forward slash: C:\data gives
  // C:\data\Default.usr, while /srv/data and a bare name get a forward slash.
  const char sep = folder.find('/') == std::string::npos && folder.find('\\') != std::string::npos ? '\\' : '/';
  const std::string path = fmt::format("{}{}Default.usr", folder, sep);
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  // A file that did not open has its fail bit set without eof and ends here; an empty file passes
  // on to the conversion. When errno is 0 the message falls back to ENOENT, so it does not report
  // success as the reason.
  if (!in.good() && !in.eof())
    return json_bad_request(fmt::format("無法讀取 {}：{}", path, std::strerror(errno ? errno : ENOENT)));
  const auto csv = people_import::default_usr_to_csv(folder, bytes);
  if (!csv) return json_bad_request(csv.error().message);
  // Success sends the CSV itself as the body, not wrapped in JSON as convert does; errors are
  // still JSON.
  return {"200 OK", "text/csv; charset=utf-8", *csv, ""};
}

struct ImportQuery {
  bool update = false;
  people_import::FillMode fill = people_import::FillMode::none;
};

// Compares whole pieces of the raw query and does no percent decoding. Unknown pieces are ignored,
// so an empty query gives the defaults: no update and no fill.
ImportQuery import_query(std::string_view query) {
  ImportQuery q;
  bool fill_set = false;
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (piece == "mode=update") q.update = true;
    // The first valid fill wins: fill=empty&fill=clear gives empty. Other values are passed over
    // and do not block a later valid one.
    if (!fill_set && (piece == "fill=clear" || piece == "fill=empty")) {
      // Skips the five characters of "fill=".
      q.fill = people_import::fill_mode_from(piece.substr(5));
      fill_set = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return q;
}

// The parsed header decides, not the first line: a quoted header cell may
// span a line break and hide an access column behind it.
bool access_refused(const ApiRequest& r) {
  const auto needs = people_import::import_header_needs_access(r.body);
  return needs && *needs && !holds(r.session, "roveva");
}

ApiResponse preview_or_apply(const ApiRequest& r, bool apply) {
  // Preview is held to the same permissions as apply, and both are checked before the database is
  // opened.
  if (!holds(r.session, "people") || access_refused(r)) return json_forbidden("需要管理者權限");
  const ImportQuery q = import_query(r.query);
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_answer("503 Service Unavailable", json_message(false, conn.error().message));
  // Preview takes its floors and capacity from the same source as apply, so both start from the
  // same limits.
  const auto checks = people_import::system_import_checks();
  if (!apply)
    return ok_json(people_import::preview_people_import(*conn, r.body, q.update, q.fill, checks.floors,
                                                        checks.capacity));
  // The session id goes along with apply only.
  const people_import::ImportOptions options{q.update, q.fill, r.session.id, {}};
  return ok_json(people_import::apply_people_import_guarded(*conn, r.body, options, checks));
}

ApiResponse import_template(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  const auto book = people_import::people_import_template(r.connection, r.modules.scenario);
  if (!book) return refusal(book.error().message);
  // The template name goes in unescaped, so the constant must not contain a quote or a backslash.
  return ok_json(fmt::format(R"({{"ok":true,"name":"{}","mime":"{}","b64":"{}"}})", people_import::kTemplateName,
                             kXlsxMime, base64_encode(*book)));
}

std::string format_answer_json(const people_format::PeopleIoFormat& f) {
  std::string order, headers;
  for (const auto& cell : f.order) order += fmt::format("{}\"{}\"", order.empty() ? "" : ",", json_escape(cell));
  for (const auto& [k, v] : f.headers)
    headers += fmt::format("{}\"{}\":\"{}\"", headers.empty() ? "" : ",", json_escape(k), json_escape(v));
  // In the format string {{{}}} prints a literal brace, the joined pairs and a closing brace, so
  // no headers give an empty object.
  return fmt::format(R"({{"order":[{}],"headers":{{{}}},"separator":"{}","from":{},"to":{},"encoding":"{}"}})", order,
                     headers, json_escape(f.separator), f.from, f.to, json_escape(f.encoding));
}

ApiResponse format_show(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  const std::string& scenario = r.modules.scenario;
  const bool residential = scenario == "community" || scenario == "lodging";
  std::string fields;
  // column_spec is used without a null test, so it must know every letter from A to W. Extending
  // the range needs a matching entry there first.
  for (char letter = 'A'; letter <= 'W'; ++letter) {
    const auto* c = people_format::column_spec(letter);
    std::string_view label = residential ? c->label_residential : c->label_company;
    // Lodging uses the residential labels except for column E, which has its own wording.
    if (scenario == "lodging" && letter == 'E') label = "房號";
    fields += fmt::format(R"({}{{"code":"{}","label":"{}","default_header":"{}","width":{}}})",
                          fields.empty() ? "" : ",", letter, json_escape(label), json_escape(c->english),
                          c->data_width);
  }
  // Sends the stored format and the built-in default side by side, together with the number of
  // order cells.
  return ok_json(fmt::format(R"({{"ok":true,"format":{},"default":{},"fields":[{}],"slots":{}}})",
                             format_answer_json(people_format::load_people_io_format(r.connection)),
                             format_answer_json(people_format::default_people_io_format()), fields,
                             people_format::kOrderCells));
}

ApiResponse format_save(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  auto f = people_format::parse_people_io_format(r.body);
  if (!f) return refusal("格式設定內容無效");
  // Validation comes before the clean-up below, which reads the first character of each header
  // key.
  if (const auto refused = people_format::validate_people_io_format(*f)) return refusal(*refused);
  // Only custom headers are kept; the English default stands in for the rest.
  std::erase_if(f->headers, [](const auto& h) {
    // The key's first character is the column letter. A header equal to the column's English name
    // is dropped; one whose letter has no column stays.
    const auto* c = people_format::column_spec(h.first[0]);
    return c != nullptr && h.second == c->english;
  });
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  // The lambda gives VEKO_TRY a Result to return, which the outer function, returning an
  // ApiResponse, could not offer.
  auto saved = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    VEKO_TRY(db::write_setting(*conn, people_format::kFormatSettingKey, people_format::people_io_format_json(*f)));
    // Written in the same transaction as the setting, so a failed audit entry also stops the save.
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "people_format_save", people_format::kFormatSettingKey, "ok"));
    return tx.commit();
  }();
  if (!saved) return refusal(saved.error().message);
  return ok_json(json_message(true, "匯出入格式已儲存"));
}

}  // namespace

// Matches method and path only; each handler checks the permission itself. A known path with the
// wrong method gives std::nullopt, the same as an unknown path.
RouteAnswer people_import_files(const ApiRequest& r) {
  if (r.method == "GET") {
    if (r.path == "/api/people/import/template") return import_template(r);
    if (r.path == "/api/people/format") return format_show(r);
    if (r.path == "/api/people/import/default-usr") return default_usr(r);
    return std::nullopt;
  }
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/api/people/import/convert") return convert(r);
  if (r.path == "/api/people/format/save") return format_save(r);
  if (r.path == "/api/people/import/preview") return preview_or_apply(r, false);
  if (r.path == "/api/people/import/apply") return preview_or_apply(r, true);
  return std::nullopt;
}

}  // namespace veko::web::people_routes
