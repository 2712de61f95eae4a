/*
 * Carries out door commands on E and H controllers and reads their status. A command first
 * resolves its device and confirmed model, then writes its row, then talks to the controller under
 * that controller's lock, and finally stores the outcome in the same row. Nothing is sent when the
 * row cannot be written. Commands go out once, because a lost reply does not prove that the door
 * stayed shut; only status queries are repeated. The last known hold states live in a process-wide
 * map with its own mutex.
 */
#include "door_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "auth/audit.h"
#include "branch/exchange.h"
#include "cameras/event_snapshots.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/device_key.h"
#include "core/json_text.h"
#include "db/open.h"
#include "server/operations.h"
#include "server/transport.h"

namespace veko::door_commands {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotInList = "指定卡機不在目前設定內";
constexpr std::string_view kModelUnknown = "設備型號未確認；遠端操作未送出";
constexpr std::string_view kNotStatus = "I/O 狀態回應長度或來源不符";
constexpr std::string_view kHNotStatus = "H 系列狀態回應長度或來源不符";

// json_string supplies the quotes around the message, so the format has none of its own.
std::string json_false(std::string_view msg) { return fmt::format(R"({{"ok":false,"msg":{}}})", json_string(msg)); }

// Shifts the UTC seconds by the local offset before splitting them into a date, so the text is
// local time without a zone mark. A value that cannot be converted falls back to a default date.
std::string local_now_text() {
  const auto secs = clock().now_unix_seconds() + kLocalOffsetSeconds;
  const auto dt = datetime_from_unix_seconds(secs).value_or(NaiveDateTime{});
  return render_to_string(renderable(dt), "%Y-%m-%d %H:%M:%S");
}


// One connection for all the database steps of one command, opened on first use;
// a command costs its two commits, not a new connection per step.
class CommandDb {
 public:
  explicit CommandDb(const std::string& path) : path_(path) {}
  const std::string& path() const { return path_; }
  // Gives nullptr when the database cannot be opened, and tries again on the next call. The
  // pointer belongs to this object and must not outlive it.
  db::Connection* get() {
    if (!conn_)
      if (auto c = db::open_database(path_)) conn_.emplace(std::move(*c));
    return conn_ ? &*conn_ : nullptr;
  }
  Result<db::Connection*> checked() {
    if (auto* c = get()) return c;
    // get() drops the reason for a failure, so the open is repeated here to obtain the error;
    // should it succeed this time, the connection is kept.
    auto c = db::open_database(path_);
    if (!c) return fail(c.error());
    conn_.emplace(std::move(*c));
    return &*conn_;
  }

 private:
  // A reference, not a copy: the string given to the constructor must outlive this object.
  const std::string& path_;
  std::optional<db::Connection> conn_;
};

// Returns a copy, so the result does not depend on the list staying alive.
std::optional<server::ActiveDevice> find_device(const std::vector<server::ActiveDevice>& active,
                                                std::string_view key) {
  for (const auto& d : active)
    if (device_key(d.address, d.node) == key) return d;
  return std::nullopt;
}

// "E", "H", or none when the model is not confirmed or cannot be read.
std::optional<std::string> confirmed_model(CommandDb& db, std::string_view key) {
  auto* conn = db.get();
  if (!conn) return std::nullopt;
  auto model = conn->query_optional<std::string>("SELECT model FROM configured_devices WHERE device_key=?1", key);
  // Covers a failed query, no row, and a model other than E or H. They all count as unconfirmed,
  // because the frame layout depends on the model.
  if (!model || !*model || (**model != "E" && **model != "H")) return std::nullopt;
  return **model;
}

// A device that passed resolve_target; h selects the H frames and replies, and false means a
// confirmed E.
struct Target {
  server::ActiveDevice device;
  std::string key;
  bool h = false;
};

// Both refusals come before any row is written or frame is sent. The list is checked first, so an
// unknown key does not reach the database.
Result<Target> resolve_target(CommandDb& db, const std::vector<server::ActiveDevice>& active,
                              std::string_view key) {
  auto device = find_device(active, key);
  if (!device) return fail(std::string(kNotInList));
  auto model = confirmed_model(db, key);
  if (!model) return fail(std::string(kModelUnknown));
  return Target{*device, std::string(key), *model == "H"};
}

bool is_not_sent(const Error& e) { return e.has_code(server::kNotSent); }

// The H exchange of one 0x21 frame, read until the node's status frame.
Result<server::LinkReply> h_exchange(const Target& t, std::uint8_t action) {
  return branch::branch_request(t.device.address, build_door_frame_h(t.device.node, action), server::link_timeouts().standard,
                                server::ReplyMode::StatusScan, t.device.node);
}

// What the H open pulse ended with, as the error text of an unverified outcome.
std::optional<std::string> h_open_error(const server::LinkReply& r) {
  switch (r.end) {
    case server::LinkEnd::Complete: return std::nullopt;
    case server::LinkEnd::Closed: return "H 系列開門命令已送出，但連線結束前未收到可核對的回覆；不可自動重送";
    case server::LinkEnd::TimedOut: return "H 系列開門命令已送出，但逾時未收到可核對的回覆；結果不明，不可自動重送";
    case server::LinkEnd::TooLarge: return "H 系列回覆串流超過安全上限；開門結果不明，不可自動重送";
    case server::LinkEnd::IoError:
      return fmt::format("H 系列開門命令已送出，但讀取回覆失敗；結果不明，不可自動重送：{}",
                         r.error ? r.error->message : std::string());
  }
  return std::nullopt;
}

// The open exchange under the controller's lock: the status JSON (E) or "" (H).
Result<std::string> open_exchange(const Target& t, bool second_door) {
  // Held for the whole exchange, so that another command for the same address that takes this lock
  // cannot mix its frames with this one.
  std::lock_guard lock(server::device_lock(t.device.address));
  if (t.h) {
    VEKO_TRY_ASSIGN(server::LinkReply r, h_exchange(t, kOpenPulse));
    if (auto e = h_open_error(r)) return fail(*e);
    return std::string();
  }
  // For E, success needs a status reply from the right node; a reply that cannot be parsed is an
  // error even though the pulse may have run. Door 0 is the main door and 1 the second.
  VEKO_TRY_ASSIGN(Bytes reply, server::device_request(t.device.address,
                                                      build_door_frame_e(t.device.node, kOpenPulse, second_door ? 1 : 0)));
  VEKO_TRY_ASSIGN(auto frame, server::parse_settings_reply(reply));
  auto status = parse_door_io_status(frame, t.device.node);
  if (!status) return fail(std::string(kNotStatus));
  return door_io_status_json(*status);
}

// Copies the person's name, department and employee id into the row, so later changes to the
// person do not alter the record. actor_id 0 with an empty name marks that no administrator acted;
// key_id and user_no identify the sender instead.
Result<std::int64_t> insert_mobile_key_command(db::Connection& conn, const Target& t, std::string_view door,
                                               const MobileKeyActor& key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT COALESCE(u.name,''),COALESCE(hd.name,''),COALESCE(hd.id,0),COALESCE(u.emp_id,'') FROM users u "
      "LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS NULL "
      "LEFT JOIN hr_person_assignments ha ON ha.person_id=pi.id "
      "LEFT JOIN hr_departments hd ON hd.id=ha.department_id WHERE u.user_no=?1"));
  st.bind_all(static_cast<std::int64_t>(key.user_no));
  std::string name, dept, emp;
  std::int64_t dept_id = 0;
  VEKO_TRY_ASSIGN(bool row, st.step());
  // The comma operators put all four reads under the if. Without a user row the texts stay empty
  // and the department id stays 0.
  if (row) name = st.text(0), dept = st.text(1), dept_id = st.int64(2), emp = st.text(3);
  // The subqueries copy the device's details at insert time. If the device row is gone by then,
  // the name becomes "已刪除的卡機 #" plus the node and the direction "single".
  VEKO_TRY(conn.execute(
      "INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,key_id,user_no,name_snapshot,"
      "dept_snapshot,dept_id_snapshot,emp_id_snapshot,device_name_snapshot,device_node_snapshot,"
      "door_name_snapshot,area_snapshot,direction_snapshot) VALUES(?1,?2,?3,0,'',?4,?5,?6,?7,?8,?9,"
      "COALESCE((SELECT name FROM configured_devices WHERE device_key=?1),'已刪除的卡機 #'||?2),"
      "COALESCE((SELECT node FROM configured_devices WHERE device_key=?1),?2),"
      "COALESCE((SELECT door_name FROM configured_devices WHERE device_key=?1),''),"
      "COALESCE((SELECT area FROM configured_devices WHERE device_key=?1),''),"
      "COALESCE((SELECT direction FROM configured_devices WHERE device_key=?1),'single'))",
      t.key, static_cast<std::int64_t>(t.device.node), door, key.key_id, static_cast<std::int64_t>(key.user_no),
      name, dept, dept_id, emp));
  return conn.last_insert_rowid();
}

Result<std::int64_t> write_command_row(CommandDb& db, const Target& t, std::string_view door,
                                       const DoorActor& actor) {
  VEKO_TRY_ASSIGN(db::Connection * conn, db.checked());
  if (auto* admin = std::get_if<AdminActor>(&actor))
    return insert_door_command(*conn, t.key, t.device.node, door, admin->account_id, admin->display_name);
  return insert_mobile_key_command(*conn, t, door, std::get<MobileKeyActor>(actor));
}

// A failed update is ignored: the exchange is already over, and the caller's answer comes from its
// result, not from this row.
void store_outcome(CommandDb& db, std::int64_t id, std::string_view state, std::string_view detail) {
  if (auto* conn = db.get()) (void)update_door_command(*conn, id, state, detail);
}

// Runs for failed opens too, so last_used_at records the last attempt and not the last success.
// The time is stored as UTC+8, and the audit entry carries the state.
void note_key_use(CommandDb& db, const MobileKeyActor& key, std::string_view device, std::string_view state) {
  auto* conn = db.get();
  if (!conn) return;
  (void)conn->execute("UPDATE mobile_keys SET last_used_at=datetime('now','+8 hours') WHERE id=?1", key.key_id);
  (void)auth::write_audit(*conn, 0, "mobile_key_open",
                          fmt::format("key={} user_no={} device={}", key.key_id, key.user_no, device), state);
}

void queue_snapshots(CommandDb& db, std::string_view device, std::int64_t command_id) {
  const std::string& database_path = db.path();
  // The path is handed on with the connection, so it has to name a real file: a second connection
  // to ":memory:" would see its own empty database.
  if (database_path.empty() || database_path == ":memory:" || device.empty()) return;
  if (auto* conn = db.get()) cameras::queue_door_command_snapshots(*conn, database_path, device, command_id);
}

// Rows know only three states. NotSent is stored as "failed" like Failed, and the difference
// survives in the detail text alone.
std::string_view state_word(DoorOpenTag tag) {
  switch (tag) {
    case DoorOpenTag::Confirmed: return "confirmed";
    case DoorOpenTag::SentUnconfirmed: return "sent_unconfirmed";
    default: return "failed";
  }
}

// name is matched against the requested action, and label appears in the row and the messages.
// readback_word is used only for arm and disarm on E, which is why the other two leave it empty.
struct ActionSpec {
  std::string_view name;
  std::uint8_t code;
  std::string_view label;
  std::string_view readback_word;
};
constexpr ActionSpec kActions[] = {
    {"hold", kHold, "常開", ""},
    {"close", kClose, "關門", ""},
    {"arm", kArm, "警戒", "啟用"},
    {"disarm", kDisarm, "解除警戒", "解除"},
};

// Compares the status byte with the state the action should leave behind: 0x40 is the hold latch
// and 0x10 the armed flag. A status of 0x50 confirms hold and arm, while 0x00 confirms close and
// disarm, the latter through the default case.
bool h_confirms(std::uint8_t code, std::uint8_t status) {
  switch (code) {
    case kHold: return (status & 0x40) != 0;
    case kClose: return (status & 0x40) == 0;
    case kArm: return (status & 0x10) != 0;
    default: return (status & 0x10) == 0;
  }
}

// Failed means the exchange itself gave an error and no read-back was made; Unconfirmed means the
// command went out but its effect could not be shown.
enum class ActionEnd { Confirmed, Unconfirmed, Failed };
struct ActionResult {
  ActionEnd end = ActionEnd::Failed;
  std::string text;    // message, or the read-back status JSON when confirmed
  // Set only on a confirmed result; empty leaves the recorded hold state as it was.
  std::optional<bool> held;
};

// The reply to the command only changes the wording; the separate status read decides the result.
// The caller must hold the device lock across both, or another command could change the state in
// between.
ActionResult run_h_action(const Target& t, const ActionSpec& a) {
  auto sent = h_exchange(t, a.code);
  if (!sent) return {ActionEnd::Failed, sent.error().message, {}};
  const std::string_view part = sent->end == server::LinkEnd::Complete ? "且卡機有回覆" : "、卡機未回覆";
  auto status = read_h_io_status(t.device.address, t.device.node);
  if (!status)
    return {ActionEnd::Unconfirmed,
            fmt::format("命令已送出{}，但讀回狀態失敗；結果不明，不可自動重送：{}", part, status.error().message),
            {}};
  if (!h_confirms(a.code, *status))
    return {ActionEnd::Unconfirmed,
            fmt::format("命令已送出，但讀回狀態不符（狀態位元組 0x{:02X}）；結果不明，不可自動重送", *status), {}};
  // The hold bit is passed on for arm and disarm as well, since the status byte shows it whatever
  // the action was.
  return {ActionEnd::Confirmed, h_status_json(*status), (*status & 0x40) != 0};
}

// Like run_h_action, this relies on the caller's lock and judges by a read-back. An error other
// than "not sent" does not end it, because the controller may have acted although its reply was
// lost.
ActionResult run_e_action(const Target& t, const ActionSpec& a) {
  auto reply = server::device_request(t.device.address, build_door_frame_e(t.device.node, a.code, 0));
  // Nothing left the host: there is nothing to read back.
  if (!reply && is_not_sent(reply.error())) return {ActionEnd::Failed, "未送出命令：" + reply.error().message, {}};
  bool answered = false;
  if (reply)
    if (auto f = server::parse_settings_reply(*reply)) answered = parse_door_io_status(*f, t.device.node).has_value();
  const std::string part = answered ? "命令已送出且卡機有回覆" : "命令已送出、卡機未回覆";
  // The E read-back does not show arming, so these two end as Unconfirmed at best, and the message
  // names the event to look for in the access log.
  if (a.code == kArm || a.code == kDisarm)
    return {ActionEnd::Unconfirmed,
            fmt::format("{}；E 系列讀回狀態看不到警戒，請在進出紀錄確認是否出現「保全｜{}」，不可自動重送", part,
                        a.readback_word),
            {}};
  auto status = read_io_status(t.device.address, t.device.node);
  if (!status)
    return {ActionEnd::Unconfirmed,
            fmt::format("{}，但讀回狀態失敗；結果不明，不可自動重送：{}", part, status.error().message), {}};
  // main_relay true means locked: close expects true and hold expects false. Anything else is
  // reported as unconfirmed.
  const bool want_locked = a.code == kClose;
  if (status->main_relay != want_locked)
    return {ActionEnd::Unconfirmed,
            fmt::format("{}，但讀回主門{}；結果不明，不可自動重送", part, status->main_relay ? "仍是上鎖" : "仍是開門中"),
            {}};
  // An unlocked relay is what a confirmed hold leaves, hence the negation.
  return {ActionEnd::Confirmed, door_io_status_json(*status), !status->main_relay};
}

std::string open_answer(const Target* t, const DoorOpenOutcome& o) {
  switch (o.tag) {
    case DoorOpenTag::Confirmed:
      // Must be tested before the general answer: an H open leaves o.text empty, and an empty
      // "status" value would break the JSON. For E, o.text is already JSON and goes in unquoted.
      if (t && t->h) return R"({"ok":true,"confirmed":true,"msg":"H 系列單門開門命令已送出"})";
      return fmt::format(R"({{"ok":true,"msg":"已送出遠端開門（{}）","status":{}}})", o.door, o.text);
    // ok is true because the command went out; confirmed false tells the caller that the effect is
    // unknown.
    case DoorOpenTag::SentUnconfirmed: return R"({"ok":true,"confirmed":false,"msg":"H 系列單門開門命令已送出"})";
    case DoorOpenTag::Failed:
      if (t && t->h) return json_false(o.text);
      return json_false(fmt::format("沒拿到卡機回覆，命令可能已送達：請先確認現場門鎖，不要連續重試（{}）", o.text));
    case DoorOpenTag::NotSent:
      return json_false(fmt::format("連不到卡機，開門命令沒有送出，可以再試一次（{}）", o.text));
    case DoorOpenTag::RowNotWritten: return json_false("無法寫入開門紀錄；未送出命令");
    case DoorOpenTag::Refused: return json_false(o.text);
  }
  return json_false(o.text);
}

// Handles hold, close, arm and disarm. The row is written first and stops the action if it fails;
// each way out after the exchange stores its outcome before answering.
std::string other_action(CommandDb& db, const Target& t, const ActionSpec& a, const AdminActor& actor) {
  const std::string door = fmt::format("主門・{}", a.label);
  Result<std::int64_t> id = write_command_row(db, t, door, actor);
  if (!id) return json_false("無法寫入操作紀錄；未送出命令");
  ActionResult r;
  {
    // The inner block releases the lock before the outcome is stored, so database work does not
    // keep others waiting for this controller.
    std::lock_guard lock(server::device_lock(t.device.address));
    r = t.h ? run_h_action(t, a) : run_e_action(t, a);
  }
  if (r.end == ActionEnd::Confirmed && r.held) record_door_hold_state(t.key, *r.held);
  switch (r.end) {
    case ActionEnd::Confirmed:
      store_outcome(db, *id, "confirmed", "");
      return fmt::format(R"({{"ok":true,"confirmed":true,"msg":"已送出「{}」，讀回狀態相符","status":{}}})", a.label,
                         r.text);
    case ActionEnd::Unconfirmed:
      store_outcome(db, *id, "sent_unconfirmed", r.text);
      return fmt::format(R"({{"ok":true,"confirmed":false,"msg":{}}})",
                         json_string(fmt::format("「{}」{}", a.label, r.text)));
    case ActionEnd::Failed: break;
  }
  store_outcome(db, *id, "failed", r.text);
  return json_false(r.text);
}

// Takes the device lock itself, because read_io_status and read_h_io_status do not. No row is
// written for a plain status read.
std::string status_read(const Target& t) {
  std::lock_guard lock(server::device_lock(t.device.address));
  if (t.h) {
    auto s = read_h_io_status(t.device.address, t.device.node);
    if (!s) return json_false(s.error().message);
    record_door_hold_state(t.key, (*s & 0x40) != 0);
    return fmt::format(R"({{"ok":true,"status":{}}})", h_status_json(*s));
  }
  auto s = read_io_status(t.device.address, t.device.node);
  if (!s) return json_false(s.error().message);
  // Only a locked relay is recorded. An unlocked one may be just the open pulse running, so a
  // single reading cannot prove a hold.
  if (s->main_relay) record_door_hold_state(t.key, false);
  return fmt::format(R"({{"ok":true,"status":{}}})", door_io_status_json(*s));
}

// The mutex guards states; it is separate from the device locks and is held only for the map
// access.
struct HoldMap {
  std::mutex mutex;
  std::map<std::string, HoldState> states;
};
// The static is created once, on first use, even with several threads, and lasts for the process;
// the states start empty after a restart.
HoldMap& hold_map() {
  static HoldMap m;
  return m;
}

}  // namespace

// E frames carry the action and a door number, whereas H frames carry the action alone, so the two
// builders are not interchangeable. Both use code 0x21, for commands and status queries alike.
Bytes build_door_frame_e(std::uint8_t node, std::uint8_t action, std::uint8_t door) {
  const std::uint8_t data[] = {action, door};
  return protocol::build_frame(node, 0x21, data);
}

Bytes build_door_frame_h(std::uint8_t node, std::uint8_t action) {
  const std::uint8_t data[] = {action};
  return protocol::build_frame(node, 0x21, data);
}

std::optional<DoorIoStatus> parse_door_io_status(const protocol::ControllerFrame& f, std::uint8_t node) {
  // Eight bytes are required because d[7] is read below. Checking the node in data[0] rejects a
  // reply that came from another controller.
  if (f.dest != 0 || f.code != protocol::kReplyData || f.data.size() < 8 || f.data[0] != node) return std::nullopt;
  const auto& d = f.data;
  DoorIoStatus s;
  // The inputs are active low, so a cleared bit means true: d[2] = 0x0E gives main_egress true and
  // the other three false. The relay and armed bits below are not inverted: d[3] = 0x11 sets
  // main_relay and wg_relay.
  s.main_egress = !(d[2] & 0x01);
  s.main_sensor = !(d[2] & 0x02);
  s.wg_egress = !(d[2] & 0x04);
  s.wg_sensor = !(d[2] & 0x08);
  s.main_relay = d[3] & 0x01;
  s.wg_relay = d[3] & 0x10;
  s.alarm_relay = d[3] & 0x80;
  s.main_armed = d[7] & 0x01;
  s.wg_armed = d[7] & 0x02;
  s.fw = d[1];
  return s;
}

// fmt prints bool as true or false, which is valid JSON as it stands; the doubled braces stand for
// single ones.
std::string door_io_status_json(const DoorIoStatus& s) {
  return fmt::format(
      R"({{"fw":{},"main_egress":{},"main_sensor":{},"wg_egress":{},"wg_sensor":{},"main_relay":{},"wg_relay":{},)"
      R"("alarm_relay":{},"main_armed":{},"wg_armed":{}}})",
      s.fw, s.main_egress, s.main_sensor, s.wg_egress, s.wg_sensor, s.main_relay, s.wg_relay, s.alarm_relay,
      s.main_armed, s.wg_armed);
}

// A status of 0x50 gives raw 80 with latched and armed both true.
std::string h_status_json(std::uint8_t status) {
  return fmt::format(R"({{"h":true,"raw":{},"latched":{},"armed":{}}})", status, (status & 0x40) != 0,
                     (status & 0x10) != 0);
}

// Makes up to three attempts with 80 ms before the second and third. Repeating is acceptable
// because a status query does not move the door. If all fail, the error of the last attempt is
// returned.
Result<DoorIoStatus> read_io_status(const std::string& address, std::uint8_t node) {
  Error last{std::string(kNotStatus), {}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) clock().sleep_for(80ms);
    auto reply = server::device_request(address, build_door_frame_e(node, kStatusQuery, 0));
    if (!reply) {
      last = reply.error();
      continue;
    }
    auto frame = server::parse_settings_reply(*reply);
    if (!frame) {
      last = frame.error();
      continue;
    }
    if (auto s = parse_door_io_status(*frame, node)) return *s;
    last = Error{std::string(kNotStatus), {}};
  }
  return fail(last);
}

// Retries like read_io_status, but the H reply is a byte stream that may hold other frames, so it
// is searched for the node's own status frame.
Result<std::uint8_t> read_h_io_status(const std::string& address, std::uint8_t node) {
  Error last{std::string(kHNotStatus), {}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) clock().sleep_for(80ms);
    auto r = branch::branch_request(address, build_door_frame_h(node, kStatusQuery), server::link_timeouts().standard,
                                    server::ReplyMode::StatusScan, node);
    if (!r) {
      last = r.error();
      continue;
    }
    // A read error counts as such only when no bytes arrived; with some bytes present, the status
    // frame may already be among them.
    if (r->end == server::LinkEnd::IoError && r->bytes.empty() && r->error) {
      last = *r->error;
      continue;
    }
    const Bytes& b = r->bytes;
    std::optional<std::uint8_t> found;
    for (std::size_t i = 0; i < b.size() && !found; ++i) {
      // The bound is tested before b[i + 1] is read. A start value can also occur inside data, so
      // a candidate that fails moves the search on by one byte, not by a whole frame.
      if (b[i] != protocol::kShortStart || i + 1 >= b.size()) continue;
      const std::size_t l = b[i + 1];
      // l counts the bytes after the start and length bytes, so a frame spans l + 2. With l = 7 at
      // i = 3, the buffer needs at least 12 bytes.
      if (l < 4 || i + l + 2 > b.size()) continue;
      auto f = protocol::parse_frame(protocol::ByteView(b).subspan(i, l + 2));
      if (!f || f->dest != 0 || f->code != protocol::kReplyData || f->data.empty() || f->data[0] != node) continue;
      // A data frame from the right node that is too short ends the search for this attempt, and
      // the next attempt asks again.
      if (f->data.size() <= 4) break;
      found = f->data[2];
    }
    if (found) return *found;
    last = Error{std::string(kHNotStatus), {}};
  }
  return fail(last);
}

// The administrator's counterpart of insert_mobile_key_command, with the same device snapshots but
// the account id and name as the actor.
Result<std::int64_t> insert_door_command(db::Connection& conn, std::string_view device_key, std::uint8_t node,
                                         std::string_view door, std::int64_t actor_id, std::string_view actor_name) {
  VEKO_TRY(conn.execute(
      "INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,device_name_snapshot,"
      "device_node_snapshot,door_name_snapshot,area_snapshot,direction_snapshot) VALUES(?1,?2,?3,?4,?5,"
      "COALESCE((SELECT name FROM configured_devices WHERE device_key=?1),'已刪除的卡機 #'||?2),"
      "COALESCE((SELECT node FROM configured_devices WHERE device_key=?1),?2),"
      "COALESCE((SELECT door_name FROM configured_devices WHERE device_key=?1),''),"
      "COALESCE((SELECT area FROM configured_devices WHERE device_key=?1),''),"
      "COALESCE((SELECT direction FROM configured_devices WHERE device_key=?1),'single'))",
      device_key, static_cast<std::int64_t>(node), door, actor_id, actor_name));
  // Has to follow the insert on the same connection, since another insert would replace the value.
  // The id is what the later outcome update uses.
  return conn.last_insert_rowid();
}

Result<int> update_door_command(db::Connection& conn, std::int64_t id, std::string_view state,
                                std::string_view detail) {
  return conn.execute("UPDATE door_commands SET state=?2,detail=?3 WHERE id=?1", id, state, detail);
}

// Opens a door with a single pulse and returns the outcome without turning it into JSON. Refused
// and RowNotWritten mean that nothing was sent; the remaining tags come from the exchange and are
// stored in the row.
DoorOpenOutcome run_door_open(const std::string& database_path, const std::vector<server::ActiveDevice>& active,
                              std::string_view key, bool second_door, const DoorActor& actor) {
  CommandDb db(database_path);
  auto target = resolve_target(db, active, key);
  if (!target) return {DoorOpenTag::Refused, target.error().message, {}};
  if (target->h && second_door) return {DoorOpenTag::Refused, "H 系列目前只支援主門單次脈衝；未送出命令", {}};
  const std::string door = second_door ? "WG" : "主門";
  auto id = write_command_row(db, *target, door, actor);
  if (!id) return {DoorOpenTag::RowNotWritten, id.error().message, door};
  DoorOpenOutcome out{DoorOpenTag::Confirmed, {}, door};
  if (auto r = open_exchange(*target, second_door)) {
    out.text = *r;
  } else {
    out.text = r.error().message;
    // The order matters: text saying the command was sent wins over the error code. Only the
    // not-sent code yields NotSent, and whatever remains is Failed, where the command may still
    // have arrived.
    out.tag = out.text.find("命令已送出") != std::string::npos ? DoorOpenTag::SentUnconfirmed
              : is_not_sent(r.error())                        ? DoorOpenTag::NotSent
                                                              : DoorOpenTag::Failed;
  }
  const std::string_view state = state_word(out.tag);
  // On success out.text is status JSON or empty and not an explanation, so the detail stays blank.
  store_outcome(db, *id, state, out.tag == DoorOpenTag::Confirmed ? std::string_view("") : std::string_view(out.text));
  if (auto* key_actor = std::get_if<MobileKeyActor>(&actor)) note_key_use(db, *key_actor, key, state);
  // Snapshots are queued for unconfirmed opens as well, since the door may have opened.
  if (state != "failed") queue_snapshots(db, key, *id);
  return out;
}

// Turns a request into a JSON answer. With command false it only reads the status, and action and
// port are ignored. port matters for opening alone; the other actions work on the main door.
std::string door_action(const std::string& database_path, const std::vector<server::ActiveDevice>& active,
                        std::string_view key, std::string_view action, std::string_view port, bool command,
                        const AdminActor& actor) {
  CommandDb db(database_path);
  auto target = resolve_target(db, active, key);
  if (!target) return json_false(target.error().message);
  if (!command) return status_read(*target);
  // An empty action means open. An empty port or "0" selects the main door and "1" the second one.
  if (action.empty() || action == "open") {
    if (!port.empty() && port != "0" && port != "1") return json_false("門別無效；未開門");
    // run_door_open resolves the device again and uses its own connection; target serves here only
    // to word the answer for E or H.
    const DoorOpenOutcome o = run_door_open(database_path, active, key, port == "1", actor);
    return open_answer(&*target, o);
  }
  for (const auto& a : kActions)
    if (a.name == action) return other_action(db, *target, a, actor);
  return json_false("操作無效；未送出命令");
}

void record_door_hold_state(const std::string& device_key, bool held) {
  // The time text is made before the lock is taken, which keeps the locked part down to the map
  // write. A later state for the same key replaces the earlier one.
  const std::string at = local_now_text();
  auto& m = hold_map();
  std::lock_guard lock(m.mutex);
  m.states[device_key] = HoldState{held, at};
}

// Returns a copy made under the lock, so callers can walk it while other threads record new
// states.
std::map<std::string, HoldState> door_hold_states() {
  auto& m = hold_map();
  std::lock_guard lock(m.mutex);
  return m.states;
}

std::string door_command_text(std::string_view door, std::string_view state, bool mobile_key) {
  // Stays in place for a state other than the three below, so a row without a stored outcome reads
  // as unknown.
  std::string_view words = "結果不明";
  if (state == "confirmed") words = "卡機已回覆";
  else if (state == "sent_unconfirmed") words = "已送出，卡機未回覆確認";
  else if (state == "failed") words = "失敗或結果不明";
  return fmt::format("本系統｜{}（{}）{}", mobile_key ? "手機開門" : "遠端開門", door, words);
}

// The recorded name wins; the fallback is marked as an administrator, and with both empty the
// label is empty.
std::string admin_actor_label(std::string_view actor_name, std::string_view fallback_name) {
  if (!actor_name.empty()) return std::string(actor_name);
  if (!fallback_name.empty()) return fmt::format("{}（管理者）", fallback_name);
  return {};
}

}  // namespace veko::door_commands
