/*
 * Reads and clears the event-collection hold kept in two app_settings rows, a flag and a reason.
 * Both public functions read them through hold_state and act only on the reason "legacy_install",
 * so a hold with another reason stays as it is. A release changes the database first and the
 * in-memory flag last.
 */
#include "legacy_hold.h"

#include "auth/audit.h"
#include "backup_restore/maintenance.h"
#include "event/launcher.h"

namespace veko {
namespace {

Result<std::pair<bool, std::string>> hold_state(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto held, conn.query_optional<std::string>(
                                 "SELECT value FROM app_settings WHERE key='restore_collection_hold'"));
  VEKO_TRY_ASSIGN(auto reason, conn.query_optional<std::string>(
                                   "SELECT value FROM app_settings WHERE key='restore_collection_hold_reason'"));
  return std::pair{held && *held == "1", reason.value_or("")};
}

}  // namespace

Result<bool> legacy_collection_hold_status(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto state, hold_state(conn));
  return state.first && state.second == "legacy_install";
}

Result<std::string> resume_legacy_collection_hold(db::Connection& conn, std::int64_t actor) {
  backup_restore::MaintenanceSlot slot;
  if (!slot.taken()) return fail("目前有更新或維護作業進行中，請稍後再恢復事件收取。");
  // Immediate mode takes the write lock before the state is read, so no other connection can
  // change the hold between check and delete.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto state, hold_state(conn));
  if (!state.first) return fail("目前沒有待確認的 701 匯入收取暫停。");
  if (state.second != "legacy_install") return fail("收取暫停不是由 701 匯入建立；狀態未變更。");
  VEKO_TRY(conn.execute(
      "DELETE FROM app_settings WHERE key IN ('restore_collection_hold','restore_collection_hold_reason')"));
  VEKO_TRY(auth::write_audit(conn, actor, "legacy_install_collection_resume", "global", "confirmed_701savelo_stopped"));
  VEKO_TRY(tx.commit());
  // Cleared only after the commit, so a failed transaction leaves the flag as it was.
  event::collection_held().store(false, std::memory_order_release);
  return std::string("已確認 701Savelo 已停止；Veko Roveva 事件收取已恢復。");
}

}  // namespace veko
