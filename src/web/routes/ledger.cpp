/*
 * Reads a controller into the database as a scan: a device_scans row whose next_slot carries the
 * progress from one request to the next. Starting a scan fixes its capacity and inserts the row;
 * each step loads the row, reads the next slots from the controller and gives them to
 * store_scan_step, which files them and moves next_slot on. A scan is open for steps only while
 * its state is reading; completion, a stop, a failed read or a newer scan of the same device
 * closes it. The status query works on the request's own connection, while start, step and stop
 * open one from database_path.
 */
#include "web/routes/ledger.h"

#include <fmt/format.h>

#include <charconv>

#include "core/device_key.h"
#include "db/open.h"
#include "server/operations.h"
#include "server/registry.h"
#include "web/routes/device_params.h"

namespace veko::web {
namespace {

// Refusals and successes both go out as "200 OK", so a caller has to look at the ok flag in the
// body, not at the HTTP status.
ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// Takes a whole decimal number from 1 up. from_chars has to use up the entire text without
// overflow, so "12a", " 12", "0", "-3" and an empty field all give nullopt.
std::optional<std::int64_t> scan_id(const ApiRequest& r) {
  const std::string t = request_param(r.body, "id");
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || v < 1) return std::nullopt;
  return v;
}

// Finds a configured device by rebuilding device_key for each active one. The outer Result is a
// database error; an empty inner optional means the key is no longer configured, and callers
// answer the two cases differently.
Result<std::optional<server::ActiveDevice>> active(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto devices, server::list_active_devices(conn));
  for (const auto& d : devices)
    if (device_key(d.address, d.node) == key) return std::optional<server::ActiveDevice>(d);
  return std::optional<server::ActiveDevice>{};
}

}  // namespace

Result<std::string> ledger_status_json(db::Connection& conn) {
  std::string scans, pending;
  {
    // The subquery keeps the highest id per device_key, so earlier scans of a device stay in the
    // table but drop out of the status.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT s.id,s.device_key,s.state,s.next_slot,s.capacity "
                                          "FROM device_scans s WHERE s.id=(SELECT MAX(id) FROM "
                                          "device_scans WHERE device_key=s.device_key) ORDER BY "
                                          "s.device_key"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      // The list text is empty only before the first row, which is how the comma lands between
      // objects and not in front. Doubled braces are fmt's escape for a literal brace.
      scans += fmt::format(R"({}{{"id":{},"device":"{}","state":"{}","read":{},"capacity":{}}})",
                           scans.empty() ? "" : ",", row.int64(0), json_escape(row.text(1)),
                           json_escape(row.text(2)), row.int64(3), row.int64(4));
    }));
  }
  {
    // Everything short of verified counts as still pending and is reported.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT person_id,user_no,device_key,state FROM "
                                          "pending_clear WHERE state!='verified' ORDER BY "
                                          "user_no,device_key"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      pending += fmt::format(R"({}{{"person_id":{},"user_no":{},"device":"{}","state":"{}"}})",
                             pending.empty() ? "" : ",", row.int64(0), row.int64(1),
                             json_escape(row.text(2)), json_escape(row.text(3)));
    }));
  }
  return fmt::format(R"({{"ok":true,"scans":[{}],"pending_clear":[{}]}})", scans, pending);
}

Result<void> store_scan_step(db::Connection& conn, std::int64_t id, std::int64_t from,
                             const std::vector<protocol::CtrlUserE>& records) {
  // Immediate takes SQLite's write lock before next_slot is read. With a deferred start, two steps
  // could both read the same position before either had written.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::int64_t next = 0, capacity = 0;
  std::string state;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT next_slot,capacity,state FROM device_scans WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail("找不到這次掃描");
    next = st.int64(0);
    capacity = st.int64(1);
    state = st.text(2);
  }
  const auto n = static_cast<std::int64_t>(records.size());
  // The batch must start exactly where the scan stands and must not run past the capacity. With
  // capacity 16384 and next at 16380, four records fit and five are refused.
  if (next != from || state != "reading" || n < 1 || n > 10 || next + n > capacity)
    return fail("掃描已被其他讀取推進或停止，這次讀到的資料未存；請再讀一次");
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& u = records[static_cast<std::size_t>(i)];
    // The INSERT names no columns, so these twelve values must follow the table's column order.
    // The slot is next + i, so a record's place in the vector decides which position it is filed
    // under.
    VEKO_TRY(conn.execute("INSERT INTO device_slots VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                          id, next + i, static_cast<std::int64_t>(u.card_tag),
                          static_cast<std::int64_t>(u.pin), static_cast<std::int64_t>(u.mode),
                          static_cast<std::int64_t>(u.zone), static_cast<std::int64_t>(u.doors),
                          static_cast<std::int64_t>(u.expire[0]), static_cast<std::int64_t>(u.expire[1]),
                          static_cast<std::int64_t>(u.expire[2]),
                          static_cast<std::int64_t>(u.level_zone2),
                          static_cast<std::int64_t>(u.antipassback)));
  }
  const std::int64_t after = next + n;
  // With capacity 16384, four records from 16380 make after 16384: the state becomes complete and
  // finished_at is set. Ten records from 16370 make 16380, and the scan stays in reading. Slots
  // and progress commit together, so next_slot can't run ahead of the stored records.
  VEKO_TRY(conn.execute(
      "UPDATE device_scans SET next_slot=?1,state=?2,finished_at=CASE WHEN ?1=capacity THEN "
      "datetime('now') ELSE NULL END WHERE id=?3",
      after, after == capacity ? "complete" : "reading", id));
  return tx.commit();
}

ApiResponse get_ledger(const ApiRequest& r) {
  auto s = ledger_status_json(r.connection);
  if (!s) return db_error_response(s);
  return json_answer("200 OK", std::move(*s));
}

ApiResponse start_ledger_scan(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  const std::string key = request_param(r.body, "device");
  auto dev = active(*conn, key);
  if (!dev) return message(false, dev.error().message);
  if (!*dev) return message(false, "卡機不在目前設定內");
  // The model is checked before this route sends the controller its mode query, so an H device is
  // turned away without one.
  if (server::device_model(*conn, key) == "H")
    return message(false, "此卡機為 H 系列（AR-721H/727H），此功能的指令格式尚未驗證，未傳送");
  // The controller is asked before the transaction begins, so a slow or absent device doesn't hold
  // the database's write lock.
  auto mode = read_roveva_mode((*dev)->address, (*dev)->node);
  if (!mode) return message(false, "無法讀取設備容量，未開始掃描");
  static constexpr std::int64_t kCapacity[] = {16384, 32768, 65536};
  // This byte indexes the table: 0 gives 16384, 1 gives 32768 and 2 gives 65536. A larger value
  // would index past its end, so it is refused first.
  const std::uint8_t cap_mode = (*mode)[3];
  if (cap_mode > 2) return message(false, "未知設備容量，不推測掃描範圍");
  const std::int64_t capacity = kCapacity[cap_mode];
  auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
  if (!tx) return message(false, tx.error().message);
  // Closing the open scan and inserting the new one share a transaction, so a failure between them
  // can't leave the device with its old scan closed and no new one. A later step on the old id is
  // refused because its state is no longer reading.
  auto sup = conn->execute(
      "UPDATE device_scans SET state='superseded' WHERE device_key=?1 AND state='reading'", key);
  if (!sup) return message(false, sup.error().message);
  auto ins = conn->execute("INSERT INTO device_scans(device_key,capacity) VALUES(?1,?2)", key,
                           capacity);
  if (!ins) return message(false, ins.error().message);
  const std::int64_t id = conn->last_insert_rowid();
  if (auto c = tx->commit(); !c) return message(false, c.error().message);
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"id":{},"capacity":{}}})", id, capacity));
}

ApiResponse step_ledger_scan(const ApiRequest& r) {
  auto id = scan_id(r);
  if (!id) return message(false, "掃描編號無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  std::string key, state;
  std::int64_t next = 0, capacity = 0;
  {
    auto st = conn->prepare("SELECT device_key,next_slot,capacity,state FROM device_scans WHERE id=?1");
    if (!st) return message(false, st.error().message);
    st->bind_all(*id);
    auto found = st->step();
    if (!found) return message(false, found.error().message);
    if (!*found) return message(false, "找不到這次掃描");
    key = st->text(0);
    next = st->int64(1);
    capacity = st->int64(2);
    state = st->text(3);
  }
  if (state != "reading") return message(false, "掃描已停止，請重新開始");
  // The device is looked up again at each step, since it may have been removed or given another
  // address since the scan began.
  auto dev = active(*conn, key);
  if (!dev) return message(false, dev.error().message);
  if (!*dev) return message(false, "卡機不在目前設定內");
  // Usually ten, less at the end: 16384 slots take 1638 full steps and a last one of four.
  const auto count = static_cast<unsigned>(std::min<std::int64_t>(capacity - next, 10));
  // The position goes to the controller as 16 bits, so 65535 is the highest start allowed. A count
  // of zero takes the same path as a failed read.
  auto records = count > 0 && next <= 65535
                     ? server::read_users_e_locked((*dev)->address, (*dev)->node,
                                                   static_cast<std::uint16_t>(next), count)
                     : Result<std::vector<protocol::CtrlUserE>>(fail("掃描範圍無效"));
  // A failed read closes the scan instead of leaving it to be resumed; the reader has to start a
  // new one.
  if (!records) {
    (void)conn->execute("UPDATE device_scans SET state='failed' WHERE id=?1", *id);
    return message(false, "卡機讀取失敗；沒讀完的資料不會使用");
  }
  // The position read earlier is passed as from, because another step or a stop may have come in
  // during the controller read. A refusal here leaves the scan's state alone.
  if (auto s = store_scan_step(*conn, *id, next, *records); !s)
    return message(false, s.error().message);
  auto status = ledger_status_json(*conn);
  if (!status) return message(false, status.error().message);
  return json_answer("200 OK", std::move(*status));
}

ApiResponse stop_ledger_scan(const ApiRequest& r) {
  auto id = scan_id(r);
  if (!id) return message(false, "掃描編號無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // The state condition keeps a complete or failed scan as it is, and matching no row still
  // answers ok. A step that is reading at this moment finds the new state in store_scan_step and
  // stores nothing.
  auto done = conn->execute("UPDATE device_scans SET state='stopped' WHERE id=?1 AND state='reading'",
                            *id);
  if (!done) return message(false, done.error().message);
  return message(true, "已停止讀取；沒讀完的資料不會使用");
}

}  // namespace veko::web
