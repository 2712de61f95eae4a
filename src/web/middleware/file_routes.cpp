/*
 * Serves routes that move whole files or act on the whole database. serve_file_routes matches
 * method and path, checks the "system" permission for the backup and attachment store routes, and
 * passes the request to a handler that writes its own answer to the stream. Handlers drop the
 * result of that write, so a true return means the route was taken, not that the client received
 * everything. Both database downloads end in serve_backup_download, which streams from a path.
 * collection_hold_routes stands apart and returns its answer instead of writing it.
 */
#include "web/middleware/file_routes.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "auth/session.h"
#include "backup/restore_points.h"
#include "backup/snapshot.h"
#include "backup_restore/restore.h"
#include "cameras/snapshot_access.h"
#include "clock/clock.h"
#include "legacy_hold.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNeedAdmin = "需要管理者權限";
constexpr std::string_view kJson = "application/json";
// Has no line end of its own; the header template in serve_backup_download adds it together with
// the blank line that ends the headers.
constexpr std::string_view kDownloadCsp =
    "Content-Security-Policy-Report-Only: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'";

bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

// A signed 64-bit decimal with an optional sign and nothing around it.
std::optional<std::int64_t> parse_id(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed first: "+42" gives 42, while
  // "42x" fails because parsing stops before the end.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Keeps an absent key apart from one given with an empty value.
std::optional<std::string> query_value(const QueryMap& q, std::string_view key) {
  auto it = q.find(std::string(key));
  if (it == q.end()) return std::nullopt;
  return it->second;
}

Result<void> send(Stream& out, std::string_view status, std::string_view body) {
  return write_response(out, status, kJson, body);
}

// The fallback applies only when the header is absent; a header that is present but empty gives an
// empty name.
std::string uploaded_name(const Headers& headers, std::string_view header, std::string_view fallback) {
  auto it = headers.find(std::string(header));
  return it == headers.end() ? std::string(fallback) : percent_decode(it->second);
}

// Only adds a restore point and tells the user its number; restoring is a separate request. The
// audit entry is written on success only, and a failure to write it does not change the answer.
void backup_import(Stream& out, const ApiRequest& r) {
  const std::string name = uploaded_name(r.headers, "x-backup-filename", "backup.sqlite");
  auto id = backup::import_backup_file(r.connection, r.database_path, r.body_bytes, name);
  if (!id) {
    (void)send(out, "400 Bad Request", json_message(false, id.error().message));
    return;
  }
  (void)auth::write_audit(r.connection, r.session.id, "database_backup_import", fmt::format("backup={}", *id), "ok");
  (void)send(out, "200 OK",
             json_message(true, fmt::format("外部備份已載入並通過 SQLite 完整性檢查，還原點 #{}。目前資料沒有變更；"
                                            "請在清單確認後，再明確選擇「完整還原至此」。",
                                            *id)));
}

// Import and restore in one request. The steps share one Result, so whichever fails first skips
// the rest and its message becomes the 409.
void backup_switch(Stream& out, const ApiRequest& r) {
  const std::string name = uploaded_name(r.headers, "x-backup-filename", "backup.sqlite");
  auto switched = [&]() -> Result<std::string> {
    // Checked before the import, so a restore that cannot go ahead does not first leave a new
    // restore point behind.
    VEKO_TRY(backup::restore_preconditions(r.connection));
    VEKO_TRY_ASSIGN(std::int64_t id, backup::import_backup_file(r.connection, r.database_path, r.body_bytes, name));
    return backup_restore::restore_from_point(r.connection, id, r.session.id);
  }();
  if (!switched) {
    (void)send(out, "409 Conflict", json_message(false, switched.error().message));
    return;
  }
  (void)send(out, "200 OK", json_message(true, *switched));
}

// Works byte by byte, so a UTF-8 character becomes several groups: a space gives "%20" and "請"
// gives "%E8%AB%8B".
std::string percent_encode(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up format as two hex digits and not as a
  // negative number.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A missing or malformed id is a 400; a well-formed id whose restore point lookup fails is a 409.
// The audit entry comes before the streaming, so a download that breaks off is recorded too.
void backup_download(Stream& out, const ApiRequest& r, const QueryMap& q) {
  const auto id_text = query_value(q, "id");
  const auto id = id_text ? parse_id(*id_text) : std::nullopt;
  if (!id) {
    (void)send(out, "400 Bad Request", json_message(false, "備份編號無效"));
    return;
  }
  auto point = backup::find_restore_point(r.connection, r.database_path, *id);
  if (!point) {
    (void)send(out, "409 Conflict", json_message(false, point.error().message));
    return;
  }
  (void)auth::write_audit(r.connection, r.session.id, "database_backup_download", fmt::format("backup={}", *id), "ok");
  (void)serve_backup_download(out, point->path, backup::backup_download_name(r.connection, *id));
}

// Sends a snapshot of the attachment store, not the store file itself. The snapshot is a temporary
// file beside the store and is deleted after streaming, whether or not the client took all of it.
void attachments_download(Stream& out, const ApiRequest& r) {
  const fs::path store = fs::path(r.database_path).parent_path() / "attachments.sqlite";
  std::error_code ec;
  // The error_code form returns false instead of throwing when the file cannot be examined, which
  // leads to the same answer as a missing store.
  if (!fs::is_regular_file(store, ec)) {
    (void)send(out, "409 Conflict", json_message(false, "這台主機還沒有附件"));
    return;
  }
  const std::string copy =
      (store.parent_path() / fmt::format(".attachments-export-{}.sqlite", clock().now_unix_ms())).string();
  if (auto made = backup::snapshot_database(store.string(), copy); !made) {
    (void)send(out, "409 Conflict", json_message(false, fmt::format("無法複製附件檔：{}", made.error().message)));
    return;
  }
  (void)auth::write_audit(r.connection, r.session.id, "attachment_backup_download", "", "ok");
  // Today at UTC+8.
  const std::time_t now = static_cast<std::time_t>(clock().now_unix_seconds() + 8 * 3600);
  // The eight hours are already added, so reading the time as UTC gives the local date whatever
  // the host's time zone: 16:30 UTC becomes 00:30 of the next day.
  std::tm t{};
  ::gmtime_r(&now, &t);
  const std::string date = fmt::format("{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  const std::string company = backup::company_file_name(r.connection);
  const std::string utf8 = company.empty() ? fmt::format("請假附件-{}.sqlite", date)
                                           : fmt::format("{}-請假附件-{}.sqlite", company, date);
  (void)serve_backup_download(out, copy, {fmt::format("veko-access-attachments-{}.sqlite", date), utf8});
  ::unlink(copy.c_str());
}

void legacy_export(Stream& out, const ApiRequest& r, const QueryMap& q, bool download) {
  const auto from = query_value(q, "from"), to = query_value(q, "to"), year = query_value(q, "year");
  // Tests the shape only, ten characters with dashes at positions 4 and 7 and digits elsewhere,
  // not whether the day exists in the calendar.
  auto is_date = [](const std::optional<std::string>& d) {
    if (!d || d->size() != 10 || (*d)[4] != '-' || (*d)[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
      if ((*d)[i] < '0' || (*d)[i] > '9') return false;
    return true;
  };
  std::int32_t y = 0;
  // The presence test comes first, so the lambda never reads an absent year. The number must fill
  // the whole value.
  const bool year_ok = year && [&] {
    const auto [end, ec] = std::from_chars(year->data(), year->data() + year->size(), y);
    return ec == std::errc() && end == year->data() + year->size();
  }();
  if (!is_date(from) || !is_date(to) || !year_ok) {
    (void)send(out, "200 OK", json_message(false, "請選擇進出紀錄的起訖日期與假日年度"));
    return;
  }
  (void)download;
  (void)r;
  // The exporter back to the 701 formats is not part of this program yet.
  (void)send(out, "200 OK", json_message(false, "匯出回 701 格式的功能尚未提供"));
}

constexpr std::string_view kNoLeaveAttachments = "請假附件功能尚未提供";

void attachment_list(Stream& out, const ApiRequest&) {
  (void)send(out, "404 Not Found", json_message(false, kNoLeaveAttachments));
}

void attachment_file(Stream& out, const ApiRequest& r, const QueryMap& q) {
  // A missing or malformed id becomes 0 and goes through the same lookup as a real one.
  const auto id = parse_id(query_value(q, "id").value_or("")).value_or(0);
  auto request = r.connection.query_optional<std::int64_t>(
      "SELECT request_id FROM attendance_leave_attachments WHERE id=?1", id);
  // A failed query and a missing row get the same 404.
  if (!request || !*request) {
    (void)send(out, "404 Not Found", json_message(false, "附件不存在"));
    return;
  }
  // Who may see which request's attachments is not decided here yet: nobody may.
  (void)auth::write_audit(r.connection, r.session.id, "permission_denied", "/api/attendance/attachments/file",
                          fmt::format("attachment={}", id));
  (void)send(out, "403 Forbidden", json_message(false, "沒有權限查看這個附件"));
}

// The plain filename= of a download: non-ASCII bytes become "_" (filename* has the real name).
std::string ascii_file_name(std::string_view name) {
  // Quotes and backslashes would end or escape the quoted value, and control characters could
  // break the header line, so they are replaced as well. Replacement is per byte: "請.jpg" becomes
  // "___.jpg".
  std::string out;
  for (unsigned char c : name) out += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
  return out;
}

void snapshot_photo(Stream& out, const ApiRequest& r, const QueryMap& q) {
  const auto id = parse_id(trim(query_value(q, "id").value_or(""))).value_or(0);
  const auto& s = r.session;
  // A session is limited when it has no permissions at all or is denied "log.all", unless it is a
  // viewer. The lookup below receives this flag with the session's person number.
  const bool limited = (s.permissions.empty() || std::find(s.denied.begin(), s.denied.end(), "log.all") != s.denied.end()) &&
                       !auth::is_viewer(s);
  // A limited session without a person number has nobody to match photos against, so it is refused
  // before the lookup.
  if (id < 1 || (limited && !s.person_user_no)) {
    (void)send(out, "403 Forbidden", json_message(false, "沒有權限查看這張照片"));
    return;
  }
  auto photo = cameras::download_event_snapshot(r.connection, r.database_path, id, limited,
                                               s.person_user_no.value_or(0));
  if (!photo) {
    // The status is chosen from the error's wording: a message containing "沒有權限" gives 403 and any
    // other gives 404. Rewording that message where it is produced changes the status sent here.
    const auto& m = photo.error().message;
    (void)send(out, m.find("沒有權限") != std::string::npos ? "403 Forbidden" : "404 Not Found", json_message(false, m));
    return;
  }
  // Shown in the browser by default; only download=1 makes it a saved file.
  const bool attach = query_value(q, "download").value_or("") == "1";
  (void)write_response(out, "200 OK", "image/jpeg", photo->bytes,
                       fmt::format("Content-Disposition: {}; filename=\"{}\"; filename*=UTF-8''{}\r\n",
                                   attach ? "attachment" : "inline", ascii_file_name(photo->file_name),
                                   percent_encode(photo->file_name)));
}

}  // namespace

// Returns the header without a line end, so the caller must add one. plain_name is inserted
// unchanged and must hold no quotes or line breaks; utf8_name may hold any bytes because it is
// encoded.
std::string attachment_disposition(std::string_view plain_name, std::string_view utf8_name) {
  return fmt::format("Content-Disposition: attachment; filename=\"{}\"; filename*=UTF-8''{}", plain_name,
                     percent_encode(utf8_name));
}

Result<void> serve_backup_download(Stream& out, const std::string& path,
                                   const std::pair<std::string, std::string>& names) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return write_response(out, "404 Not Found", kJson, R"({"ok":false,"msg":"備份檔不存在"})");
  // Closes the file on every way out, including the early returns inside VEKO_TRY.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(f, std::fclose);
  std::error_code ec;
  // Taken once, before the headers, since it becomes the Content-Length that the loop below must
  // match.
  const auto size = fs::file_size(path, ec);
  if (ec) return write_response(out, "404 Not Found", kJson, R"({"ok":false,"msg":"備份檔不存在"})");
  VEKO_TRY(out.write_all(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.sqlite3\r\nContent-Length: {}\r\n{}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: same-origin\r\n{}\r\n\r\n",
      size, attachment_disposition(names.first, names.second), kDownloadCsp)));
  char buf[8192];
  std::uintmax_t left = size;
  while (left > 0) {
    // Never asks for more than the announced size, even if the file has grown. A size of 20000 is
    // read as at most 8192, 8192 and 3616 bytes.
    const std::size_t n = std::fread(buf, 1, std::min<std::uintmax_t>(sizeof(buf), left), f);
    // The file ended early or could not be read. The 200 headers are already out, so no error
    // answer can follow and only the caller learns of it.
    if (n == 0) return fail("備份檔讀取失敗");
    VEKO_TRY(out.write_all(std::string_view(buf, n)));
    left -= n;
  }
  return {};
}

// An empty answer means the request is not one of these two routes. The GET reports the hold and
// the POST ends it; a refused POST is a 409 carrying the reason.
RouteAnswer collection_hold_routes(const ApiRequest& r) {
  if (r.method == "GET" && r.path == "/api/legacy/install/collection-status") {
    auto held = legacy_collection_hold_status(r.connection);
    if (!held) return db_error_response(std::unexpected(held.error()));
    return json_answer("200 OK", fmt::format(R"({{"collection_paused":{},"ok":true}})", *held ? "true" : "false"));
  }
  if (r.method == "POST" && r.path == "/api/legacy/install/confirm-collection") {
    auto resumed = resume_legacy_collection_hold(r.connection, r.session.id);
    if (!resumed) return json_answer("409 Conflict", json_message(false, resumed.error().message));
    return json_answer("200 OK", json_message(true, *resumed));
  }
  return std::nullopt;
}

// Returns false only when nothing was written, so the caller can still answer the request itself.
// Refusals written here count as served.
bool serve_file_routes(Stream& out, const ApiRequest& r) {
  const bool get = r.method == "GET", post = r.method == "POST";
  const std::string_view p = r.path;
  const QueryMap q = parse_query(r.query);
  // A new route that needs the "system" permission must be added to this list as well as to the
  // chain below; the branches themselves do not test it.
  const bool system_route = (post && (p == "/api/legacy/backups/import" || p == "/api/legacy/backups/switch" ||
                                      p == "/api/backups/attachments/import")) ||
                            (get && (p == "/api/legacy/backups/download" || p == "/api/backups/attachments/download"));
  if (system_route && !holds(r.session, "system")) {
    (void)send(out, "403 Forbidden", json_message(false, kNeedAdmin));
    return true;
  }
  if (post && p == "/api/legacy/backups/import") {
    backup_import(out, r);
  } else if (post && p == "/api/legacy/backups/switch") {
    backup_switch(out, r);
  } else if (post && p == "/api/backups/attachments/import") {
    const std::string_view refusal =
        r.body_bytes.empty() ? std::string_view("沒有收到附件檔") : std::string_view("附件匯入的功能尚未提供");
    (void)send(out, "400 Bad Request", json_message(false, refusal));
  } else if (post && p == "/api/attendance/attachments") {
    (void)send(out, "400 Bad Request", json_error(kNoLeaveAttachments));
  } else if (post && p == "/api/attendance/attachments/copy") {
    (void)send(out, "403 Forbidden", json_message(false, kNoLeaveAttachments));
  } else if (get && p == "/api/legacy/backups/download") {
    backup_download(out, r, q);
  } else if (get && p == "/api/backups/attachments/download") {
    attachments_download(out, r);
  } else if (get && (p == "/api/legacy/export/preview" || p == "/api/legacy/export/download")) {
    legacy_export(out, r, q, p.ends_with("download"));
  } else if (get && p == "/api/attendance/attachments") {
    attachment_list(out, r);
  } else if (get && p == "/api/attendance/attachments/file") {
    attachment_file(out, r, q);
  } else if (get && p == "/api/roveva/log/snapshot") {
    snapshot_photo(out, r, q);
  } else {
    return false;
  }
  return true;
}

}  // namespace veko::web
