/*
 * Builds the access to-dos from eight inputs, each loaded and accepted on its own. The device
 * status becomes a Controllers lookup that gives each key one link state. That state decides
 * whether unwritten person data counts for a controller, whether it gets a link item and whether
 * its clock drift is reported. Person data and pending removals meet in one counter per
 * controller, so these counters must be complete before their items are made. The remaining
 * helpers turn one input each into items, appended in the order of the calls in
 * collect_roveva_todos.
 */
#include "todos/roveva/roveva_todos.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "todos/json_read.h"
#include "todos/roveva/roveva_texts.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Negative when then lies after now, so a time stamp slightly in the future passes the age tests
// below as fresh.
std::int64_t seconds_before(const NaiveDateTime& now, const NaiveDateTime& then) {
  return unix_seconds_of(now) - unix_seconds_of(then);
}

TodoItem roveva_item(std::string key, std::string_view kind, std::string_view state) {
  return make_todo(std::move(key), kind, "roveva", state);
}

// Gives the first text that has content, so callers put the preferred text first and the fallback
// last. If all are empty, the result is empty too.
std::string first_nonempty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts)
    if (!t.empty()) return t;
  return {};
}

// by_key points at the elements of list. The list must therefore not grow or be reordered once the
// pointers are taken, and a copy of the struct would still point into the original.
struct Controllers {
  std::vector<json> list;
  std::map<std::string, const json*> by_key;
  std::map<std::string, std::string> state;  // link state by key
  bool present = false;

  // Null for an unknown key, which also happens for every key when the device status could not be
  // loaded.
  const json* find(const std::string& key) const {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }
  // The order matters: find rules out unknown keys first, and state has an entry for every key in
  // by_key, so at cannot throw here.
  bool writable(const std::string& key) const {  // known, in use and online
    const json* c = find(key);
    return c && (*c)["retired_at"].is_null() && state.at(key) == "online";
  }
};

Controllers controllers_of(const std::optional<json>& status, const NaiveDateTime& now) {
  Controllers out;
  if (!status) return out;
  out.present = true;
  // The list is filled completely before the loop takes addresses of its elements.
  out.list = json_array_member(*status, "devices");
  auto monitor = parse_stored_time(json_text_member(*status, "monitor_at"));
  // Data counts as stale after more than five minutes: an age of 300 seconds still passes, 301
  // does not. Without a readable monitor time the status is not treated as stale.
  const bool stale = monitor && seconds_before(now, *monitor) > 300;
  for (const json& c : out.list) {
    const std::string key = json_text_member(c, "key");
    out.by_key.emplace(key, &c);
    out.state[key] = device_link_state(now, stale, c);
  }
  return out;
}

// A missing and a null retired_at both mean that the controller is in use.
bool retired(const json& c) { return c.contains("retired_at") && !c["retired_at"].is_null(); }

// Counts for one controller. The inactive people are part of pending, not an addition to it; clear
// comes from the separate listing of pending removals.
struct Pending {
  std::int64_t pending = 0, inactive = 0, clear = 0;
};

// People in the state "unset" get an item each. Those "pending" or "failed" get none of their own
// but are added to the counter of each controller they are still open on, so one person open on
// two controllers counts once at both.
void person_items(const json& sync, const Controllers& devices, std::map<std::string, Pending>& counters,
                  std::vector<TodoItem>& items) {
  for (const json& p : json_array_member(sync, "people")) {
    const std::string state = json_text_member(p, "state");
    const std::int64_t user_no = json_integer_member(p, "user_no");
    if (state == "unset") {
      TodoItem item = roveva_item(fmt::format("people:{}", user_no), "people", "action");
      item.title = "人員通行設定待補齊";
      item.subject = fmt::format("{} · 位置 #{}", first_nonempty({json_text_member(p, "name"), "未命名人員"}), user_no);
      item.reason = first_nonempty({json_text_member(p, "reason"), "請補齊管制模式與門組。"});
      item.signature = "unset";
      item.target = json{{"user_no", user_no}, {"employment", json_text_member(p, "employment_status")}};
      item.route = "people/list";
      items.push_back(std::move(item));
    } else if (state == "pending" || state == "failed") {
      for (const json& open : json_array_member(p, "open")) {
        const std::string key = json_text_member(open, "device");
        // Controllers that are offline, retired or unknown are left out, because a sync could not
        // write to them now.
        if (!devices.writable(key)) continue;
        Pending& n = counters[key];
        ++n.pending;
        if (json_text_member(p, "employment_status") == "inactive") ++n.inactive;
      }
    }
  }
}

// Merges people to be written and people to be removed into one item per controller. With 3
// pending and 1 to clear the subject ends in "3 位待套用、1 位待移除".
TodoItem device_pending_item(const std::string& key, const Pending& n, const Controllers& devices, bool busy) {
  TodoItem item = roveva_item(fmt::format("device_pending:{}", key), "people", busy ? "progress" : "action");
  const json* c = devices.find(key);
  const std::string name = c ? first_nonempty({json_text_member(*c, "name"), key}) : key;
  std::vector<std::string> parts;
  if (n.pending > 0) parts.push_back(fmt::format("{} 位待套用", n.pending));
  if (n.clear > 0) parts.push_back(fmt::format("{} 位待移除", n.clear));
  item.title = "卡機有資料還沒寫入";
  item.subject = fmt::format("{}：{}", name, fmt::join(parts, "、"));
  // A running sync takes precedence, since asking for another one would be pointless; otherwise
  // inactive people are mentioned because they still have access to be withdrawn.
  item.reason = busy             ? "同步中，完成後自動消失。"
                : n.inactive > 0 ? fmt::format("含 {} 位離職人員要取消通行。按「立即同步」就會補上。", n.inactive)
                                 : "按「立即同步」就會補上。";
  item.signature = fmt::format("{};{};{}", n.pending, n.inactive, n.clear);
  item.target = json{{"device_key", key}};
  item.route = "roveva/sync";
  return item;
}

TodoItem no_group_item(const json& c) {
  const std::string key = json_text_member(c, "key");
  TodoItem item = roveva_item(fmt::format("device_no_group:{}", key), "device", "action");
  item.title = "卡機沒有加入門組";
  item.subject = first_nonempty({json_text_member(c, "door_name"), json_text_member(c, "name"), key});
  item.reason = "沒有任何門組包含這台卡機，所有人刷卡都會被拒絕。請到「門組」勾選這台卡機，再按「同步卡機」。";
  item.signature = "no_group";
  item.target = json{{"device_key", key}};
  item.route = "roveva/groups";
  item.snoozable = true;
  return item;
}

// Names at most eight people and then adds the full count: ten people give eight names followed by
// "等 10 位", while exactly eight are listed without a suffix.
std::string people_subject(const std::vector<json>& people) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < people.size() && i < 8; ++i)
    names.push_back(fmt::format("#{} {}", json_integer_member(people[i], "user_no"), json_text_member(people[i], "name")));
  std::string text = fmt::format("{}", fmt::join(names, "、"));
  return people.size() > 8 ? fmt::format("{} 等 {} 位", text, people.size()) : text;
}

// Serves as a key or signature, so the order of the people matters: "7,12" and "12,7" are
// different texts.
std::string user_numbers(const std::vector<json>& people) {
  std::vector<std::int64_t> numbers;
  for (const json& p : people) numbers.push_back(json_integer_member(p, "user_no"));
  return fmt::format("{}", fmt::join(numbers, ","));
}

// The item's key is made of the group's user numbers. When somebody joins or leaves the group, the
// result is an item with another key, not a changed one.
void pin_items(const json& pins, std::vector<TodoItem>& items) {
  for (const json& group : json_array_member(pins, "groups")) {
    const auto people = json_array_member(group, "people");
    if (people.empty()) continue;
    TodoItem item = roveva_item(fmt::format("pin_duplicate:{}", user_numbers(people)), "people", "action");
    std::vector<std::string> names;
    for (const json& p : people)
      names.push_back(fmt::format("#{} {}", json_integer_member(p, "user_no"), json_text_member(p, "name")));
    item.title = "開門密碼重複";
    item.subject = fmt::format("{}", fmt::join(names, "、"));
    item.reason = "密碼開門時卡機分不出是誰；請把其中幾位改成不同的密碼。重複的人同步卡機時會被擋下。";
    item.meta = fmt::format("{} 位使用同一組密碼", people.size());
    item.signature = user_numbers(people);
    // The target opens on the first person only; people[0] exists because empty groups were
    // skipped above.
    item.target = json{{"user_no", json_integer_member(people[0], "user_no")}, {"employment", "all"}};
    item.route = "people/list";
    items.push_back(std::move(item));
  }
}

void tidy_up_items(const json& tidy, std::vector<TodoItem>& items) {
  if (const std::int64_t n = json_integer_member(tidy, "switch_pending"); n >= 1) {
    TodoItem item = roveva_item("switch_pending", "device", "action");
    item.title = "準備好了就「切換到 Veko」";
    item.subject = fmt::format("{} 台卡機等待確認型號與開始收取", n);
    item.reason = "701 照常運作中。要換過來時：關掉 701Savelo → 一鍵偵測卡機型號 → 補匯 701 最後紀錄 → 開始收取 → "
                  "現場刷卡確認。";
    // The signature is the number of waiting controllers, so it changes as each one is switched
    // over.
    item.signature = std::to_string(n);
    item.route = "system/switch";
    item.snoozable = true;
    items.push_back(std::move(item));
  }
  struct Cleanup {
    const char* list;
    const char* title;
    const char* reason;
  };
  constexpr Cleanup kCleanups[] = {
      {"pin_missing", "讀卡加密碼，但沒有開門密碼",
       "這些人設成「卡片＋密碼」卻沒有密碼，同步卡機時會略過他們（不會把卡機上的密碼蓋成 0000）。請補密碼或改成只刷卡。"},
      {"card_dropped", "701 匯入時卡號重複，沒有帶入",
       "701 裡有兩個人用同一張卡，後面那位匯入時沒帶卡號。補上正確卡號或設為離職後，這則會自動消失。"}};
  // The list name does double duty: it selects the array in the input and ends the item's key.
  // That key stays fixed while the signature follows the people in the list.
  for (const auto& c : kCleanups) {
    const auto people = json_array_member(tidy, c.list);
    if (people.empty()) continue;
    TodoItem item = roveva_item(fmt::format("people_cleanup:{}", c.list), "people", "action");
    item.title = c.title;
    item.subject = people_subject(people);
    item.reason = c.reason;
    item.meta = fmt::format("{} 位", people.size());
    item.signature = user_numbers(people);
    item.target = json{{"user_no", json_integer_member(people[0], "user_no")}, {"employment", "all"}};
    item.route = "people/list";
    items.push_back(std::move(item));
  }
}

// Expects a state of "offline" or "stale": the title treats whatever is not offline as outdated.
// The state is part of the key, so a controller going from stale to offline gets a different item.
TodoItem link_item(const json& c, const std::string& state, const NaiveDateTime& now) {
  const std::string key = json_text_member(c, "key");
  TodoItem item = roveva_item(fmt::format("device_{}:{}", state, key), "device", "action");
  // Only an offline link can be reported as taken; an old link_detail on a stale controller is
  // ignored.
  const bool taken = state == "offline" && link_taken_by_other_software(json_text_member(c, "link_detail"));
  item.title = taken ? "卡機連線被其他軟體佔用" : state == "offline" ? "卡機連線中斷" : "卡機狀態已過期";
  item.subject = fmt::format("{} · {}@{}", json_text_member(c, "name"), json_text_member(c, "address"),
                             json_integer_member(c, "node"));
  item.reason = link_reason(c, state, taken, recent_probe(c, now));
  const std::string last = json_text_member(c, "last_response_at");
  item.meta = last.empty() ? std::string("尚無成功連線紀錄") : fmt::format("最後連線 {}", display_time(last));
  if (const std::string event = json_text_member(c, "last_event_at"); !event.empty())
    item.meta += fmt::format(" · 最後收到事件 {}", display_time(event));
  // The last successful response identifies the outage: the signature holds while the controller
  // stays silent and differs once it has answered and dropped out again.
  item.signature = last;
  item.target = json{{"device_key", key}};
  item.route = "roveva/settings";
  item.snoozable = true;
  return item;
}

// Two sources feed this: holds that stopped the reading of a controller's queue, and warnings of
// the kind "save_failed".
void ingestion_items(const json& ingestion, const Controllers& devices, std::vector<TodoItem>& items) {
  const json model = ingestion.contains("queue_model") ? ingestion["queue_model"] : json::object();
  for (const json& hold : json_array_member(model, "holds")) {
    const std::string key = json_text_member(hold, "device");
    const json* c = devices.find(key);
    // Only a controller known to be retired is dropped. A hold on an unknown key is still shown,
    // with a general name and the key, so it also appears when the device status failed to load.
    if (c && retired(*c)) continue;
    TodoItem item = roveva_item(fmt::format("queue_hold:{}", key), "queue", "action");
    item.title = "事件收取需要確認";
    item.subject = fmt::format("{} · {}", c ? json_text_member(*c, "name") : std::string("卡機"), key);
    item.reason = hold_reason_text(json_text_member(hold, "reason"));
    item.meta = fmt::format("暫停時間 {}", display_time(json_text_member(hold, "held_at")));
    // With the time of the hold included, a second hold for the same reason gets a new signature.
    item.signature = fmt::format("{};{}", json_text_member(hold, "reason"), json_text_member(hold, "held_at"));
    item.target = json{{"device_key", key}};
    item.route = "log/list";
    items.push_back(std::move(item));
  }
  for (const json& w : json_array_member(ingestion, "warnings")) {
    if (json_text_member(w, "kind") != "save_failed") continue;
    const std::string key = json_text_member(w, "device");
    const json* c = devices.find(key);
    if (c && retired(*c)) continue;
    TodoItem item = roveva_item(fmt::format("event_unsaved:{}", key), "queue", "action");
    item.title = "事件尚未安全保存";
    item.subject = c ? json_text_member(*c, "name") : key;
    item.reason = first_nonempty({json_text_member(w, "detail"), "事件保留在卡機，系統會重試；請確認資料庫與磁碟狀態。"});
    item.meta = fmt::format("最近發生 {} · {} 次", display_time(json_text_member(w, "last_seen")),
                            std::max<std::int64_t>(1, json_integer_member(w, "seen_count")));
    item.signature = json_text_member(w, "detail");
    item.target = json{{"device_key", key}};
    item.route = "log/list";
    items.push_back(std::move(item));
  }
}

// Only an online controller is judged, as the drift of one that does not answer may be out of
// date. A drift of 60 seconds either way gives no item, 61 does.
std::optional<TodoItem> drift_item(const json& c, const std::string& state) {
  if (!c.contains("drift") || !c["drift"].is_number_integer() || state != "online") return std::nullopt;
  const std::int64_t drift = c["drift"].get<std::int64_t>();
  if (std::llabs(drift) < 61) return std::nullopt;
  const std::string key = json_text_member(c, "key");
  TodoItem item = roveva_item(fmt::format("clock_drift:{}", key), "device", "action");
  item.title = "卡機時鐘偏差";
  item.subject = json_text_member(c, "name");
  // Rounded to the nearest minute with the sign kept: 100 seconds show as 2, -400 as -7.
  item.reason = fmt::format("與系統時間相差約 {} 分鐘，可能影響打卡時間。", std::llround(drift / 60.0));
  item.meta = fmt::format("{}@{}", json_text_member(c, "address"), json_integer_member(c, "node"));
  // Two coarse steps instead of the exact value keep the signature steady while the clock wanders:
  // 90 and 200 seconds both give "1to5m", 301 gives "gt5m".
  item.signature = std::llabs(drift) > 300 ? "gt5m" : "1to5m";
  item.target = json{{"device_key", key}};
  item.route = "roveva/settings";
  item.snoozable = true;
  return item;
}

}  // namespace

// Relies on this wording being present in the stored link detail, so a change of that text has to
// be made here as well.
bool link_taken_by_other_software(std::string_view text) { return text.find("其他軟體") != std::string_view::npos; }

// A probe counts for five minutes and only until a later regular check replaces it: probed at
// 10:00 and checked at 10:01 gives false. Equal times favour the probe, as does a missing check
// time.
bool recent_probe(const json& c, const NaiveDateTime& now) {
  auto probe = parse_stored_time(json_text_member(c, "probe_at"));
  if (!probe || seconds_before(now, *probe) > 300) return false;
  auto checked = parse_stored_time(json_text_member(c, "checked_at"));
  return !checked || *checked <= *probe;
}

// The tests run from strongest to weakest evidence. A recent probe decides even during a hold or
// with a stale monitor. After that, a hold, a stale monitor or an empty link makes the state
// unknown, and a transport error means offline however old it is. Other link values depend on the
// age of the check: 300 seconds is online, 301 is stale.
std::string device_link_state(const NaiveDateTime& now, bool monitor_stale, const json& c) {
  if (recent_probe(c, now)) return json_text_member(c, "probe_state") == "response" ? "online" : "offline";
  const std::string link = json_text_member(c, "link");
  if ((c.contains("hold") && !c["hold"].is_null()) || monitor_stale || link.empty()) return "unknown";
  if (link == "transport_error") return "offline";
  auto checked = parse_stored_time(json_text_member(c, "checked_at"));
  if (!checked) return "stale";
  return seconds_before(now, *checked) <= 300 ? "online" : "stale";
}

void collect_roveva_todos(bool access, TodoContext& ctx, std::vector<TodoItem>& items,
                          std::vector<std::string>& failures) {
  if (!access) return;
  auto sync = accept_input(failures, "人員套用", load_todo_inputs(ctx, {InputKind::people_sync}));
  auto ingestion = accept_input(failures, "事件收取", load_todo_inputs(ctx, {InputKind::ingestion}));
  auto status = accept_input(failures, "設備狀態", load_todo_inputs(ctx, {InputKind::device_status}));
  auto apply = accept_input(failures, "卡機套用工作", load_todo_inputs(ctx, {InputKind::apply_jobs}));
  auto fingerprints = accept_input(failures, "指紋工作", load_todo_inputs(ctx, {InputKind::fingerprint_jobs}));
  // Built before any items, since person_items and the removals below ask it which controllers are
  // writable. If the status is absent it stays empty, and no controller counts as writable.
  const Controllers devices = controllers_of(status, ctx.now);

  std::map<std::string, Pending> counters;
  if (sync) person_items(*sync, devices, counters, items);
  std::set<std::string> busy;
  if (auto clears = accept_input(failures, "待移除人員", load_todo_inputs(ctx, {InputKind::pending_clears}))) {
    for (const json& d : json_array_member(*clears, "devices")) {
      const std::string key = json_text_member(d, "device");
      // Adds to the counters person_items may already have started, so a controller with both
      // kinds of work still gets one item.
      if (devices.writable(key)) counters[key].clear += json_integer_member(d, "count");
    }
    for (const json& key : json_array_member(*clears, "busy"))
      if (key.is_string()) busy.insert(key.get<std::string>());
  }
  // Runs only after both inputs have been counted. The map yields the items sorted by controller
  // key.
  for (const auto& [key, n] : counters) items.push_back(device_pending_item(key, n, devices, busy.contains(key)));
  for (const json& c : devices.list)
    if (!retired(c) && c.contains("no_group") && c["no_group"] == true) items.push_back(no_group_item(c));
  if (auto pins = accept_input(failures, "開門密碼", load_todo_inputs(ctx, {InputKind::duplicate_pins})))
    pin_items(*pins, items);
  if (auto tidy = accept_input(failures, "待整理人員", load_todo_inputs(ctx, {InputKind::people_tidy_up})))
    tidy_up_items(*tidy, items);
  for (const json& c : devices.list) {
    const std::string& state = devices.state.at(json_text_member(c, "key"));
    // An "unknown" state gives no link item, so a controller on hold is not also reported as
    // disconnected.
    if (!retired(c) && (state == "offline" || state == "stale")) items.push_back(link_item(c, state, ctx.now));
  }
  if (ingestion) ingestion_items(*ingestion, devices, items);
  for (const json& c : devices.list)
    if (auto item = drift_item(c, devices.state.at(json_text_member(c, "key")))) items.push_back(std::move(*item));
  if (apply) add_job_items(*apply, items);
  if (fingerprints) add_fingerprint_job_items(*fingerprints, items);
}

}  // namespace veko::todos
