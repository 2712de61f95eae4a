/*
 * Builds the JSON text of an overview: to-do items first, then, by permission, counts, device
 * state and a feed of today's events, newest first. overview_feed opens the database, fixes
 * today's date once and hands both down; the collectors append to one item list, which full_blocks
 * sorts and cuts. The compact form ends after the to-dos and device state. Stored times are taken
 * as local time at +08:00, except for update runs, which hold Unix seconds. To-do failures are
 * reported inside the answer, while a failed feed query fails the call.
 */
#include "overview_feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "attendance_roster/daily_page.h"
#include "attendance_workbench/day_cutoff.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/feature_modules.h"
#include "db/open.h"
#include "db/people_services.h"
#include "event/collection_status.h"
#include "home/home_overview.h"
#include "server/device_state.h"
#include "todos/collect.h"
#include "todos/scope.h"
#include "todos/todo_list.h"

namespace veko {
namespace {

using nlohmann::ordered_json;

// Eight hours in seconds. It must agree with the "+08:00" that rfc3339_local writes, or the times
// in the answer would name the wrong instant.
constexpr std::int64_t kLocalOffset = 28800;
// Caps the merged feed. The sources can bring up to 200 + 50 + 50 + 1 + 10 = 311 items, so the cut
// can take effect even though each query has its own bound.
constexpr std::size_t kFeedLimit = 200;

// Expects a time that is already local and just adds the suffix: 08:30 on 2027-03-15 becomes
// "2027-03-15T08:30:00+08:00". Passing UTC would be eight hours off.
std::string rfc3339_local(const NaiveDateTime& local) {
  return render_to_string(renderable(local), "%Y-%m-%dT%H:%M:%S") + "+08:00";
}

// Filled by position in caller_of, so the order of the fields must match the order there. viewer
// comes from auth::is_viewer, the others from the permission list.
struct Caller {
  bool roveva, viewer, people, attendance, system;
};

Caller caller_of(const auth::Session& s) {
  auto has = [&](std::string_view p) {
    return std::find(s.permissions.begin(), s.permissions.end(), p) != s.permissions.end();
  };
  return {has("roveva"), auth::is_viewer(s), has("people"), has("attendance"), has("system")};
}

struct Item {
  // Compared as plain text across sources, so each collector has to supply the same year-first
  // form to sort properly.
  std::string sort;  // the stored time text of the source row
  ordered_json body;
};

// An item without a usable time keeps its "at" key with null, so readers find the same keys either
// way.
ordered_json item_body(std::optional<std::string> at, std::string_view kind, std::string_view tone,
                       std::string device, std::string key, std::string name, std::string text) {
  return ordered_json{{"at", at ? ordered_json(*at) : ordered_json(nullptr)},
                      {"kind", kind},
                      {"tone", tone},
                      {"device", std::move(device)},
                      {"device_key", std::move(key)},
                      {"name", std::move(name)},
                      {"text", std::move(text)}};
}

// The kind and tone of a door event by its category (the name up to "｜").
std::pair<std::string_view, std::string_view> event_look(std::string_view name) {
  // Without a separator find gives npos, and substr then takes the whole name as the category.
  const std::string_view category = name.substr(0, name.find("｜"));
  const bool pass = category == "允許" || category == "拒絕" || category == "出門" || category == "操作";
  auto contains = [&](std::string_view w) { return name.find(w) != std::string_view::npos; };
  std::string_view tone = "info";
  // The ok test comes first and looks at the whole name, so "故障｜恢復" is ok although its category
  // alone would make it bad. Moving the category test up would show recoveries as faults.
  if (category == "允許" || contains("恢復") || contains("上線"))
    tone = "ok";
  else if (category == "拒絕" || category == "警報" || category == "求助" || category == "故障")
    tone = "bad";
  else if (contains("中斷") || contains("離線"))
    tone = "warn";
  return {pass ? "pass" : "device", tone};
}

Result<void> door_events(db::Connection& conn, const std::string& midnight, bool with_card,
                         std::vector<Item>& items) {
  // Takes the newest 200 rows, the same number as the feed's cap, so an older row could not have
  // appeared anyway. The snapshot columns come first, so an event keeps the device name recorded
  // with it.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT event_time, COALESCE(event_name,''), COALESCE(name_snapshot,''),\n"
                               "                    COALESCE(device_node_snapshot,node,0), "
                               "COALESCE(NULLIF(device_name_snapshot,''),'已刪除的卡機'),\n"
                               "                    COALESCE(source_device,''), COALESCE(card_display,'')\n"
                               "             FROM roveva_events WHERE event_time>=?1 ORDER BY event_time DESC, "
                               "id DESC LIMIT 200"));
  st.bind_all(midnight);
  return st.each_row([&](db::Statement& s) {
    const std::string name = s.text(1);
    const auto [kind, tone] = event_look(name);
    Item item{s.text(0), item_body(feed_time(s.text(0)), kind, tone,
                                   fmt::format("{}-{}", s.int64(3), s.text(4)), s.text(5), s.text(2), name)};
    // Without the roveva permission the "card" key is missing altogether, not empty.
    if (with_card) item.body["card"] = s.text(6);
    items.push_back(std::move(item));
  });
}

// A state not listed here reads as unclear, never as success.
std::string_view command_state_text(std::string_view state) {
  if (state == "confirmed") return "卡機已回覆";
  if (state == "sent_unconfirmed") return "已送出，卡機未回覆確認";
  if (state == "failed") return "失敗或結果不明";
  return "結果不明";
}

Result<void> door_commands(db::Connection& conn, const std::string& midnight, std::vector<Item>& items) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT created_at, COALESCE(device_node_snapshot,node), "
                               "COALESCE(NULLIF(device_name_snapshot,''),'已刪除的卡機'),\n"
                               "                    device_key, actor_name, door, state, key_id, "
                               "COALESCE(name_snapshot,'')\n"
                               "             FROM door_commands WHERE created_at>=?1 ORDER BY id DESC LIMIT 50"));
  st.bind_all(midnight);
  return st.each_row([&](db::Statement& s) {
    const std::string state = s.text(6);
    // A command without a recorded person name shows the acting account, marked as administrator.
    const std::string name = s.text(8).empty() ? s.text(4) + "（管理者）" : s.text(8);
    // key_id tells the two origins apart: null means a remote open, a value means a phone key.
    // Anything but "confirmed" gets the tone warn, as the door may or may not have opened.
    const std::string text = fmt::format("{}｜（{}）{}", s.is_null(7) ? "遠端開門" : "手機開門", s.text(5),
                                         command_state_text(state));
    items.push_back({s.text(0), item_body(feed_time(s.text(0)), "pass", state == "confirmed" ? "ok" : "warn",
                                          fmt::format("{}-{}", s.int64(1), s.text(2)), s.text(3), name, text)});
  });
}

// The LEFT JOIN keeps log rows whose device is gone and gives them node 0 and a placeholder name.
// A state other than "online" counts as a lost link.
Result<void> link_changes(db::Connection& conn, const std::string& midnight, std::vector<Item>& items) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT l.at, l.state, l.source_device, COALESCE(d.node,0), "
                               "COALESCE(d.name,'已刪除的卡機')\n"
                               "             FROM device_link_log l LEFT JOIN configured_devices d ON "
                               "d.device_key=l.source_device\n"
                               "             WHERE l.at>=?1 ORDER BY l.id DESC LIMIT 50"));
  st.bind_all(midnight);
  return st.each_row([&](db::Statement& s) {
    const bool online = s.text(1) == "online";
    items.push_back({s.text(0), item_body(feed_time(s.text(0)), "device", online ? "ok" : "warn",
                                          fmt::format("{}-{}", s.int64(3), s.text(4)), s.text(2), "",
                                          online ? "連線｜恢復連線" : "連線｜主機連不上卡機")});
  });
}

Result<void> system_items(db::Connection& conn, const std::string& today, std::int64_t midnight_unix,
                          std::vector<Item>& items) {
  {
    // Takes the finish time, or the start time when no finish is stored.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(NULLIF(finished_at,''),started_at), status, detail "
                                          "FROM scheduled_backup_runs WHERE run_date=?1"));
    st.bind_all(today);
    VEKO_TRY_ASSIGN(bool row, st.step());
    // A backup still running is left out; otherwise it would fall into the failure branch, since
    // its status is not "ok".
    if (row && st.text(1) != "running") {
      const bool ok = st.text(1) == "ok";
      items.push_back({st.text(0), item_body(feed_time(st.text(0)), "system", ok ? "ok" : "bad", "系統", "", "",
                                             ok ? std::string("備份｜每日備份完成")
                                                : fmt::format("備份｜每日備份失敗：{}", st.text(2)))});
    }
  }
  // started_at holds Unix seconds, so this query is bound to midnight_unix and not to the midnight
  // text the others use.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT started_at, to_version, state FROM update_runs WHERE "
                                        "started_at>=?1 ORDER BY id DESC LIMIT 10"));
  st.bind_all(midnight_unix);
  return st.each_row([&](db::Statement& s) {
    const std::string state = s.text(2), version = s.text(1);
    auto local = datetime_from_unix_seconds(s.int64(0) + kLocalOffset);
    // Starts as a failure and is overwritten for the two known states, so an unfamiliar state
    // shows as failed.
    std::string_view tone = "bad";
    std::string text = fmt::format("更新｜更新到 {} 失敗，已保留原版本", version);
    if (state == "success") tone = "ok", text = fmt::format("更新｜已更新到 {}", version);
    if (state == "applying") tone = "info", text = fmt::format("更新｜正在更新到 {}", version);
    // Local time is written in the stored-text form so that updates sort among the other items. If
    // the time cannot be converted, the empty sort text puts the item last and "at" is null.
    items.push_back({local ? render_to_string(renderable(*local), "%Y-%m-%d %H:%M:%S") : std::string(),
                     item_body(local ? std::optional(rfc3339_local(*local)) : std::nullopt, "system", tone,
                               "系統", "", "", std::move(text))});
  });
}

struct Today {
  NaiveDateTime local_now;
  std::string date, midnight;
  std::int64_t midnight_unix = 0;
};

// Reads the clock once, so the blocks of one answer agree on the day even if midnight passes
// meanwhile.
Result<Today> today_of() {
  VEKO_TRY_ASSIGN(auto now, now_utc());
  Today t;
  t.local_now = to_local(now);
  t.date = write_date(t.local_now.date);
  t.midnight = t.date + " 00:00:00";
  // Local midnight read as if it were UTC is eight hours too late; subtracting the offset corrects
  // it. Local 2027-03-15 00:00 is 2027-03-14 16:00 UTC.
  t.midnight_unix = unix_seconds_of(NaiveDateTime{t.local_now.date, TimeOfDay{}}) - kLocalOffset;
  return t;
}

// A user counts once however many controllers are in state 1 or 2. departed is the part of open
// whose employment is inactive: three open users, one of them inactive, give open 3 and departed
// 1.
Result<ordered_json> sync_counts(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto states, db::latest_upload_attempts(conn, std::nullopt));
  std::vector<std::int64_t> open;
  for (const auto& [user_no, person] : states)
    if (std::any_of(person.controllers.begin(), person.controllers.end(),
                    [](const db::ControllerSyncState& c) { return c.state == 1 || c.state == 2; }))
      open.push_back(user_no);
  std::int64_t departed = 0;
  for (std::int64_t user_no : open) {
    VEKO_TRY_ASSIGN(bool gone, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                   "employment_status='inactive')",
                                   user_no));
    departed += gone ? 1 : 0;
  }
  return ordered_json{{"open", open.size()}, {"departed", departed}};
}

// Both helpers return JSON as text; parsing it embeds objects, where assigning the text would
// embed quoted strings.
Result<void> device_blocks(db::Connection& conn, ordered_json& out) {
  VEKO_TRY_ASSIGN(auto devices, event::transport_monitor_json(conn, 24));
  VEKO_TRY_ASSIGN(auto ingestion, event::ingestion_status(conn));
  out["devices"] = ordered_json::parse(devices);
  out["ingestion"] = ordered_json::parse(ingestion);
  return {};
}

// A block the caller may not see has no key in the answer, while "feed" is written even when it is
// empty.
Result<void> full_blocks(db::Connection& conn, const Caller& c, const Today& t, ordered_json& out) {
  if (c.roveva || c.viewer || c.people) {
    VEKO_TRY_ASSIGN(out["people"], conn.query_value<std::int64_t>(
                                       "SELECT COUNT(*) FROM users WHERE employment_status!='inactive'"));
  }
  if (c.attendance || c.system) {
    VEKO_TRY_ASSIGN(auto modules, db::load_feature_modules(conn));
    if (modules.attendance) {
      VEKO_TRY_ASSIGN(auto day, attendance_workbench::attendance_day_now(conn));
      VEKO_TRY_ASSIGN(auto board, attendance_roster::attendance_daily_summary(conn, day));
      const auto summary = nlohmann::json::parse(board, nullptr, false).value("summary", nlohmann::json::object());
      // A count missing from the summary reads as 0, and so do all five when the board has no
      // summary.
      auto count = [&](const char* key) { return summary.value(key, std::int64_t{0}); };
      out["attendance"] = ordered_json{{"day", day},
                                       {"expected", count("expected")},
                                       {"late", count("late")},
                                       {"early", count("early")},
                                       {"missing", count("missing")},
                                       {"needs_review", count("needs_review")}};
    }
  }
  std::vector<Item> items;
  if (c.roveva || c.viewer) {
    VEKO_TRY(device_blocks(conn, out));
    // The CASE turns user numbers of 0 and below into null, which COUNT(DISTINCT) skips: passes by
    // users 4, 4 and 0 give passes 3 and present 1.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COUNT(*), COUNT(DISTINCT CASE WHEN user_no>0 THEN user_no END) "
                                          "FROM roveva_events\n             WHERE event_time>=?1 AND event_name "
                                          "LIKE '允許%'"));
    st.bind_all(t.midnight);
    // An aggregate without GROUP BY yields exactly one row, even over no events, so the row flag
    // needs no test.
    VEKO_TRY(st.step());
    out["today"] = ordered_json{{"passes", st.int64(0)}, {"present", st.int64(1)}};
    // A viewer without the roveva permission gets devices, today's counts and the feed, but no
    // sync block.
    if (c.roveva) {
      VEKO_TRY_ASSIGN(out["sync"], sync_counts(conn));
    }
    VEKO_TRY(door_events(conn, t.midnight, c.roveva, items));
    VEKO_TRY(door_commands(conn, t.midnight, items));
    VEKO_TRY(link_changes(conn, t.midnight, items));
  }
  if (c.system || c.viewer) VEKO_TRY(system_items(conn, t.date, t.midnight_unix, items));
  // Newest first. The sort is stable, so items with equal time text keep the order of collection:
  // door events, commands, link changes, then system items.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.sort > b.sort; });
  ordered_json feed = ordered_json::array();
  // Cut after sorting, so the 200 newest over all sources remain and one busy source can crowd out
  // older items of another.
  for (std::size_t i = 0; i < items.size() && i < kFeedLimit; ++i) feed.push_back(std::move(items[i].body));
  out["feed"] = std::move(feed);
  return {};
}

// The list of the caller's view; when the stored choices cannot be read, the
// items as collected with the failure.
void todo_blocks(db::Connection& conn, const todos::TodoScope& scope, ordered_json& out) {
  todos::CollectedTodos collected = todos::collect_todos(conn, scope);
  // Copied before the items are moved into build_todo_list; without the copy the fallback below
  // would have nothing to show.
  std::vector<todos::TodoItem> copy = collected.items;
  // A placeholder that both branches below replace.
  Result<todos::TodoList> list = std::unexpected(Error{});
  // The builder is told whether collection had no failures, so it can tell a complete list from a
  // partial one.
  if (auto now = now_utc())
    list = todos::build_todo_list(conn, scope.access, scope.system, std::move(collected.items),
                                  collected.failures.empty(), now->utc, true);
  else
    list = std::unexpected(now.error());
  ordered_json items = ordered_json::array(), snoozed = ordered_json::array();
  // A plain dump throws on invalid UTF-8, so bad bytes are replaced first. Parsing the text again
  // yields the ordered type that out holds.
  auto answer_form = [](const todos::TodoItem& i) {
    return ordered_json::parse(todos::todo_json(i).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  if (list) {
    for (const auto& item : list->active) items.push_back(answer_form(item));
    for (const auto& entry : list->snoozed)
      snoozed.push_back(ordered_json::parse(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  } else {
    // The failure joins those from collection and the unfiltered items are still sent; "snoozed"
    // is then an empty list.
    collected.failures.push_back(fmt::format("待辦暫緩：{}", list.error().message));
    for (const auto& item : copy) items.push_back(answer_form(item));
  }
  out["todos"] = std::move(items);
  out["snoozed"] = std::move(snoozed);
  out["todo_failures"] = collected.failures;
}

}  // namespace

// Trims blanks, reads the text as local time and adds the offset: " 2027-03-15 08:30:00 " gives
// "2027-03-15T08:30:00+08:00". Blank or unreadable text gives nullopt, which item_body turns into
// null.
std::optional<std::string> feed_time(std::string_view stored) {
  const auto b = stored.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  stored = stored.substr(b, stored.find_last_not_of(" \t\r\n") - b + 1);
  auto local = parse_datetime_with(stored, "%Y-%m-%d %H:%M:%S");
  if (!local) return std::nullopt;
  // Also refuses a local time whose UTC instant lies outside the supported range.
  if (!datetime_from_unix_seconds(unix_seconds_of(*local) - kLocalOffset)) return std::nullopt;
  return rfc3339_local(*local);
}

Result<std::string> overview_feed(const std::string& database_path, const auth::Session& session,
                                  bool compact) {
  VEKO_TRY_ASSIGN(auto conn, db::open_database(database_path));
  VEKO_TRY_ASSIGN(Today t, today_of());
  const Caller c = caller_of(session);
  VEKO_TRY_ASSIGN(auto modules, db::load_feature_modules(conn));
  ordered_json out{{"ok", true}, {"now", rfc3339_local(t.local_now)}};
  // Runs before the compact branch, so both forms carry the to-dos, limited to the scope of this
  // session.
  todo_blocks(conn, todos::todo_scope_for_session(session, modules), out);
  if (compact) {
    if (c.roveva || c.viewer) {
      VEKO_TRY(device_blocks(conn, out));
      // Rooms are optional: if they cannot be had, the key is left out and the call goes on,
      // unlike device_blocks, whose failure ends it.
      if (auto rooms = server::overview_devices_if_allowed(conn)) out["rooms"] = ordered_json::parse(*rooms);
    }
    return out.dump();
  }
  VEKO_TRY(full_blocks(conn, c, t, out));
  const nlohmann::json cards = home::build_home_overview(conn, session);
  // Cards are written at the top level, so a card whose key is already in the answer replaces that
  // block.
  for (const auto& [key, card] : cards.items())
    out[key] = ordered_json::parse(card.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Replaces invalid UTF-8 that came from stored names or texts; the strict form would throw and
  // lose the whole answer.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace veko
