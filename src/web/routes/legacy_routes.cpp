/*
 * Turns import forms into plans and applies them through apply_701_folder. The installation
 * preview and apply both build their source with source_of, and the apply plans afresh and
 * compares fingerprints, so no plan is kept between the two requests. Its order is fixed:
 * hold_collection commits the pause, then import_in_hold checks, takes a restore point, imports
 * and takes another. The pause outlives the request whether the import succeeds or fails. The
 * two-CSV routes work from text in the form and take neither the hold nor the restore points.
 */
#include "web/routes/legacy_routes.h"

#include <fmt/format.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "backup/restore_point.h"
#include "backup_restore/maintenance.h"
#include "backup_restore/replace.h"
#include "clock/datetime.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/launcher.h"
#include "legacy_migration/persons.h"
#include "legacy_migration/plan.h"
#include "legacy_migration/preview.h"

namespace veko::web {
namespace {

namespace fs = std::filesystem;
using legacy_migration::ImportPlan;

constexpr std::string_view kClientDefault = "C:\\Program Files (x86)\\701Vuzodo";
constexpr std::string_view kServerDefault = "C:\\Program Files (x86)\\701Savelo";

// An absent key and a blank one both read as empty text, so callers can't tell them apart.
std::string field(const QueryMap& form, std::string_view key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// For users the form sends use_users_override and users_override. The text counts only when the
// first is "1"; it may then be empty and is still an override, which is different from nullopt.
std::optional<std::string> override_field(const QueryMap& form, std::string_view name) {
  if (field(form, fmt::format("use_{}_override", name)) != "1") return std::nullopt;
  return field(form, fmt::format("{}_override", name));
}

// Blank means no date was given. The text is passed on unparsed, so its format isn't checked here.
std::optional<std::string> date_field(const QueryMap& form, std::string_view key) {
  std::string v = field(form, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// The default folders fill in only for a blank field. The apply route rebuilds the source from its
// own form, so the page has to send the same folders, overrides and dates again.
legacy::LegacyImportSource source_of(const QueryMap& form) {
  legacy::LegacyImportSource s;
  s.client_dir = field(form, "client_dir");
  s.server_dir = field(form, "server_dir");
  if (s.client_dir.empty()) s.client_dir = kClientDefault;
  if (s.server_dir.empty()) s.server_dir = kServerDefault;
  s.users_override = override_field(form, "users");
  s.punches_override = override_field(form, "punches");
  s.zones_override = override_field(form, "zones");
  s.holidays_override = override_field(form, "holidays");
  s.special_holidays_override = override_field(form, "special_holidays");
  s.messages_override = override_field(form, "messages");
  s.date_from = date_field(form, "date_from");
  s.date_to = date_field(form, "date_to");
  return s;
}

ApiResponse message(std::string_view status, bool ok, std::string_view msg) {
  return json_answer(status, json_message(ok, msg));
}

// For answers given once the hold is in place, whether the import worked or not. Refusals from
// hold_collection use message instead and don't carry the flag.
ApiResponse paused_answer(std::string_view status, bool ok, std::string_view msg) {
  return json_answer(status, fmt::format(R"({{"ok":{},"collection_paused":true,"msg":"{}"}})", ok, json_escape(msg)));
}

// Holds collection before anything is read, so 701Savelo and this system never
// both empty the controllers' queues. Nothing when the hold is in place.
std::optional<ApiResponse> hold_collection(db::Connection& conn, std::int64_t actor) {
  // The slot and the gate pause are locals and end when this function returns. What lasts through
  // the import is the stored setting and the collection_held flag.
  backup_restore::MaintenanceSlot slot;
  if (!slot.taken()) return message("409 Conflict", false, "目前有更新或維護作業進行中，請稍後再匯入。");
  // Station steps in progress end before the hold counts.
  backup_restore::GatePause pause;
  // The destructor raises the flag on each return below, including the refusals and a failed
  // write. Locals are destroyed in reverse order, so declaring it after pause sets the flag before
  // the gate opens again; swapping the two would leave a gap in which collection could run.
  struct HeldOnEveryWayOut {
    ~HeldOnEveryWayOut() { event::collection_held().store(true); }
  } held;
  // A hold still waiting for confirmation stops a new import, which would otherwise overwrite the
  // stored reason of the first.
  auto active = event::collection_hold_active(conn);
  if (!active) return message("409 Conflict", false, active.error().message);
  if (*active) return message("409 Conflict", false, "事件收取已有待確認的暫停，請先完成該項處理。");
  // The lambda gives VEKO_TRY a Result to return through, since the function itself returns an
  // optional answer. The hold, its reason and the audit entry commit together.
  auto written = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY(db::write_setting(conn, "restore_collection_hold", "1"));
    VEKO_TRY(db::write_setting(conn, "restore_collection_hold_reason", "legacy_install"));
    VEKO_TRY(auth::write_audit(conn, actor, "legacy_install_collection_pause", "", "paused_before_import"));
    return tx.commit();
  }();
  if (!written) return message("409 Conflict", false, written.error().message);
  return std::nullopt;
}

// Expects the hold to be in place already. An error returned from here means the import was not
// committed, so trouble after the commit is reported in the text instead.
Result<std::string> import_in_hold(db::Connection& conn, const ApiRequest& r, const QueryMap& form,
                                   const legacy::LegacyImportSource& source, bool update) {
  auto plan = legacy_migration::plan_701_import(conn, r.database_path, source, update);
  if (!plan) return fail(plan.error());
  // The plan was just rebuilt from the source as it is now, so a file edited since the preview
  // gives a different fingerprint and is refused before a restore point is made.
  if (plan->data.fingerprint != field(form, "fingerprint"))
    return fail("來源檔案在預覽後有變動；為避免匯入預覽以外的資料，請重新掃描並確認");
  // Without this restore point there is no import. Its number is quoted in the later messages so
  // the operator knows which one to go back to.
  auto before = backup::create_restore_point(conn, "701 整體匯入前", "import_before");
  if (!before) return fail(fmt::format("匯入前安全備份失敗，因此沒有匯入資料：{}", before.error().message));
  auto summary = legacy_migration::apply_701_folder(conn, *plan, update, r.session.id);
  if (!summary)
    return fail(fmt::format("匯入交易已回復，沒有留下部分匯入資料。匯入前安全備份 #{} 已保留。原因：{}", *before,
                            summary.error().message));
  std::error_code ec;
  // The switch source is recorded only when the server folder exists; the error_code overload
  // turns an unreachable path into false instead of an exception. The write's result is dropped
  // because the import has already been applied.
  if (fs::is_directory(source.server_dir, ec)) {
    const nlohmann::ordered_json switch_source = {
        {"server_dir", source.server_dir}, {"imported_on", today_text()}, {"caught_up_on", nullptr}};
    (void)db::write_setting(conn, "legacy_701_switch_source", switch_source.dump());
  }
  std::string text = std::move(*summary);
  // These people were imported without the fields that clash with someone else's. The first dash
  // comes from the format text and the others from the separator, so A and B become two bulleted
  // lines.
  if (!plan->adjusted.empty()) {
    std::string items;
    for (const auto& a : plan->adjusted) items += (items.empty() ? "" : "\n- ") + a;
    text = fmt::format("{}\n人照常匯入、但有 {} 個欄位和別人重複而未帶入（請到人員頁補設）：\n- {}", text,
                       plan->adjusted.size(), items);
    (void)auth::write_audit(conn, r.session.id, "701_import_field_dropped", items, "ok");
  }
  if (!plan->data.skipped.empty()) {
    std::string items;
    for (const auto& s : plan->data.skipped) items += (items.empty() ? "" : "\n- ") + s;
    text = fmt::format("{}\n略過 {} 項不符合的資料（其餘已匯入）：\n- {}", text, plan->data.skipped.size(), items);
  }
  // A failure here must not return an error, as the caller would then report a committed import as
  // unfinished and invite a second run.
  auto after = backup::create_restore_point(conn, "701 整體匯入完成", "import_after");
  if (after)
    text = fmt::format("{}\n安全備份已完成並驗證：匯入前 #{}、匯入完成 #{}。可在本頁「匯入備份與還原」還原整份資料庫。", text,
                       *before, *after);
  else
    text = fmt::format(
        "{}\n資料匯入已成功提交；匯入前安全備份 #{} 可用，但匯入完成快照建立失敗：{}。請勿重複匯入，先查看備份清單。", text,
        *before, after.error().message);
  return text;
}

}  // namespace

ApiResponse legacy_install_preview_route(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message("503 Service Unavailable", false, conn.error().message);
  const auto form = parse_query(r.body);
  // Mode is update only on an exact match; a missing or different value selects the other mode.
  auto preview = legacy_migration::preview_701_folder(*conn, r.database_path, source_of(form), field(form, "mode") == "update");
  if (!preview) return message("400 Bad Request", false, preview.error().message);
  return json_answer("200 OK", std::move(*preview));
}

ApiResponse legacy_install_apply_route(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message("503 Service Unavailable", false, conn.error().message);
  const auto form = parse_query(r.body);
  // A refusal goes back unchanged, and the source isn't planned until the hold has been committed.
  if (auto refused = hold_collection(*conn, r.session.id)) return std::move(*refused);
  auto done = import_in_hold(*conn, r, form, source_of(form), field(form, "mode") == "update");
  // The hold is not undone on failure, so the answer says collection is still paused and gives the
  // reason.
  if (!done)
    return paused_answer("409 Conflict", false,
                         fmt::format("匯入未完成；事件收取仍暫停。請先停止 701Savelo，再確認收取狀態。原因：{}",
                                     done.error().message));
  return paused_answer("200 OK", true,
                       fmt::format("{} 事件收取已暫停；先停止 701Savelo，再從匯入頁確認恢復。", *done));
}

ApiResponse legacy_folder_preview_route(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message("503 Service Unavailable", false, conn.error().message);
  const auto form = parse_query(r.body);
  return json_answer("200 OK", legacy_migration::preview_701_punches(*conn, field(form, "users_csv"),
                                                                     field(form, "punches_csv"),
                                                                     field(form, "mode") == "update", {}));
}

// Builds by hand the plan that the installation import gets from plan_701_import, then shares its
// apply step. Persons and punches are each optional.
ApiResponse legacy_folder_apply_route(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message("503 Service Unavailable", false, conn.error().message);
  const auto form = parse_query(r.body);
  const bool update = field(form, "mode") == "update";
  ImportPlan plan;
  const std::string users = field(form, "users_csv");
  // Text of spaces and line breaks only, such as a lone CRLF, counts as no persons. The plan's
  // users_csv then stays empty and a punches-only import goes ahead.
  if (users.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto prepared = legacy_migration::prepare_701_persons(*conn, users, update, plan.adjusted, plan.data.skipped,
                                                          plan.dropped_cards);
    if (!prepared) return message("400 Bad Request", false, prepared.error().message);
    plan.data.users_csv = std::move(*prepared);
  }
  plan.data.punch_csv = field(form, "punches_csv");
  // The plan carries the punches twice, as the submitted text and as parsed rows. Parsing is given
  // the same skipped list that the persons step used.
  plan.punches = legacy::parse_daily_punch_rows(plan.data.punch_csv, plan.data.skipped);
  auto summary = legacy_migration::apply_701_folder(*conn, plan, update, r.session.id);
  if (!summary) return message("400 Bad Request", false, summary.error().message);
  return message("200 OK", true, *summary);
}

}  // namespace veko::web
