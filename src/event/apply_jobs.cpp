/*
 * Turns a request to bring controllers up to date into database rows and sends nothing itself.
 * create_apply_job first chooses the persons, then in one immediate transaction writes the job,
 * walks the targets, offers items through offer_item and closes each target with one run row. The
 * single-controller and removal calls follow the same pattern with their own rules. Fingerprints
 * tie the parts together: the one stored with an item or upload attempt is later compared with a
 * fresh one to tell whether a controller still needs the data. The dispatcher is woken only after
 * the commit, because rows of an open transaction are invisible to other connections.
 */
#include "event/apply_jobs.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/device_key.h"
#include "core/sha256.h"
#include "db/people.h"
#include "event/apply_config.h"
#include "lift.h"
#include "event/apply_listing.h"
#include "event/apply_signal.h"
#include "server/registry.h"

namespace veko::event {
namespace {

// Starts all three reasons that device_skip_reason can return.
constexpr std::string_view kOfflinePrefix = "卡機離線，已略過（待套用）：";

// These words become part of the hashed text in person_fingerprint, so another spelling would make
// every confirmed record look changed.
std::string_view tf(bool b) {
  return b ? "true" : "false";
}

std::int64_t i64(std::uint32_t v) {
  return static_cast<std::int64_t>(v);
}

Result<std::vector<ControllerRef>> active_controllers(db::Connection& conn) {
  return server::list_active_devices(conn);
}

// The row id is read straight after the insert, since any later insert on the same connection
// would replace it.
Result<std::int64_t> insert_job(db::Connection& conn, std::string_view label,
                                std::optional<std::int64_t> actor) {
  VEKO_TRY(conn.execute("INSERT INTO apply_jobs(label,actor_id) VALUES(?1,?2)", label, actor));
  return conn.last_insert_rowid();
}

Result<void> insert_run_device(db::Connection& conn, std::int64_t job, std::string_view key,
                               std::string_view status, std::int64_t pending,
                               std::string_view msg) {
  VEKO_TRY(conn.execute(
      "INSERT INTO apply_run_devices(job_id,device_key,status,pending,msg) VALUES(?1,?2,?3,?4,?5)",
      job, key, status, pending, msg));
  return {};
}

// What waits on an offline controller, for its run row.
Result<std::string> offline_wait_message(db::Connection& conn, std::string_view key,
                                         const ApplySelection& s, bool with_list,
                                         bool lift_considered, const std::string& tz_fp,
                                         const std::string& hol_fp) {
  // Time zones and holidays share one flag because the message names them together; holidays are
  // checked only when the time zones have not already set it. A job from a person list carries no
  // tables, so the check is skipped for it.
  bool tables = false;
  if (!with_list) {
    if (s.timezones) {
      VEKO_TRY_ASSIGN(tables, config_apply_pending(conn, key, "timezones", tz_fp));
    }
    if (!tables && s.holidays) {
      VEKO_TRY_ASSIGN(tables, config_apply_pending(conn, key, "holidays", hol_fp));
    }
  }
  bool lift = false;
  if (lift_considered && lift::is_h_lift_controller(conn, key)) {
    VEKO_TRY_ASSIGN(std::string fp, lift::lift_fingerprint(conn, key));
    VEKO_TRY_ASSIGN(lift, config_apply_pending(conn, key, "lift", fp));
  }
  if (tables && lift) return std::string("時段／假日、樓層待套用");
  if (tables) return std::string("時段／假日待套用");
  if (lift) return std::string("樓層待套用");
  return std::string();
}

// Two sources are merged: removals not yet verified, and clear items that ended as failed or
// skipped. The second source counts only while the user is gone or has no card, so somebody who
// has been given a card again is not wiped by an old item. UNION drops duplicates, so a number
// found in both comes back once.
Result<std::vector<std::uint32_t>> clear_candidates(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT user_no FROM pending_clear WHERE device_key=?1 AND state!='verified'\n"
          "UNION SELECT i.user_no FROM apply_items i LEFT JOIN users u ON u.user_no=i.user_no\n"
          "WHERE i.device_key=?1 AND i.kind='clear' AND i.state IN ('failed','skipped')\n"
          "AND (u.user_no IS NULL OR COALESCE(u.card_tag,0)=0) ORDER BY user_no"));
  st.bind_all(key);
  std::vector<std::uint32_t> out;
  VEKO_TRY(st.each_row(
      [&](db::Statement& row) { out.push_back(static_cast<std::uint32_t>(row.int64(0))); }));
  return out;
}

// Counters of one reachable controller.
struct Tally {
  std::int64_t inserted = 0;
  // Items left out because a like one is queued or running. If nothing was inserted, this count
  // decides whether the run row explains why.
  std::int64_t already_open = 0;
};

// The check and the insert are two statements, so the caller must hold the immediate transaction;
// otherwise another connection could queue the same item in between. The fingerprint plays no part
// in the check: an open item blocks a new one even when the two fingerprints differ.
Result<void> offer_item(db::Connection& conn, Tally& t, std::int64_t job, std::string_view kind,
                        std::int64_t user_no, std::string_view key, std::string_view fingerprint) {
  VEKO_TRY_ASSIGN(bool open, has_open_apply_item(conn, key, kind, user_no));
  if (open) {
    ++t.already_open;
    return {};
  }
  VEKO_TRY(insert_apply_item(conn, job, kind, user_no, key, fingerprint));
  ++t.inserted;
  return {};
}

// Filled by choose_from_list or choose_all and read by create_apply_job. Both keep only
// controllers that are among the job's targets.
struct PersonChoice {
  std::map<std::string, std::vector<std::uint32_t>> persons;  // per controller, in the order met
  // Persons per controller whose record there is unconfirmed. A controller without such persons
  // has no entry, so readers must test for the key first.
  std::map<std::string, std::int64_t> changed;
  std::vector<std::pair<std::uint32_t, std::string>> usable;  // (user number, name) of a given list
};

// A number whose plan cannot be built is passed over, and its error is returned only when no
// number in the list is usable. With 5 failing and 9 fine, the job goes on with 9 alone; with both
// failing, the caller gets the message for 5. A database error in the state lookup ends the call
// at once.
Result<PersonChoice> choose_from_list(db::Connection& conn, const std::vector<std::uint32_t>& list,
                                      const std::set<std::string>& targets) {
  if (list.empty()) return fail("沒有要套用的人員");
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  PersonChoice c;
  std::optional<std::string> first_failure;
  for (std::uint32_t user_no : list) {
    auto plan = build_person_apply(conn, controllers, user_no);
    if (!plan) {
      if (!first_failure) first_failure = fmt::format("#{}：{}", user_no, plan.error().message);
      continue;
    }
    VEKO_TRY_ASSIGN(auto states, roveva_why_device_states(conn, *plan));
    for (const auto& [key, pending] : states) {
      if (!targets.contains(key)) continue;
      // Only the count depends on the pending state. A listed person is chosen even when already
      // confirmed, so an explicit list works as a forced resend.
      if (pending) ++c.changed[key];
      c.persons[key].push_back(user_no);
    }
    c.usable.emplace_back(user_no, plan->name);
  }
  if (c.usable.empty()) return fail(first_failure.value_or("沒有可套用的人員"));
  return c;
}

// Persons whose record cannot be built are left out silently here, unlike in choose_from_list.
// With changed_only set, confirmed persons are dropped too, so the chosen number and the changed
// count are then equal for each controller.
Result<PersonChoice> choose_all(db::Connection& conn, const ApplySelection& s,
                                const UserRange& range, const std::set<std::string>& targets) {
  PersonChoice c;
  VEKO_TRY_ASSIGN(auto everyone, all_user_numbers(conn));
  for (const auto& p : everyone) {
    if (p.reason || !in_user_range(range, p.user_no)) continue;
    for (const auto& [key, pending] : p.states) {
      if (!targets.contains(key) || (s.changed_only && !pending)) continue;
      if (pending) ++c.changed[key];
      c.persons[key].push_back(p.user_no);
    }
  }
  return c;
}

// With a list, usable holds at least one entry here, because choose_from_list fails otherwise.
std::string job_label(const ApplySelection& s,
                      const std::optional<std::vector<std::uint32_t>>& list,
                      const PersonChoice& c) {
  if (!list) return fmt::format("同步卡機：{}", selection_label(s));
  if (c.usable.size() == 1)
    return fmt::format("同步卡機：#{} {}", c.usable[0].first, c.usable[0].second);
  return fmt::format("同步卡機：{} 位人員", c.usable.size());
}

}  // namespace

// A plain substring search, so it depends on the wording of the stored transport detail.
bool link_taken_by_other_software(std::string_view detail) {
  return detail.find("其他軟體") != std::string_view::npos;
}

// All five flags give the label for everything and exactly one flag gives that item's own name.
// Every other mix, including no flag at all, gives the general label: clock with holidays is a
// mix, clock alone is not. changed_only has no influence.
std::string selection_label(const ApplySelection& s) {
  if (s.clock) {
    if (s.timezones && s.holidays && s.persons && s.lift) return "全部";
    if (!s.timezones && !s.holidays && !s.persons && !s.lift) return "時鐘";
    return "選取項目";
  }
  if (s.timezones) return !s.holidays && !s.persons && !s.lift ? "時段" : "選取項目";
  if (s.holidays) return !s.persons && !s.lift ? "假日" : "選取項目";
  if (s.persons) return !s.lift ? "人員卡片" : "選取項目";
  return s.lift ? "電梯樓層" : "選取項目";
}

// Both ends are inclusive and a missing end is open: 10 to 20 accepts 10 and 20, while a range
// with only a first of 10 accepts everything from 10 up.
bool in_user_range(const UserRange& r, std::uint32_t user_no) {
  return (!r.first || user_no >= *r.first) && (!r.last || user_no <= *r.last);
}

// An empty optional means items may be queued for the controller; a text means they may not, and
// says why. Retirement is tested first, so it wins over a transport error. The left joins keep a
// controller that has no health or detail row, and only the state "transport_error" counts as
// offline; a missing or different state does not. An unknown key also yields no reason.
Result<std::optional<std::string>> device_skip_reason(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(
      auto st, conn.prepare("SELECT d.retired_at,h.state,x.detail FROM configured_devices d\n"
                            "LEFT JOIN event_transport_health h ON h.source_device=d.device_key\n"
                            "LEFT JOIN event_transport_detail x ON x.source_device=d.device_key\n"
                            "WHERE d.device_key=?1"));
  st.bind_all(key);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<std::string>{};
  if (!st.is_null(0))
    return std::optional<std::string>(
        fmt::format("{}設備已停用，尚未傳送；重新啟用後請再按「同步卡機」。", kOfflinePrefix));
  if (!st.is_null(1) && st.text(1) == "transport_error") {
    if (!st.is_null(2) && link_taken_by_other_software(st.text(2)))
      return std::optional<std::string>(fmt::format(
          "{}連線被其他軟體（例如 701Savelo）佔用，尚未傳送；關閉該軟體後請再按「同步卡機」。",
          kOfflinePrefix));
    return std::optional<std::string>(
        fmt::format("{}尚未傳送；恢復連線後請再按「同步卡機」。", kOfflinePrefix));
  }
  return std::optional<std::string>{};
}

// Failed and skipped items do not block, so a later job can offer the same work again. Kinds that
// concern the whole controller, such as clock or lift, use user number 0.
Result<bool> has_open_apply_item(db::Connection& conn, std::string_view key, std::string_view kind,
                                 std::int64_t user_no) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM apply_items WHERE device_key=?1 AND kind=?2 AND user_no=?3 AND "
      "state IN "
      "('queued','running'))",
      key, kind, user_no);
}

// Does not look for an open like item; callers check that first. The fingerprint is the one valid
// at queueing time.
Result<void> insert_apply_item(db::Connection& conn, std::int64_t job_id, std::string_view kind,
                               std::int64_t user_no, std::string_view key,
                               std::string_view fingerprint) {
  VEKO_TRY(
      conn.execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,kind) "
                   "VALUES(?1,?2,?3,?4,'queued',?5)",
                   job_id, user_no, key, fingerprint, kind));
  return {};
}

// Knows only the two shared tables. Any other kind fails with the kind itself as the message; lift
// fingerprints depend on the controller and come from lift_fingerprint.
Result<std::string> config_fingerprint_for_kind(db::Connection& conn, std::string_view kind) {
  if (kind == "timezones") {
    VEKO_TRY_ASSIGN(auto zones, load_time_zones(conn));
    return time_zones_fingerprint(zones);
  }
  if (kind == "holidays") {
    VEKO_TRY_ASSIGN(auto days, holiday_days_window(conn));
    return holidays_fingerprint(days);
  }
  return fail(std::string(kind));
}

// A controller with no stored fingerprint for the kind counts as pending, just like one whose
// stored fingerprint differs.
Result<bool> config_apply_pending(db::Connection& conn, std::string_view key, std::string_view kind,
                                  std::string_view fingerprint) {
  VEKO_TRY_ASSIGN(
      auto stored,
      conn.query_optional<std::string>(
          "SELECT fingerprint FROM device_config_applied WHERE device_key=?1 AND kind=?2", key,
          kind));
  return !stored || *stored != fingerprint;
}

// The output is hashed by person_fingerprint, so field order, spacing and names are all
// significant: changing one character makes stored fingerprints stop matching and confirmed
// persons pending again. Doubled braces print as single ones.
std::string ctrl_user_text(const CtrlUser& u) {
  return fmt::format(
      "CtrlUser {{ user_addr: {}, card_tag: {}, pin: {}, roveva_mode: {}, zone: {}, doors: {}, "
      "expire: [{}, {}, {}], "
      "level: {}, zone2: {}, patrol: {}, fp_card_omit: {}, card_fp_omit: {}, expire_enable: {}, "
      "guest: {}, "
      "pwd_change: {}, antipassback: {} }}",
      u.user_addr, u.card_tag, u.pin, u.roveva_mode, u.zone, u.doors, u.expire[0], u.expire[1],
      u.expire[2], u.level, u.zone2, tf(u.patrol), tf(u.fp_card_omit), tf(u.card_fp_omit),
      tf(u.expire_enable), tf(u.guest), tf(u.pwd_change), tf(u.antipassback));
}

// Covers number, name, controller key, permission, doors and the full record, so even a rename
// makes the person pending. The lift part is added only for entries that have one, which leaves
// the fingerprints of other controllers independent of lift data.
std::string person_fingerprint(const PersonApplyPlan& plan, const PersonDeviceEntry& e) {
  std::string text = fmt::format("v1|{}|{}|{}|{}|{}|{}", plan.user_no, plan.name, e.key(),
                                 tf(e.allowed), e.user.doors, ctrl_user_text(e.user));
  if (e.has_lift) text += fmt::format("|lift={}", e.lift_mask);
  Digest d =
      sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string hex;
  // The first 12 digest bytes become 24 lowercase hex digits; the zero padding keeps the length
  // fixed.
  for (std::size_t i = 0; i < 12; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Stores which record is about to be written. Until the attempt is finished as verified,
// roveva_why_device_states finds it as the newest row and reports the person as pending, so an
// interrupted write is not taken for a confirmed one.
Result<std::int64_t> begin_upload_attempt(db::Connection& conn, const PersonApplyPlan& plan,
                                          const PersonDeviceEntry& e) {
  VEKO_TRY_ASSIGN(std::int64_t person_id, db::active_person_id(conn, i64(plan.user_no)));
  VEKO_TRY(conn.execute(
      "INSERT INTO "
      "device_upload_attempts(device_key,user_no,preview_token,allowed,door_bits,person_id,"
      "fingerprint) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)",
      e.key(), i64(plan.user_no), plan.preview_token, e.allowed,
      static_cast<std::int64_t>(e.user.doors), person_id, person_fingerprint(plan, e)));
  return conn.last_insert_rowid();
}

// The state condition lets an attempt be closed only once. A second call, or an unknown id,
// changes no row and fails instead of overwriting the first outcome.
Result<void> finish_upload_attempt(db::Connection& conn, std::int64_t attempt_id, bool verified) {
  VEKO_TRY_ASSIGN(
      int changed,
      conn.execute("UPDATE device_upload_attempts SET state=?1,finished_at=datetime('now') "
                   "WHERE id=?2 AND state='pending'",
                   verified ? "verified" : "unverified", attempt_id));
  if (changed != 1) return fail(fmt::format("套用紀錄 #{} 不在待完成狀態", attempt_id));
  return {};
}

// Zero counts other than queued are left out: 2 queued, 0 unchanged and 1 offline gives "已排入 2 台；1
// 台離線待套用".
std::string apply_summary_text(const ApplyJobResult& r) {
  std::string text = fmt::format("已排入 {} 台", r.queued);
  if (r.unchanged > 0) text += fmt::format("；{} 台無變更", r.unchanged);
  if (r.offline > 0) text += fmt::format("；{} 台離線待套用", r.offline);
  return text;
}

std::string apply_job_answer_json(const ApplyJobResult& r, std::string_view message) {
  return fmt::format(R"({{"ok":true,"job":{},"queued":{},"offline":{},"unchanged":{},"msg":"{}"}})",
                     r.job_id, r.queued, r.offline, r.unchanged, json_string_body(message));
}

// Only the newest attempt per controller counts, so a failed resend outweighs an earlier verified
// one. Attempts are matched by person id, not user number, so those stored under another person id
// for the same number are ignored.
Result<std::vector<DeviceState>> roveva_why_device_states(db::Connection& conn,
                                                          const PersonApplyPlan& plan) {
  VEKO_TRY_ASSIGN(std::int64_t person_id, db::active_person_id(conn, i64(plan.user_no)));
  std::vector<DeviceState> out;
  for (const auto& e : plan.devices) {
    std::string key = e.key();
    VEKO_TRY_ASSIGN(
        auto st, conn.prepare("SELECT state,COALESCE(fingerprint,'') FROM device_upload_attempts "
                              "WHERE device_key=?1 AND person_id=?2 ORDER BY id DESC LIMIT 1"));
    st.bind_all(key, person_id);
    VEKO_TRY_ASSIGN(bool found, st.step());
    // Confirmed means verified with exactly today's fingerprint; a null one is read as empty and
    // can never match the 24 digits. With no attempt at all, the person is pending only if the
    // record has a nonzero mode or grants access, so someone without either is not reported for a
    // controller never written to.
    bool pending = found ? st.text(0) != "verified" || st.text(1) != person_fingerprint(plan, e)
                         : e.user.roveva_mode != 0 || e.allowed;
    out.emplace_back(std::move(key), pending);
  }
  return out;
}

Result<std::vector<PersonStates>> all_user_numbers(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  // Collected in full first, so that the reading statement is closed before each person's own
  // queries run on the same connection.
  std::vector<std::uint32_t> numbers;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users ORDER BY user_no"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& row) { numbers.push_back(static_cast<std::uint32_t>(row.int64(0))); }));
  }
  std::vector<PersonStates> out;
  for (std::uint32_t user_no : numbers) {
    PersonStates p{user_no, {}, {}};
    auto plan = build_person_apply(conn, controllers, user_no);
    if (!plan) {
      // A person who cannot be built is reported with a reason and does not stop the others,
      // whereas a failing state lookup ends the whole call.
      p.reason = plan.error().message;
    } else {
      VEKO_TRY_ASSIGN(p.states, roveva_why_device_states(conn, *plan));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A given list takes precedence over the selection: clock, tables and clears are then left out,
// while lift is considered even if not selected. Each distinct target gets exactly one run row:
// offline, queued or nothing. Any failure before the commit abandons the job as a whole.
Result<ApplyJobResult> create_apply_job(db::Connection& conn, std::optional<std::int64_t> actor,
                                        const ApplySelection& s, const UserRange& range,
                                        const std::optional<std::vector<std::uint32_t>>& list,
                                        const std::vector<std::string>& targets) {
  std::set<std::string> target_set(targets.begin(), targets.end());
  PersonChoice choice;
  if (list) {
    VEKO_TRY_ASSIGN(choice, choose_from_list(conn, *list, target_set));
  } else if (s.persons) {
    VEKO_TRY_ASSIGN(choice, choose_all(conn, s, range, target_set));
  }

  // Immediate mode takes the write lock at the start, so no other connection can add a like item
  // between a check and its insert. The persons were chosen before this point, which is why their
  // records are built again below.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  ApplyJobResult result;
  VEKO_TRY_ASSIGN(result.job_id, insert_job(conn, job_label(s, list, choice), actor));
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  VEKO_TRY_ASSIGN(std::string tz_fp, config_fingerprint_for_kind(conn, "timezones"));
  VEKO_TRY_ASSIGN(std::string hol_fp, config_fingerprint_for_kind(conn, "holidays"));
  const bool lift_considered = list.has_value() || s.lift;
  const bool clears_considered = !list && s.persons;
  // Purging needs both ends of the range; an open range never produces a purge item.
  const bool purge_considered = range.first && range.last && range.purge;

  // One plan per user, shared by all targets. An empty optional is kept as well, so a person who
  // could not be built is not tried again for the next controller.
  std::map<std::uint32_t, std::optional<PersonApplyPlan>> built;
  std::set<std::string> walked;
  for (const std::string& key : targets) {
    // A target named twice is handled once and so gets a single run row.
    if (!walked.insert(key).second) continue;
    std::int64_t changed = choice.changed.contains(key) ? choice.changed.at(key) : 0;
    VEKO_TRY_ASSIGN(auto reason, device_skip_reason(conn, key));
    if (reason) {
      VEKO_TRY_ASSIGN(std::string msg, offline_wait_message(conn, key, s, list.has_value(),
                                                            lift_considered, tz_fp, hol_fp));
      // No items are written for an offline controller. The row only records how many persons were
      // unconfirmed and what else is waiting.
      VEKO_TRY(insert_run_device(conn, result.job_id, key, "offline", changed, msg));
      ++result.offline;
      continue;
    }
    Tally t;
    if (!list) {
      if (s.clock) VEKO_TRY(offer_item(conn, t, result.job_id, "clock", 0, key, "clock"));
      if (s.timezones) VEKO_TRY(offer_item(conn, t, result.job_id, "timezones", 0, key, tz_fp));
      if (s.holidays) VEKO_TRY(offer_item(conn, t, result.job_id, "holidays", 0, key, hol_fp));
    }
    if (lift_considered && lift::is_h_lift_controller(conn, key)) {
      VEKO_TRY_ASSIGN(std::string fp, lift::lift_fingerprint(conn, key));
      VEKO_TRY(offer_item(conn, t, result.job_id, "lift", 0, key, fp));
    }
    if (clears_considered) {
      VEKO_TRY_ASSIGN(auto clears, clear_candidates(conn, key));
      for (std::uint32_t user_no : clears)
        if (in_user_range(range, user_no))
          VEKO_TRY(offer_item(conn, t, result.job_id, "clear", i64(user_no), key, "clear"));
    }
    // One item carries the whole range: for 100 to 120, user_no holds 100 and lift_to holds 120.
    if (purge_considered) {
      std::int64_t before = t.inserted;
      VEKO_TRY(offer_item(conn, t, result.job_id, "purge", i64(*range.first), key, "purge"));
      // The update addresses the last inserted row, so it must follow the insert directly and run
      // only if one took place. With a purge already open, that id would belong to some other row.
      if (t.inserted > before)
        VEKO_TRY(conn.execute("UPDATE apply_items SET lift_to=?1 WHERE id=last_insert_rowid()",
                              i64(*range.last)));
    }
    if (auto it = choice.persons.find(key); it != choice.persons.end()) {
      for (std::uint32_t user_no : it->second) {
        auto [slot, fresh] = built.try_emplace(user_no);
        if (fresh) {
          auto plan = build_person_device_record(conn, controllers, user_no);
          if (plan) slot->second = std::move(*plan);
        }
        // A person who can no longer be built, or has no entry for this controller, is skipped
        // without failing the job.
        if (!slot->second) continue;
        const PersonDeviceEntry* e = slot->second->entry_for(key);
        if (!e) continue;
        VEKO_TRY(offer_item(conn, t, result.job_id, "person", i64(user_no), key,
                            person_fingerprint(*slot->second, *e)));
      }
    }
    // One new item is enough for queued. Otherwise the controller counts as unchanged, and the
    // message tells items already open apart from nothing to do.
    if (t.inserted > 0) {
      VEKO_TRY(insert_run_device(conn, result.job_id, key, "queued", changed, ""));
      ++result.queued;
    } else {
      std::string msg =
          t.already_open > 0
              ? fmt::format("{} 筆已有進行中或需處理的項目，未重複排入", t.already_open)
              : "";
      VEKO_TRY(insert_run_device(conn, result.job_id, key, "nothing", changed, msg));
      ++result.unchanged;
    }
  }
  VEKO_TRY(tx.commit());
  if (result.queued > 0) wake_apply_dispatcher();
  return result;
}

// Offline controllers stay among the targets and get their own run row; only retired or unticked
// ones are left out. Without targets it fails before any job row exists.
Result<ApplyJobResult> queue_apply_for_targets(
    db::Connection& conn, std::optional<std::int64_t> actor, const ApplySelection& s,
    const UserRange& range, const std::optional<std::vector<std::uint32_t>>& list) {
  std::vector<std::string> targets;
  {
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare("SELECT device_key FROM configured_devices WHERE retired_at IS NULL AND "
                     "apply_target=1 ORDER BY device_key"));
    VEKO_TRY(st.each_row([&](db::Statement& row) { targets.push_back(row.text(0)); }));
  }
  if (targets.empty()) return fail("尚未勾選要套用的卡機；請在「同步卡機」頁勾選目標卡機");
  return create_apply_job(conn, actor, s, range, list, targets);
}

// Queues the given persons for one controller whether or not their records are confirmed there.
// Returning early without a commit leaves no job behind, for instance when the controller is not
// active.
Result<ApplyJobResult> create_person_apply_job(db::Connection& conn, std::int64_t actor,
                                               const std::string& key,
                                               const std::vector<std::uint32_t>& list,
                                               const std::string& label) {
  if (list.empty()) return fail("沒有要套用的人員");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  bool active = false;
  for (const auto& [address, node] : controllers) active |= device_key(address, node) == key;
  if (!active) return fail("卡機已停用或不在設定內");
  ApplyJobResult result;
  VEKO_TRY_ASSIGN(result.job_id, insert_job(conn, label, actor));
  VEKO_TRY_ASSIGN(auto reason, device_skip_reason(conn, key));
  if (reason) {
    // Here the pending count is the length of the list, since no records have been built yet.
    VEKO_TRY(insert_run_device(conn, result.job_id, key, "offline",
                               static_cast<std::int64_t>(list.size()), ""));
    VEKO_TRY(tx.commit());
    result.offline = 1;
    return result;
  }
  std::int64_t count = 0;
  // Persons with an open item, without a buildable record or without an entry for this controller
  // are skipped. A number repeated in the list finds its own item from the first pass and is
  // queued once.
  for (std::uint32_t user_no : list) {
    VEKO_TRY_ASSIGN(bool open, has_open_apply_item(conn, key, "person", i64(user_no)));
    if (open) continue;
    auto plan = build_person_device_record(conn, controllers, user_no);
    if (!plan) continue;
    const PersonDeviceEntry* e = plan->entry_for(key);
    if (!e) continue;
    VEKO_TRY(insert_apply_item(conn, result.job_id, "person", i64(user_no), key,
                               person_fingerprint(*plan, *e)));
    ++count;
  }
  VEKO_TRY(
      insert_run_device(conn, result.job_id, key, count > 0 ? "queued" : "nothing", count, ""));
  VEKO_TRY(tx.commit());
  (count > 0 ? result.queued : result.unchanged) = 1;
  if (count > 0) wake_apply_dispatcher();
  return result;
}

// Covers the active controllers where the removal of this user is not yet verified. The job row is
// written even if there are none, and the result then has all counts at zero.
Result<ApplyJobResult> queue_pending_clears(db::Connection& conn, std::optional<std::int64_t> actor,
                                            std::uint32_t user_no, const std::string& name) {
  std::vector<std::string> keys;
  {
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT DISTINCT p.device_key FROM pending_clear p JOIN configured_devices d ON "
            "d.device_key=p.device_key\n"
            "WHERE p.user_no=?1 AND p.state!='verified' AND d.retired_at IS NULL ORDER BY "
            "p.device_key"));
    st.bind_all(i64(user_no));
    VEKO_TRY(st.each_row([&](db::Statement& row) { keys.push_back(row.text(0)); }));
  }
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  ApplyJobResult result;
  VEKO_TRY_ASSIGN(result.job_id,
                  insert_job(conn, fmt::format("從卡機移除：#{} {}", user_no, name), actor));
  for (const auto& key : keys) {
    VEKO_TRY_ASSIGN(auto reason, device_skip_reason(conn, key));
    if (reason) {
      // No clear item is queued here, but the pending_clear row remains, so clear_candidates finds
      // the removal again in a later job that selects persons.
      VEKO_TRY(insert_run_device(conn, result.job_id, key, "offline", 1, "待移除"));
      ++result.offline;
      continue;
    }
    VEKO_TRY_ASSIGN(bool open, has_open_apply_item(conn, key, "clear", i64(user_no)));
    // An open clear item already does the work, so none is added, yet the controller still counts
    // as queued because its removal is under way.
    if (!open)
      VEKO_TRY(insert_apply_item(conn, result.job_id, "clear", i64(user_no), key, "clear"));
    VEKO_TRY(insert_run_device(conn, result.job_id, key, "queued", 1, ""));
    ++result.queued;
  }
  VEKO_TRY(tx.commit());
  if (result.queued > 0) wake_apply_dispatcher();
  return result;
}

}  // namespace veko::event
