/*
 * Builds two JSON explanations of door access from rows read over the caller's connection. The
 * first sends an event through an ordered chain of checks and returns at the first one that
 * explains it, so later checks can rely on what earlier ones ruled out. The second does not stop
 * at a blocked check: it appends a status line for each finding to one item list, which becomes a
 * JSON array. Both assemble JSON from text templates, where stored text goes through json_string
 * while fixed words and finished objects are pasted in as they are.
 */
#include "why.h"

#include <fmt/format.h>

#include <charconv>

#include "clock/datetime_text.h"
#include "core/json_text.h"
#include "event/apply_config.h"
#include "event/apply_jobs.h"
#include "event/apply_person_record.h"
#include "server/registry.h"
#include "timezones.h"

namespace veko::why {
namespace {

// person and action hold finished JSON objects and are pasted in unescaped, so they must be valid
// JSON already. kind is not escaped either and has to be a plain word; text is escaped by
// answer_json.
struct Answer {
  std::string kind;
  std::string person;  // the "person" object, or empty
  std::string text;
  std::string action;  // the "action" object, or empty
};

std::string answer_json(const Answer& a) {
  std::string out = fmt::format(R"({{"ok":true,"case":"{}")", a.kind);
  if (!a.person.empty()) out += ",\"person\":" + a.person;
  out += ",\"text\":" + json_string(a.text);
  if (!a.action.empty()) out += ",\"action\":" + a.action;
  return out + "}";
}

// position is the user number the event is pinned to, 0 meaning nobody. func_code defaults to -1
// because 0 is a code of its own that triggers the card lookup in read_event.
struct EventFacts {
  int func_code = -1;
  std::string source;
  std::int64_t position = 0;
  std::string created_at;
  std::optional<std::int64_t> port;
};

Result<std::optional<EventFacts>> read_event(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(func_code,-1),COALESCE(source_device,''),"
                                        "COALESCE(card_tag,0),COALESCE(user_no,0),COALESCE(created_at,''),port "
                                        "FROM roveva_events WHERE id=?1"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<EventFacts>{};
  EventFacts e{static_cast<int>(st.int64(0)), st.text(1), st.int64(3), st.text(4), st.opt_int64(5)};
  const std::int64_t card = st.int64(2);
  // For these codes the stored user_no is dropped and the person is looked up from the card as it
  // is registered now. An event of an unregistered card therefore gains a person once the card is
  // assigned.
  if (e.func_code == 0 || e.func_code == 3) {
    e.position = 0;
    if (card != 0 && card != 4294967295LL) {
      // MIN picks the lowest user number when several people share a tag: 12 and 40 give 12. An
      // aggregate over no rows still yields one NULL row, so HAVING removes it and the optional
      // comes back empty.
      VEKO_TRY_ASSIGN(auto owner, conn.query_optional<std::int64_t>(
                                      "SELECT MIN(user_no) FROM users WHERE card_tag=?1 HAVING MIN(user_no) IS NOT NULL",
                                      card));
      e.position = owner.value_or(0);
    }
  }
  return std::optional<EventFacts>(std::move(e));
}

// A query error or an unknown device falls back to the raw key, so a failed name lookup does not
// stop the explanation.
std::string display_name(db::Connection& conn, const std::string& key) {
  auto name = conn.query_optional<std::string>(
      "SELECT CASE WHEN door_name<>'' THEN door_name ELSE name END FROM configured_devices WHERE device_key=?1", key);
  return name && *name ? **name : key;
}

std::string apply_action(const std::string& key, const std::string& d, std::int64_t user_no) {
  return fmt::format(R"({{"kind":"apply","device":{},"device_name":{},"user_no":{}}})", json_string(key),
                     json_string(d), user_no);
}

}  // namespace

// The checks go from the event outwards: device, card holder, access settings, group doors, apply
// plan, apply state. Keep the order, since later steps dereference or query with values that
// earlier ones proved present.
Result<std::string> explain_roveva(db::Connection& conn, std::int64_t event_id) {
  VEKO_TRY_ASSIGN(auto event, read_event(conn, event_id));
  if (!event) return fail("找不到這筆通行紀錄");
  const EventFacts& e = *event;
  if (e.source.empty()) return answer_json({"other", "", "這筆紀錄沒有可辨識的卡機，無法判斷原因。", ""});
  const std::string d = display_name(conn, e.source);
  const std::string new_person = R"({"kind":"new_person"})";
  if (e.position == 0) return answer_json({"unknown_card", "", "這張卡沒有登記給任何人員。", new_person});

  // The left joins keep a person who has no access row. No row at all thus means the person is
  // gone, while a NULL mode or group means the settings were not made yet.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(u.name,''),r.mode,r.group_id,COALESCE(g.name,'') FROM users u "
                                        "LEFT JOIN user_roveva r ON r.user_no=u.user_no LEFT JOIN roveva_groups g ON "
                                        "g.id=r.group_id WHERE u.user_no=?1"));
  st.bind_all(e.position);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return answer_json({"unknown_card", "", "這筆紀錄的人員已不在系統裡。", new_person});
  const std::string name = st.text(0);
  const auto mode = st.opt_int64(1);
  const auto group = st.opt_int64(2);
  const std::string group_name = st.text(3);
  const std::string person = fmt::format(R"({{"user_no":{},"name":{}}})", e.position, json_string(name));
  const std::string person_action = fmt::format(R"({{"kind":"person","user_no":{}}})", e.position);
  if (!mode || !group) return answer_json({"disabled", person, fmt::format("{} 還沒設定通行狀態與門組。", name), person_action});
  if (*mode == 0)
    return answer_json({"disabled", person, fmt::format("{} 目前設為不可通行（或已離職）。", name), person_action});

  // One bit per door, with port 0 in bit 0; zero means the group has no door on this device. Mask
  // 5 (binary 101) covers ports 0 and 2, so a refusal at port 1 of a model E device tests 5 & 2 =
  // 0 and is answered as a missing door below.
  const std::uint16_t mask = event::group_door_bits(conn, *group, e.source);
  if (mask == 0) {
    // Adding the device changes the group for its other members too, so the action carries the
    // head count. The join leaves out access rows whose user no longer exists.
    VEKO_TRY_ASSIGN(auto members, conn.query_value<std::int64_t>(
                                      "SELECT COUNT(*) FROM user_roveva r JOIN users u ON u.user_no=r.user_no WHERE "
                                      "r.group_id=?1",
                                      *group));
    const std::string action = fmt::format(
        R"({{"kind":"add_group","group_id":{},"group_name":{},"members":{},"device":{},"device_name":{},"user_no":{}}})",
        *group, json_string(group_name), members, json_string(e.source), json_string(d), e.position);
    return answer_json({"no_door", person,
                        fmt::format("{} 沒有這扇門的權限：門組「{}」沒有包含「{}」。", name, group_name, d), action});
  }
  // The controller names the door it refused: a door the group leaves out is the
  // person's settings, not a copy that differs.
  if ((e.func_code == 3 || e.func_code == 5) && e.port && *e.port >= 0 && *e.port < 16 &&
      server::device_model(conn, e.source) == "E" && !(mask & (1u << *e.port)))
    return answer_json({"no_door", person,
                        fmt::format("{} 沒有這扇門的權限：門組「{}」沒有包含「{}」。", name, group_name, d),
                        person_action});

  VEKO_TRY_ASSIGN(auto active, server::list_active_devices(conn));
  auto plan = event::build_person_apply(conn, active, static_cast<std::uint32_t>(e.position));
  if (!plan) return answer_json({"other", person, plan.error().message, ""});
  // Mode 3 needs both card and PIN. This is tested before the apply state because proposing an
  // apply would not help while the PIN is missing; hence the empty action.
  if (const auto* entry = plan->entry_for(e.source); entry && entry->user.roveva_mode == 3 && entry->user.pin == 0)
    return answer_json({"other", person,
                        fmt::format("{} 的管制模式是「讀卡加密碼」，但還沒設定開門密碼，所以不會傳送到「{}」。請到人員頁補設密碼，"
                                    "或改為「讀卡即可」後再同步。",
                                    name, d),
                        ""});
  VEKO_TRY_ASSIGN(auto states, event::roveva_why_device_states(conn, *plan));
  // Has three states: empty when the device is not in the list, true when an apply is outstanding,
  // false when none is.
  std::optional<bool> pending;
  for (const auto& [key, p] : states)
    if (key == e.source) pending = p;
  const Answer not_applied{"not_applied", person, fmt::format("{} 有「{}」的權限，但還沒套用到這台卡機。", name, d),
                           apply_action(e.source, d, e.position)};
  const Answer empty{"other", person, "", ""};
  if (e.func_code == 3 || e.func_code == 5) {
    if (!pending) return answer_json(empty);
    if (*pending) return answer_json(not_applied);
    // Looks for an apply verified after the event. created_at is moved back eight hours first, so
    // an event at 09:00 is held against attempts later than 01:00. An attempt without a finish
    // time counts by its start. For an empty created_at datetime() gives NULL, nothing matches and
    // the answer is mismatch.
    VEKO_TRY_ASSIGN(auto later, conn.query_value<std::int64_t>(
                                    "SELECT EXISTS(SELECT 1 FROM device_upload_attempts WHERE user_no=?1 AND "
                                    "device_key=?2 AND state='verified' AND COALESCE(finished_at,started_at)>"
                                    "datetime(?3,'-8 hours'))",
                                    e.position, e.source, e.created_at));
    if (later)
      return answer_json({"fixed", person, fmt::format("刷卡之後已重新套用，{} 目前可以進出「{}」。", name, d), ""});
    return answer_json({"mismatch", person,
                        fmt::format("{} 有「{}」的權限，但卡機上的資料和本系統不一致，請套用到這台卡機。", name, d),
                        apply_action(e.source, d, e.position)});
  }
  // For other codes an outstanding apply is the one cause still named; otherwise the answer has an
  // empty text.
  if (pending && *pending) return answer_json(not_applied);
  return answer_json(empty);
}

namespace {

// Holds the inside of a JSON array without its brackets, in the order of the add calls. status is
// pasted unescaped, while label and detail are escaped.
struct Items {
  std::string json;
  void add(std::string_view status, std::string_view label, std::string_view detail) {
    if (!json.empty()) json += ',';
    json += fmt::format(R"({{"status":"{}","label":{},"detail":{}}})", status, json_string(label), json_string(detail));
  }
};

// An empty mode means there are no access settings. The numbers from zone onwards then keep their
// zeros, so check mode before reading them. card and pin say whether a value is stored, not what
// it is.
struct PersonRow {
  std::string name, status;
  bool card = false, pin = false;
  std::optional<std::int64_t> mode;
  std::int64_t zone = 0, zone2 = 0, group = 0, expire_enable = 0, ey = 0, em = 0, ed = 0;
};

Result<std::optional<PersonRow>> read_person(db::Connection& conn, std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT COALESCE(u.name,''),u.employment_status,COALESCE(u.card_tag,0),COALESCE(u.pin,0),r.mode,r.zone,r.zone2,"
      "r.group_id,r.expire_enable,r.expire_y,r.expire_m,r.expire_d FROM users u LEFT JOIN user_roveva r ON "
      "r.user_no=u.user_no WHERE u.user_no=?1"));
  st.bind_all(static_cast<std::int64_t>(user_no));
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<PersonRow>{};
  PersonRow p{st.text(0), st.text(1), st.int64(2) != 0, st.int64(3) != 0, st.opt_int64(4)};
  if (p.mode) {
    p.zone = st.int64(5), p.zone2 = st.int64(6), p.group = st.int64(7);
    p.expire_enable = st.int64(8), p.ey = st.int64(9), p.em = st.int64(10), p.ed = st.int64(11);
  }
  return std::optional<PersonRow>(std::move(p));
}

// Requires p.mode to be set. Adds one line, as the first missing credential returns at once: mode
// 3 with neither card nor PIN reports just the card.
void credential_item(Items& items, const PersonRow& p) {
  const bool card = p.card, pin = p.pin;
  switch (*p.mode) {
    case 1:
      if (!card) return items.add("blocked", "卡片", "讀卡模式但主機沒有卡片資料");
      break;
    case 2:
      if (!card && !pin) return items.add("blocked", "憑證", "讀卡或密碼模式，但主機未設定卡片或個人密碼");
      break;
    case 3:
      if (!card) return items.add("blocked", "卡片", "讀卡加密碼模式但主機沒有卡片資料");
      if (!pin) return items.add("blocked", "個人密碼", "讀卡加密碼模式但主機沒有設定個人密碼");
      break;
    default: break;
  }
  items.add("ok", "憑證設定", "主機有符合通行模式的憑證欄位；實際卡片／密碼是否可用無法由此確認");
}

Result<void> zone_item(db::Connection& conn, Items& items, const PersonRow& p, const NaiveDateTime& at, bool h) {
  constexpr std::string_view kLabel = "通行時段";
  constexpr std::string_view kUnsafe = "時段資料格式、跨日或連結規則未能安全判讀";
  VEKO_TRY_ASSIGN(auto holiday, conn.query_optional<std::int64_t>("SELECT 1 FROM holiday_dates WHERE date=?1",
                                                                  write_date(at.date)));
  if (p.zone != 0 && h) {
    VEKO_TRY_ASSIGN(auto zones, event::load_zone_records(conn));
    // The zone itself and the zones in its chain are tested, so zone 5 with 12 in its chain is
    // blocked although 5 alone is in range. Running this before the holiday test keeps a holiday
    // from hiding it.
    bool above = p.zone > 11;
    for (auto n : timezones::zone_chain(zones, static_cast<unsigned>(p.zone))) above = above || n > 11;
    if (above) {
      items.add("blocked", kLabel, "H 系列卡機只支援時段 1～11，這個時段在卡機上不會開放");
      return {};
    }
  }
  if (holiday) {
    items.add("unknown", kLabel, "所選日期列在假日表；假日通行旗標及假日型態的控制器效果未在此診斷中推測");
    return {};
  }
  if (p.zone == 0) {
    items.add("unknown", kLabel, "人員使用時段索引 0，系統沒有可判讀的時段資料");
    return {};
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT link,days FROM time_zones WHERE idx=?1"));
  st.bind_all(p.zone);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) {
    items.add("unknown", kLabel, "找不到此時段的主機設定");
    return {};
  }
  const std::int64_t link = st.int64(0);
  const std::string days = st.text(1);
  std::vector<std::int64_t> numbers;
  bool well_formed = true;
  std::size_t at_pos = 0;
  // The bound is <= so that an empty list or a trailing comma yields a last empty piece, which
  // marks the data as malformed. For "0,1440" the second search gives the size 6, at_pos becomes 7
  // and the loop ends.
  while (at_pos <= days.size()) {
    const std::size_t comma = std::min(days.find(',', at_pos), days.size());
    const std::string piece = days.substr(at_pos, comma - at_pos);
    std::int64_t v = -1;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars stops at a non-digit without an error, so the end pointer is compared too; "12x"
    // would otherwise pass as 12.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || v < 0 || v > 1440)
      well_formed = false;
    numbers.push_back(v);
    at_pos = comma + 1;
  }
  // Seven days with a start and an end each make 14 numbers. Other link values are answered as
  // unknown, since the code below reads the window of this one row.
  if ((link != 0 && link != 127) || !well_formed || numbers.size() != 14) {
    items.add("unknown", kLabel, kUnsafe);
    return {};
  }
  // Monday, 0 in weekday_of, becomes day 1 and uses numbers[2] and numbers[3]; Sunday, 6, wraps to
  // 0.
  const unsigned day = (weekday_of(at.date) + 1) % 7;  // Sunday first
  const std::int64_t start = numbers[2 * day], end = numbers[2 * day + 1];
  const std::int64_t minutes = at.time.hour() * 60 + at.time.minute();
  // The pair 0, 0 means closed and must be caught before start >= end, which would call it
  // unknown. With 480 to 1080, 12:00 (720) is ok, 19:00 (1140) is blocked, and 08:00 (480) sharp
  // is unknown.
  if (start == 0 && end == 0) items.add("blocked", kLabel, "所選時間不在主機週時段範圍內");
  else if (start >= end || minutes == start || minutes == end) items.add("unknown", kLabel, kUnsafe);
  else if (start < minutes && minutes < end) items.add("ok", kLabel, "所選時間位於主機週時段範圍內（未確認卡機讀回）");
  else items.add("blocked", kLabel, "所選時間不在主機週時段範圍內");
  return {};
}

// Requires p.mode to be set and door in 1..16, as door becomes a shift count. A blocked line does
// not end the list, so the remaining settings are still reported.
Result<void> access_items(db::Connection& conn, Items& items, const PersonRow& p, std::string_view key, unsigned door,
                          const NaiveDateTime& at, bool h) {
  if (*p.mode == 0) items.add("blocked", "通行模式", "主機設定為不可通行");
  else items.add("ok", "通行模式", "主機設定允許使用已設定的憑證模式");
  credential_item(items, p);
  // Years count from 2000, so ey 25 is 2025, and the expiry day itself still passes. Month and day
  // are also tested as signed values, because the cast to unsigned would turn a negative into a
  // large number.
  if (p.expire_enable == 0) {
    items.add("ok", "有效期限", "主機未啟用到期日");
  } else if (auto d = date_from_ymd(static_cast<int>(2000 + p.ey), static_cast<unsigned>(p.em),
                                    static_cast<unsigned>(p.ed));
             !d || p.em < 1 || p.ed < 1) {
    items.add("unknown", "有效期限", "期限資料格式無法判讀");
  } else if (*d >= at.date) {
    items.add("ok", "有效期限", "所選時間未超過主機設定期限");
  } else {
    items.add("blocked", "有效期限", "所選時間已超過主機設定期限");
  }
  VEKO_TRY(zone_item(conn, items, p, at, h));
  if (p.zone2 >= 1) items.add("unknown", "第二時段（WG）", "人員另設 WG 時段；系統門位與實體 WG 門的對應未確認");
  VEKO_TRY_ASSIGN(auto builtin, conn.query_optional<std::string>("SELECT builtin FROM roveva_groups WHERE id=?1", p.group));
  // Stays empty when the device has no entry in the group, which gets a different text from an
  // entry that leaves this door out.
  std::optional<std::int64_t> mask;
  if (builtin && *builtin == "all") {
    mask = 65535;
  } else {
    VEKO_TRY_ASSIGN(mask, conn.query_optional<std::int64_t>(
                              "SELECT door_bits FROM roveva_group_devices WHERE group_id=?1 AND device_key=?2", p.group,
                              key));
  }
  // Doors count from 1 and bits from 0: door 3 tests bit 2, and with mask 5 the result 5 & 4 is
  // non-zero, so the door is included.
  if (!mask) items.add("blocked", "門組", "此設備不在該人員門組的目標清單中");
  else if (*mask & (std::int64_t{1} << (door - 1))) items.add("ok", "門組", "主機門組設定包含所選門位（實體門位對應仍須現場確認）");
  else items.add("blocked", "門組", "主機門組設定未包含所選門位");
  return {};
}

Result<void> controller_items(db::Connection& conn, Items& items, std::uint32_t user_no, std::string_view key,
                              const NaiveDateTime& at) {
  VEKO_TRY_ASSIGN(auto node, conn.query_optional<std::int64_t>(
                                 "SELECT node FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL", key));
  if (node) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT state,finished_at FROM device_upload_attempts WHERE user_no=?1 AND "
                                          "device_key=?2 AND operation='readback' ORDER BY id DESC LIMIT 1"));
    st.bind_all(static_cast<std::int64_t>(user_no), key);
    VEKO_TRY_ASSIGN(bool row, st.step());
    std::string detail = "沒有此人員的讀回記錄；卡機目前內容無法確認";
    if (row && st.is_null(1)) detail = fmt::format("最近一次人員讀回記錄為 {}；卡機目前內容仍無法確認", st.text(0));
    else if (row) detail = fmt::format("最近一次人員讀回記錄為 {}（{}）；歷史讀回不代表卡機目前內容", st.text(0), st.text(1));
    items.add("unknown", "卡機資料一致性", detail);
  } else {
    items.add("blocked", "設備", "所選設備不存在或已移除");
  }
  // Events stored without a device key may be credited to this device by node, but just when one
  // configured row, retired ones included, has that node and its events carry at most one source
  // name, a blank counting as a name.
  bool legacy = false;
  if (node) {
    VEKO_TRY_ASSIGN(auto same, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM configured_devices WHERE node=?1",
                                                              *node));
    VEKO_TRY_ASSIGN(auto sources, conn.query_value<std::int64_t>(
                                      "SELECT COUNT(DISTINCT COALESCE(NULLIF(source_device,''),NULLIF("
                                      "device_name_snapshot,''),'')) FROM roveva_events WHERE node=?1",
                                      *node));
    legacy = same == 1 && sources <= 1;
  }
  // The snapshot decides whose event it is. Without one, codes 0 and 3 count as person 0, which
  // matches no valid user number. The time test is strict and compares text, so it relies on
  // event_time having the layout that at is rendered in.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT event_time,COALESCE(event_name,'') FROM roveva_events e WHERE COALESCE(e.person_no_snapshot,CASE WHEN "
      "e.func_code IN (0,3) THEN 0 ELSE COALESCE(e.user_no,0) END)=?1 AND (e.func_code BETWEEN 0 AND 8 OR e.func_code "
      "IN (40,56,59)) AND e.event_time<?2 AND (e.source_device=?3 OR (?4 AND COALESCE(e.source_device,'')='' AND "
      "e.node=?5)) ORDER BY e.event_time DESC,e.id DESC LIMIT 1"));
  st.bind_all(static_cast<std::int64_t>(user_no), render_to_string(renderable(at), "%Y-%m-%d %H:%M:%S"), key, legacy,
              node.value_or(-1));
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (row) items.add("unknown", "最近拒絕事件", fmt::format("{}：{}（事件可能不是本次刷卡）", st.text(0), st.text(1)));
  else items.add("unknown", "最近拒絕事件", "所選時間前沒有可關聯的拒絕事件，或事件尚未收取");
  return {};
}

}  // namespace

// The controller lines are added even when the person is unknown or has left. A query error in
// either half discards the items collected so far and is returned instead.
Result<std::string> diagnose_roveva(db::Connection& conn, std::uint32_t user_no, std::string_view key, unsigned door,
                                    const NaiveDateTime& at) {
  VEKO_TRY_ASSIGN(auto person, read_person(conn, user_no));
  auto model = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL AND model='H')", key);
  if (!model) return fail(model.error());
  const bool h = *model != 0;
  Items items;
  if (!person) {
    items.add("blocked", "人員", "找不到此人員");
  } else {
    if (person->status == "inactive") items.add("blocked", "任職狀態", "人員已離職，主機設定不允許通行");
    else if (person->status == "leave_pending") items.add("unknown", "任職狀態", "人員為待離職；須由管理者確認生效時間");
    else items.add("ok", "任職狀態", "主機資料為在職");
    if (!person->mode) items.add("blocked", "通行設定", "人員尚未設定通行規則");
    else VEKO_TRY(access_items(conn, items, *person, key, door, at, h));
  }
  VEKO_TRY(controller_items(conn, items, user_no, key, at));
  return fmt::format(
      R"({{"ok":true,"user_no":{},"name":{},"device":{},"door":{},"at":"{}","items":[{}],"conclusion":"通行設定取自目前主機資料；所選時間用於時段與事件查找。結果只代表主機設定推論，卡機實際判斷與門鎖結果無法由本次唯讀診斷確認"}})",
      user_no, json_string(person ? person->name : std::string()), json_string(key), door,
      render_to_string(renderable(at), "%Y-%m-%dT%H:%M"), items.json);
}

}  // namespace veko::why
