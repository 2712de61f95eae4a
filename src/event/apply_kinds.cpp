/*
 * Carries out one claimed apply item: picks the procedure by the item's kind, talks to the
 * controller and returns a state with a message. Each procedure resolves the device key to an
 * active controller and compares what the controller holds with what it should hold, so a match
 * ends as `verified` without a write. Definite mismatches end as `failed`, while write outcomes
 * that stay unknown end as `review` and are not sent again. The purge also polls a process-wide
 * set of stopped job ids between its controller steps. The helpers further down do the slot reads,
 * the clearing and the bookkeeping rows.
 */
#include "event/apply_kinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "clock/datetime.h"
#include "core/device_key.h"
#include "event/apply_config.h"
#include "lift.h"
#include "event/apply_runner.h"
#include "event/clock_sync.h"
#include "event/controller_readback.h"
#include "event/fault_point.h"
#include "protocol/frame.h"
#include "server/device_params.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using server::WriteOutcome;

// Ids of jobs that were asked to stop. `mu` guards every access to `jobs`, because a request can
// come from a thread other than the one running the item.
struct StopRequests {
  std::mutex mu;
  std::set<std::int64_t> jobs;
};
// The set is built on first use and lives in memory only, so requests do not outlast the process.
// The reference comes back unlocked; callers must take `mu` before touching `jobs`.
StopRequests& stop_requests() {
  static StopRequests s;
  return s;
}

ItemOutcome out(std::string_view state, std::string msg) {
  return ItemOutcome{std::string(state), std::move(msg)};
}

// Both values must be all ones. Without this test such a slot would pass the occupied check of the
// purge scan, since 255 is above 63 and not zero. Mode 255 with card 1234 still counts as
// occupied.
bool erased_pattern(std::uint8_t mode_byte, std::uint32_t card) {
  return mode_byte == 255 && card == 0xFFFFFFFFu;
}

// ---- clear ----
// Records a proven removal in one short transaction that re-checks the rows it
// changes: the item must still be running, and only unverified removals flip.
ItemOutcome record_clear(db::Connection& conn, const ItemRef& item, bool was_empty) {
  // Immediate mode takes SQLite's write lock at the start, so no other writer can change the item
  // between the state check below and the updates.
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  if (!tx) return out("failed", "移除結果未存妥，請讀回核對");
  auto state =
      conn.query_optional<std::string>("SELECT state FROM apply_items WHERE id=?1", item.id);
  // Covers a failed query, a missing row and an item that left `running` while the controller was
  // being worked on. In each case the removal is not recorded as proven.
  if (!state || !*state || **state != "running") return out("failed", "移除結果未存妥，請讀回核對");
  if (!insert_upload_attempt_row(conn, item.device_key, item.user_no))
    return out("failed", "移除結果未存妥，請讀回核對");
  if (!conn.execute(
          "UPDATE pending_clear SET state='verified' WHERE user_no=?1 AND device_key=?2 AND "
          "state!='verified'",
          item.user_no, item.device_key))
    return out("failed", "已從卡機移除，但結果沒有存好；再按一次「同步卡機」");
  if (!tx->commit()) return out("failed", "移除結果未存妥，請讀回核對");
  // Only the message depends on `was_empty`; a slot found empty settles the pending removal just
  // as a fresh clear does.
  if (was_empty) return out("verified", fmt::format("{}：此位置已清空；本次未寫入", kHeldPrefix));
  return out("verified", "已從卡機移除");
}

// Checks the database first, then the controller, and opens the recording transaction only after
// the slot is proven empty. The card lookup tells a query error, which fails the item, from a
// missing user row, which lets the removal go on.
ItemOutcome run_clear(db::Connection& conn, const ItemRef& item) {
  auto card = conn.query_optional<std::int64_t>(
      "SELECT COALESCE(card_tag,0) FROM users WHERE user_no=?1", item.user_no);
  if (!card) return out("failed", "無法核對人員資料，尚未傳送");
  // A card number at this position means it is in use again, and clearing it would remove a
  // current user.
  if (*card && **card != 0) return out("skipped", "此位置已有卡號，請重新核對後再移除");
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，沒有移除");
  // Must come before the narrowing cast: 65537 would otherwise turn into position 1 and clear
  // somebody else.
  if (item.user_no < 1 || item.user_no > 65535) return out("failed", "用戶位置無效，沒有移除");
  const auto pos = static_cast<std::uint16_t>(item.user_no);
  auto empty = read_slot_empty(dev->h(), dev->address, dev->node, pos);
  // An unreadable slot is neither empty nor occupied, so nothing is sent and the item waits for a
  // person to decide.
  if (!empty) return out("review", "移除前讀回失敗，尚未寫入；請確認連線後按「再確認一次」");
  // The clear runs only for an occupied slot. One that is already empty goes straight on to the
  // record.
  if (!*empty && !clear_and_verify_user(dev->h(), dev->address, dev->node, pos))
    return out("failed", "移除後尚未讀回核對相符；請按「再確認一次」，不會自動重送");
  // Marks the point where the controller is proven empty but the database does not know it yet; it
  // is also reached when no clear was needed.
  fault_point("apply_clear_sent");
  return record_clear(conn, item, *empty);
}

// ---- purge ----
struct PurgeScan {
  // Occupied positions in ascending order. The list is incomplete when `ended` is set and must not
  // be used for clearing then.
  std::vector<std::uint32_t> in_use;
  // Holds the item's final outcome when the scan was stopped or a read failed; empty after a full
  // scan.
  std::optional<ItemOutcome> ended;
};

// Reads the inclusive range `first` to `last` in batches of 4 on H and 10 on E, collecting
// occupied positions. It only reads, which is why its messages can say that nobody was cleared.
PurgeScan scan_positions(db::Connection& conn, const ItemRef& item, const ActiveController& dev,
                         std::uint32_t first, std::uint32_t last) {
  PurgeScan scan;
  const std::uint32_t step = dev.h() ? 4 : 10;
  std::uint32_t mark = first;
  std::uint32_t shown = first;
  // `pos` is 32 bits wide on purpose: with `last` at 65535, a 16-bit counter would wrap to 0 and
  // the loop would not end.
  for (std::uint32_t pos = first; pos <= last;) {
    // Moves the displayed position only about every 50 slots, while the stop check below still
    // runs for each batch. From position 1 on E, the text keeps showing 1 until the batch at 51.
    if (pos >= mark) {
      shown = pos;
      mark = pos + 50;
    }
    if (!update_item_progress(conn, item.id, fmt::format("讀取卡機用戶位置 {}／{}", shown, last))) {
      // `pos` is the next unread position, so the last one read is `pos - 1`: a stop before the
      // batch at 21 reports 20. The test for 0 prevents unsigned wraparound.
      scan.ended = out("cancelled", fmt::format("已停止：讀到用戶位置 {}，還沒清除任何人",
                                                pos == 0 ? 0 : pos - 1));
      return scan;
    }
    // Shortens the last batch so it does not read past `last`. On E, the range 1 to 25 is read as
    // 10, 10 and then min(10, 25 - 21 + 1) = 5.
    const unsigned count = static_cast<unsigned>(std::min(step, last - pos + 1));
    const auto at = static_cast<std::uint16_t>(pos);
    if (!dev.h()) {
      auto users = server::read_users_e_locked(dev.address, dev.node, at, count);
      if (!users) {
        // On E a failed batch ends the whole scan; there is no single-slot retry as on H.
        scan.ended =
            out("failed", fmt::format("讀取卡機用戶位置 {} 起失敗；這次沒有清除任何人", pos));
        return scan;
      }
      // A mode above 63 means occupied, the counterpart of the `mode < 64` condition in
      // `empty_e_slot`. Mode 63 is passed over, mode 64 is listed.
      for (std::size_t i = 0; i < users->size(); ++i)
        if ((*users)[i].mode > 63 && !erased_pattern((*users)[i].mode, (*users)[i].card_tag))
          scan.in_use.push_back(pos + static_cast<std::uint32_t>(i));
      pos += count;
      continue;
    }
    auto many = server::read_users_multi_h(dev.address, dev.node, at, count);
    // A batch counts only if it is complete, because each entry's position is derived from its
    // index. An error or a short answer falls through to the single read.
    if (many && many->size() == count) {
      for (std::size_t i = 0; i < many->size(); ++i)
        if ((*many)[i].option1 != 0 && !erased_pattern((*many)[i].option1, (*many)[i].card_tag))
          scan.in_use.push_back(pos + static_cast<std::uint32_t>(i));
      pos += count;
      continue;
    }
    // Reads just this position, then lets the next round try a batch again. If the batch at 9
    // fails, slot 9 is read alone and the next batch starts at 10.
    auto one = server::read_user_h_locked(dev.address, dev.node, at);
    if (!one) {
      scan.ended = out("failed", fmt::format("讀取卡機用戶位置 {} 失敗；這次沒有清除任何人", pos));
      return scan;
    }
    if (one->option1 != 0 && !erased_pattern(one->option1, one->card_tag))
      scan.in_use.push_back(pos);
    pos += 1;
  }
  return scan;
}

// Removes users the controller holds but the database does not. The whole range is scanned before
// the first clear, so a stop or read error during the scan leaves the controller unchanged.
ItemOutcome run_purge(db::Connection& conn, const ItemRef& item) {
  // `lift_to` serves here as the end of the position range. The nested optionals keep apart a
  // failed query, a missing row and a NULL column.
  auto lift_to = conn.query_optional<std::optional<std::int64_t>>(
      "SELECT lift_to FROM apply_items WHERE id=?1", item.id);
  if (!lift_to) return out("failed", lift_to.error().message);
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，沒有清除");
  const std::int64_t first = std::max<std::int64_t>(item.user_no, 1);
  // Without a `lift_to` value the range is the single position `user_no`. For example, `user_no` 0
  // with `lift_to` 70000 gives 1 to 65535, and `user_no` 0 with NULL gives an end of 0, which the
  // next check rejects.
  const std::int64_t last =
      std::min<std::int64_t>(*lift_to && **lift_to ? ***lift_to : item.user_no, 65535);
  if (last < first) return out("skipped", "用戶位置範圍無效，沒有清除");
  PurgeScan scan = scan_positions(conn, item, *dev, static_cast<std::uint32_t>(first),
                                  static_cast<std::uint32_t>(last));
  if (scan.ended) return *scan.ended;

  // Loaded after the scan, so a person saved to the database while the controller was being read
  // still counts as known.
  std::set<std::uint32_t> known;
  auto st = conn.prepare("SELECT user_no FROM users WHERE user_no BETWEEN ?1 AND ?2");
  if (!st) return out("failed", "讀取軟體人員失敗；沒有清除");
  st->bind_all(first, last);
  // A failed read must end the item: with a missing or partial `known` set, legitimate users would
  // look foreign and be cleared.
  if (!st->each_row(
          [&](db::Statement& r) { known.insert(static_cast<std::uint32_t>(r.int64(0))); }))
    return out("failed", "讀取軟體人員失敗；沒有清除");
  std::vector<std::uint32_t> foreign;
  for (std::uint32_t pos : scan.in_use)
    if (!known.contains(pos)) foreign.push_back(pos);
  if (foreign.empty())
    return out("verified",
               fmt::format("{}：用戶位置 {}～{} 沒有軟體以外的人", kHeldPrefix, first, last));

  // A position that fails does not end the loop; the remaining ones are still tried, each once.
  std::vector<std::uint32_t> cleared, failed;
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    // The stop check comes before each clear, so a removal already under way is finished and
    // counted before the item ends.
    if (!update_item_progress(
            conn, item.id,
            fmt::format("清除卡機上軟體沒有的人 {}／{} 位", i + 1, foreign.size()))) {
      if (cleared.empty() && failed.empty()) return out("cancelled", "已停止，還沒清除任何人");
      std::string tail = failed.empty() ? "" : fmt::format("，{} 位沒清成功", failed.size());
      return out("cancelled", fmt::format("已停止：已清除 {} 位{}", cleared.size(), tail));
    }
    bool ok = clear_and_verify_user(dev->h(), dev->address, dev->node,
                                    static_cast<std::uint16_t>(foreign[i]));
    (ok ? cleared : failed).push_back(foreign[i]);
  }
  // A single failed position makes the whole item `failed`, and the message then lists the cleared
  // positions too. A later run scans afresh, so it only finds what is still occupied.
  if (failed.empty())
    return out("verified", fmt::format("已清除卡機上軟體沒有的 {} 位：{}", cleared.size(),
                                       summarize_positions(cleared)));
  std::string done =
      cleared.empty() ? "" : fmt::format("（已清除 {}）", summarize_positions(cleared));
  return out(
      "failed",
      fmt::format(
          "卡機上軟體沒有的 {} 位，用戶位置 {} 沒清成功{}；確認卡機有電、網路有通，再同步一次",
          foreign.size(), summarize_positions(failed), done));
}

// ---- clock ----
ItemOutcome run_clock(db::Connection& conn, const ItemRef& item) {
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，未傳送");
  auto reading = server::read_clock_locked(dev->address, dev->node);
  if (!reading) return out("failed", "寫入前讀取卡機時鐘失敗；未寫入");
  // When no drift can be computed, the tolerance check is skipped and the clock is written.
  if (auto drift = controller_clock_drift(*reading)) {
    (void)save_clock_reading(conn, item.device_key, *reading);
    // Two seconds either way count as equal: a drift of -2 ends here, while 3 leads to a write.
    if (*drift >= -2 && *drift <= 2)
      return out("verified",
                 fmt::format("{}：卡機時鐘與電腦相差 {} 秒；本次未寫入", kHeldPrefix, *drift));
  }
  ClockWrite w = write_controller_clock(dev->address, dev->node);
  // A refusal is checked before the outcome, because it has its own reason to report and means the
  // clock was not set.
  if (w.refused) return out("failed", fmt::format("未校時：{}", *w.refused));
  // The read-back is stored whatever the outcome, so after a mismatch the saved reading still
  // shows what the controller really holds.
  if (w.read_back) (void)save_clock_reading(conn, item.device_key, *w.read_back);
  if (w.outcome == WriteOutcome::Verified) return out("verified", "已校時並讀回核對相符");
  if (w.outcome == WriteOutcome::Mismatch)
    return out("failed", "校時後讀回與電腦時間不符；未自動重寫");
  // Neither verified nor mismatched: the controller may or may not have taken the time, so a
  // person has to read it back.
  return out("review",
             fmt::format("校時{}；未重送，請按「讀回核對」", verify_outcome_text(w.outcome)));
}

// ---- time zones ----
ItemOutcome run_timezones(db::Connection& conn, const ItemRef& item) {
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，未傳送");
  // Checked before any zone is read or written, so a violation leaves the controller's table
  // untouched.
  if (auto limit = check_h_zone_limit(conn, dev->h()); !limit)
    return out("failed", limit.error().message);
  auto zones = load_time_zones(conn);
  if (!zones)
    return out("failed", fmt::format("無法讀取電腦端時段：{}；未寫入", zones.error().message));
  std::vector<std::string> unsupported;
  std::size_t written = 0, matching = 0;
  // Handles one zone at a time and stops at the first problem, leaving earlier zones written. A
  // later run compares again and counts those as matching, so they are not written twice.
  for (const auto& tz : *zones) {
    // H controllers take indexes below 12 here. Higher ones are skipped without failing the item
    // and named in the final message.
    if (dev->h() && tz.index >= 12) {
      unsupported.push_back(std::to_string(tz.index));
      continue;
    }
    auto held = zone_matches(*dev, tz);
    if (!held)
      return out("failed",
                 fmt::format("時段 {} 寫入前讀取失敗；此筆與之後未寫入（已寫入並核對 {} 筆）",
                             tz.index, written));
    if (*held) {
      ++matching;
      continue;
    }
    WriteOutcome o = dev->h() ? server::write_timezone_h(dev->address, dev->node, tz.index, tz)
                              : server::write_timezones_e(dev->address, dev->node,
                                                          static_cast<std::uint8_t>(tz.index), tz);
    // Only writes proven by read-back are counted, so the number in a later failure message can be
    // relied on.
    if (o == WriteOutcome::Verified) {
      ++written;
      continue;
    }
    if (o == WriteOutcome::Mismatch)
      return out("failed", fmt::format("時段 {} {}", tz.index, verify_outcome_text(o)));
    return out("review", fmt::format("時段 {} {}；未重送，請按「讀回核對」", tz.index,
                                     verify_outcome_text(o)));
  }
  (void)record_config_applied(conn, item.device_key, "timezones", time_zones_fingerprint(*zones));
  (void)release_retired_zone_numbers(conn);
  // Reached only when each supported zone matched or was verified; the note keeps a `verified`
  // result from hiding the zones left out.
  std::string note = unsupported.empty() ? ""
                                         : fmt::format("；H 系列不支援時段 {}，未寫入",
                                                       fmt::join(unsupported, "、"));
  if (written > 0)
    return out("verified", fmt::format("已寫入 {} 筆時段並讀回核對；{} 筆相符未寫入{}", written,
                                       matching, note));
  return out("verified",
             fmt::format("{}：時段 {} 筆皆相符；本次未寫入{}", kHeldPrefix, matching, note));
}

// ---- holidays ----
ItemOutcome run_holidays(db::Connection& conn, const ItemRef& item) {
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，未傳送");
  // `window` holds the holidays of the whole period, `list` the ones meant for the controller. The
  // comparison and the write use `list`; the fingerprint and the truncation note use `window`.
  auto window = holiday_days_window(conn);
  if (!window)
    return out("failed", fmt::format("無法讀取電腦端假日：{}；未寫入", window.error().message));
  auto list = holiday_days_for_device(conn);
  if (!list)
    return out("failed", fmt::format("無法讀取電腦端假日：{}；未寫入", list.error().message));
  const std::string fp = holidays_fingerprint(*window);
  std::string note;
  if (window->size() > list->size())
    note = fmt::format("（12 個月內共 {} 天，卡機容量 {} 天，只寫最近的 {} 天）", window->size(),
                       kControllerHolidays, kControllerHolidays);
  auto held = holidays_match(*dev, *list);
  if (!held) return out("failed", "寫入前讀取假日表失敗；未寫入");
  // A matching table is recorded as applied as well, so the database catches up even though
  // nothing was written.
  if (*held) {
    (void)record_config_applied(conn, item.device_key, "holidays", fp);
    return out("verified",
               fmt::format("{}：假日 {} 筆相符；本次未寫入{}", kHeldPrefix, list->size(), note));
  }
  // The table is compared and written as a whole, so one differing day rewrites the entire list.
  WriteOutcome o = dev->h() ? server::write_holidays_h(dev->address, dev->node, *list, list->size())
                            : server::write_holidays_e(dev->address, dev->node, *list);
  if (o == WriteOutcome::Verified) {
    (void)record_config_applied(conn, item.device_key, "holidays", fp);
    return out("verified", fmt::format("已寫入假日 {} 筆並讀回核對{}", list->size(), note));
  }
  if (o == WriteOutcome::Mismatch)
    return out("failed", fmt::format("假日表{}", verify_outcome_text(o)));
  return out("review", fmt::format("假日表{}；未重送，請按「讀回核對」", verify_outcome_text(o)));
}

// ---- lift ----
struct LiftScope {
  // Inclusive end of the range that starts at the item's `user_no`; without a value the range is
  // that one position.
  std::optional<std::int64_t> to;
  // No value means no filter inside the range. An empty set is different: it lets no user through.
  std::optional<std::set<std::uint32_t>> listed;
};

// Returns no value only when the item's row cannot be read. A `user_no` of 0 or less means the
// whole controller and needs no query.
std::optional<LiftScope> lift_scope(db::Connection& conn, const ItemRef& item) {
  LiftScope scope;
  if (item.user_no <= 0) return scope;
  auto st = conn.prepare("SELECT lift_to,lift_users FROM apply_items WHERE id=?1");
  if (!st) return std::nullopt;
  st->bind_all(item.id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  scope.to = st->opt_int64(0);
  if (auto users = st->opt_text(1)) {
    std::set<std::uint32_t> listed;
    std::string_view rest = *users;
    // Splits a comma-separated list, skipping empty pieces and merging duplicates: "3,7,,7" gives
    // {3, 7}. The last piece has no comma, so `substr` takes the rest and the loop breaks.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string piece(rest.substr(0, comma));
      if (!piece.empty())
        listed.insert(static_cast<std::uint32_t>(std::strtoul(piece.c_str(), nullptr, 10)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    scope.listed = std::move(listed);
  }
  return scope;
}

// Whole-controller runs get no prefix. Position 5 with `to` 9 gives "用戶 5～9，"; a list holding only
// 7 gives "用戶 7，", and longer lists show just their count.
std::string lift_scope_text(const ItemRef& item, const LiftScope& scope) {
  if (item.user_no <= 0) return "";
  if (!scope.listed)
    return fmt::format("用戶 {}～{}，", item.user_no, scope.to.value_or(item.user_no));
  if (scope.listed->size() == 1) return fmt::format("用戶 {}，", *scope.listed->begin());
  return fmt::format("{} 位用戶，", scope.listed->size());
}

// Writes floor masks in blocks of eight positions, each read, compared, written if different and
// recorded before the next one starts.
ItemOutcome run_lift(db::Connection& conn, const ItemRef& item) {
  auto dev = active_device_by_key(conn, item.device_key);
  if (!dev) return out("skipped", "卡機已停用或不在設定內，未傳送");
  if (!dev->h()) return out("skipped", "E 系列電梯樓層尚未真機驗證，未寫入");
  auto bits = lift::lift_floor_bits(conn, item.device_key);
  if (!bits) return out("failed", fmt::format("無法計算樓層：{}；未寫入", bits.error().message));
  auto scope = lift_scope(conn, item);
  if (!scope) return out("failed", "無法計算樓層：讀不到項目範圍；未寫入");
  std::vector<lift::PositionMask> users;
  for (const auto& um : *bits) {
    if (item.user_no > 0) {
      // Both ends are inclusive, and a list narrows the range further instead of replacing it.
      if (um.first < item.user_no || um.first > scope->to.value_or(item.user_no)) continue;
      if (scope->listed && !scope->listed->contains(um.first)) continue;
    }
    users.push_back(um);
  }
  // Taken from the masks of all positions, not the filtered `users`, since it is stored as the
  // state of the whole controller.
  const std::string fingerprint = lift::lift_fingerprint_of(item.device_key, *bits);
  const std::size_t total = users.size();
  set_item_msg(conn, item.id, fmt::format("寫入樓層 0%（第 0／{} 位）", total));

  std::size_t done = 0, blocks_read = 0, blocks_written = 0;
  // The inner loop advances `i`. Grouping works on neighbours, so positions of one block must
  // stand next to each other in `users` to share a single read and write.
  for (std::size_t i = 0; i < users.size();) {
    // Integer division rounds down to the block start: position 13 gives 13 / 8 * 8 = 8, the block
    // 8 to 15.
    const std::uint32_t start = users[i].first / 8 * 8;
    std::vector<lift::PositionMask> block;
    while (i < users.size() && users[i].first / 8 * 8 == start) block.push_back(users[i++]);
    auto address = lift::lift_block_address(start);
    // An address error is folded into `bytes`, so the check below covers both cases and `address`
    // is dereferenced later only when valid.
    auto bytes = address ? server::read_eeprom_locked(dev->address, dev->node, *address, 32)
                         : fail(address.error());
    // The exact size matters because the bytes are copied into a fixed array of 32.
    if (!bytes || bytes->size() != 32)
      return out("failed", fmt::format("讀取第 {}～{} 位樓層失敗；這段起未寫入（已寫 {} 段）",
                                       start, start + 7, blocks_written));
    ++blocks_read;
    std::array<std::uint8_t, 32> read{};
    std::copy(bytes->begin(), bytes->end(), read.begin());
    auto payload = lift::lift_block_payload(read, start, block);
    // The payload is built from the bytes just read plus the wanted masks; if it equals what was
    // read, the write is skipped.
    if (payload != read) {
      WriteOutcome o = server::write_eeprom_h(dev->address, dev->node, *address, payload);
      if (o != WriteOutcome::Verified)
        return out(o == WriteOutcome::Mismatch ? "failed" : "review",
                   fmt::format("第 {}～{} 位樓層{}（已寫 {} 段）", start, start + 7,
                               verify_outcome_text(o), blocks_written));
      ++blocks_written;
    }
    // Recorded block by block, also for blocks that already matched, so a failure further on does
    // not lose what has been proven.
    if (auto rec = lift::record_lift_applied(conn, item.device_key, block); !rec)
      return out("review", fmt::format("樓層已核對，但電腦端紀錄失敗：{}", rec.error().message));
    done += block.size();
    // `total` cannot be 0 here because the loop body needs at least one user. Eight of 24 done
    // shows 8 * 100 / 24 = 33%.
    set_item_msg(conn, item.id,
                 fmt::format("寫入樓層 {}%（第 {}／{} 位）", done * 100 / total, done, total));
  }
  // A run limited to some users proves only their blocks, so it must not mark the whole
  // controller's lift configuration as applied.
  if (item.user_no <= 0)
    (void)conn.execute(
        "INSERT INTO device_config_applied(device_key,kind,fingerprint) VALUES(?1,'lift',?2)\n"
        "ON CONFLICT(device_key,kind) DO UPDATE SET fingerprint=?2,verified_at=datetime('now')",
        item.device_key, fingerprint);
  std::string scope_text = lift_scope_text(item, *scope);
  if (blocks_written > 0)
    return out("verified", fmt::format("{}樓層 {} 位：讀 {} 段、寫入 {} 段，讀回核對相符",
                                       scope_text, total, blocks_read, blocks_written));
  return out("verified", fmt::format("沒有變更：{}樓層 {} 位相符（讀 {} 段）；本次未寫入",
                                     scope_text, total, blocks_read));
}

}  // namespace

ItemOutcome run_item_kind(db::Connection& conn, const ItemRef& item) {
  if (item.kind == "clear") return run_clear(conn, item);
  if (item.kind == "purge") return run_purge(conn, item);
  if (item.kind == "clock") return run_clock(conn, item);
  if (item.kind == "timezones") return run_timezones(conn, item);
  if (item.kind == "holidays") return run_holidays(conn, item);
  if (item.kind == "lift") return run_lift(conn, item);
  // An unknown kind ends as `skipped` before any controller is contacted.
  return out("skipped", "不明的套用項目，未傳送");
}

// Finds the controller by recomputing the key of each active one. A failed listing and an unknown
// or inactive key both give no value, so callers cannot tell them apart.
std::optional<ActiveController> active_device_by_key(db::Connection& conn, std::string_view key) {
  auto controllers = server::list_active_devices(conn);
  if (!controllers) return std::nullopt;
  // A model other than "H" makes `h()` false, so such a controller is handled by the E branches.
  for (const auto& [address, node] : *controllers)
    if (device_key(address, node) == key)
      return ActiveController{address, node, server::device_model(conn, std::string(key))};
  return std::nullopt;
}

// Only sets a flag: the running item notices it at its next `update_item_progress`, so the stop is
// not immediate. Repeated requests have no further effect.
void request_apply_stop(std::int64_t job) {
  auto& s = stop_requests();
  std::lock_guard lock(s.mu);
  s.jobs.insert(job);
}

// An id stays in the set until it is erased here; left behind, it would stop any later progress
// check of the same job. Erasing an absent id does nothing.
void clear_apply_stop(std::int64_t job) {
  auto& s = stop_requests();
  std::lock_guard lock(s.mu);
  s.jobs.erase(job);
}

bool apply_stop_requested(std::int64_t job) {
  auto& s = stop_requests();
  std::lock_guard lock(s.mu);
  return s.jobs.contains(job);
}

// All four conditions must hold. The name has to consist of spaces (0x20), so a name of zero bytes
// does not count as empty, while the mode may be anything from 0 to 63.
bool empty_e_slot(const protocol::CtrlUserE& u, const protocol::Name16& name) {
  return u.card_tag == 0 && u.pin == 0 && u.mode < 64 &&
         std::all_of(name.begin(), name.end(), [](std::uint8_t b) { return b == 0x20; });
}

// An error means the state is unknown, which callers must not treat as "not empty". H needs one
// record that is entirely zero; E needs the user record and the name, fetched separately.
Result<bool> read_slot_empty(bool h_series, const std::string& address, std::uint8_t node,
                             std::uint16_t pos) {
  if (h_series) {
    VEKO_TRY_ASSIGN(auto u, server::read_user_h_locked(address, node, pos));
    return u.all_zero();
  }
  VEKO_TRY_ASSIGN(auto users, server::read_users_e_locked(address, node, pos, 1));
  VEKO_TRY_ASSIGN(auto names, server::read_names_e_locked(address, node, pos, 1));
  // Guards the `front()` calls, which are undefined on an empty container.
  if (users.size() != 1 || names.size() != 1) return fail("移除讀回筆數不符");
  return empty_e_slot(users.front(), names.front());
}

bool clear_device_user(const std::string& address, std::uint8_t node, std::uint16_t pos) {
  // Held across both requests so that no other holder of this controller's lock gets between the
  // record and its name. It is released on return, before the caller reads back.
  std::lock_guard lock(server::device_lock(address));
  protocol::CtrlUser empty;
  empty.user_addr = pos;
  bool person = server::acknowledged(
      server::device_request(address, protocol::build_person_frame(node, empty)));
  // Sent even when the record was not acknowledged, because both results are stored before they
  // are combined.
  bool name = server::acknowledged(server::device_request(
      address, protocol::build_name_frame(node, pos, protocol::pad_name16({}))));
  return person && name;
}

// True only for a proven empty slot. False covers a missing acknowledgement, a failed read-back
// and remaining data alike, so it does not show that the slot is unchanged.
bool clear_and_verify_user(bool h_series, const std::string& address, std::uint8_t node,
                           std::uint16_t pos) {
  if (h_series) {
    auto cleared = server::clear_user_h(address, node, pos);
    return cleared && *cleared;
  }
  // On E an acknowledgement alone is not proof; the record and the name are read again and tested.
  if (!clear_device_user(address, node, pos)) return false;
  auto users = server::read_users_e_locked(address, node, pos, 1);
  auto names = server::read_names_e_locked(address, node, pos, 1);
  return users && names && users->size() == 1 && names->size() == 1 &&
         empty_e_slot(users->front(), names->front());
}

// The row is built from the unretired identity at this position; without one the statement inserts
// nothing and still succeeds. It opens no transaction itself, so in `record_clear` it commits
// together with the pending-removal update.
Result<void> insert_upload_attempt_row(db::Connection& conn, std::string_view key,
                                       std::int64_t user_no) {
  VEKO_TRY(
      conn.execute("INSERT INTO "
                   "device_upload_attempts(device_key,user_no,person_id,preview_token,allowed,door_"
                   "bits,state,operation,"
                   "finished_at,fingerprint)\n"
                   "SELECT ?1,?2,id,'clear',0,0,'verified','readback',datetime('now'),'clear'\n"
                   "FROM person_identity WHERE user_no=?2 AND retired_at IS NULL",
                   key, user_no));
  return forget_retired_zone_refs(conn, user_no, key, 0, 0);
}

// Returns true to go on and false when the item's job was asked to stop. If the job id cannot be
// looked up, the work continues.
bool update_item_progress(db::Connection& conn, std::int64_t item_id, std::string_view msg) {
  set_item_msg(conn, item_id, msg);
  auto job =
      conn.query_optional<std::int64_t>("SELECT job_id FROM apply_items WHERE id=?1", item_id);
  return !(job && *job && apply_stop_requested(**job));
}

// The result is dropped on purpose: a progress text that could not be saved must not end work on
// the controller.
void set_item_msg(db::Connection& conn, std::int64_t item_id, std::string_view msg) {
  (void)conn.execute("UPDATE apply_items SET msg=?1,updated_at=datetime('now') WHERE id=?2", msg,
                     item_id);
}

// Any state other than `verified` counts as still pending, including removals that were tried and
// failed.
Result<bool> has_pending_clear(db::Connection& conn, std::int64_t user_no, std::string_view key) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM pending_clear WHERE user_no=?1 AND device_key=?2 AND "
      "state!='verified')",
      user_no, key);
}

// Keeps one row per controller and kind; applying again replaces the fingerprint and renews
// `verified_at`. The conflict clause needs a unique constraint on exactly those two columns.
Result<void> record_config_applied(db::Connection& conn, std::string_view key,
                                   std::string_view kind, std::string_view fingerprint) {
  VEKO_TRY(conn.execute(
      "INSERT INTO device_config_applied(device_key,kind,fingerprint) VALUES(?1,?2,?3)\n"
      "ON CONFLICT(device_key,kind) DO UPDATE SET fingerprint=?3,verified_at=datetime('now')",
      key, kind, fingerprint));
  return {};
}

std::string summarize_positions(const std::vector<std::uint32_t>& positions) {
  // Twenty positions are listed in full; with 21, the first 20 are followed by "等 21 位", a total
  // that includes those shown.
  if (positions.size() <= 20) return fmt::format("{}", fmt::join(positions, "、"));
  std::vector<std::uint32_t> first(positions.begin(), positions.begin() + 20);
  return fmt::format("{} 等 {} 位", fmt::join(first, "、"), positions.size());
}

}  // namespace veko::event
