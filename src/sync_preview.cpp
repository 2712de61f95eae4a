/*
 * Compares one controller with the database and answers with JSON that a later write can be
 * checked against. device_sync_preview picks the controller, then fills a readback object in turn
 * with the clock, the time zones, the holidays and the persons. A clock, zone or holiday table
 * that cannot be read adds a line to one shared errors array, a person that cannot be compared
 * stays unknown, and the preview goes on. Persons found different are planned a second time in
 * people_json, which attaches a token or the reason for blocking.
 */
#include "sync_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "clock/clock.h"
#include "core/device_key.h"
#include "core/sha256.h"
#include "event/apply_config.h"
#include "event/apply_person_record.h"
#include "event/apply_runner.h"
#include "event/clock_sync.h"
#include "event/controller_readback.h"
#include "holidays.h"
#include "server/operations.h"
#include "timezones.h"

namespace veko {
namespace {

using Json = nlohmann::ordered_json;
using event::ActiveController;
using event::PersonReading;

// people_json compares this text for equality with the message of a failed presend_checks. If the
// two wordings drift apart, such a person is still blocked, but the reason turns from the short
// form into the generic one that carries the full message.
constexpr std::string_view kPinMissing =
    "管制模式是「讀卡加密碼」，但尚未設定開門密碼；請先補設密碼或改為「讀卡即可」，未傳送";

// state is unknown, match or different. It starts as unknown, so each early return in
// compare_person leaves the person undecided instead of reporting a match. fields can hold labels
// even then, because they are moved in before the read status is looked at.
struct Compared {
  std::uint32_t user_no = 0;
  std::string name;
  std::string state;
  std::vector<std::string> fields;
};

Json clock_readback(const ActiveController& dev, Json& errors) {
  Json rb = Json::object();
  auto reading = server::read_clock_locked(dev.address, dev.node);
  std::optional<std::int64_t> drift;
  if (reading) drift = event::controller_clock_drift(*reading);
  if (drift)
    rb["clock_seconds"] = *drift;
  else {
    rb["clock_seconds"] = nullptr;
    errors.push_back("卡機時鐘無法讀回");
  }
  return rb;
}

// Zones in ascending number; returns (checked, differing).
Result<std::pair<std::size_t, Json>> check_zones(db::Connection& conn, const ActiveController& dev,
                                                 Json& errors) {
  VEKO_TRY_ASSIGN(auto zones, event::load_time_zones(conn));
  std::sort(zones.begin(), zones.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  std::size_t checked = 0;
  Json differing = Json::array();
  for (const auto& tz : zones) {
    if (dev.h() && tz.index > event::kHZoneLimit) {
      errors.push_back(fmt::format("H 系列時段 {} 超出支援範圍 1～11", tz.index));
      continue;
    }
    // Counted before the read, so a zone that cannot be read back is still part of the checked
    // number and shows up in errors. With zones 1, 2 and 12 on an H controller and zone 2
    // unreadable, 12 is skipped above, checked is 2 and differing holds at most zone 1.
    ++checked;
    auto same = event::zone_matches(dev, tz);
    if (!same)
      errors.push_back(fmt::format("時段 {} 無法讀回", tz.index));
    else if (!*same)
      differing.push_back(tz.index);
  }
  return std::pair{checked, std::move(differing)};
}

Compared compare_person(db::Connection& conn, const server::ActiveDevice& device,
                        const ActiveController& dev, const std::string& key, std::uint32_t user_no,
                        std::string name) {
  Compared c{user_no, std::move(name), "unknown", {}};
  // The plan covers this one device, which is enough to compare it; the token given out later
  // comes from the wider plan in people_json. No plan, or a plan without an entry for key, leaves
  // the state unknown.
  auto plan = event::build_person_apply(conn, {device}, user_no);
  if (!plan) return c;
  const event::PersonDeviceEntry* e = plan->entry_for(key);
  if (!e) return c;
  PersonReading r = event::read_person_differences(dev.h(), *plan, *e, event::kPreviewHLabels);
  c.fields = std::move(r.labels);
  using S = PersonReading::Status;
  if (r.status == S::ReadFailed || r.status == S::NoRecord) return c;
  if (r.status == S::NameReadFailed) {
    c.fields.emplace_back("姓名／別名讀回失敗");
    return c;
  }
  c.state = c.fields.empty() ? "match" : "different";
  return c;
}

Json person_json(const Compared& c) {
  return Json{{"user_no", c.user_no}, {"name", c.name}, {"state", c.state}, {"fields", c.fields}};
}

// The differing persons with their token, or blocked with the reason.
Result<Json> people_json(db::Connection& conn, const std::vector<server::ActiveDevice>& active,
                         const std::string& key, const std::vector<Compared>& different) {
  Json people = Json::array();
  for (const Compared& c : different) {
    VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>(
                                   "SELECT COALESCE(name,'') FROM users WHERE user_no=?1",
                                   static_cast<std::int64_t>(c.user_no)));
    if (!name) return fail(fmt::format("找不到人員 #{}", c.user_no));
    // Planned again over the whole active list, since preview_token is taken from this plan and
    // not from the single-device one in compare_person. A person whose plan fails or has no entry
    // for this controller drops out of people, though system_users still lists them as different.
    auto plan = event::build_person_apply(conn, active, c.user_no);
    if (!plan || !plan->entry_for(key)) continue;
    Json entry{{"user_no", c.user_no}, {"name", *name}};
    auto checks = event::presend_checks(conn, *plan);
    if (checks) {
      entry["state"] = "different";
      entry["fields"] = c.fields;
      entry["preview_token"] = plan->preview_token;
    } else {
      entry["state"] = "blocked";
      entry["fields"] = c.fields;
      entry["reason"] = checks.error().message == kPinMissing
                            ? std::string("需補密碼，略過")
                            : fmt::format("略過：{}", checks.error().message);
    }
    people.push_back(std::move(entry));
  }
  return people;
}

// Positions holding data on the controller without a person, from a complete scan
// finished less than ten minutes ago; none when there is no such scan.
Result<std::optional<Json>> machine_only_slots(db::Connection& conn, const std::string& key,
                                               const std::set<std::uint32_t>& known) {
  // The inner MAX(id) ties the answer to the newest scan of this controller: when that one is not
  // complete, an older complete scan does not stand in for it. The empty optional means not
  // checked, which the caller keeps apart from a checked but empty list.
  VEKO_TRY_ASSIGN(
      auto scan,
      conn.query_optional<std::int64_t>(
          "SELECT id FROM device_scans WHERE device_key=?1 AND id=(SELECT MAX(id) FROM "
          "device_scans WHERE device_key=?1) AND state='complete' AND "
          "finished_at>=datetime('now','-10 minutes')",
          key));
  if (!scan) return std::optional<Json>{};
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,card_tag,pin,mode FROM device_slots WHERE "
                                        "scan_id=?1 ORDER BY user_no"));
  st.bind_all(*scan);
  Json slots = Json::array();
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    const auto pos = row.int64(0);
    const bool data = row.int64(1) != 0 || row.int64(2) != 0 || row.int64(3) >= 64;
    if (data && !known.contains(static_cast<std::uint32_t>(pos))) slots.push_back(pos);
  }));
  return std::optional<Json>(std::move(slots));
}

}  // namespace

Result<std::string> device_sync_config_fingerprint(db::Connection& conn) {
  VEKO_TRY_ASSIGN(std::string zones, timezones::load_time_zone_rows(conn));
  VEKO_TRY_ASSIGN(std::string holidays, holidays::load_holiday_dates(conn));
  return sha256_hex(fmt::format("device-sync-config-v1|{}|{}", zones, holidays));
}

Result<std::string> device_sync_preview(db::Connection& conn,
                                        const std::vector<server::ActiveDevice>& active,
                                        std::string_view wanted) {
  auto found = std::find_if(active.begin(), active.end(), [&](const auto& d) {
    return !wanted.empty() && device_key(d.address, d.node) == wanted;
  });
  if (found == active.end())
    return Json{{"ok", false}, {"msg", "請選擇使用中的卡機"}}.dump();
  const std::string key(wanted);
  std::string name, model;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name,model FROM configured_devices WHERE "
                                          "device_key=?1 AND retired_at IS NULL"));
    st.bind_all(key);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) name = st.text(0), model = st.text(1);
  }
  const ActiveController dev{found->address, found->node, model};
  VEKO_TRY_ASSIGN(auto zone_count, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM time_zones"));
  VEKO_TRY_ASSIGN(auto window, event::holiday_days_window(conn));
  // Taken before the controller is read. Should a zone or holiday change while the reads run, this
  // token still stands for the earlier configuration and no longer equals a fresh fingerprint.
  VEKO_TRY_ASSIGN(std::string token, device_sync_config_fingerprint(conn));

  Json errors = Json::array();
  Json rb = clock_readback(dev, errors);
  const std::int64_t preview_at = clock().now_unix_seconds();
  VEKO_TRY_ASSIGN(auto zones, check_zones(conn, dev, errors));
  rb["timezone_checked"] = zones.first;
  rb["timezones"] = std::move(zones.second);
  VEKO_TRY_ASSIGN(auto expected, event::holiday_days_for_device(conn));
  auto holidays_same = event::holidays_match(dev, expected);
  if (!holidays_same) errors.push_back("假日表無法讀回");
  rb["holidays_match"] = holidays_same && *holidays_same;
  rb["errors"] = std::move(errors);

  VEKO_TRY_ASSIGN(auto total, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users"));
  std::vector<std::pair<std::uint32_t, std::string>> listed;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "SELECT user_no,COALESCE(name,'') FROM users ORDER BY user_no "
                                 "LIMIT {}",
                                 kPreviewPersons)));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      listed.emplace_back(static_cast<std::uint32_t>(row.int64(0)), row.text(1));
    }));
  }
  std::set<std::uint32_t> known;
  std::vector<Compared> different;
  Json users = Json::array();
  for (auto& [user_no, person_name] : listed) {
    known.insert(user_no);
    Compared c = compare_person(conn, *found, dev, key, user_no, std::move(person_name));
    users.push_back(person_json(c));
    if (c.state == "different") different.push_back(std::move(c));
  }
  const bool complete = static_cast<std::int64_t>(listed.size()) == total;
  rb["system_users_checked"] = users.size();
  rb["system_users_total"] = total;
  rb["system_users_complete"] = complete;
  rb["system_users"] = std::move(users);
  std::optional<Json> slots;
  // Machine-only positions are judged against known, which holds just the listed persons. With 620
  // users and the limit of 500, complete is false and the search is left out, because records of
  // the other 120 persons would look as if they belonged to nobody.
  if (!dev.h() && complete) {
    VEKO_TRY_ASSIGN(auto found_slots, machine_only_slots(conn, key, known));
    slots = std::move(found_slots);
  }
  rb["machine_only_checked"] = slots.has_value();
  rb["machine_only_slots"] = slots ? std::move(*slots) : Json::array();
  VEKO_TRY_ASSIGN(Json people, people_json(conn, active, key, different));

  Json answer{{"ok", true},
              {"device", key},
              {"name", name},
              {"model", model},
              {"clock_preview_at", preview_at},
              {"config_token", token},
              {"timezones", zone_count},
              {"holidays", window.size()},
              {"readback", std::move(rb)},
              {"people", std::move(people)}};
  // Names may hold bytes that are not valid UTF-8; the replace handler turns those into U+FFFD
  // where the default one would throw.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veko
