/*
 * Turns a list of user numbers into one apply job with queued and skipped items. Input checks run
 * first without the database; then one immediate transaction builds each person's plan, compares
 * preview tokens if given, and inserts the job and its items, so a refusal on the way returns
 * before the commit. The dispatcher is woken last, once the rows can be seen.
 */
#include "event/person_apply_items.h"

#include <fmt/format.h>

#include "event/apply_jobs.h"
#include "event/apply_person_record.h"
#include "event/apply_signal.h"
#include "server/registry.h"

namespace veko::event {
namespace {

struct NewItem {
  std::uint32_t user_no = 0;
  std::string device_key;
  std::string fingerprint;
  std::string state;
  std::string msg;
};

// Needs users without duplicates, which the caller has checked: equal counts plus each user found
// then mean the same set. Users 5 and 7 with tokens for 5 and 9 fail on 7.
Result<void> check_token_map(const std::vector<std::uint32_t>& users, const PreviewTokens& tokens) {
  if (tokens.size() != users.size()) return fail("同步預覽資料不完整，請重新預覽；未建立工作");
  for (std::uint32_t u : users)
    if (!tokens.contains(u)) return fail("同步預覽資料不完整，請重新預覽；未建立工作");
  return {};
}

Result<std::vector<NewItem>> plan_items(db::Connection& conn,
                                        const std::vector<std::uint32_t>& users,
                                        const std::optional<PersonDevicePairs>& filter,
                                        const std::optional<PreviewTokens>& tokens) {
  VEKO_TRY_ASSIGN(auto controllers, server::list_active_devices(conn));
  std::vector<NewItem> items;
  for (std::uint32_t user_no : users) {
    auto plan = build_person_device_record(conn, controllers, user_no);
    if (!plan) {
      // An error with a code ends the whole job. One without a code is this person's own reason:
      // it refuses a job with tokens, otherwise it becomes a skipped item with no controller,
      // whatever the filter says.
      if (!plan.error().code.empty()) return std::unexpected(plan.error());
      if (tokens)
        return fail(fmt::format("人員 #{} 的同步預覽已失效（{}）；請重新預覽，未建立工作",
                                user_no, plan.error().message));
      items.push_back({user_no, "", "", "skipped", plan.error().message});
      continue;
    }
    if (tokens && tokens->at(user_no) != plan->preview_token)
      return fail(
          fmt::format("人員 #{} 的設定在預覽後已變更；請重新預覽，未建立工作", user_no));
    for (const auto& e : plan->devices) {
      std::string key = e.key();
      if (filter && !filter->contains({user_no, key})) continue;
      // Only jobs pinned to tokens refuse a pair with open work; others queue their item beside
      // it.
      if (tokens) {
        VEKO_TRY_ASSIGN(bool open, has_unfinished_item(conn, user_no, key));
        if (open)
          return fail(fmt::format("人員 #{} 在卡機已有未完成工作；未建立重複工作", user_no));
      }
      items.push_back({user_no, std::move(key), person_fingerprint(*plan, e), "queued", ""});
    }
  }
  return items;
}

}  // namespace

Result<bool> has_unfinished_item(db::Connection& conn, std::uint32_t user_no,
                                 std::string_view device_key) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM apply_items WHERE user_no=?1 AND device_key=?2 AND state IN "
      "('queued','running','paused','review'))",
      static_cast<std::int64_t>(user_no), device_key);
}

Result<std::int64_t> create_person_apply_items(db::Connection& conn, std::string_view label,
                                               std::optional<std::int64_t> actor,
                                               const std::vector<std::uint32_t>& users,
                                               const std::optional<PersonDevicePairs>& filter,
                                               const std::optional<PreviewTokens>& tokens) {
  if (users.empty()) return fail("沒有要套用的人員");
  std::set<std::uint32_t> seen;
  for (std::uint32_t u : users)
    if (!seen.insert(u).second) return fail("人員清單有重複工號，未建立工作");
  if (tokens) VEKO_TRY(check_token_map(users, *tokens));

  // Takes the write lock before planning, so no other connection can change settings or add items
  // between the checks and the inserts.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto items, plan_items(conn, users, filter, tokens));
  VEKO_TRY(conn.execute("INSERT INTO apply_jobs(label,actor_id) VALUES(?1,?2)", label, actor));
  // Read before the item inserts, each of which moves the row id on.
  const std::int64_t job = conn.last_insert_rowid();
  bool queued = false;
  for (const auto& it : items) {
    VEKO_TRY(conn.execute(
        "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,msg) "
        "VALUES(?1,?2,?3,?4,?5,?6)",
        job, static_cast<std::int64_t>(it.user_no), it.device_key, it.fingerprint, it.state,
        it.msg));
    queued = queued || it.state == "queued";
  }
  VEKO_TRY(tx.commit());
  if (queued) wake_apply_dispatcher();
  return job;
}

}  // namespace veko::event
