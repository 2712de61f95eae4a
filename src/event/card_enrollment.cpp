/*
 * Changes or clears the card numbers of a list of persons and queues the matching controller work.
 * run_card_enrollment serves two steps: without a token it checks the list and returns a preview
 * with a token over what it saw; with that token it repeats the checks and writes only if the
 * token still matches. Cards, pending clears, job, items and audit entries go through one
 * transaction, so an error on any entry undoes the whole list. The dispatcher is woken after the
 * commit.
 */
#include "event/card_enrollment.h"

#include <fmt/format.h>

#include <set>

#include "event/apply_jobs.h"
#include "event/apply_person_record.h"
#include "event/apply_signal.h"
#include "event/apply_token.h"
#include "protocol/events.h"
#include "server/registry.h"

namespace veko::event {
namespace {

// One requested change: expected is the card the caller believes the person holds now, card is the
// new one, and 0 there means clear.
struct Entry {
  std::uint32_t user_no = 0;
  std::int64_t person_id = 0;
  std::uint32_t expected = 0;
  std::uint32_t card = 0;
};

// Refuses a missing, non-integer or out-of-range value instead of letting the cast wrap it:
// 4294967296 for a uint32_t card would otherwise turn into 0, which means clear.
template <class T>
bool read_field(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
  if (v > 0 &&
      static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

Result<std::vector<Entry>> parse_entries(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return fail("本次人員清單無效");
  std::vector<Entry> out;
  for (const auto& o : j) {
    Entry e;
    if (!o.is_object() || !read_field(o, "user_no", e.user_no) ||
        !read_field(o, "person_id", e.person_id) || !read_field(o, "expected", e.expected) ||
        !read_field(o, "card", e.card))
      return fail("本次人員清單無效");
    out.push_back(e);
  }
  const auto refused = [] { return fail("請核對本次用戶位置清單"); };
  if (out.empty() || out.size() > 5000) return refused();
  std::set<std::uint32_t> positions, cards;
  // A position may appear once, and so may a non-zero card; card 0 may repeat, so one list can
  // clear many persons.
  for (const auto& e : out) {
    if (e.user_no < 1 || e.user_no > 65535 || e.person_id < 1 || e.card == 0xFFFFFFFF)
      return refused();
    if (!positions.insert(e.user_no).second) return refused();
    if (e.card != 0 && !cards.insert(e.card).second) return refused();
  }
  return out;
}

struct Checked {
  Entry entry;
  nlohmann::ordered_json person;
  std::vector<std::pair<std::string, std::string>> devices;
};

}  // namespace

// Joins only an identity row that is not retired, so a user without one is not_found. A NULL card
// reads as 0, which an entry matches with expected 0.
Result<nlohmann::ordered_json> enrollment_people(db::Connection& conn, std::uint32_t user_no) {
  nlohmann::ordered_json p;
  std::int64_t person_id = 0;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT "
                                 "p.id,COALESCE(u.card_tag,0),COALESCE(u.name,''),COALESCE(u.alias,"
                                 "''),COALESCE(u.emp_id,'')\n"
                                 "FROM users u JOIN person_identity p ON p.user_no=u.user_no AND "
                                 "p.retired_at IS NULL WHERE u.user_no=?1"));
    st.bind(1, std::int64_t{user_no});
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("查無資料", "not_found");
    person_id = st.int64(0);
    p["user_no"] = user_no;
    p["person_id"] = person_id;
    p["card_tag"] = st.int64(1);
    p["name"] = st.text(2);
    p["alias"] = st.text(3);
    p["emp_id"] = st.text(4);
  }
  VEKO_TRY_ASSIGN(auto pending,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM pending_clear WHERE person_id=?1 AND state!='verified'",
                      person_id));
  p["pending_clear"] = pending;
  return p;
}

// A controller counts once it has an upload attempt row for this person at this position, whatever
// came of the attempt, or a clear not yet verified; retired controllers drop out. The order by
// device_key keeps the token the same between two calls on unchanged data.
Result<std::vector<std::pair<std::string, std::string>>> person_enrolled_devices(
    db::Connection& conn, std::int64_t person_id, std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT DISTINCT d.device_key,COALESCE(NULLIF(d.door_name,''),d.name)\n"
          "FROM configured_devices d WHERE d.retired_at IS NULL AND d.device_key IN (\n"
          "SELECT device_key FROM device_upload_attempts WHERE person_id=?1 AND user_no=?2\n"
          "UNION SELECT device_key FROM pending_clear WHERE person_id=?1 AND state!='verified')\n"
          "ORDER BY d.device_key"));
  st.bind(1, person_id).bind(2, std::int64_t{user_no});
  std::vector<std::pair<std::string, std::string>> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.emplace_back(r.text(0), r.text(1)); }));
  return out;
}

Result<std::string> run_card_enrollment(db::Connection& conn, std::int64_t actor,
                                        std::string_view entries_text,
                                        const std::optional<std::string>& token,
                                        const AuditWriter& write_audit) {
  VEKO_TRY_ASSIGN(std::vector<Entry> entries, parse_entries(entries_text));
  // Immediate takes SQLite's write lock up front, so no other connection can change the rows
  // between the checks and the writes.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));

  ChangeToken t;
  std::vector<Checked> checked;
  auto preview_users = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    VEKO_TRY_ASSIGN(auto person, enrollment_people(conn, e.user_no));
    // The caller's list may be stale: the position must still belong to the same person with the
    // expected card. An entry that would change nothing is refused too.
    if (person["person_id"].get<std::int64_t>() != e.person_id ||
        person["card_tag"].get<std::int64_t>() != std::int64_t{e.expected} || e.card == e.expected)
      return fail(fmt::format("位置 {} 的人員或卡號已變更，請核對後再操作", e.user_no));
    VEKO_TRY_ASSIGN(
        bool busy,
        conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM apply_items WHERE user_no=?1 AND state IN "
            "('queued','running','review','paused'))\n"
            "OR EXISTS(SELECT 1 FROM fingerprint_job_items WHERE user_no=?1 AND state IN "
            "('queued','running','reconcile_queued','paused','review'))",
            std::int64_t{e.user_no}));
    if (busy) return fail(fmt::format("位置 {} 有卡機工作尚未完成，請先到同步卡機核對", e.user_no));
    if (person["pending_clear"].get<std::int64_t>() > 0)
      return fail(fmt::format("位置 {} 的卡機移除還沒完成，請先核對", e.user_no));
    VEKO_TRY_ASSIGN(auto devices, person_enrolled_devices(conn, e.person_id, e.user_no));
    // The device count goes in before the device texts, marking where this person's part ends. The
    // names are hashed too, so a door renamed after the preview makes its token stale.
    t.u32(e.user_no)
        .u64(static_cast<std::uint64_t>(e.person_id))
        .u32(e.expected)
        .u32(e.card)
        .u64(devices.size());
    auto names = nlohmann::ordered_json::array();
    for (const auto& [key, name] : devices) {
      t.text(key).text(name);
      names.push_back(name);
    }
    preview_users.push_back(
        {{"user_no", e.user_no}, {"name", person["name"]}, {"devices", std::move(names)}});
    checked.push_back({e, std::move(person), std::move(devices)});
  }
  const std::string computed = t.hex();
  if (!token) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["token"] = computed;
    out["users"] = std::move(preview_users);
    return out.dump();  // the transaction rolls back
  }

  if (*token != computed) return fail("本次卡號或卡機範圍已變更，請重新預覽");
  // Runs before any update, so a card cannot move between two persons of one list: with A going
  // from 5 to 7 and B from 7 to 0, B still holds 7 here and A is refused.
  for (const auto& c : checked) {
    if (c.entry.card == 0) continue;
    VEKO_TRY_ASSIGN(auto other,
                    conn.query_optional<std::int64_t>(
                        "SELECT user_no FROM users WHERE card_tag=?1 AND user_no<>?2 LIMIT 1",
                        std::int64_t{c.entry.card}, std::int64_t{c.entry.user_no}));
    if (other) return fail(fmt::format("位置 {} 的原卡號已登記給其他人員", c.entry.user_no));
  }
  VEKO_TRY(conn.execute("INSERT INTO apply_jobs(label,actor_id) VALUES('連續建卡：清卡／復原',?1)",
                        actor));
  const std::int64_t job = conn.last_insert_rowid();
  VEKO_TRY_ASSIGN(auto active, server::list_active_devices(conn));
  std::int64_t queued = 0, offline = 0;
  for (const auto& c : checked) {
    const Entry& e = c.entry;
    VEKO_TRY_ASSIGN(auto devices, person_enrolled_devices(conn, e.person_id, e.user_no));
    const std::string display = e.card == 0 ? std::string() : protocol::card_site_code_text(e.card);
    // Must come before build_person_device_record, which is given only the position and so can
    // learn the new card from the database alone.
    VEKO_TRY(
        conn.execute("UPDATE users SET card_tag=?1,card_display=?2,updated_at=datetime('now','+8 "
                     "hours') WHERE user_no=?3",
                     std::int64_t{e.card}, display, std::int64_t{e.user_no}));
    std::optional<PersonApplyPlan> plan;
    if (e.card != 0 && !devices.empty()) {
      VEKO_TRY_ASSIGN(auto p, build_person_device_record(conn, active, e.user_no));
      plan = std::move(p);
    }
    for (const auto& [key, name] : devices) {
      // Recorded before the skip check, so a controller that is skipped still owes the clear. A
      // row verified earlier goes back to pending, and until it is verified again it blocks
      // further card changes of this person.
      if (e.card == 0)
        VEKO_TRY(conn.execute(
            "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(?1,?2,?3)\n"
            "ON CONFLICT(person_id,device_key) DO UPDATE SET state='pending'",
            e.person_id, std::int64_t{e.user_no}, key));
      VEKO_TRY_ASSIGN(auto skip, device_skip_reason(conn, key));
      // One row per controller in the job: the first person inserts it with pending 1, each
      // further one adds 1 and leaves status and msg as they are.
      VEKO_TRY(
          conn.execute("INSERT INTO apply_run_devices(job_id,device_key,status,pending,msg) "
                       "VALUES(?1,?2,?3,1,?4)\n"
                       "ON CONFLICT(job_id,device_key) DO UPDATE SET pending=pending+1",
                       job, key, skip ? "offline" : "queued", skip ? "離線待處理" : ""));
      // Skipped controllers get no item. Both counters count pairs of person and controller: two
      // persons on the same two controllers, one of them offline, give queued 2 and offline 2.
      if (skip) {
        ++offline;
        continue;
      }
      if (e.card == 0) {
        VEKO_TRY(insert_apply_item(conn, job, "clear", e.user_no, key, "clear"));
      } else {
        // A controller the new record does not cover ends the whole call, and the rollback takes
        // back the persons already handled.
        const PersonDeviceEntry* entry = plan ? plan->entry_for(key) : nullptr;
        if (!entry) return fail("卡機已變更，請重新預覽");
        VEKO_TRY(insert_apply_item(conn, job, "person", e.user_no, key,
                                   person_fingerprint(*plan, *entry)));
      }
      ++queued;
    }
    VEKO_TRY(write_audit(conn, actor, "enroll_card_restore", fmt::format("#{}", e.user_no),
                         "confirmed"));
  }
  auto users = nlohmann::ordered_json::array();
  for (const auto& c : checked) {
    VEKO_TRY_ASSIGN(auto p, enrollment_people(conn, c.entry.user_no));
    users.push_back(std::move(p));
  }
  VEKO_TRY(tx.commit());
  // Comes after the commit, since a dispatcher on another connection cannot see the new items
  // before it.
  if (queued > 0) wake_apply_dispatcher();
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["job"] = job;
  out["users"] = std::move(users);
  out["queued"] = queued;
  out["offline"] = offline;
  out["msg"] = "卡號已更新，人員資料已保留";
  return out.dump();
}

}  // namespace veko::event
