/*
 * Settles items left in review by comparing the controller with the database, without writing to
 * the controller. reconcile_review_items loads the items of one job and controller, sends each to
 * the person, clear or configuration path by its kind, then counts the outcomes from the stored
 * states. Each path reads the controller first and only then calls settle_review, which records
 * the outcome in a short transaction. A path that cannot get a reading returns without touching
 * the item, so it stays in review and can be tried again.
 */
#include "event/readback_items.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "event/apply_config.h"
#include "event/apply_jobs.h"
#include "event/apply_kinds.h"
#include "event/apply_runner.h"
#include "event/controller_readback.h"
#include "lift.h"
#include "server/registry.h"

namespace veko::event {
namespace {

constexpr std::string_view kConfigSame = "已讀回核對：卡機資料與電腦相符；沒有重新寫入";
constexpr std::string_view kConfigDifferent =
    "已讀回核對：卡機資料與電腦不同；尚未更改卡機，需要時請再按「同步卡機」";

// Sets a review item's state with `extra` in the same immediate transaction, then
// releases older items and requeues; false when the item left review meanwhile.
template <class Extra>
Result<bool> settle_review(db::Connection& conn, std::int64_t item_id, std::string_view key,
                           std::string_view state, std::string_view msg, Extra&& extra) {
  // The transaction opens only after the callers have finished reading the controller, so slow
  // device traffic does not hold the write lock.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // The state='review' condition is the guard against a racing runner or operator: if the item was
  // settled while the controller was being read, no row matches and the newer outcome stands.
  VEKO_TRY_ASSIGN(int n, conn.execute("UPDATE apply_items SET state=?1,msg=?2,updated_at="
                                      "datetime('now') WHERE id=?3 AND state='review'",
                                      state, msg, item_id));
  // Nothing has been changed at this point, so leaving without a commit loses nothing. Callers
  // must treat false as "someone else settled it", not as an error.
  if (n == 0) return false;
  // Runs between the state change and the commit, so the evidence and the new state are stored
  // together. If it fails, the function leaves before the commit.
  VEKO_TRY(extra());
  // Only a match releases older items; a 'failed' outcome says nothing good about what they wanted
  // to write.
  if (state == "verified") VEKO_TRY(release_items_by_readback(conn, item_id));
  VEKO_TRY(requeue_apply_items(conn, key));
  VEKO_TRY(tx.commit());
  return true;
}

Result<bool> settle_review(db::Connection& conn, std::int64_t item_id, std::string_view key,
                           std::string_view state, std::string_view msg) {
  return settle_review(conn, item_id, key, state, msg, []() -> Result<void> { return {}; });
}

// Drops the flag that tells whether the item was still in review: losing that race counts as
// success here, and only a real error passes on.
Result<void> settled(Result<bool> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct ReviewItem {
  std::int64_t id = 0;
  std::uint32_t user_no = 0;
  std::string kind;
};

Result<std::vector<ReviewItem>> review_items(db::Connection& conn, std::int64_t job,
                                             std::string_view key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,user_no,kind FROM apply_items WHERE job_id=?1 "
                                        "AND device_key=?2 AND state='review' ORDER BY id"));
  st.bind_all(job, key);
  std::vector<ReviewItem> out;
  // The row callback has no way to return an error, so a bad row is remembered here and reported
  // after the loop.
  std::optional<std::string> bad;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    const std::int64_t user_no = row.int64(1);
    // The range is checked on the 64-bit value because the cast below would wrap: 4294967296 would
    // become user 0. The wrapped entry is still pushed, but the whole list is dropped when bad is
    // set.
    if (user_no < 0 || user_no > 0xFFFFFFFFll) bad = "工作項目的人員編號超出範圍";
    else if (row.is_null(2)) bad = "工作項目的種類無效";
    out.push_back({row.int64(0), static_cast<std::uint32_t>(user_no), row.text(2)});
  }));
  if (bad) return fail(*bad);
  return out;
}

// A removal item: the position must be empty on the controller.
Result<void> reconcile_clear(db::Connection& conn, const ReviewItem& item, std::string_view key) {
  // The slot number is passed on as 16 bits, so 65536 would wrap to 0 and read another position.
  // Such an item is left in review.
  if (item.user_no < 1 || item.user_no > 65535) return {};
  // Somebody with a card now holds this number, so an empty position is no longer the wanted
  // result. A null card counts as no card.
  VEKO_TRY_ASSIGN(bool carded, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE "
                                                      "user_no=?1 AND COALESCE(card_tag,0)!=0)",
                                                      static_cast<std::int64_t>(item.user_no)));
  if (carded) return {};
  auto dev = active_device_by_key(conn, key);
  if (!dev) return {};
  auto empty = read_slot_empty(dev->h(), dev->address, dev->node,
                               static_cast<std::uint16_t>(item.user_no));
  // A failed read proves neither empty nor occupied, so the item keeps its state.
  if (!empty) return {};
  if (!*empty)
    return settled(settle_review(conn, item.id, key, "failed",
                                 "已讀回核對：此位置尚未清空；沒有重新寫入，需要時請再同步"));
  const auto user_no = static_cast<std::int64_t>(item.user_no);
  return settled(settle_review(conn, item.id, key, "verified", "已讀回核對：此位置已清空；沒有重新寫入",
                       [&]() -> Result<void> {
                         // The attempt row and the pending_clear change share the item's
                         // transaction, so a clear is not marked verified while its item is still
                         // in review.
                         VEKO_TRY(insert_upload_attempt_row(conn, key, user_no));
                         VEKO_TRY(conn.execute("UPDATE pending_clear SET state='verified' WHERE "
                                               "user_no=?1 AND device_key=?2",
                                               user_no, key));
                         return {};
                       }));
}

// The controller's table of a configuration kind against the database; none
// when it cannot be compared now.
std::optional<bool> config_equal(db::Connection& conn, const ActiveController& dev,
                                 std::string_view key, std::string_view kind) {
  // Starts as a failure so that a kind matching no branch ends as "cannot be compared" instead of
  // as equal or different.
  Result<bool> same = fail("");
  if (kind == "clock") {
    same = clock_matches(dev);
  } else if (kind == "timezones") {
    // A failed limit check ends the comparison before any zone is loaded or read, and the item
    // stays in review.
    if (!check_h_zone_limit(conn, dev.h())) return std::nullopt;
    auto zones = load_time_zones(conn);
    if (!zones) return std::nullopt;
    same = zones_match(dev, *zones);
  } else if (kind == "holidays") {
    auto want = holiday_days_for_device(conn);
    if (!want) return std::nullopt;
    same = holidays_match(dev, *want);
  } else if (kind == "lift") {
    if (!dev.h()) return std::nullopt;
    same = lift_masks_match(conn, dev, key);
  }
  // A read error and a real difference must stay apart: the first becomes nullopt and leaves the
  // item in review, the second becomes false and fails it.
  if (!same) return std::nullopt;
  return *same;
}

// Lift settings are fingerprinted per controller, hence the key; for the other kinds the
// fingerprint depends on the kind alone.
Result<std::string> current_fingerprint(db::Connection& conn, std::string_view key,
                                        std::string_view kind) {
  if (kind == "lift") return lift::lift_fingerprint(conn, key);
  return config_fingerprint_for_kind(conn, kind);
}

Result<void> reconcile_config(db::Connection& conn, const ReviewItem& item, std::string_view key) {
  auto dev = active_device_by_key(conn, key);
  if (!dev) return {};
  auto equal = config_equal(conn, *dev, key, item.kind);
  if (!equal) return {};
  if (!*equal) return settled(settle_review(conn, item.id, key, "failed", kConfigDifferent));
  // The clock has no fingerprint to record, so it stays empty and the callback below does nothing
  // for that kind.
  std::optional<std::string> fingerprint;
  if (item.kind != "clock") {
    VEKO_TRY_ASSIGN(auto fp, current_fingerprint(conn, key, item.kind));
    fingerprint = std::move(fp);
  }
  VEKO_TRY_ASSIGN(bool settled,
                  settle_review(conn, item.id, key, "verified", kConfigSame, [&]() -> Result<void> {
                    if (!fingerprint) return {};
                    return record_config_applied(conn, key, item.kind, *fingerprint);
                  }));
  // Runs after the commit, and only when this call settled the item: the matching controller table
  // is what allows retired zone numbers to be released.
  if (settled && item.kind == "timezones") VEKO_TRY(release_retired_zone_numbers(conn));
  return {};
}

Result<std::string> state_of(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto s,
                  conn.query_optional<std::string>("SELECT state FROM apply_items WHERE id=?1", id));
  // A row that has disappeared gives an empty state, which the summary counts as unreadable.
  return s.value_or("");
}

}  // namespace

ReadbackAnswer confirm_apply_readback(db::Connection& conn, std::int64_t job,
                                      std::uint32_t user_no, std::string_view key) {
  const auto user = static_cast<std::int64_t>(user_no);
  std::int64_t item_id = 0;
  std::string state, fingerprint;
  {
    // Takes the newest person item when the job has several for this user and controller. The
    // enclosing scope ends the statement before the controller is read and the outcome transaction
    // begins.
    auto st = conn.prepare(
        "SELECT id,state,fingerprint FROM apply_items WHERE job_id=?1 AND user_no=?2 AND "
        "device_key=?3 AND kind='person' ORDER BY id DESC LIMIT 1");
    if (!st) return {false, st.error().message};
    st->bind_all(job, user, key);
    auto found = st->step();
    if (!found) return {false, found.error().message};
    if (!*found) return {false, "找不到這筆工作項目"};
    item_id = st->int64(0);
    state = st->text(1);
    fingerprint = st->text(2);
  }
  // An early exit that spares a controller read; settle_review repeats the check inside its
  // transaction, where it is decisive.
  if (state != "review") return {false, "此項目不需要讀回確認"};
  auto controllers = server::list_active_devices(conn);
  if (!controllers) return {false, controllers.error().message};
  auto plan = build_person_apply(conn, *controllers, user_no);
  if (!plan) return {false, plan.error().message};
  const PersonDeviceEntry* e = plan->entry_for(key);
  if (!e) return {false, "找不到這筆工作項目"};
  // The plan is rebuilt from today's data. If its fingerprint differs from the item's, the reading
  // would be compared with values the job did not write, so the item stays in review.
  if (person_fingerprint(*plan, *e) != fingerprint)
    return {false, "建立工作後人員或門組設定已變更；先重新檢視，不會自動寫入"};
  const bool h = server::device_model(conn, std::string(key)) == "H";
  PersonReading r = read_person_differences(h, *plan, *e, kConfirmHLabels);
  using S = PersonReading::Status;
  // None of the three failed readings changes the item; only a complete reading may settle it.
  if (r.status == S::ReadFailed)
    return {false, "目前連不到卡機，還沒確認，也沒有更改卡機；請確認卡機連線後再試。"};
  if (r.status == S::NoRecord) return {false, "人員讀回筆數為 0"};
  if (r.status == S::NameReadFailed)
    return {false, "人員資料讀到了，但姓名欄位讀取失敗；尚未更改卡機。請再試一次。"};
  // Any differing label fails the item. The answer is ok=false even though the outcome was stored,
  // because ok means the data was confirmed.
  if (!r.labels.empty()) {
    std::string msg = fmt::format(
        "已讀取卡機：{}和系統資料不同。尚未更改卡機；確認後可按「重新寫入資料」。",
        fmt::join(r.labels, "、"));
    auto settled = settle_review(conn, item_id, key, "failed", msg);
    if (!settled) return {false, settled.error().message};
    if (!*settled) return {false, "此項目不需要讀回確認"};
    return {false, msg};
  }
  auto settled = settle_review(conn, item_id, key, "verified",
                               "已由人工啟動讀回確認：人員參數與別名相符",
                               [&] { return store_readback_evidence(conn, *plan, *e); });
  if (!settled) return {false, settled.error().message};
  if (!*settled) return {false, "此項目不需要讀回確認"};
  return {true, "已確認：卡機資料正確，這筆已完成。沒有重新寫入。"};
}

Result<std::string> reconcile_review_items(db::Connection& conn, std::int64_t job,
                                           std::string_view key) {
  VEKO_TRY_ASSIGN(auto items, review_items(conn, job, key));
  if (items.empty()) return fail("這台卡機沒有需要讀回核對的項目");
  // Results are discarded so that one unreachable item does not stop the rest; the stored states
  // below tell what happened.
  for (const auto& item : items) {
    if (item.kind == "person") {
      (void)confirm_apply_readback(conn, job, item.user_no, key);
    } else if (item.kind == "clear") {
      (void)reconcile_clear(conn, item, key);
    } else if (item.kind == "clock" || item.kind == "timezones" || item.kind == "holidays" ||
               item.kind == "lift") {
      (void)reconcile_config(conn, item, key);
    }
  }
  std::size_t same = 0, different = 0, unreadable = 0;
  // Counts from the database, so items settled by someone else meanwhile are included. Final
  // states verified, failed and review give 1 matched, 1 different and 1 unreadable.
  for (const auto& item : items) {
    VEKO_TRY_ASSIGN(std::string s, state_of(conn, item.id));
    if (s == "verified" || s == "resolved") ++same;
    else if (s == "failed") ++different;
    else ++unreadable;
  }
  return fmt::format(
      "讀回核對：{} 筆相符；{} 筆不同（未寫入，需要時再按套用）；{} 筆無法讀取（仍需處理）", same,
      different, unreadable);
}

}  // namespace veko::event
