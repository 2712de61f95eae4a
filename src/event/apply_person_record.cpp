/*
 * Reads a person's card, name and access rows, checks them, and derives one record per controller:
 * which door bits the access group opens there, which mode is sent and which lift floors apply.
 * Side data that the plan does not carry, such as the newest scan of each controller, is gathered
 * in a parallel list that only feeds the token. The token is computed last, over the finished
 * entries and these extras. The reads span several statements, so they describe one moment only
 * inside a transaction; build_person_apply supplies one and build_person_device_record leaves that
 * to its caller.
 */
#include "event/apply_person_record.h"

#include <fmt/format.h>

#include "core/device_key.h"
#include "db/people.h"
#include "event/apply_config.h"
#include "event/apply_token.h"
#include "lift.h"
#include "server/registry.h"

namespace veko::event {
namespace {

// Returned for every empty result of read_access_row, so it also covers a deleted group, an
// out-of-range mode or zone and a failed query.
constexpr std::string_view kNoAccessRow =
    "請先編輯並儲存通行狀態、門組與時段；既有人員不會自動套上新權限";

struct CardRow {
  std::uint32_t card = 0;
  std::uint16_t pin = 0;
  std::string alias;
};

struct AccessRow {
  std::uint8_t mode = 0, zone = 0, zone2 = 0;
  std::int64_t group_id = 0;
  std::string group_name;
  bool patrol = false, fp_card_omit = false, card_fp_omit = false, expire_enable = false,
       guest = false, pwd_change = false, antipassback = false;
  std::array<std::uint8_t, 3> expire{};
};

struct ScanRow {
  std::int64_t id = 0;
  std::string state;
  std::uint32_t next_slot = 0;
};

// Inputs of the token that the plan does not expose. Element i belongs to plan.devices[i].
struct EntryExtras {
  bool h_exception = false;
  std::optional<ScanRow> scan;
};

// A NULL or non-integer card_tag and a failed read all fall through to the EXISTS query, which
// tells an incomplete card from an unknown person, or returns the database error. A NULL pin reads
// as 0.
Result<CardRow> read_card_row(db::Connection& conn, std::uint32_t user_no) {
  auto st = conn.prepare(
      "SELECT card_tag, COALESCE(pin,0), COALESCE(alias,'') FROM users WHERE user_no=?1");
  if (st) {
    st->bind_all(static_cast<std::int64_t>(user_no));
    auto row = st->step();
    if (row && *row && !st->is_null(0) && sqlite3_column_type(st->raw(), 0) == SQLITE_INTEGER)
      return CardRow{static_cast<std::uint32_t>(st->int64(0)),
                     static_cast<std::uint16_t>(st->int64(1)), st->text(2)};
  }
  VEKO_TRY_ASSIGN(bool exists,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)",
                                         static_cast<std::int64_t>(user_no)));
  if (exists) return fail("人員尚未設定卡號或卡片資料不完整，無法建立卡機套用工作");
  return fail("找不到使用者");
}

Result<std::string> read_name(db::Connection& conn, std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(auto name, conn.query_value<std::optional<std::string>>(
                                 "SELECT name FROM users WHERE user_no=?1",
                                 static_cast<std::int64_t>(user_no)));
  if (!name) return fail("人員姓名欄位是空值，無法讀取", std::string(db::kSqlite));
  return *name;
}

// Tests the storage class as well as the range, because SQLite may hold text in any ordinary
// column and int64() would convert it silently.
bool fits_u8(const db::Statement& st, int col) {
  return sqlite3_column_type(st.raw(), col) == SQLITE_INTEGER && st.int64(col) >= 0 &&
         st.int64(col) <= 255;
}

// The inner join drops a person whose group no longer exists. Database errors and unusable values
// end in the same empty result, so the caller cannot tell these cases apart.
std::optional<AccessRow> read_access_row(db::Connection& conn, std::uint32_t user_no) {
  auto st = conn.prepare(
      "SELECT "
      "r.mode,r.zone,r.group_id,g.name,r.zone2,r.patrol,r.fp_card_omit,r.card_fp_omit,r.expire_"
      "enable,"
      "r.guest,r.pwd_change,r.antipassback,r.expire_y,r.expire_m,r.expire_d FROM user_roveva r "
      "JOIN roveva_groups g ON g.id=r.group_id WHERE r.user_no=?1");
  if (!st) return std::nullopt;
  st->bind_all(static_cast<std::int64_t>(user_no));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // Columns 0, 1 and 4 are mode, zone and zone2; checking them here makes the narrowing casts
  // below lossless. Column 3 is the group name, which must not be NULL.
  if (!fits_u8(*st, 0) || !fits_u8(*st, 1) || !fits_u8(*st, 4) || st->is_null(3))
    return std::nullopt;
  AccessRow a;
  a.mode = static_cast<std::uint8_t>(st->int64(0));
  a.zone = static_cast<std::uint8_t>(st->int64(1));
  a.group_id = st->int64(2);
  a.group_name = st->text(3);
  a.zone2 = static_cast<std::uint8_t>(st->int64(4));
  a.patrol = st->int64(5) != 0;
  a.fp_card_omit = st->int64(6) != 0;
  a.card_fp_omit = st->int64(7) != 0;
  a.expire_enable = st->int64(8) != 0;
  a.guest = st->int64(9) != 0;
  a.pwd_change = st->int64(10) != 0;
  a.antipassback = st->int64(11) != 0;
  for (int i = 0; i < 3; ++i)
    a.expire[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(st->int64(12 + i));
  return a;
}

// The lift share of one controller: (has_lift, mask).
std::pair<bool, std::uint32_t> lift_for(db::Connection& conn, std::string_view key,
                                        std::uint32_t user_no) {
  // {false, 0} means no lift data applies, also when a lookup fails. {true, 0} means the
  // controller does serve a lift but this person gets no floor.
  if (!lift::is_h_lift_controller(conn, key)) return {false, 0};
  auto car = lift::lift_car_for_device(conn, key);
  if (!car || !*car) return {false, 0};
  const lift::FloorRelays relays = lift::floor_relays(**car);
  auto st = conn.prepare(
      "SELECT COALESCE(u.lift_floors,''),COALESCE(r.mode,0),COALESCE(g.builtin,''),"
      "(SELECT gd.door_bits FROM roveva_group_devices gd WHERE gd.group_id=r.group_id AND "
      "gd.device_key=?2) "
      "FROM users u LEFT JOIN user_roveva r ON r.user_no=u.user_no LEFT JOIN roveva_groups g ON "
      "g.id=r.group_id "
      "WHERE u.user_no=?1");
  if (!st) return {false, 0};
  st->bind_all(static_cast<std::int64_t>(user_no), key);
  auto row = st->step();
  if (!row || !*row) return {false, 0};
  // Floors need a nonzero mode and a group that opens something on this controller. With mode 1,
  // an ordinary group and door_bits 0 or no row for the device, the mask is 0 whatever lift_floors
  // says.
  bool opens =
      st->int64(1) != 0 && (st->text(2) == "all" || (!st->is_null(3) && st->int64(3) != 0));
  return {true, opens ? lift::lift_floor_mask(st->text(0), relays) : 0};
}

Result<std::optional<ScanRow>> latest_scan(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,state,next_slot FROM device_scans WHERE "
                                        "device_key=?1 ORDER BY id DESC LIMIT 1"));
  st.bind_all(key);
  VEKO_TRY_ASSIGN(bool found, st.step());
  // A controller that was never scanned is a normal, empty result; only a database failure is an
  // error.
  if (!found) return std::optional<ScanRow>{};
  return std::optional<ScanRow>(
      ScanRow{st.int64(0), st.text(1), static_cast<std::uint32_t>(st.int64(2))});
}

// Fields go in by fixed order, so reordering or dropping one changes the token of unchanged data.
// `extras` must be as long as `devices`, since both are read with one index.
std::string preview_token(std::int64_t identity, std::uint32_t user_no, const CardRow& card,
                          const std::string& name, const AccessRow& a,
                          const std::vector<PersonDeviceEntry>& devices,
                          const std::vector<EntryExtras>& extras) {
  ChangeToken t;
  t.u64(static_cast<std::uint64_t>(identity))
      .u32(user_no)
      .u32(card.card)
      .u16(card.pin)
      .text(name)
      .text(card.alias);
  t.u8(a.mode)
      .u8(a.zone)
      .u64(static_cast<std::uint64_t>(a.group_id))
      .u8(a.zone2)
      .text(a.group_name);
  t.flag(a.patrol).flag(a.fp_card_omit).flag(a.card_fp_omit).flag(a.expire_enable).flag(a.guest);
  // The 0 stands in the place of pwd_change, which is false for every plan that gets this far
  // because the builder refuses the others.
  t.u8(0).flag(a.antipassback).u8(a.expire[0]).u8(a.expire[1]).u8(a.expire[2]);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    t.text(d.address).u8(d.node).flag(d.allowed).flag(extras[i].h_exception).u16(d.user.doors);
    // The presence marker goes in before the optional value, so a lift with mask 0 and no lift at
    // all feed different data. The scan below is handled the same way.
    t.u64(d.has_lift ? 1 : 0);
    if (d.has_lift) t.u32(d.lift_mask);
    t.u64(extras[i].scan ? 1 : 0);
    if (extras[i].scan)
      t.u64(static_cast<std::uint64_t>(extras[i].scan->id))
          .text(extras[i].scan->state)
          .u32(extras[i].scan->next_slot);
  }
  return t.hex();
}

}  // namespace

std::string PersonDeviceEntry::key() const {
  return device_key(address, node);
}

// The pointer refers into `devices`, so it must not be used after that vector is changed or
// destroyed.
const PersonDeviceEntry* PersonApplyPlan::entry_for(std::string_view key) const {
  for (const auto& d : devices)
    if (d.key() == key) return &d;
  return nullptr;
}

// The builtin 'all' group opens every door bit without needing a device row. Otherwise a failed
// query, an absent row or a value that does not fit 16 bits, such as 65536, gives 0, which means
// no doors.
std::uint16_t group_door_bits(db::Connection& conn, std::int64_t group_id, std::string_view key) {
  auto all =
      conn.query_optional<bool>("SELECT builtin='all' FROM roveva_groups WHERE id=?1", group_id);
  if (all && *all && **all) return 0xFFFF;
  auto bits = conn.query_optional<std::int64_t>(
      "SELECT door_bits FROM roveva_group_devices WHERE group_id=?1 AND device_key=?2", group_id,
      key);
  if (!bits || !*bits || **bits < 0 || **bits > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(**bits);
}

Result<PersonApplyPlan> build_person_device_record(db::Connection& conn,
                                                   const std::vector<ControllerRef>& controllers,
                                                   std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(CardRow card, read_card_row(conn, user_no));
  VEKO_TRY_ASSIGN(std::string name, read_name(conn, user_no));
  auto access = read_access_row(conn, user_no);
  if (!access) return fail(std::string(kNoAccessRow));
  const AccessRow& a = *access;
  if (a.pwd_change) return fail("舊設定允許卡機自行改密碼；請由管理者重新儲存人員設定後再套用");
  // user_no is cast to the 16-bit user_addr below, so 65535 is the last number accepted. Mode must
  // fit two bits, as the H record keeps only those.
  if (user_no < 1 || user_no > 65535 || a.zone > 63 || a.zone2 > 63 || a.mode > 3)
    return fail("通行設定超出支援範圍");
  if (controllers.empty()) return fail("未設定卡機");
  // The identity goes only into the token, so a number now used by another active person does not
  // keep the old token.
  VEKO_TRY_ASSIGN(std::int64_t identity,
                  db::active_person_id(conn, static_cast<std::int64_t>(user_no)));

  PersonApplyPlan plan;
  plan.name = name;
  plan.alias = card.alias;
  plan.group_name = a.group_name;
  plan.user_no = user_no;
  std::vector<EntryExtras> extras;
  for (const auto& [address, node] : controllers) {
    std::string key = device_key(address, node);
    std::uint16_t bits = group_door_bits(conn, a.group_id, key);
    PersonDeviceEntry e;
    e.address = address;
    e.node = node;
    e.allowed = a.mode != 0 && bits != 0;
    EntryExtras x;
    // An H controller keeps the person's mode even where the group opens no door. The model is
    // looked up only when that can matter.
    x.h_exception = a.mode != 0 && !e.allowed && server::device_model(conn, key) == "H";
    CtrlUser& u = e.user;
    u.user_addr = static_cast<std::uint16_t>(user_no);
    u.card_tag = card.card;
    u.pin = card.pin;
    // With mode 2 and no door bits, an H controller gets mode 2 and any other gets 0; doors is 0
    // in both cases.
    u.roveva_mode = e.allowed || x.h_exception ? a.mode : 0;
    u.zone = a.zone;
    u.doors = e.allowed ? bits : 0;
    u.expire = a.expire;
    u.zone2 = a.zone2;
    u.patrol = a.patrol;
    u.fp_card_omit = a.fp_card_omit;
    u.card_fp_omit = a.card_fp_omit;
    u.expire_enable = a.expire_enable;
    u.guest = a.guest;
    u.antipassback = e.allowed && a.antipassback;
    std::tie(e.has_lift, e.lift_mask) = lift_for(conn, key, user_no);
    VEKO_TRY_ASSIGN(x.scan, latest_scan(conn, key));
    // Both lists grow together, once per controller, which keeps their indexes aligned for the
    // token.
    plan.devices.push_back(std::move(e));
    extras.push_back(std::move(x));
  }
  plan.preview_token = preview_token(identity, user_no, card, name, a, plan.devices, extras);
  return plan;
}

// The deferred transaction gives all reads one snapshot. The plan holds copies, so it outlives the
// rollback, and there is nothing to commit.
Result<PersonApplyPlan> build_person_apply(db::Connection& conn,
                                           const std::vector<ControllerRef>& controllers,
                                           std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Deferred));
  auto plan = build_person_device_record(conn, controllers, user_no);
  tx.rollback();
  return plan;
}

}  // namespace veko::event
