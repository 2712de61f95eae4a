/*
 * Writes a 701 import plan into the database in one transaction. apply_701_folder runs the steps
 * in a fixed order: zones, holidays, controllers, persons, dropped cards, events and punches; the
 * first error returns before the commit. The update flag decides whether existing zones, holidays
 * and persons are written again, while controllers, events and punches are only added when
 * missing. The counts of added, updated and kept entries make up the closing message.
 */
#include <fmt/format.h>

#include <set>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "core/device_key.h"
#include "event/fault_point.h"
#include "event/roveva_events.h"
#include "holidays.h"
#include "legacy_migration/persons.h"
#include "legacy_migration/plan.h"
#include "people/person_save.h"
#include "roveva.h"
#include "timezones.h"

namespace veko::legacy_migration {
namespace {

// Columns handed to the person save under their own names. Others are ignored, except roveva_mode
// and time_zone, which apply_persons reads separately.
const std::set<std::string, std::less<>> kPersonFields = {"user_no", "name",  "emp_id", "alias",   "card",
                                                           "pin",     "phone", "email",  "address", "car_no"};

// kept covers entries already present and also those that could not be used, such as a holiday
// without a valid date.
struct Counts {
  std::size_t fresh = 0, updated = 0, kept = 0;
};

Result<Counts> apply_zones(db::Connection& conn, const ImportPlan& plan, bool update) {
  Counts c;
  if (!plan.data.zones) return c;
  for (const auto& z : *plan.data.zones) {
    VEKO_TRY_ASSIGN(auto exists, conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM time_zones WHERE idx=?1)",
                                                                static_cast<std::int64_t>(z.idx)));
    // Without update an existing zone stays as it is, even if the plan holds other times for it.
    if (exists && !update) {
      ++c.kept;
      continue;
    }
    protocol::TimeZone tz{z.idx, z.holiday, static_cast<std::uint8_t>(z.link), static_cast<std::uint8_t>(z.level), z.days};
    VEKO_TRY(timezones::save_time_zone_rows(conn, z.idx, fmt::format("701 時段 {:02}", z.idx), tz));
    ++(exists ? c.updated : c.fresh);
  }
  return c;
}

// Each (month, day) in the twelve months from the first of this month.
Result<Counts> apply_holidays(db::Connection& conn, const ImportPlan& plan, bool update) {
  Counts c;
  if (!plan.data.holidays) return c;
  const std::string today = today_text();
  const int year = std::stoi(today.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(today.substr(5, 2)));
  for (const auto& [m, d] : *plan.data.holidays) {
    // Imported holidays have no year. Months before the current one move to the next year: in
    // July, 06/15 falls in the next year, while 07/01 stays in this one even when it is already
    // past.
    auto date = date_from_ymd(m < month ? year + 1 : year, m, d);
    // A day that gives no date in the chosen year counts as kept and does not stop the import.
    if (!date) {
      ++c.kept;
      continue;
    }
    const std::string text = fmt::format("{:04}-{:02}-{:02}", date->year(), date->month(), date->day());
    VEKO_TRY_ASSIGN(auto exists,
                    conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM holiday_dates WHERE date=?1)", text));
    if (exists && !update) {
      ++c.kept;
      continue;
    }
    VEKO_TRY(holidays::insert_holiday_dates(conn, {{*date, std::optional<std::string>("701 假日")}}));
    ++(exists ? c.updated : c.fresh);
  }
  return c;
}

Result<Counts> apply_controllers(db::Connection& conn, const ImportPlan& plan) {
  Counts c;
  VEKO_TRY(create_legacy_batch_devices_table(conn));
  // A temp table lives as long as its connection, so rows of an earlier import on it must go
  // before this batch is listed.
  VEKO_TRY(conn.execute("DELETE FROM temp.legacy_701_batch_devices"));
  for (const auto& k : plan.data.controllers) {
    const std::string key = device_key(k.address, static_cast<std::uint8_t>(k.node));
    // New controllers start with retired_at set and the model unconfirmed; the closing message
    // tells the operator to enable them after detection. An existing key is ignored and counts as
    // kept, with its name and address unchanged.
    VEKO_TRY_ASSIGN(int added, conn.execute("INSERT OR IGNORE INTO configured_devices(device_key,address,node,name,model,"
                                            "retired_at,model_confirmed) VALUES(?1,?2,?3,?4,'E',datetime('now'),0)",
                                            key, k.address, static_cast<std::int64_t>(k.node), k.name));
    // Existing controllers are listed too, so the table covers the whole batch and not just the
    // new rows.
    VEKO_TRY(conn.execute("INSERT OR IGNORE INTO temp.legacy_701_batch_devices(device_key) VALUES(?1)", key));
    ++(added ? c.fresh : c.kept);
  }
  if (c.fresh > 0) VEKO_TRY(conn.execute("INSERT OR IGNORE INTO device_config_meta(id) VALUES(1)"));
  // These have no connection setting, so area and node identify them. Importing again refreshes
  // the name instead of failing on the duplicate.
  for (const auto& u : plan.data.unbound)
    VEKO_TRY(conn.execute("INSERT INTO legacy_unbound_controllers(area,node,name) VALUES(?1,?2,?3) "
                          "ON CONFLICT(area,node) DO UPDATE SET name=excluded.name",
                          static_cast<std::int64_t>(u.area), static_cast<std::int64_t>(u.node), u.name));
  return c;
}

// Every prepared row through the person save of the people page, in this transaction.
Result<std::string> apply_persons(db::Connection& conn, const ImportPlan& plan, bool update, std::int64_t actor) {
  if (!plan.data.users_csv) return std::string("未選取人員檔");
  VEKO_TRY_ASSIGN(auto rows, people_import::parse_csv_text(*plan.data.users_csv));
  Counts c;
  VEKO_TRY_ASSIGN(auto all, roveva::all_group_id(conn));
  const std::int64_t all_group = all.value_or(0);
  // Without a user number column each row is skipped below, because csv_cell_number gives nothing
  // for a missing column.
  const auto c_user = rows.empty() ? std::nullopt : csv_column(rows[0], {"user_no", "用戶位置", "位置編號"});
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto u = csv_cell_number(rows[i], c_user);
    if (!u) continue;
    VEKO_TRY_ASSIGN(auto exists, conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", *u));
    if (exists && !update) {
      ++c.kept;
      continue;
    }
    // The person fields; access rights stay those of a new person here, since the
    // 701 door groups have no mapping to this system's groups in this step.
    people::FormMap form;
    for (std::size_t col = 0; col < rows[0].size() && col < rows[i].size(); ++col) {
      const std::string key(people_import::trim_unicode_space(rows[0][col]));
      if (!rows[i][col].empty() && kPersonFields.contains(key)) form[key] = rows[i][col];
    }
    const auto mode = csv_cell_number(rows[i], csv_column(rows[0], {"roveva_mode"}));
    const auto zone = csv_cell_number(rows[i], csv_column(rows[0], {"time_zone"}));
    // A missing or out-of-range cell falls back to mode 1 or zone 0: mode 7 becomes 1, zone 63 is
    // kept and zone 64 becomes 0.
    form.emplace("roveva_mode", fmt::format("{}", mode && *mode >= 0 && *mode <= 3 ? *mode : 1));
    form.emplace("zone", fmt::format("{}", zone && *zone >= 0 && *zone <= 63 ? *zone : 0));
    form.emplace("group_id", fmt::format("{}", all_group));
    form.emplace("fp_card_omit", std::string(1, '1'));
    form.emplace("card_fp_omit", std::string(1, '1'));
    auto saved = people::save_person_in(conn, form, fmt::format("{}", actor));
    // One refused person fails the whole import, since this error reaches apply_701_folder before
    // its commit.
    if (!saved) return fail(fmt::format("人員 #{}：{}", *u, saved.error().message));
    ++(exists ? c.updated : c.fresh);
  }
  return fmt::format("人員：新增 {} 位、更新 {} 位、保留現況 {} 位。", c.fresh, c.updated, c.kept);
}

Result<Counts> apply_events(db::Connection& conn, const ImportPlan& plan, std::int64_t actor) {
  Counts c;
  const auto& events = plan.data.events;
  if (events.empty()) return c;
  VEKO_TRY_ASSIGN(auto keys, legacy::existing_event_keys(conn, events));
  for (const auto& e : events) {
    auto key = legacy::event_key(e);
    if (keys.contains(key)) {
      ++c.kept;
      continue;
    }
    VEKO_TRY_ASSIGN(bool stored, event::record_roveva_event(conn, e, std::nullopt, "701Savelo.msg"));
    if (!stored) {
      ++c.kept;
      continue;
    }
    // Remembering the key makes a second copy of the event in the same plan count as kept.
    keys.insert(std::move(key));
    // Runs only for events inserted just now; those found by key are left untouched.
    VEKO_TRY(legacy::fix_imported_event(conn, e, plan.data.alias_only, plan.data.received, plan.data.door_names));
    ++c.fresh;
  }
  // Written even when no event was new; only an empty event list leaves no audit row.
  VEKO_TRY(auth::write_audit(conn, actor, "701savelo_msg_import",
                             fmt::format("events={};inserted={};existing={}", events.size(), c.fresh, c.kept), "ok"));
  return c;
}

Result<Counts> apply_punches(db::Connection& conn, const ImportPlan& plan, std::int64_t actor) {
  Counts c;
  if (plan.data.punch_csv.empty()) return c;
  for (const auto& p : plan.punches) {
    VEKO_TRY_ASSIGN(bool added, event::insert_punch(conn, p.user_no, p.date, p.time, "701Savelo.dut"));
    ++(added ? c.fresh : c.kept);
  }
  VEKO_TRY(auth::write_audit(conn, actor, "701savelo_dut_import",
                             fmt::format("rows={};inserted={}", plan.punches.size(), c.fresh), "ok"));
  return c;
}

}  // namespace

Result<std::string> apply_701_folder(db::Connection& conn, const ImportPlan& plan, bool update, std::int64_t actor) {
  const auto& d = plan.data;
  // Special holidays alone are not enough to start an import, because they are counted in the
  // closing message but not written.
  if (!d.users_csv && !d.zones && !d.holidays && d.controllers.empty() && d.unbound.empty() && d.events.empty() &&
      d.punch_csv.empty() && plan.dropped_cards.empty())
    return fail("沒有可匯入的資料，請先選擇來源資料夾並掃描");
  // Immediate mode takes the write lock up front, so no other connection can change what the steps
  // look up before they write.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(Counts zones, apply_zones(conn, plan, update));
  VEKO_TRY_ASSIGN(Counts holidays, apply_holidays(conn, plan, update));
  VEKO_TRY_ASSIGN(Counts controllers, apply_controllers(conn, plan));
  VEKO_TRY_ASSIGN(std::string persons, apply_persons(conn, plan, update, actor));
  // One row per person: a later import replaces the card and its owner and renews the time.
  for (const auto& dc : plan.dropped_cards)
    VEKO_TRY(conn.execute("INSERT INTO legacy_card_dropped(user_no,card,owner) VALUES(?1,?2,?3) ON CONFLICT(user_no) "
                          "DO UPDATE SET card=excluded.card,owner=excluded.owner,created_at=datetime('now')",
                          dc.user_no, dc.card, dc.owner));
  VEKO_TRY_ASSIGN(Counts events, apply_events(conn, plan, actor));
  VEKO_TRY_ASSIGN(Counts punches, apply_punches(conn, plan, actor));
  // Here the rows of all steps are written but not yet committed.
  event::fault_point("legacy_apply_written");
  VEKO_TRY(tx.commit());

  std::string devices;
  if (!d.controllers.empty())
    devices = fmt::format("\n卡機：新增 {} 台、已存在略過 {} 台。新增的卡機先設為停用，到「切換到 Veko」頁唯讀偵測型號後再啟用；沒有寫入任何卡機。",
                          controllers.fresh, controllers.kept);
  if (!d.unbound.empty())
    devices += fmt::format("\n另有 {} 台卡機在這台電腦找不到 701 連線設定（從別台電腦拷貝的資料夾），請到「切換到 Veko」頁補上 IP 或 COM。",
                           d.unbound.size());
  return fmt::format(
      "{}\n歷史通行事件：新增 {} 筆、已存在略過 {} 筆。每日考勤打卡：新增 {} 筆、已存在略過 {} 筆。701 通行時段：新增 {} 個、更新 {} "
      "個、保留現況 {} 個。一般假日：新增 {} 個、更新 {} 個、保留現況 {} 個。特殊假日：不匯入（{} 個）。人員、設定、事件與考勤資料已在同一交易完成；沒有寫入任何卡機。{}",
      persons, events.fresh, events.kept, punches.fresh, plan.punches.size() - punches.fresh, zones.fresh, zones.updated,
      zones.kept, holidays.fresh, holidays.updated, holidays.kept,
      d.special_holidays ? d.special_holidays->size() : 0, devices);
}

}  // namespace veko::legacy_migration
