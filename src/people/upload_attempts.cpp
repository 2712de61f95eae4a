/*
 * Works out, for each requested person and active controller, whether that person's record still
 * has to be written there. The newest stored attempt per identity and controller is looked up by
 * user number and device key, then its state and fingerprint are compared with the record that
 * would be sent now. The resulting map reaches the people list through a callback registered once
 * per process.
 */
#include "people/upload_attempts.h"

#include <mutex>
#include <unordered_map>

#include "event/apply_jobs.h"
#include "server/registry.h"

namespace veko::people {

bool person_fingerprint_present(const std::optional<UploadAttempt>& attempt,
                                const event::PersonApplyPlan& plan,
                                const event::PersonDeviceEntry& entry) {
  // Without any attempt, a person with mode 0 who is not allowed on this controller counts as
  // nothing to write.
  if (!attempt) return entry.user.roveva_mode != 0 || entry.allowed;
  return attempt->state != "verified" ||
         attempt->fingerprint != event::person_fingerprint(plan, entry);
}

Result<db::SyncStates> build_upload_states(
    db::Connection& conn, const std::optional<std::vector<std::int64_t>>& user_nos) {
  db::SyncStates out;
  // An empty list asks for nobody, while an absent list asks for every row of users.
  if (user_nos && user_nos->empty()) return out;
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  std::vector<std::int64_t> numbers;
  if (user_nos) {
    numbers = *user_nos;
  } else {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users ORDER BY user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& row) { numbers.push_back(row.int64(0)); }));
  }
  if (controllers.empty()) {
    // Indexing creates a default entry, so each person is present in the result even with no
    // controllers.
    for (auto n : numbers) out[n];
    return out;
  }
  // One snapshot for the attempts and every record.
  std::optional<db::Transaction> tx;
  // SQLite does not nest transactions, so one is opened only when the caller has none running.
  if (conn.is_autocommit()) {
    VEKO_TRY_ASSIGN(auto t, db::Transaction::begin(conn, db::TxMode::Deferred));
    tx.emplace(std::move(t));
  }
  std::unordered_map<std::string, UploadAttempt> newest;  // "user_no|device_key"
  {
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare("SELECT a.user_no,a.device_key,a.state,COALESCE(a.fingerprint,'') FROM "
                     "device_upload_attempts a JOIN person_identity p ON p.id=a.person_id AND "
                     "p.retired_at IS NULL WHERE a.id IN (SELECT MAX(id) FROM "
                     "device_upload_attempts GROUP BY person_id,device_key)"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      newest[std::to_string(row.int64(0)) + "|" + row.text(1)] = {row.text(2), row.text(3)};
    }));
  }
  for (std::int64_t n : numbers) {
    auto& person = out[n];
    if (n < 1 || n > 65535) {
      person.reason = "用戶位置須為 1~65535";
      continue;
    }
    auto plan = event::build_person_device_record(conn, controllers, static_cast<std::uint32_t>(n));
    // An error with a code aborts the whole build; one without a code concerns this person alone
    // and becomes the reason shown.
    if (!plan && !plan.error().code.empty()) return std::unexpected(plan.error());
    if (!plan) {
      person.reason = plan.error().message;
      continue;
    }
    for (const auto& e : plan->devices) {
      const std::string key = e.key();
      auto it = newest.find(std::to_string(n) + "|" + key);
      std::optional<UploadAttempt> attempt;
      if (it != newest.end()) attempt = it->second;
      db::ControllerSyncState c;
      c.device_key = key;
      c.needs_write = person_fingerprint_present(attempt, *plan, e);
      c.allowed = e.allowed;
      c.unverified = attempt && attempt->state == "unverified";
      // Unverified is tested first because such an attempt also has needs_write set, and would
      // otherwise show as 1.
      c.state = c.unverified ? 2 : c.needs_write ? 1 : 0;
      person.controllers.push_back(std::move(c));
    }
  }
  return out;
}

void install_upload_states() {
  static std::once_flag once;
  std::call_once(once, [] { db::set_upload_attempts_source(build_upload_states); });
}

}  // namespace veko::people
