/*
 * Each handler passes its one form field to the backup or restore code and folds the result into
 * an ok flag with a message. Listing instead gathers counts and settings from the database and
 * builds its JSON body by hand. A failure while listing or creating answers 500. A restore,
 * confirmation or reset that does not go through answers 409, and a malformed id answers 400
 * before the restore code is called.
 */
#include "web/routes/backup_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "backup/restore_points.h"
#include "backup_restore/restore.h"
#include "db/settings.h"
#include "event/launcher.h"

namespace veko::web {
namespace {

namespace fs = std::filesystem;

ApiResponse answer(std::string_view status, bool ok, std::string_view msg) {
  return json_answer(status, json_message(ok, msg));
}

// The file is where a restore would look for it and has its recorded size; the
// digest is left to the restore.
bool point_file_valid(const backup::RestorePoint& p, const std::string& folder) {
  // A path recorded outside the backups folder is reported invalid before the status and size
  // lookups below are made.
  if (!backup::path_in_backup_folder(fs::path(p.path), fs::path(folder))) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a link standing where the file should be counts as
  // invalid, whatever it points to.
  if (!fs::is_regular_file(fs::symlink_status(p.path, ec)) || ec) return false;
  const auto size = fs::file_size(p.path, ec);
  return !ec && static_cast<std::int64_t>(size) == p.size_bytes;
}

// One failed query fails the whole list, whereas a missing or resized file only sets `valid` to
// false on its own entry.
Result<std::string> list_body(const ApiRequest& r) {
  VEKO_TRY_ASSIGN(bool paused, event::collection_hold_active(r.connection));
  VEKO_TRY_ASSIGN(auto site, db::read_setting(r.connection, "company_name"));
  VEKO_TRY_ASSIGN(auto people, r.connection.query_value<std::int64_t>("SELECT COUNT(*) FROM users"));
  VEKO_TRY_ASSIGN(auto devices, r.connection.query_value<std::int64_t>(
                                    "SELECT COUNT(*) FROM configured_devices WHERE retired_at IS NULL"));
  VEKO_TRY_ASSIGN(auto points, backup::recent_restore_points(r.connection));
  const std::string folder = backup::backups_folder(r.database_path);
  std::string entries;
  for (const auto& p : points)
    entries += fmt::format(R"({}{{"id":{},"label":"{}","kind":"{}","created_at":"{}","size_bytes":{},"valid":{}}})",
                           entries.empty() ? "" : ",", p.id, json_escape(p.label), json_escape(p.kind),
                           json_escape(p.created_at), p.size_bytes, point_file_valid(p, folder));
  return fmt::format(R"({{"ok":true,"collection_paused":{},"site":"{}","people":{},"devices":{},"backups":[{}]}})",
                     paused, json_escape(site.value_or("")), people, devices, entries);
}

// The number must fill the whole text: "12" gives 12, while "", "12a", " 12" and "-1" give
// nothing, as does a value too large for 64 bits. Zero is accepted.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

ApiResponse list_restore_points_route(const ApiRequest& r) {
  auto body = list_body(r);
  if (!body) return answer("500 Internal Server Error", false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

ApiResponse create_restore_point_route(const ApiRequest& r) {
  auto id = backup::create_restore_point(r.connection, "手動建立的安全備份", "restore_guard");
  if (!id) return answer("500 Internal Server Error", false, id.error().message);
  return answer("200 OK", true, fmt::format("已建立並驗證手動安全備份 #{}。", *id));
}

ApiResponse restore_point_route(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  auto it = form.find("id");
  // A missing id becomes an empty view, which whole_number rejects, so absent and malformed ids
  // share the 400 below.
  const auto id = whole_number(it == form.end() ? std::string_view() : std::string_view(it->second));
  if (!id) return answer("400 Bad Request", false, "還原點編號無效");
  auto restored = backup_restore::restore_from_point(r.connection, *id, r.session.id);
  if (!restored) return answer("409 Conflict", false, restored.error().message);
  return answer("200 OK", true, *restored);
}

ApiResponse confirm_collection_route(const ApiRequest& r) {
  auto confirmed = backup_restore::confirm_restored_collection(r.connection, r.session.id);
  if (!confirmed) return answer("409 Conflict", false, confirmed.error().message);
  return answer("200 OK", true, *confirmed);
}

ApiResponse reset_installation_route(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  auto it = form.find("confirm");
  // An absent `confirm` field is handed on as an empty string; the text is not compared here.
  auto reset = backup_restore::reset_installation(r.connection, it == form.end() ? "" : it->second, r.session.id);
  if (!reset) return answer("409 Conflict", false, reset.error().message);
  return answer("200 OK", true, *reset);
}

}  // namespace veko::web
