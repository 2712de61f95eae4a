/*
 * Turns requests under /api/setup-wizard/ into calls on the wizard state functions, the backup
 * folder test and the cloud sync. Both saves open an immediate transaction, write, add the audit
 * row and commit, and they answer with a bad request at the first step that fails. The two
 * database reads instead return the empty answer on failure, as does the folder test when its
 * audit row cannot be written.
 */
#include "web/routes/wizard_routes.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "backup/folder_write_test.h"
#include "cloud_sync.h"
#include "web/routes/wizard_state.h"

namespace veko::web {
namespace {

const ApiResponse kNoAnswer{};

ApiResponse save_state(const ApiRequest& r) {
  auto state = parse_wizard_state(r.body);
  if (!state) return json_bad_request("設定資料格式無效");
  // The body is parsed before this point, so malformed input never takes the write lock.
  auto tx = db::Transaction::begin(r.connection, db::TxMode::Immediate);
  if (!tx) return json_bad_request(tx.error().message);
  if (auto saved = save_wizard_state(r.connection, *state); !saved) return json_bad_request(saved.error().message);
  // The audit row records the step and the completed mark but not the data member, for example
  // "step=2; completed=false".
  const auto target = fmt::format("step={}; completed={}", state->step, state->completed);
  if (auto a = auth::write_audit(r.connection, r.session.id, "setup_wizard_save", target, "ok"); !a)
    return json_bad_request(a.error().message);
  if (auto c = tx->commit(); !c) return json_bad_request(c.error().message);
  return json_ok("設定進度已儲存");
}

ApiResponse save_company(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto field = [&](std::string_view key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string cutoff = field("attendance_day_cutoff");
  auto tx = db::Transaction::begin(r.connection, db::TxMode::Immediate);
  if (!tx) return json_bad_request(tx.error().message);
  auto name = save_company_basics(r.connection, field("company_name"), cutoff);
  if (!name) return json_bad_request(name.error().message);
  // The audited name is the trimmed one returned by the save, while the cutoff is the text the
  // form sent.
  const auto target = fmt::format("company_name={}; cutoff={}", *name, cutoff);
  if (auto a = auth::write_audit(r.connection, r.session.id, "setup_wizard_company_save", target, "ok"); !a)
    return json_bad_request(a.error().message);
  // The commit comes before the sync is started, so a failed commit starts none. The sync is given
  // the database path, not this request's connection.
  if (auto c = tx->commit(); !c) return json_bad_request(c.error().message);
  // The cloud service learns the name the site was given; its outcome does not change the answer.
  spawn_cloud_sync(r.database_path, field("company_name"));
  return json_ok("公司資料與換日時間已保存");
}

ApiResponse backup_test(const ApiRequest& r) {
  const std::string path = request_param(r.body, "path");
  if (auto tested = backup::backup_folder_write_test(r.database_path, path); !tested)
    return json_bad_request(tested.error().message);
  // The audit row is written only after the folder has passed the test. If it cannot be written,
  // the client gets no answer although the test itself succeeded.
  if (!auth::write_audit(r.connection, r.session.id, "setup_wizard_backup_path_test", path, "ok")) return kNoAnswer;
  return json_ok("備份資料夾可寫入；測試暫存檔已移除");
}

ApiResponse read_state(const ApiRequest& r) {
  auto state = load_wizard_state(r.connection);
  if (!state) return kNoAnswer;
  return json_answer("200 OK", db::wizard_state_json(*state));
}

ApiResponse read_company(const ApiRequest& r) {
  auto defaults = wizard_defaults(r.connection);
  if (!defaults) return kNoAnswer;
  return json_answer("200 OK", std::move(*defaults));
}

}  // namespace

RouteAnswer wizard_routes(const ApiRequest& r) {
  if (!r.path.starts_with("/api/setup-wizard/")) return std::nullopt;
  const std::string_view leaf = r.path.substr(std::string_view("/api/setup-wizard/").size());
  if (r.method == "POST") {
    if (leaf == "state") return save_state(r);
    if (leaf == "company") return save_company(r);
    if (leaf == "backup-test") return backup_test(r);
  } else if (r.method == "GET") {
    if (leaf == "state") return read_state(r);
    if (leaf == "company") return read_company(r);
    if (leaf == "detect-701") return json_answer("200 OK", detect_legacy_install());
  }
  return std::nullopt;
}

}  // namespace veko::web
