/*
 * Keeps the registry of controllers: it lists, adds, moves, retires, restores and deletes them,
 * and it is the entry point for the whole device route group. A request goes to the specialised
 * groups first and then to the GET or POST table at the end. Changes run on a connection opened
 * per request; save, retire and delete use an immediate transaction, so their checks and updates
 * see the same state. A controller is identified by a key made from address and node, so moving
 * one means carrying its dependent rows to a new key. Once a change is stored,
 * notify_devices_changed announces it.
 */
#include "web/routes/devices.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <span>

#include "auth/audit.h"
#include "backup/restore_point.h"
#include "core/address_policy.h"
#include "core/device_key.h"
#include "db/open.h"
#include "db/user_capacity.h"
#include "server/device_state.h"
#include "web/routes/clock_routes.h"
#include "web/routes/controller_address.h"
#include "web/routes/device_params.h"
#include "web/routes/device_sync.h"
#include "web/routes/device_queue.h"
#include "web/routes/device_tools.h"
#include "web/routes/devices_switchover.h"
#include "web/routes/fingerprint_routes.h"
#include "web/routes/device_tables.h"
#include "web/routes/job_routes.h"
#include "web/routes/ledger.h"
#include "web/routes/param_writes.h"

namespace veko::web {
namespace {

// Reads a complete signed decimal number. Empty text, trailing characters and overflow give
// nothing, so callers only have to check the range.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "門A" has
// four bytes but counts as 2, so the limits of 60 apply to characters, not bytes.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Any other text, including an empty value, counts as off.
bool is_flag(std::string_view v) {
  return v == "1" || v == "true" || v == "on";
}

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

ApiResponse answer(const Result<void>& r, std::string_view done) {
  return message(r.has_value(), r ? done : std::string_view(r.error().message));
}

// Tells a missing field (null) from one sent empty. The save route depends on this: missing leaves
// a column alone, empty overwrites it. The pointer refers into the map and is valid only as long
// as that map is.
const std::string* field(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  return it == q.end() ? nullptr : &it->second;
}

std::string text_of(const QueryMap& q, std::string_view name) {
  const std::string* v = field(q, name);
  return v ? *v : std::string();
}

std::optional<std::int64_t> actor_of(const ApiRequest& r) {
  return r.session.id;
}

// ---- the registry list ----

ApiResponse list_devices(const ApiRequest& r) {
  // The lambda lets the VEKO_TRY macros return an error as a Result, which db_error_response then
  // turns into the answer. Retired controllers are listed too, recognisable by retired_at.
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(
        auto st,
        r.connection.prepare(
            "SELECT device_key,address,node,name,retired_at,model,area,door_name,direction,"
            "apply_target,power_saver,model_confirmed,mobile_open FROM configured_devices "
            "ORDER BY area,name,device_key"));
    std::string rows;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      // Held in a variable because it is used twice: as a field and to show power_saver as true
      // only for series H, whatever the column holds.
      const std::string model = row.text(5);
      if (!rows.empty()) rows += ',';
      rows += fmt::format(
          R"({{"key":"{}","address":"{}","node":{},"name":"{}","retired_at":{},"model":"{}","area":"{}",)"
          R"("door_name":"{}","direction":"{}","apply_target":{},"power_saver":{},"model_confirmed":{},)"
          R"("mobile_open":{}}})",
          json_escape(row.text(0)), json_escape(row.text(1)), row.int64(2),
          json_escape(row.text(3)),
          row.is_null(4) ? std::string("null") : fmt::format("\"{}\"", json_escape(row.text(4))),
          json_escape(model), json_escape(row.text(6)), json_escape(row.text(7)),
          json_escape(row.text(8)), row.int64(9) != 0, row.int64(10) != 0 && model == "H",
          row.int64(11) != 0, row.int64(12) != 0);
    }));
    return fmt::format(R"({{"ok":true,"serial_supported":false,"serial_ports":[],"devices":[{}]}})",
                       rows);
  }();
  return db_error_response(body);
}

// ---- controller address from a form ----

Result<ControllerAddress> read_controller_address(const QueryMap& form) {
  const std::string transport = text_of(form, "transport");
  if (transport == "serial") return fail("此平台只支援網路連線（USB 卡機只支援 Windows 主機）");
  if (!transport.empty() && transport != "tcp") return fail("請選擇有效的卡機連線方式");
  const std::string host(trim(text_of(form, "host")));
  // Sixteen bytes hold an IPv6 address, the larger of the two. The parsed bytes are not used
  // further; inet_pton serves only to prove that the text is a literal address, so host names are
  // refused and no lookup takes place.
  std::array<unsigned char, 16> buf{};
  const bool v4 = ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
  if (!v4 && !v6) return fail("請填寫有效 IPv4 或 IPv6 位址");
  // Runs after the syntax check, so the policy sees only literal IPv4 or IPv6 text.
  VEKO_TRY(check_device_address(host));
  auto port = whole_number(text_of(form, "port"));
  if (!port || *port < 1 || *port > 65535) return fail("連接埠須為 1~65535");
  auto node = whole_number(text_of(form, "node"));
  if (!node || *node < 0 || *node > 255) return fail("站號須為 1~254");
  // 0 and 255 fit the byte but are broadcast stations, so they get a message of their own.
  if (*node == 0 || *node == 255) return fail("站號須為 1~254，不使用廣播站號");
  ControllerAddress out;
  // IPv6 is bracketed so that the colon before the port stays distinct from those within the
  // address.
  out.address = v6 ? fmt::format("[{}]:{}", host, *port) : fmt::format("{}:{}", host, *port);
  out.node = static_cast<std::uint8_t>(*node);
  const std::string branch(trim(text_of(form, "branch")));
  // An empty branch or "0" means a controller reached directly. Otherwise the branch number goes
  // in front, giving "b3/HOST:1621" for branch 3. As the key is made from this address, the same
  // host and station in two branches are two controllers.
  if (!branch.empty() && branch != "0") {
    auto id = whole_number(branch);
    if (!id || *id <= 0) return fail("分店無效");
    out.branch = *id;
    // Whether the branch exists is not decided here; the save route looks it up.
    out.address = fmt::format("b{}/{}", *id, out.address);
  }
  return out;
}

}  // namespace

// Gives the probe and test routes the same address rules as the save route, so all of them build
// the same address text from the same form.
Result<ControllerAddress> controller_address_from_form(const QueryMap& form) {
  return read_controller_address(form);
}

namespace {

// ---- writers of the registry ----

Result<void> save_door_name_direction(db::Connection& conn, std::string_view key,
                                      std::string_view door_name, std::string_view direction) {
  const std::string name(trim(door_name));
  // Measured after trimming. An empty name is allowed and clears the door name.
  if (utf8_chars(name) > 60) return fail("門名最多 60 字");
  if (direction != "single" && direction != "in" && direction != "out")
    return fail("方向只能是單機、進或出");
  VEKO_TRY_ASSIGN(
      int n,
      conn.execute("UPDATE configured_devices SET door_name=?1,direction=?2 WHERE device_key=?3",
                   name, direction, key));
  // The update doubles as the existence check: no changed row means that the key is unknown.
  if (n == 0) return fail("找不到這台卡機");
  return {};
}

// Tables that describe the connection to a controller, each with the column that holds its key.
// The names are formatted straight into the SQL text, so they must stay constants; only the keys
// are bound as parameters.
constexpr const char* kLinkRecords[][2] = {{"device_clock", "device_key"},
                                           {"device_probe_health", "device_key"},
                                           {"event_transport_health", "source_device"},
                                           {"event_transport_detail", "source_device"},
                                           {"device_poll_stats", "source_device"}};

// Deletes the connection records of up to two keys; callers with a single key pass it twice. A
// failure in one table ends the loop, so it belongs inside the caller's transaction.
Result<void> forget_link_records(db::Connection& conn, std::string_view a, std::string_view b) {
  for (const auto& [table, column] : kLinkRecords)
    VEKO_TRY(conn.execute(fmt::format("DELETE FROM {} WHERE {} IN (?1,?2)", table, column), a, b));
  return {};
}

// The first open piece of work that blocks a move or a series change, if any.
Result<std::optional<std::string>> open_work_refusal(db::Connection& conn, std::string_view key) {
  // Each query takes the device key as its one parameter and yields a boolean. The order decides
  // which refusal the user sees when several apply. The delete route tests the same conditions in
  // a single query, so a new kind of open work has to be added in both places.
  struct Check {
    const char* sql;
    const char* refusal;
  } checks[] = {
      {"SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND state IN "
       "('prepared','inflight','acknowledged','uncertain')) OR EXISTS(SELECT 1 FROM queue_holds "
       "WHERE device=?1)",
       "此卡機的事件收取已暫停或結果不明；請先在總覽待辦處理，再修改連線或型號"},
      {"SELECT EXISTS(SELECT 1 FROM device_upload_attempts WHERE device_key=?1 AND "
       "state='pending')",
       "此卡機有人員寫入尚未讀回核對；請先在「同步卡機」完成核對，再修改連線或型號"},
      {"SELECT EXISTS(SELECT 1 FROM device_scans WHERE device_key=?1 AND state='reading')",
       "此卡機正在讀取人員資料；請稍候完成，再修改連線或型號"},
      {"SELECT EXISTS(SELECT 1 FROM apply_items WHERE device_key=?1 AND state IN "
       "('queued','running','review','paused','uncertain'))",
       "此卡機有未完成的套用工作；請先在「同步卡機」完成或取消，再修改連線或型號"},
      {"SELECT EXISTS(SELECT 1 FROM fingerprint_job_items WHERE target_device=?1 AND state IN "
       "('queued','running','reconcile_queued','review','paused','uncertain'))",
       "此卡機有未完成的指紋工作；請先在「指紋」完成或取消，再修改連線或型號"},
  };
  for (const auto& c : checks) {
    VEKO_TRY_ASSIGN(bool open, conn.query_value<bool>(c.sql, key));
    if (open) return std::optional<std::string>(c.refusal);
  }
  // An empty optional means that nothing blocks the change; a failed query is an error and not a
  // free pass.
  return std::optional<std::string>{};
}

// ---- POST /api/device/save ----

struct SaveForm {
  ControllerAddress at;
  // The key the controller had when the form was loaded; empty means that a new one is added.
  std::string original, name, model;
  // A field without a value was not part of the form, and its column keeps what it has.
  std::optional<std::string> area, door_name, direction;
  std::optional<bool> power_saver, mobile_open;
  // On unless the form says "0" or "false", so an ordinary save also confirms the series.
  bool confirm_model = true;
  // Set when either the door name or the direction was sent. Both are then written together, so a
  // form with only the name fails on the empty direction.
  bool door_fields = false;
};

Result<std::string> save_in_transaction(db::Connection& conn, const SaveForm& f,
                                        const std::string& key) {
  // Runs inside the caller's transaction and never commits, so an early return leaves the caller
  // to abandon everything done so far. There are four paths: insert, rename only, move to a new
  // key, and series change under the same key. The steps after them apply to all four.
  if (f.original.empty()) {
    auto inserted = conn.execute(
        "INSERT INTO configured_devices(device_key,address,node,name,model) VALUES(?1,?2,?3,?4,?5)",
        key, f.at.address, static_cast<int>(f.at.node), f.name, f.model);
    if (!inserted) {
      // The table's constraint, not a query beforehand, detects a duplicate; other database errors
      // keep their own text.
      if (inserted.error().has_code(db::kConstraint)) return fail("相同連線位置與站號已存在");
      return fail(inserted.error());
    }
  } else {
    // One query answers two questions: no row means that the controller is gone, and otherwise the
    // value tells whether the series differs from the form.
    VEKO_TRY_ASSIGN(
        auto series_changed,
        conn.query_optional<bool>("SELECT model!=?1 FROM configured_devices WHERE device_key=?2",
                                  f.model, f.original));
    if (!series_changed) return fail("原設備已不存在，請重新載入");
    const bool moved = key != f.original;
    // A mere rename touches neither connection nor series, so it is allowed even while work is
    // open.
    if (!moved && !*series_changed) {
      VEKO_TRY(
          conn.execute("UPDATE configured_devices SET name=?1 WHERE device_key=?2", f.name, key));
    } else {
      // Has to come before the open-work check, which counts any hold: a controller held for this
      // mismatch could otherwise never be switched to H, the very change that settles it. Should
      // the check refuse for another reason, this delete is not committed either.
      if (!moved && f.model == "H")
        VEKO_TRY(conn.execute(
            "DELETE FROM queue_holds WHERE device=?1 AND reason='model_mismatch_e'", key));
      // Asked about the original key, since open work is still filed under it.
      VEKO_TRY_ASSIGN(auto refusal, open_work_refusal(conn, f.original));
      if (refusal) return fail(*refusal);
      if (moved) {
        // Retired controllers also occupy their key, as the query does not filter by state.
        VEKO_TRY_ASSIGN(
            bool taken,
            conn.query_value<bool>(
                "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE device_key=?1)", key));
        if (taken) return fail("新連線位置與站號已有其他設備使用，請先核對設備清單");
        // The group rows move to the new key. A constraint error here means that the new key
        // already has conflicting group rows, even though no controller is registered under it.
        auto masks = conn.execute(
            "UPDATE roveva_group_devices SET device_key=?1 WHERE device_key=?2", key, f.original);
        if (!masks) {
          if (masks.error().has_code(db::kConstraint))
            return fail("新連線位置與既有門組設定衝突；請先整理該門組設定");
          return fail(masks.error());
        }
        // The session belongs to the old key and is closed, not carried over to the new one.
        VEKO_TRY(conn.execute(
            "UPDATE queue_sessions SET state='closed' WHERE device=?1 AND state='active'",
            f.original));
        auto row = conn.execute(
            "UPDATE configured_devices SET device_key=?1,address=?2,node=?3,name=?4,model=?5 WHERE "
            "device_key=?6",
            key, f.at.address, static_cast<int>(f.at.node), f.name, f.model, f.original);
        if (!row) {
          // The key was found free above, but a constraint can still object to the new row; it
          // gives the same message as a taken key.
          if (row.error().has_code(db::kConstraint))
            return fail("新連線位置與站號已有其他設備使用，請先核對設備清單");
          return fail(row.error());
        }
        // Removals not yet proven follow the controller; proven ones stay as history.
        VEKO_TRY(conn.execute(
            "UPDATE pending_clear SET device_key=?1 WHERE device_key=?2 AND state!='verified'", key,
            f.original));
        // Cleared under both keys: the old records describe a connection no longer used, and
        // leftovers under the new key would be taken for this controller's.
        VEKO_TRY(forget_link_records(conn, f.original, key));
      } else {
        // People read under the former series no longer count as current. A scan in state
        // 'reading' was already refused by the open-work check, so in practice this meets
        // completed ones.
        VEKO_TRY(
            conn.execute("UPDATE device_scans SET state='dirty' WHERE device_key=?1 AND state IN "
                         "('reading','complete')",
                         key));
        VEKO_TRY(conn.execute(
            "UPDATE queue_sessions SET state='closed' WHERE device=?1 AND state='active'", key));
        // Address and node stay out of this update because the key, which is made from them, is
        // the same.
        VEKO_TRY(conn.execute("UPDATE configured_devices SET name=?1,model=?2 WHERE device_key=?3",
                              f.name, f.model, key));
        VEKO_TRY(forget_link_records(conn, key, key));
      }
    }
  }
  // Power saving exists only for H, so a change to E clears it even if the form asked for it. An H
  // controller without the field in the form keeps its value.
  if (f.model != "H")
    VEKO_TRY(conn.execute("UPDATE configured_devices SET power_saver=0 WHERE device_key=?1", key));
  else if (f.power_saver)
    VEKO_TRY(conn.execute("UPDATE configured_devices SET power_saver=?1 WHERE device_key=?2",
                          *f.power_saver ? 1 : 0, key));
  if (f.mobile_open)
    VEKO_TRY(conn.execute("UPDATE configured_devices SET mobile_open=?1 WHERE device_key=?2",
                          *f.mobile_open ? 1 : 0, key));
  if (f.area)
    VEKO_TRY(
        conn.execute("UPDATE configured_devices SET area=?1 WHERE device_key=?2", *f.area, key));
  // Part of the same transaction, so a wrong direction or an overlong door name undoes the entire
  // save, including an insert or a move.
  if (f.door_fields)
    VEKO_TRY(
        save_door_name_direction(conn, key, f.door_name.value_or(""), f.direction.value_or("")));
  // Sets the flag but never clears it: a save with confirm_model "0" leaves an earlier
  // confirmation in place.
  if (f.confirm_model)
    VEKO_TRY(
        conn.execute("UPDATE configured_devices SET model_confirmed=1 WHERE device_key=?1", key));
  return key;
}

ApiResponse save_device(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto at = controller_address_from_form(form);
  // The address is checked before the database is opened, so a malformed form costs no connection.
  if (!at) return message(false, at.error().message);
  auto opened = db::open_database(r.database_path);
  if (!opened) return message(false, opened.error().message);
  db::Connection& conn = *opened;
  if (at->branch) {
    auto exists =
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE id=?1)", *at->branch);
    if (!exists) return message(false, exists.error().message);
    if (!*exists) return message(false, "找不到這家分店，請重新整理後再選");
  }
  SaveForm f;
  f.at = *at;
  f.original = text_of(form, "original");
  if (const auto* v = field(form, "area")) f.area = std::string(trim(*v));
  // Presence counts here, not content: an empty door name is a request to clear it.
  f.door_fields = field(form, "door_name") || field(form, "direction");
  if (f.door_fields) {
    f.door_name = text_of(form, "door_name");
    f.direction = text_of(form, "direction");
  }
  if (const auto* v = field(form, "power_saver")) f.power_saver = is_flag(*v);
  if (const auto* v = field(form, "mobile_open")) f.mobile_open = is_flag(*v);
  if (const auto* v = field(form, "confirm_model")) f.confirm_model = *v != "0" && *v != "false";
  f.name = std::string(trim(text_of(form, "name")));
  f.model = text_of(form, "model");
  // These checks come before the transaction, so a form error never takes the write lock.
  if (f.name.empty() || utf8_chars(f.name) > 60) return message(false, "設備名稱必填，最多 60 字");
  if (f.model != "E" && f.model != "H") return message(false, "請選擇卡機型號");
  if (f.area && utf8_chars(*f.area) > 60) return message(false, "區域名稱最多 60 字");
  const std::string key = device_key(f.at.address, f.at.node);

  // Immediate takes SQLite's write lock at the start. No other connection can then add work or
  // occupy the key between the checks and the updates.
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  if (!tx) return message(false, tx.error().message);
  auto saved = save_in_transaction(conn, f, key);
  if (!saved) return message(false, saved.error().message);
  (void)auth::write_audit(conn, actor_of(r), "device_save", key,
                          fmt::format("name={};model={};original={}", f.name, f.model, f.original));
  // The device_save audit row is written before this commit and so shares the fate of the change.
  // Its own result is ignored: a failed audit does not stop the save.
  if (auto c = tx->commit(); !c) return message(false, c.error().message);
  // Comes after the commit, so that a listener reading the registry again finds the new state.
  server::notify_devices_changed();
  if (f.door_fields)
    (void)auth::write_audit(conn, actor_of(r), "device_door_save", key,
                            fmt::format("{} {}", trim(*f.door_name), *f.direction));
  // Inserted into the JSON without quotes, so it is either the bare word null or a complete quoted
  // string.
  std::string warn = "null";
  if (f.model == "H") {
    // Only a hint: the save is already committed, and a failed capacity query leaves the warning
    // at null. H controllers hold fewer positions, so people above 1,023 would not fit.
    auto over = db::check_capacity_fits_users(conn, db::kHSeriesCapacity);
    if (over && over->count > 0)
      warn = fmt::format(
          "\"{}\"",
          json_escape(fmt::format(
              "注意：有 {} 位人員的用戶位置超過 1,023，H 系列卡機存不下，請把他們改到 1,023 以內",
              over->count)));
  }
  return json_answer("200 OK",
                     fmt::format(R"({{"ok":true,"key":"{}","msg":"卡機設定已儲存。","warn":{}}})",
                                 json_escape(key), warn));
}

// ---- POST /api/device/door ----

ApiResponse save_door(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto opened = db::open_database(r.database_path);
  if (!opened) return message(false, opened.error().message);
  const std::string key = text_of(form, "key"), direction = text_of(form, "direction");
  // A single UPDATE needs no transaction of its own. The change is stored only in the registry, as
  // the success text says; nothing is sent to the controller.
  auto saved = save_door_name_direction(*opened, key, text_of(form, "door_name"), direction);
  if (!saved) return message(false, saved.error().message);
  server::notify_devices_changed();
  (void)auth::write_audit(*opened, actor_of(r), "device_door_save", key,
                          fmt::format("{} {}", trim(text_of(form, "door_name")), direction));
  return message(true, "已儲存門名與方向；未寫入卡機");
}

// ---- POST /api/device/retire ----

Result<void> reenable_retired_device(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto confirmed,
                  conn.query_optional<std::int64_t>(
                      "SELECT model_confirmed FROM configured_devices WHERE device_key=?1", key));
  // Only an explicit 0 blocks. An unknown key gets past this check and is caught by the row count
  // below.
  if (confirmed && *confirmed == 0)
    return fail("這台卡機的型號（E 或 H）還沒確認，不能啟用：請先唯讀偵測型號，讀不到再手選");
  // The condition on retired_at makes the row count tell the outcome: an unknown or active
  // controller changes no row and is refused.
  VEKO_TRY_ASSIGN(int n, conn.execute("UPDATE configured_devices SET retired_at=NULL WHERE "
                                      "device_key=?1 AND retired_at IS NOT NULL",
                                      key));
  if (n != 1) return fail("設備不存在或未停用");
  server::notify_devices_changed();
  return {};
}

// Unproven removals stay with a retired controller: after a restore the next sync
// still clears the card there, and the position is not handed out meanwhile.
Result<void> retire_device(db::Connection& conn, std::string_view key,
                           std::optional<std::int64_t> actor) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto row,
                  conn.query_optional<std::optional<std::string>>(
                      "SELECT retired_at FROM configured_devices WHERE device_key=?1", key));
  // The outer optional is empty when there is no such controller; the inner one is empty when the
  // controller is still active.
  if (!row) return fail("設備不存在，請重新載入");
  if (*row) return fail("設備已停用");
  VEKO_TRY(conn.execute(
      "UPDATE configured_devices SET retired_at=datetime('now') WHERE device_key=?1", key));
  // Unlike the other audits in these routes, this one must succeed: if it fails, the function
  // returns before the commit and the controller stays active.
  VEKO_TRY(
      auth::write_audit(conn, actor, "device_retire", key, "polling_stopped;pending_clear_kept"));
  VEKO_TRY(tx.commit());
  server::notify_devices_changed();
  return {};
}

ApiResponse retire_or_restore(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto opened = db::open_database(r.database_path);
  if (!opened) return message(false, opened.error().message);
  const std::string action = text_of(form, "action"), key = text_of(form, "key");
  if (action == "retire")
    return answer(retire_device(*opened, key, actor_of(r)),
                  "設備已停用：停止輪詢，保留設定與歷史；卡機記憶體未清除");
  if (action == "restore") {
    auto done = reenable_retired_device(*opened, key);
    // The audit row is written only after a successful restore and as a separate statement, so its
    // failure leaves the controller enabled.
    if (done)
      (void)auth::write_audit(*opened, actor_of(r), "device_restore", key, "polling_resumed");
    return answer(done, "設備已重新啟用：恢復唯讀輪詢，原有系統設定仍保留");
  }
  return message(false, "未知的操作");
}

// ---- POST /api/device/delete ----

Result<void> delete_retired_device(db::Connection& conn, std::string_view key,
                                   std::optional<std::int64_t> actor) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto row,
                  conn.query_optional<std::optional<std::string>>(
                      "SELECT retired_at FROM configured_devices WHERE device_key=?1", key));
  if (!row) return fail("設備不存在，請重新載入");
  // Deleting takes two steps on purpose of the rule checked here: only a controller with
  // retired_at set goes further.
  if (!*row) return fail("請先停用設備，再確認刪除");
  // Retiring does not wait for open work, so a retired controller can still have some. The
  // conditions are those of open_work_refusal, joined into one query with a single message.
  VEKO_TRY_ASSIGN(
      bool open,
      conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND state IN "
          "('prepared','inflight','acknowledged','uncertain')) OR EXISTS(SELECT 1 FROM queue_holds "
          "WHERE device=?1) "
          "OR EXISTS(SELECT 1 FROM device_upload_attempts WHERE device_key=?1 AND state='pending') "
          "OR EXISTS(SELECT 1 FROM device_scans WHERE device_key=?1 AND state='reading') "
          "OR EXISTS(SELECT 1 FROM apply_items WHERE device_key=?1 AND state IN "
          "('queued','running','review','paused','uncertain')) "
          "OR EXISTS(SELECT 1 FROM fingerprint_job_items WHERE target_device=?1 AND state IN "
          "('queued','running','reconcile_queued','review','paused','uncertain'))",
          key));
  if (open) return fail("設備仍有未完成或結果不明的工作；先完成核對後再刪除");
  VEKO_TRY(conn.execute("DELETE FROM roveva_group_devices WHERE device_key=?1", key));
  // A deleted controller never holds a position back: its unproven removals go with it.
  VEKO_TRY(
      conn.execute("DELETE FROM pending_clear WHERE device_key=?1 AND state!='verified'", key));
  // Blocked sessions are closed here as well, whereas a move or a series change closes only active
  // ones.
  VEKO_TRY(conn.execute(
      "UPDATE queue_sessions SET state='closed' WHERE device=?1 AND state IN ('active','blocked')",
      key));
  VEKO_TRY(forget_link_records(conn, key, key));
  VEKO_TRY_ASSIGN(
      int n,
      conn.execute("DELETE FROM configured_devices WHERE device_key=?1 AND retired_at IS NOT NULL",
                   key));
  // The delete repeats the retired condition, so it can't remove an active controller. Any count
  // other than 1 returns before the commit, and the deletions above are then not kept.
  if (n != 1) return fail("設備狀態已變更，請重新載入");
  (void)auth::write_audit(
      conn, actor, "device_delete", key,
      "host_configuration_removed;controller_memory_unchanged;history_preserved");
  VEKO_TRY(tx.commit());
  // Reached only after a successful commit; the refusals above announce nothing.
  server::notify_devices_changed();
  return {};
}

ApiResponse delete_device(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const std::string key = text_of(form, "key");
  if (key.empty()) return message(false, "請先選擇要刪除的設備");
  auto opened = db::open_database(r.database_path);
  if (!opened) return message(false, opened.error().message);
  // Made before the delete transaction begins, and the deletion goes ahead only if it succeeds.
  // The point remains when the deletion is then refused, which is why both answers name its
  // number.
  auto point = backup::create_restore_point(*opened, "刪除設備前安全還原點", "restore_guard");
  if (!point)
    return message(false, fmt::format("刪除前備份未完成，設備未刪除：{}", point.error().message));
  auto done = delete_retired_device(*opened, key, actor_of(r));
  if (!done)
    return message(false, fmt::format("設備未刪除（已建立安全還原點編號 {}）：{}", *point,
                                      done.error().message));
  return message(
      true,
      fmt::format(
          "設備設定已移除，刪除前安全還原點編號 {}。歷史通行與開門紀錄保留；控制器內的人員資料未"
          "清除，重新使用前請另行核對。",
          *point));
}

using Route = ApiResponse (*)(const ApiRequest&);
// A path and its handler as a plain function pointer. A lambda without captures converts to it,
// which lets the tables below be constexpr.
struct PathRoute {
  std::string_view path;
  Route route;
};

// The registry paths of the group; the group's other paths are not served here
// yet, so the chain goes on for them.
constexpr PathRoute kGet[] = {
    {"/api/devices", list_devices},
    {"/api/devices/serial-ports",
     [](const ApiRequest&) { return json_answer("200 OK", R"({"ok":true,"ports":[]})"); }},
    {"/api/params", get_params},
    {"/api/params/snapshots", list_param_snapshots},
    {"/api/ledger", get_ledger},
    {"/api/params/auto-open", get_auto_open},
    {"/api/params/bell", get_bell},
    {"/api/params/duty", get_duty},
};

// Auto-open, bell and duty have the same paths as in the GET table; the method alone decides
// between reading and writing.
constexpr PathRoute kPost[] = {
    {"/api/device/retire", retire_or_restore}, {"/api/device/delete", delete_device},
    {"/api/device/save", save_device},         {"/api/device/door", save_door},
    {"/api/params/snapshot/save", save_param_snapshot},
    {"/api/params/snapshot/delete", delete_param_snapshot},
    {"/api/params/apply", apply_param},
    {"/api/params/template/apply", apply_param_template},
    {"/api/ledger/start", start_ledger_scan},
    {"/api/ledger/step", step_ledger_scan},
    {"/api/ledger/stop", stop_ledger_scan},
    {"/api/params/auto-open", post_auto_open},
    {"/api/params/bell", post_bell},
    {"/api/params/duty", post_duty},
    {"/api/jobs/cancel", cancel_job},
};

}  // namespace

RouteAnswer handle_device_routes(const ApiRequest& request) {
  // The first group that answers ends the search, so order matters: a path claimed by one of these
  // groups never reaches the tables below. An empty answer means "not mine", not a failure.
  for (auto group : {handle_device_sync_routes, handle_device_job_routes, handle_device_slot_routes})
    if (auto answer = group(request)) return answer;
  if (auto queue = handle_queue_routes(request)) return queue;
  if (auto clock = handle_clock_routes(request)) return clock;
  if (auto tool = handle_device_tool_routes(request)) return tool;
  if (auto fingerprint = handle_fingerprint_routes(request)) return fingerprint;
  if (auto switchover = handle_switchover_status_route(request)) return switchover;
  // Points at one of the two constant tables without copying it. Methods other than GET and POST
  // leave before the lookup.
  std::span<const PathRoute> table;
  if (request.method == "GET")
    table = kGet;
  else if (request.method == "POST")
    table = kPost;
  else
    return std::nullopt;
  for (const auto& entry : table)
    if (entry.path == request.path) return entry.route(request);
  // No match is not an error here; the caller's chain goes on to its next group.
  return std::nullopt;
}

}  // namespace veko::web
