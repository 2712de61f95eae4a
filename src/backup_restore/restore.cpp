/*
 * Restores the live database from a chosen point and keeps event collection held until an operator
 * confirms. restore_in_slot does the copy and the follow-up writes, and restore_from_point decides
 * from its outcome whether the slot and the in-memory hold are released. The hold lives twice, as
 * a row in app_settings and as the flag collection_held(), and the row is written after the copy
 * because the copy would overwrite it. confirm_restored_collection later removes the row first and
 * the flag second.
 */
#include "backup_restore/restore.h"

#include <fmt/format.h>

#include <mutex>

#include "auth/audit.h"
#include "backup/restore_points.h"
#include "backup/snapshot.h"
#include "backup_restore/maintenance.h"
#include "backup_restore/replace.h"
#include "branch/cloud_state.h"
#include "db/request_caches.h"
#include "db/settings.h"
#include "event/launcher.h"

namespace veko::backup_restore {
namespace {

constexpr std::string_view kCritical = "嚴重錯誤";

// The result starts as a failure, so a path that forgets to set it cannot pass for success.
struct Outcome {
  Result<std::string> result = fail("");
  bool data_replaced = false;  // the copy went through: the hold must stay
};

// A plain failure is returned only before the data is replaced. Past the copy, errors travel
// inside Outcome with data_replaced true, so a step added there must not leave through VEKO_TRY,
// or the caller would lift the hold.
Result<Outcome> restore_in_slot(db::Connection& conn, std::int64_t point_id, std::int64_t actor) {
  VEKO_TRY(backup::restore_preconditions(conn));
  GatePause pause;
  // A controller removal may have started while the gate was still open.
  VEKO_TRY(backup::restore_preconditions(conn));
  const std::string db_path = db::connection_path(conn);
  VEKO_TRY_ASSIGN(backup::RestorePoint source, backup::find_restore_point(conn, db_path, point_id));
  VEKO_TRY_ASSIGN(backup::RestorePoint guard, make_guard_point(conn, "完整還原前自動保護點"));
  VEKO_TRY_ASSIGN(auto points, backup::list_restore_points(conn));

  if (auto replaced = replace_or_roll_back(conn, source.path, guard.path,
                                               "還原未完成；系統已自動恢復還原前資料。原因：{}", "還原"); !replaced)
    return Outcome{fail(replaced.error()), false};

  Outcome out{fail(""), true};
  if (auto r = conn.execute("INSERT INTO app_settings(key,value) VALUES('restore_collection_hold','1') "
                            "ON CONFLICT(key) DO UPDATE SET value='1'");
      !r) {
    // Without the row the flag alone keeps collection stopped, so it is set on the failure path as
    // well.
    event::collection_held().store(true);
    out.result = fail(fmt::format("資料已還原，但無法保存收取暫停旗標；收取仍維持暫停：{}", r.error().message));
    return out;
  }
  if (auto r = conn.execute("INSERT INTO app_settings(key,value) VALUES('restore_collection_hold_reason','restore') "
                            "ON CONFLICT(key) DO UPDATE SET value='restore'");
      !r) {
    event::collection_held().store(true);
    out.result = fail(fmt::format("資料已還原，但無法保存收取暫停原因；收取仍維持暫停：{}", r.error().message));
    return out;
  }
  event::collection_held().store(true);
  // Works on a copy, because the original label is still needed for the audit row and the answer.
  backup::RestorePoint source_row = source;
  source_row.label = fmt::format("{}（已還原來源）", source.label);
  source_row.kind = "restored_point";
  // The rows of before (the guard among them) first: the source row shares its
  // file with a listed row, which a path test would otherwise drop.
  auto recorded = [&]() -> Result<void> {
    VEKO_TRY(backup::record_restore_point(conn, points));
    return backup::insert_restore_point(conn, source_row);
  }();
  if (!recorded) {
    out.result = fail(recorded.error());
    return out;
  }
  if (auto r = auth::write_audit(conn, actor, "database_restore", source.label, "ok"); !r) {
    out.result = fail(fmt::format("資料已還原，但寫入操作紀錄失敗：{}", r.error().message));
    return out;
  }
  forget_cached_state(db_path);
  (void)dismiss_restore_offer(db_path);
  out.result = fmt::format(
      "已還原「{}」。系統還原前的資料已自動保存在本機安全還原點。事件收取已暫停；重新登入後請確認資料，再按「確認並恢復收取」。",
      source.label);
  return out;
}

}  // namespace

Result<std::string> restore_from_point(db::Connection& conn, std::int64_t point_id, std::int64_t actor) {
  MaintenanceSlot slot;
  if (!slot.taken()) return fail("系統已有更新或維護作業，請完成後再還原");
  auto ran = restore_in_slot(conn, point_id, actor);
  // An early failure is folded into an Outcome with data_replaced false, which leaves one shape to
  // judge below.
  Outcome out = ran ? std::move(*ran) : Outcome{fail(ran.error()), false};
  // A recorded hold settles it: the flag is left alone and the slot is freed, whether the restore
  // succeeded or failed.
  if (restore_hold_recorded(conn)) return std::move(out.result);
  if (!out.result && out.result.error().message.starts_with(kCritical)) {
    slot.keep_taken();
    return std::move(out.result);
  }
  // Lifts the flag only when the old data is still in place and no hold is recorded. If the copy
  // succeeded but saving the hold failed, data_replaced is true and collection stays held.
  if (!out.result && !out.data_replaced) event::collection_held().store(false);
  return std::move(out.result);
}

Result<std::string> confirm_restored_collection(db::Connection& conn, std::int64_t actor) {
  VEKO_TRY_ASSIGN(bool held, event::collection_hold_active(conn));
  if (!held) return fail("目前沒有待確認的資料庫還原；事件收取狀態未變更。");
  VEKO_TRY_ASSIGN(auto reason, db::read_setting(conn, "restore_collection_hold_reason"));
  if (reason && *reason == "legacy_install")
    return fail("這是 701 匯入後的收取暫停；請先停止 701Savelo，再從匯入頁確認恢復。");
  // The removal of the hold and its audit row commit together or not at all.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(conn.execute(
      "DELETE FROM app_settings WHERE key IN ('restore_collection_hold','restore_collection_hold_reason')"));
  VEKO_TRY(auth::write_audit(conn, actor, "database_restore_collection_resume", "", "confirmed"));
  VEKO_TRY(tx.commit());
  // Cleared only after the commit, so a failed commit leaves collection held in memory as well as
  // in the database.
  event::collection_held().store(false, std::memory_order_release);
  return std::string("已確認還原資料；事件收取已恢復。");
}

bool restore_hold_recorded(db::Connection& conn) {
  // The comparison yields 1 or 0 in SQL; an error, a missing row and 0 are then told apart from 1
  // layer by layer.
  auto v = conn.query_optional<std::int64_t>(
      "SELECT value='1' FROM app_settings WHERE key='restore_collection_hold'");
  return v && *v && **v == 1;
}

Result<void> check_restored_database(db::Connection& conn) {
  auto first = conn.query_value<std::string>("PRAGMA integrity_check");
  if (!first) return fail(fmt::format("還原後完整性檢查失敗：{}", first.error().message));
  // SQLite answers a single "ok" for a sound database; otherwise the first row describes a problem
  // and goes into the message.
  if (*first != "ok") return fail(fmt::format("還原後完整性檢查失敗：{}", *first));
  return {};
}

Result<void> dismiss_restore_offer(const std::string& database_path) {
  // Held across load and save, so another holder of this lock cannot change the file in between
  // and have its change overwritten.
  std::lock_guard lock(branch::cloud_state_lock());
  auto state = branch::load_cloud_state(database_path);
  if (!state) return {};
  state->restore_offer_dismissed = true;
  return branch::save_cloud_state(database_path, *state);
}

}  // namespace veko::backup_restore
