/*
 * Runs the card change in its two steps against a test database and simulated controllers: a call
 * without a token previews, and a call with the preview's token applies. Applying updates the card
 * in users, writes an audit row and, for controllers the person was written to, leaves queued
 * apply_items or, when offline, a pending_clear row. The tests read those tables, the wake
 * generation that signals the apply runner, and finally the simulator's own memory. The refusal
 * tests check that the stored cards and the work tables stay as they were.
 */
#include "event/card_enrollment.h"

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "event/apply_fixture.h"
#include "event/apply_signal.h"

namespace veko::event {
namespace {

using test::PersonRow;

class CardEnrollment : public test::ApplyFixture {
 protected:
  // The preview answers with JSON text that holds the token and the affected users. An apply has
  // to pass the same entries again together with that token.
  Result<std::string> run(const std::string& entries,
                          const std::optional<std::string>& token = std::nullopt) {
    return run_card_enrollment(conn(), 1, entries, token, auth::write_audit);
  }
  // Preview, then apply with its token.
  Result<nlohmann::json> preview_and_apply(const std::string& entries) {
    // An error from either step is handed on unchanged, so a test that expects a refusal checks
    // its message, not which step refused.
    auto p = run(entries);
    if (!p) return fail(p.error());
    auto a = run(entries, nlohmann::json::parse(*p)["token"].get<std::string>());
    if (!a) return fail(a.error());
    return nlohmann::json::parse(*a);
  }
  // The person must have been added first, because the query result is dereferenced without a
  // check.
  std::int64_t person_id(std::int64_t user_no) {
    return *conn().query_value<std::int64_t>("SELECT id FROM person_identity WHERE user_no=?1",
                                             user_no);
  }
  // The person was written to the controller once.
  void on_controller(std::int64_t user_no, const std::string& key) {
    // This verified row is what brings the controller into the person's scope; adding it after a
    // preview makes that preview's token stale. A failed ASSERT_TRUE only leaves this helper,
    // which is why the helper has to return void.
    ASSERT_TRUE(
        conn().execute("INSERT INTO "
                       "device_upload_attempts(device_key,user_no,preview_token,allowed,door_bits,"
                       "state,person_id) "
                       "VALUES(?1,?2,'t',1,255,'verified',?3)",
                       key, user_no, person_id(user_no)));
  }
  // expected is the card the caller believes is stored, and card is the one wanted, with 0 for
  // none.
  std::string entry(std::int64_t user_no, std::int64_t expected, std::int64_t card) {
    return fmt::format(R"({{"user_no":{},"person_id":{},"expected":{},"card":{}}})", user_no,
                       person_id(user_no), expected, card);
  }
  std::int64_t card_of(std::int64_t user_no) {
    // COALESCE makes a NULL card and a stored 0 read the same, so callers can compare with 0 in
    // both cases.
    return *conn().query_value<std::int64_t>(
        "SELECT COALESCE(card_tag,0) FROM users WHERE user_no=?1", user_no);
  }
};

TEST_F(CardEnrollment, ListRefusalsBeforeTheDatabase) {
  add_person(PersonRow{.user_no = 3, .card = 1000});
  // The literal person_id 1 belongs to the person just added; the last check of this test succeeds
  // with this very entry.
  const std::string e3 = R"({"user_no":3,"person_id":1,"expected":1000,"card":0})";
  std::string many = "[";
  // i % 65535 + 1 yields the user numbers 2 to 5002, all distinct and in range, so neither a
  // repeated nor an invalid position explains the refusal of this list.
  for (int i = 1; i <= 5001; ++i)
    many += fmt::format(R"({}{{"user_no":{},"person_id":1,"expected":0,"card":0}})",
                        i > 1 ? "," : "", i % 65535 + 1);
  many += "]";
  // The three messages mark three stages. The first is for text that does not parse into entries:
  // a missing card, a negative number, or 4294967296, which exceeds 32 bits. The second is for
  // well-formed lists that break a rule, such as a repeated position or the card 7 given twice.
  // The third is for an entry that does not fit the stored person or card, or that asks for the
  // card already expected.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "本次人員清單無效"},
      {"{}", "本次人員清單無效"},
      {R"([{"user_no":3,"person_id":1,"expected":1000}])", "本次人員清單無效"},
      {R"([{"user_no":-3,"person_id":1,"expected":1000,"card":0}])", "本次人員清單無效"},
      {R"([{"user_no":3,"person_id":1,"expected":4294967296,"card":0}])", "本次人員清單無效"},
      {"[]", "請核對本次用戶位置清單"},
      {many, "請核對本次用戶位置清單"},
      {"[" + e3 + "," + e3 + "]", "請核對本次用戶位置清單"},
      {R"([{"user_no":3,"person_id":1,"expected":1000,"card":7},{"user_no":4,"person_id":2,"expected":0,"card":7}])",
       "請核對本次用戶位置清單"},
      {R"([{"user_no":0,"person_id":1,"expected":1000,"card":0}])", "請核對本次用戶位置清單"},
      {R"([{"user_no":65536,"person_id":1,"expected":1000,"card":0}])", "請核對本次用戶位置清單"},
      {R"([{"user_no":3,"person_id":0,"expected":1000,"card":0}])", "請核對本次用戶位置清單"},
      {R"([{"user_no":3,"person_id":1,"expected":1000,"card":4294967295}])",
       "請核對本次用戶位置清單"},
      {R"([{"user_no":3,"person_id":1,"expected":1000,"card":1000}])",
       "位置 3 的人員或卡號已變更，請核對後再操作"},
      {R"([{"user_no":3,"person_id":1,"expected":999,"card":0}])",
       "位置 3 的人員或卡號已變更，請核對後再操作"},
      {R"([{"user_no":3,"person_id":2,"expected":1000,"card":0}])",
       "位置 3 的人員或卡號已變更，請核對後再操作"},
  };
  for (const auto& [entries, error] : cases) {
    auto r = run(entries);
    ASSERT_FALSE(r) << entries.substr(0, 80);
    EXPECT_EQ(r.error().message, error) << entries.substr(0, 80);
  }
  // Clearing many persons at once (every card 0) is fine.
  add_person(PersonRow{.user_no = 4, .card = 1001});
  EXPECT_TRUE(run("[" + e3 + "," + entry(4, 1001, 0) + "]"));
}

TEST_F(CardEnrollment, ClearOnNoControllerChangesTheDatabaseOnly) {
  add_person(PersonRow{.user_no = 3, .card = 1000});
  const auto before = apply_wake_generation();
  auto a = preview_and_apply("[" + entry(3, 1000, 0) + "]");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["queued"], 0);
  EXPECT_EQ((*a)["offline"], 0);
  EXPECT_EQ((*a)["msg"], "卡號已更新，人員資料已保留");
  EXPECT_EQ((*a)["users"][0]["card_tag"], 0);
  EXPECT_EQ(card_of(3), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clear"), 0);
  // A change that reaches no controller still leaves its audit row, with the position as target.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_audit WHERE action='enroll_card_restore' AND target='#3'"),
      1);
  // Nothing was queued, so the apply runner has no reason to be woken.
  EXPECT_EQ(apply_wake_generation(), before);
}

TEST_F(CardEnrollment, ClearOnAnOfflineControllerWaitsAsOffline) {
  const auto key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3, .card = 1000});
  on_controller(3, key);
  // The transport_error row makes the controller count as offline. The clear is then recorded in
  // pending_clear and no apply item is queued.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO event_transport_health(source_device,state) VALUES(?1,'transport_error')", key));
  // A preview stores no change, so the second preview inside preview_and_apply starts from the
  // same state.
  auto p = run("[" + entry(3, 1000, 0) + "]");
  ASSERT_TRUE(p);
  EXPECT_EQ(nlohmann::json::parse(*p)["users"][0]["devices"], nlohmann::json::array({"卡機1"}));
  auto a = preview_and_apply("[" + entry(3, 1000, 0) + "]");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["offline"], 1);
  EXPECT_EQ((*a)["queued"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clear WHERE user_no=3 AND state='pending'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_run_devices WHERE status='offline' AND "
                  "msg='離線待處理' AND pending=1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items"), 0);
  // The unverified removal now blocks another change of the position.
  auto again = run("[" + entry(3, 0, 1000) + "]");
  // The entry expects 0, which matches the card just cleared, so the refusal comes from the open
  // removal and not from an outdated entry.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "位置 3 的卡機移除還沒完成，請先核對");
}

TEST_F(CardEnrollment, TokenFromBeforeANewControllerIsRefused) {
  const auto key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3, .card = 1000});
  // Both calls get this same string, so the controller added between them is the only difference
  // the token can notice.
  const std::string entries = "[" + entry(3, 1000, 0) + "]";
  auto p = run(entries);
  ASSERT_TRUE(p);
  on_controller(3, key);
  auto a = run(entries, nlohmann::json::parse(*p)["token"].get<std::string>());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "本次卡號或卡機範圍已變更，請重新預覽");
  EXPECT_EQ(card_of(3), 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_jobs"), 0);
}

TEST_F(CardEnrollment, ARefusalAtTheLastEntryChangesNothing) {
  const auto key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3, .card = 1000});
  add_person(PersonRow{.user_no = 4, .card = 2000});
  on_controller(3, key);
  on_controller(4, key);
  // Person 4 lost its access settings: its record cannot be built for the restore.
  ASSERT_TRUE(conn().execute("DELETE FROM user_roveva WHERE user_no=4"));
  // Clearing person 3 would succeed alone; only the restore of card 1500 to person 4 needs a
  // complete record. The list must stand or fall as a whole.
  auto a = preview_and_apply("[" + entry(3, 1000, 0) + "," + entry(4, 2000, 1500) + "]");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "請先編輯並儲存通行狀態、門組與時段；既有人員不會自動套上新權限");
  EXPECT_EQ(card_of(3), 1000);
  EXPECT_EQ(card_of(4), 2000);
  for (const char* table : {"apply_jobs", "apply_items", "apply_run_devices", "pending_clear"})
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='enroll_card_restore'"), 0);

  // A restored card that meanwhile belongs to someone else is refused as well.
  ASSERT_TRUE(conn().execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(4,1,1,?1)",
                             all_group()));
  // With the access settings inserted again, the earlier refusal can no longer hide this one.
  add_person(PersonRow{.user_no = 9, .card = 1500});
  auto taken = preview_and_apply("[" + entry(4, 2000, 1500) + "]");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "位置 4 的原卡號已登記給其他人員");
}

TEST_F(CardEnrollment, AppliedClearRunsThroughTheApplyRunner) {
  const auto key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3, .card = 1000});
  on_controller(3, key);
  sim::PersonE p;
  p.card = 1000;
  p.mode = 1;
  // The simulator starts with card 1000 in slot 3, so the 0 read at the end can only come from the
  // write.
  sim().with_state([&](sim::SimState& s) { s.users_e[3] = sim::encode_person_e(p); });
  const auto before = apply_wake_generation();
  auto a = preview_and_apply("[" + entry(3, 1000, 0) + "]");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)["queued"], 1);
  // Queued work has to raise the generation, in contrast to the clear that touched the database
  // only.
  EXPECT_GT(apply_wake_generation(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE kind='clear' AND fingerprint='clear' AND "
                  "state='queued'"),
            1);
  // Works off the queued item against the simulator before its final state is read.
  test::run_until_idle(conn(), sim().address());
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE state='verified'"), 1)
      << *conn().query_value<std::string>("SELECT state||' '||msg FROM apply_items");
  sim().with_state(
      [](sim::SimState& s) { EXPECT_EQ(sim::decode_person_e(s.users_e[3]).card, 0u); });
}

}  // namespace
}  // namespace veko::event
