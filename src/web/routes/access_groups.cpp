// The access overview, the door group routes, the rule impact count and the entry
// points of the access explanation.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/device_key.h"
#include "core/json_text.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/user_capacity.h"
#include "event/apply_jobs.h"
#include "roveva.h"
#include "timezones.h"
#include "web/routes/access_internal.h"
#include "why.h"

namespace veko::web::access {
namespace {

// Shared refusal for saving, deleting or adding a device to the built-in "all" group.
constexpr std::string_view kBuiltin = roveva::kBuiltinGroupRefusal;

// Builds the group array by first reading the whole group list, then running a member count and,
// for ordinary groups, a device query for each. Any failing query abandons the array, so a partial
// list is not returned.
Result<std::string> groups_json(db::Connection& conn, const std::vector<server::ActiveDevice>& active) {
  // The comparison gives 0 for the "all" group and 1 for the rest, so that group sorts first and
  // the others follow by id.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,builtin FROM roveva_groups ORDER BY builtin<>'all',id"));
  struct Group {
    std::int64_t id;
    std::string name, builtin;
  };
  std::vector<Group> groups;
  VEKO_TRY(st.each_row([&](db::Statement& row) { groups.push_back({row.int64(0), row.text(1), row.text(2)}); }));
  std::string out;
  for (const Group& g : groups) {
    // The join leaves out assignments whose user row is gone; member_positions joins the same way,
    // so both see the same members.
    VEKO_TRY_ASSIGN(auto members, conn.query_value<std::int64_t>(
                                      "SELECT COUNT(*) FROM user_roveva r JOIN users u ON u.user_no=r.user_no "
                                      "WHERE r.group_id=?1",
                                      g.id));
    std::string keys, bits;
    // Fills two outputs in step: keys becomes the devices array and bits the door_bits object,
    // with the same key in both. One test on keys decides both commas, so the two must be appended
    // together.
    auto add = [&](const std::string& key, std::int64_t mask) {
      if (!keys.empty()) keys += ',', bits += ',';
      keys += json_string(key);
      bits += fmt::format("{}:{}", json_string(key), mask);
    };
    // The "all" group has its devices worked out from the active list, not from stored rows, so a
    // newly active device belongs to it without any write. 65535 sets all 16 door bits.
    if (g.builtin == "all") {
      for (const auto& d : active) add(device_key(d.address, d.node), 65535);
    } else {
      VEKO_TRY_ASSIGN(auto rows, conn.prepare("SELECT device_key,door_bits FROM roveva_group_devices WHERE "
                                              "group_id=?1 ORDER BY device_key"));
      rows.bind_all(g.id);
      VEKO_TRY(rows.each_row([&](db::Statement& row) { add(row.text(0), row.int64(1)); }));
    }
    if (!out.empty()) out += ',';
    out += fmt::format(R"({{"id":{},"name":{},"builtin":"{}","members":{},"devices":[{}],"door_bits":{{{}}}}})", g.id,
                       json_string(g.name), g.builtin == "all" ? "all" : "", members, keys, bits);
  }
  return "[" + out + "]";
}

// Lists each active device once, in the order given, and looks up its configured details by key.
Result<std::string> devices_json(db::Connection& conn, const std::vector<server::ActiveDevice>& active) {
  std::string out;
  for (const auto& d : active) {
    const std::string key = device_key(d.address, d.node);
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name,address,area,model,power_saver,door_name,direction FROM "
                                          "configured_devices WHERE device_key=?1"));
    st.bind_all(key);
    VEKO_TRY_ASSIGN(bool row, st.step());
    // The comma is written before the two cases split, so the early continue below cannot leave it
    // out.
    if (!out.empty()) out += ',';
    // An active device with no configured row is still listed, under a name made from its node
    // number: node 3 becomes "站號 3". The other fields get fixed defaults.
    if (!row) {
      out += fmt::format(R"({{"key":{},"node":{},"name":"站號 {}","address":{},"area":"","model":"E",)"
                         R"("power_saver":false,"door_name":"","direction":"single"}})",
                         json_string(key), d.node, d.node, json_string(d.address));
      continue;
    }
    // Held in a variable because it is both printed and used to decide power_saver, which is
    // reported true only for model "H" even if the stored flag is set.
    const std::string model = st.text(3);
    out += fmt::format(R"({{"key":{},"node":{},"name":{},"address":{},"area":{},"model":{},"power_saver":{},)"
                       R"("door_name":{},"direction":{}}})",
                       json_string(key), d.node, json_string(st.text(0)), json_string(st.text(1)),
                       json_string(st.text(2)), json_string(model), st.int64(4) != 0 && model == "H",
                       json_string(st.text(5)), json_string(st.text(6)));
  }
  return "[" + out + "]";
}

// Exact match against the session's permission words; no word implies another.
bool has_permission(const ApiRequest& r, std::string_view word) {
  return std::find(r.session.permissions.begin(), r.session.permissions.end(), word) != r.session.permissions.end();
}

ApiResponse forbidden() { return json_answer("403 Forbidden", json_message(false, "需要門禁管理權限")); }

// Empty pieces are dropped and nothing is trimmed: "a,,b" gives a and b, while "a, b" keeps the
// space in the second key. Empty text gives an empty list.
std::vector<std::string> split_keys(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.emplace_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The values returned are user numbers in ascending order. They go straight into the apply job
// made by group_add_device.
Result<std::vector<std::uint32_t>> member_positions(db::Connection& conn, std::int64_t group_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT r.user_no FROM user_roveva r JOIN users u ON u.user_no=r.user_no "
                                        "WHERE r.group_id=?1 ORDER BY r.user_no"));
  st.bind_all(group_id);
  std::vector<std::uint32_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) { out.push_back(static_cast<std::uint32_t>(row.int64(0))); }));
  return out;
}

}  // namespace

ApiResponse roveva_overview(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // Read once and handed to both builders, so the devices shown for the "all" group are the same
    // ones as in the device list.
    VEKO_TRY_ASSIGN(auto active, active_devices(conn));
    VEKO_TRY_ASSIGN(auto groups, groups_json(conn, active));
    VEKO_TRY_ASSIGN(auto devices, devices_json(conn, active));
    VEKO_TRY_ASSIGN(auto zones, timezones::zone_catalogue_json(conn));
    // The pieces are already JSON text and are inserted as they are, without quoting.
    return fmt::format(R"({{"ok":true,"groups":{},"devices":{},"user_capacity":{},"timezones":{}}})", groups,
                       devices, db::effective_user_capacity(conn), zones);
  }();
  return body_or_message(body);
}

ApiResponse group_save(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  const std::string name(trim(roveva_param(q, "name")));
  // The limit counts characters, not bytes, so 60 Chinese characters fit although they take 180
  // bytes in UTF-8.
  if (name.empty() || utf8_chars(name) > 60) return message(false, "請填寫門組名稱（最多 60 字）");
  std::optional<std::int64_t> id;
  // A blank id means a new group. Any other text must be a number of at least 1, so a mistyped id
  // is refused instead of quietly creating a group.
  if (!trim(roveva_param(q, "id")).empty()) {
    id = int_param(q, "id");
    if (!id || *id < 1) return message(false, "門組編號無效");
  }
  std::vector<std::string> keys = split_keys(roveva_param(q, "devices"));
  auto result = [&]() -> Result<std::int64_t> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto active, active_devices(conn));
    // Every key is checked against the active devices before the transaction starts, so one
    // unknown key rejects the whole save.
    for (const auto& k : keys)
      if (!find_device_entry(active, k)) return fail("選取的卡機不在目前設定內");
    // Sorting puts equal keys side by side for unique(). The table allows one row per group and
    // device, as the conflict clause in group_add_device relies on, so a key sent twice would
    // otherwise break the inserts.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<std::string, std::int64_t>> masks;
    for (const auto& k : keys) {
      auto it = q.find("doors:" + k);
      // A device sent without its own "doors:" field gets all 16 doors. A field that is present
      // must hold 1 to 65535; 0 would mean a ticked device with no door and is refused.
      std::int64_t mask = 65535;
      if (it != q.end()) {
        auto v = int_param(q, "doors:" + k);
        if (!v || *v == 0 || *v < 0 || *v > 65535) return fail("請為每台已勾選卡機選擇至少一扇門（1~16）");
        mask = *v;
      }
      masks.emplace_back(k, mask);
    }
    VEKO_TRY_ASSIGN(auto all, roveva::all_group_id(conn));
    // Checked before the transaction so the built-in group gets its own message; the builtin=''
    // condition in the update below would only report it as not found.
    if (id && all && *id == *all) return fail(std::string(kBuiltin));
    // Immediate mode takes SQLite's write lock at the start, so the rename, the device rows and
    // the audit entry are written with no other writer in between.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    std::int64_t group = 0;
    if (id) {
      VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE roveva_groups SET name=?1 WHERE id=?2 AND builtin=''", name, *id));
      if (changed == 0) return fail("查無資料", "not_found");
      group = *id;
    } else {
      VEKO_TRY(conn.execute("INSERT INTO roveva_groups(name) VALUES(?1)", name));
      group = conn.last_insert_rowid();
    }
    // The device set is replaced, not merged: devices left out of the request are removed, and an
    // empty selection leaves the group with none.
    VEKO_TRY(conn.execute("DELETE FROM roveva_group_devices WHERE group_id=?1", group));
    for (const auto& [k, mask] : masks)
      VEKO_TRY(conn.execute("INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES(?1,?2,?3)", group,
                            k, mask));
    // Written on the same connection before the commit, so the audit entry and the change are
    // stored together.
    VEKO_TRY(auth::write_audit(conn, r.session.id, "group_save", fmt::format("門組 #{}", group), "ok"));
    VEKO_TRY(tx.commit());
    return group;
  }();
  if (!result) return message(false, result.error().message);
  return ok_body(fmt::format(R"({{"ok":true,"id":{},"msg":"門組已儲存在電腦；到「同步卡機」才會寫到卡機"}})", *result));
}

ApiResponse group_delete(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto id = int_param(q, "id");
  if (!id) return message(false, "門組編號無效");
  auto moved = [&]() -> Result<std::vector<std::uint32_t>> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    VEKO_TRY_ASSIGN(auto all, roveva::all_group_id(conn));
    // The built-in group cannot be deleted because it is where the members of deleted groups are
    // moved.
    if (all && *id == *all) return fail(std::string(kBuiltin));
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    // The members must be read before the update below, since afterwards no row carries the old
    // group id. The list feeds the audit text and the answer.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM user_roveva WHERE group_id=?1 ORDER BY user_no"));
    st.bind_all(*id);
    std::vector<std::uint32_t> users;
    VEKO_TRY(st.each_row([&](db::Statement& row) { users.push_back(static_cast<std::uint32_t>(row.int64(0))); }));
    // Without the "all" group the members would have nowhere to go, so the delete stops before its
    // first write, even when the group is empty.
    if (!all) return fail("找不到內建門組「全部門（ALL）」");
    VEKO_TRY(conn.execute("UPDATE user_roveva SET group_id=?2 WHERE group_id=?1", *id, *all));
    VEKO_TRY(conn.execute("DELETE FROM roveva_group_devices WHERE group_id=?1", *id));
    VEKO_TRY(conn.execute("DELETE FROM legacy_roveva_group_map WHERE group_id=?1", *id));
    VEKO_TRY_ASSIGN(int gone, conn.execute("DELETE FROM roveva_groups WHERE id=?1 AND builtin=''", *id));
    // No row removed means the id is unknown or not an ordinary group. Returning here skips the
    // commit, so the steps above are not committed either.
    if (gone == 0) return fail("找不到這個門組，可能已經刪除");
    VEKO_TRY(auth::write_audit(conn, r.session.id, "group_delete", fmt::format("門組 #{}", *id),
                               fmt::format("{} 位改回全部門", users.size())));
    VEKO_TRY(tx.commit());
    return users;
  }();
  if (!moved) return message(false, moved.error().message);
  std::string list;
  for (auto u : *moved) list += fmt::format("{}{}", list.empty() ? "" : ",", u);
  const std::string msg = moved->empty()
                              ? std::string("門組已刪除")
                              : fmt::format("門組已刪除，{} 位改成全部門（ALL）；到「同步卡機」才會寫到卡機", moved->size());
  // The moved user numbers are returned along with the text, so the caller knows whose access on
  // the controllers is now out of date.
  return ok_body(fmt::format(R"({{"ok":true,"users":[{}],"msg":{}}})", list, json_string(msg)));
}

// Works in two stages: it commits the group change first, then, if apply is "1", queues a job that
// writes the members to that one device. A failure in the second stage does not undo the first.
ApiResponse group_add_device(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto group_id = int_param(q, "group_id");
  const std::string key = roveva_param(q, "device");
  if (!group_id || key.empty()) return message(false, "門組或卡機無效");
  // Opened outside the lambda because the member query and the job creation after it use the same
  // connection.
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto base = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto name, conn->query_optional<std::string>("SELECT name FROM roveva_groups WHERE id=?1", *group_id));
    VEKO_TRY_ASSIGN(auto live, conn->query_optional<std::int64_t>(
                                   "SELECT 1 FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL", key));
    // The device must be configured and not retired, though it need not be in the active list that
    // group_save checks against.
    if (!name || !live) return fail("門組或卡機已不存在，請重新整理");
    VEKO_TRY_ASSIGN(auto all, roveva::all_group_id(*conn));
    if (all && *all == *group_id) return fail(std::string(kBuiltin));
    const std::string text =
        fmt::format("已把「{}」加入門組「{}」", controller_display_name(*conn, key), *name);
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    // A new pair gets all 16 doors. On an existing pair, only a mask of 0 is raised to 65535; a
    // mask of 5 stays 5, so adding a device again does not widen a limited door choice.
    VEKO_TRY(conn->execute("INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES(?1,?2,65535) "
                           "ON CONFLICT(group_id,device_key) DO UPDATE SET door_bits=65535 WHERE door_bits=0",
                           *group_id, key));
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "group_add_device", key, text));
    VEKO_TRY(tx.commit());
    return text;
  }();
  if (!base) return message(false, base.error().message);
  if (roveva_param(q, "apply") != "1") return message(true, fmt::format("{}。還沒寫到卡機，請按「同步卡機」。", *base));
  auto members = member_positions(*conn, *group_id);
  // From here on each message begins with the text of the committed change, so the user learns
  // that the group was altered even if the apply step failed.
  if (!members) return message(false, fmt::format("{}，但讀取門組成員失敗：{}", *base, members.error().message));
  if (members->empty()) return message(true, fmt::format("{}。這個門組目前沒有成員，不需要套用。", *base));
  auto job = event::create_person_apply_job(*conn, r.session.id, key, *members,
                                            fmt::format("加入門組並套用：{} 位", members->size()));
  if (!job) return message(false, fmt::format("{}，但沒有排入套用：{}", *base, job.error().message));
  // An offline device still gives a job answer, but the message tells the user to sync again once
  // it is back.
  const std::string msg = job->offline != 0
                              ? fmt::format("{}。卡機離線，恢復連線後請再按「同步卡機」。", *base)
                              : fmt::format("{}，正在套用 {} 位人員到這台卡機。", *base, members->size());
  return ok_body(event::apply_job_answer_json(*job, msg));
}

ApiResponse rule_impact(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  const std::string kind = roveva_param(q, "kind");
  // A missing or unreadable idx becomes 0, which the timezone range check refuses. The holiday
  // kind does not use idx.
  const std::int64_t idx = int_param(q, "idx").value_or(0);
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    std::int64_t people = 0;
    if (kind == "timezone") {
      if (idx < 1 || idx > 63) return fail("時段索引須為 1~63");
      // Counts people whose zone is this one, with mode above 0 and a status of active or
      // leave_pending, so others assigned to the zone are left out.
      VEKO_TRY_ASSIGN(people, conn.query_value<std::int64_t>(
                                  "SELECT COUNT(*) FROM user_roveva r JOIN users u ON u.user_no=r.user_no WHERE "
                                  "r.zone=?1 AND r.mode>0 AND u.employment_status IN ('active','leave_pending')",
                                  idx));
    } else if (kind == "holiday") {
      // Uses the same people filter, but takes in every zone whose holiday_pass is not 0, since a
      // holiday change affects them all at once.
      VEKO_TRY_ASSIGN(people, conn.query_value<std::int64_t>(
                                  "SELECT COUNT(*) FROM user_roveva r JOIN users u ON u.user_no=r.user_no JOIN "
                                  "time_zones z ON z.idx=r.zone WHERE r.mode>0 AND u.employment_status IN "
                                  "('active','leave_pending') AND z.holiday_pass<>0"));
    } else {
      return fail("規則類型無效");
    }
    VEKO_TRY_ASSIGN(auto active, active_devices(conn));
    // The device count is the number of active devices, whichever rule was asked about.
    return fmt::format(R"({{"ok":true,"people":{},"devices":{}}})", people, active.size());
  }();
  return body_or_message(body);
}

ApiResponse diagnose_options(const ApiRequest& r) {
  if (!has_permission(r, "roveva")) return forbidden();
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // Lists every user whatever their employment status; a null name becomes empty text.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(name,'') FROM users ORDER BY user_no"));
    std::string people;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      people += fmt::format(R"({}{{"user_no":{},"name":{}}})", people.empty() ? "" : ",", row.int64(0),
                            json_string(row.text(1)));
    }));
    VEKO_TRY_ASSIGN(auto active, active_devices(conn));
    std::string devices;
    for (const auto& d : active) {
      const std::string key = device_key(d.address, d.node);
      VEKO_TRY_ASSIGN(auto dev, conn.prepare("SELECT name,retired_at IS NOT NULL FROM configured_devices WHERE "
                                             "device_key=?1"));
      dev.bind_all(key);
      VEKO_TRY_ASSIGN(bool row, dev.step());
      // The row flag guards both column reads: without a configured row the name falls back to the
      // node number and retired is false.
      devices += fmt::format(R"({}{{"key":{},"name":{},"node":{},"retired":{}}})", devices.empty() ? "" : ",",
                             json_string(key), json_string(row ? dev.text(0) : fmt::format("站號 {}", d.node)),
                             d.node, row && dev.int64(1) != 0);
    }
    return fmt::format(R"({{"ok":true,"people":[{}],"devices":[{}]}})", people, devices);
  }();
  return body_or_message(body);
}

ApiResponse diagnose(const ApiRequest& r) {
  if (!has_permission(r, "roveva")) return forbidden();
  const QueryMap q = params_of(r);
  auto user_no = int_param(q, "user_no");
  // The bounds here and on door below are tested before the lambda narrows both values, so the
  // casts cannot change them.
  if (!user_no || *user_no < 1 || *user_no > 65535) return message(false, "請選擇有效的人員");
  const std::string device = roveva_param(q, "device");
  auto door = int_param(q, "door");
  if (!door || *door < 1 || *door > 16) return message(false, "門位須為 1~16");
  // Takes local-style text to the minute, such as 2024-05-01T08:30, with no seconds or zone.
  auto at = parse_datetime_with(roveva_param(q, "at"), "%Y-%m-%dT%H:%M");
  if (!at) return message(false, "時間格式無效");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    return why::diagnose_roveva(conn, static_cast<std::uint32_t>(*user_no), device, static_cast<unsigned>(*door), *at);
  }();
  return body_or_message(body);
}

ApiResponse why(const ApiRequest& r) {
  const QueryMap q = params_of(r);
  auto id = int_param(q, "id");
  if (!id) return message(false, "紀錄編號無效");
  auto body = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto conn, db::open_database(r.database_path));
    // The function shares its name with the namespace, but a name before :: is looked up only
    // among namespaces and types, so this reaches the namespace and is not a recursive call.
    return why::explain_roveva(conn, *id);
  }();
  return body_or_message(body);
}

}  // namespace veko::web::access
