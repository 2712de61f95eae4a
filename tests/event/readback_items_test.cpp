// Read-backs of review items against loopback controllers: each kind is settled
// from a read alone, a difference fails, an unreadable controller leaves the item
// in review, and paused items return to the queue only once nothing is in review.
#include "event/readback_items.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "event/apply_config.h"
#include "event/apply_fixture.h"
#include "event/apply_jobs.h"
#include "event/person_apply_items.h"
#include "lift.h"
#include "server/registry.h"
#include "support/simulator/write_frames.h"

namespace veko::event {
namespace {

using test::PersonRow;
using test::run_until_idle;

// Items are inserted directly in the state a test needs, while the controller's contents are
// written through the runner or changed in the simulator. Comparing the two sides is then left to
// the read-back under test.
class Readback : public test::ApplyFixture {
 protected:
  void SetUp() override {
    key_ = add_controller(sim::Series::E);
    // Empty E holiday slots hold FF FF; the controller shows the host's local time.
    sim().with_state([](sim::SimState& s) { s.holidays_e.fill(0xFF); });
    sim().set_clock_offset(std::chrono::seconds(0), fake_clock_.now_unix_ms());
    ASSERT_TRUE(conn().execute(
        "INSERT INTO time_zones(idx,name,link,days) VALUES(1,'早班',0,"
        "'0,0,480,1020,480,1020,480,1020,480,1020,480,1020,0,0')"));
  }

  // Writes the persons through the runner so the controller holds their records.
  void write_persons(const std::vector<std::uint32_t>& users) {
    ASSERT_TRUE(create_person_apply_items(conn(), "寫入", std::nullopt, users, std::nullopt,
                                          std::nullopt));
    run_until_idle(conn(), sim().address());
  }
  // Takes the fingerprint from the current database rows, for this controller's entry in the
  // person's plan. The person must exist before the call, and a later change to the person makes
  // the returned value stale, which PersonChangedSinceTheJobIsNotConfirmed relies on.
  std::string fingerprint_of(std::uint32_t user_no) {
    auto controllers = server::list_active_devices(conn()).value();
    auto plan = build_person_apply(conn(), controllers, user_no).value();
    return person_fingerprint(plan, *plan.entry_for(key_));
  }
  // Zero means that no job exists yet. The first add_item creates one and later items join it;
  // setting it back to zero starts another.
  std::int64_t job_ = 0;
  // Bypasses the code that builds jobs, so an item can begin in review or paused. The placeholder
  // fingerprint suffices for the clock, timezones, holidays, clear and lift items here; person
  // items that are to be confirmed need fingerprint_of.
  std::int64_t add_item(const std::string& kind, std::int64_t user_no, const std::string& state,
                        const std::string& fp = "x") {
    if (job_ == 0) {
      EXPECT_TRUE(conn().execute("INSERT INTO apply_jobs(label) VALUES('待核對')"));
      // Read before the item is inserted, since that insert replaces the last row id.
      job_ = conn().last_insert_rowid();
    }
    EXPECT_TRUE(conn().execute(
        "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,kind) "
        "VALUES(?1,?2,?3,?4,?5,?6)",
        job_, user_no, key_, fp, state, kind));
    return conn().last_insert_rowid();
  }
  std::string key_;
};

TEST_F(Readback, EachKindIsSettledFromAReadWithoutAnyWrite) {
  add_person(PersonRow{.user_no = 1});
  write_persons({1});
  for (const char* kind : {"timezones", "holidays"}) queue_item(kind, 0, key_);
  run_until_idle(conn(), sim().address());
  // The queued writes above left their own records. Deleting them means that the fingerprints
  // found at the end were stored by the read-back.
  ASSERT_TRUE(conn().execute("DELETE FROM device_config_applied"));
  // The next statement takes person_id from last_insert_rowid(), so no other insert may come
  // between the two.
  ASSERT_TRUE(conn().execute("INSERT INTO person_identity(user_no,created_at) VALUES(7,'x')"));
  ASSERT_TRUE(conn().execute(
      "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(last_insert_rowid(),7,?1)",
      key_));

  const std::int64_t person = add_item("person", 1, "review", fingerprint_of(1));
  const std::int64_t clear = add_item("clear", 7, "review");
  std::vector<std::int64_t> config;
  for (const char* kind : {"clock", "timezones", "holidays"})
    config.push_back(add_item(kind, 0, "review"));
  // Drops the frames of the preparation, so the write count below covers the read-back alone.
  sim().clear_log();

  auto answer = reconcile_review_items(conn(), job_, key_);
  ASSERT_TRUE(answer) << answer.error().message;
  // Five matches: one person, one cleared position and three configuration kinds.
  EXPECT_EQ(*answer, "讀回核對：5 筆相符；0 筆不同（未寫入，需要時再按套用）；0 筆無法讀取（仍需處理）");
  EXPECT_EQ(sim::write_frames(sim().received()), 0u);
  EXPECT_EQ(item_msg(person), "已由人工啟動讀回確認：人員參數與別名相符");
  EXPECT_EQ(item_msg(clear), "已讀回核對：此位置已清空；沒有重新寫入");
  for (auto id : config) EXPECT_EQ(item_msg(id), "已讀回核對：卡機資料與電腦相符；沒有重新寫入");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clear WHERE state='verified'"), 1);
  for (const char* kind : {"timezones", "holidays"})
    EXPECT_EQ(conn()
                  .query_value<std::string>(
                      "SELECT fingerprint FROM device_config_applied WHERE kind=?1", kind)
                  .value(),
              config_fingerprint_for_kind(conn(), kind).value())
        << kind;
  // The confirmed person counts as written: its newest attempt is a verified read-back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_upload_attempts WHERE user_no=1 AND "
                  "operation='readback' AND state='verified'"),
            1);
}

TEST_F(Readback, DifferencesFailAndWhatCannotBeCheckedStaysInReview) {
  add_person(PersonRow{.user_no = 1});
  add_person(PersonRow{.user_no = 8, .card = 88});
  // Only user 1 is written; user 8 exists in the database alone.
  write_persons({1});
  queue_item("holidays", 0, key_);
  run_until_idle(conn(), sim().address());
  // Edits the simulator's memory directly, so the database still holds the old card and an empty
  // holiday list.
  sim().with_state([](sim::SimState& s) {
    auto p = sim::decode_person_e(s.users_e[1]);
    p.card += 1;  // another card on the controller
    s.users_e[1] = sim::encode_person_e(p);
    s.holidays_e[0] = 5, s.holidays_e[1] = 1;
  });
  const std::int64_t person = add_item("person", 1, "review", fingerprint_of(1));
  const std::int64_t holidays = add_item("holidays", 0, "review");
  const std::int64_t clear = add_item("clear", 8, "review");  // position 8 holds a card again
  sim().clear_log();

  auto answer = reconcile_review_items(conn(), job_, key_);
  ASSERT_TRUE(answer) << answer.error().message;
  // The person and the holidays are the two differences. The clear item falls under the third
  // figure although the controller answers, because the database has a person with a card at
  // position 8 and emptiness is no longer the expected state.
  EXPECT_EQ(*answer, "讀回核對：0 筆相符；2 筆不同（未寫入，需要時再按套用）；1 筆無法讀取（仍需處理）");
  EXPECT_EQ(sim::write_frames(sim().received()), 0u);
  EXPECT_EQ(item_state(person), "failed");
  EXPECT_EQ(item_msg(person), "已讀取卡機：卡號和系統資料不同。尚未更改卡機；確認後可按「重新寫入資料」。");
  EXPECT_EQ(item_state(holidays), "failed");
  EXPECT_EQ(item_state(clear), "review");
}

TEST_F(Readback, UnreachableControllerChangesNothing) {
  const std::int64_t clock = add_item("clock", 0, "review");
  sim().stop();
  auto answer = reconcile_review_items(conn(), job_, key_);
  // An unreachable controller is not an error of the call: the answer has a value, and the failure
  // shows only in its third figure.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "讀回核對：0 筆相符；0 筆不同（未寫入，需要時再按套用）；1 筆無法讀取（仍需處理）");
  EXPECT_EQ(item_state(clock), "review");
  // A job without items for this controller gives an error, not a summary of zeros.
  EXPECT_EQ(reconcile_review_items(conn(), job_ + 1, key_).error().message,
            "這台卡機沒有需要讀回核對的項目");
}

TEST_F(Readback, PausedItemsReturnOnlyWhenNothingIsLeftInReview) {
  for (std::uint32_t u : {1u, 2u, 3u}) add_person(PersonRow{.user_no = u, .card = 100 + u});
  // User 3 is left out, so nothing of that person is on the controller while the item is paused.
  write_persons({1, 2});
  add_item("person", 1, "review", fingerprint_of(1));
  add_item("person", 2, "review", fingerprint_of(2));
  const std::int64_t paused = add_item("person", 3, "paused", fingerprint_of(3));

  auto first = confirm_apply_readback(conn(), job_, 1, key_);
  EXPECT_TRUE(first.ok) << first.msg;
  EXPECT_EQ(first.msg, "已確認：卡機資料正確，這筆已完成。沒有重新寫入。");
  // User 2 is still in review, so confirming user 1 releases nothing. The next confirmation
  // empties the review and the paused item is queued, not written.
  EXPECT_EQ(item_state(paused), "paused");
  EXPECT_TRUE(confirm_apply_readback(conn(), job_, 2, key_).ok);
  EXPECT_EQ(item_state(paused), "queued");
  // The item was settled by the previous call, and a settled item cannot be confirmed twice.
  auto again = confirm_apply_readback(conn(), job_, 2, key_);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.msg, "此項目不需要讀回確認");
}

TEST_F(Readback, PersonChangedSinceTheJobIsNotConfirmed) {
  add_person(PersonRow{.user_no = 1});
  write_persons({1});
  add_item("person", 1, "review", fingerprint_of(1));
  // The controller still holds what the job wrote, but the stored fingerprint no longer fits the
  // person, so the confirmation is refused.
  ASSERT_TRUE(conn().execute("UPDATE users SET card_tag=4321 WHERE user_no=1"));
  auto a = confirm_apply_readback(conn(), job_, 1, key_);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.msg, "建立工作後人員或門組設定已變更；先重新檢視，不會自動寫入");
  EXPECT_EQ(confirm_apply_readback(conn(), job_, 9, key_).msg, "找不到這筆工作項目");
}

TEST_F(Readback, LiftMasksOfAnHControllerAreComparedBlockByBlock) {
  const std::string h = add_controller(sim::Series::H);
  ASSERT_TRUE(conn().execute("INSERT INTO lift_cars(name,device_key) VALUES('A 梯',?1)", h));
  const std::int64_t car = conn().last_insert_rowid();
  // Parameter 2 fills both seq and relay, so floor 1F has relay 1, 2F relay 2 and 3F relay 3.
  for (int f = 1; f <= 3; ++f)
    ASSERT_TRUE(conn().execute("INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(?1,?2,?3,?2)",
                               car, f, fmt::format("{}F", f)));
  add_person(PersonRow{.user_no = 12, .card = 12});
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors='1F,3F' WHERE user_no=12"));
  queue_item("lift", 0, h);
  // The H controller is simulator 1, because SetUp has already added the E controller as the
  // first.
  run_until_idle(conn(), sim(1).address());
  ASSERT_TRUE(conn().execute("DELETE FROM device_config_applied"));
  // add_item takes its target from key_, so it has to point to the H controller before the item is
  // made.
  key_ = h;
  const std::int64_t lift = add_item("lift", 0, "review");
  sim(1).clear_log();
  ASSERT_TRUE(reconcile_review_items(conn(), job_, h));
  EXPECT_EQ(item_state(lift), "verified");
  EXPECT_EQ(sim::write_frames(sim(1).received()), 0u);
  EXPECT_EQ(conn().query_value<std::string>("SELECT fingerprint FROM device_config_applied WHERE "
                                            "kind='lift'")
                .value(),
            lift::lift_fingerprint(conn(), h).value());
  // One mask changed on the controller: the next read-back finds it.
  sim(1).with_state([](sim::SimState& s) { s.memory[0x2500 + 4 * 12] = 0; });
  // The byte cleared above lies at 0x2500 + 48 = 0x2530. A zero job_ makes the next add_item open
  // a fresh job, apart from the item already verified.
  job_ = 0;
  const std::int64_t again = add_item("lift", 0, "review");
  ASSERT_TRUE(reconcile_review_items(conn(), job_, h));
  EXPECT_EQ(item_state(again), "failed");
}

}  // namespace
}  // namespace veko::event
