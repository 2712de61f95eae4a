/*
 * Runs queued fingerprint work inside the test process against two simulated controllers and
 * checks the state and message each item ends with. A test inserts job and item rows, calls run()
 * for the controller the item targets, then reads the outcome from the database and the templates
 * and received sub-commands from the simulators. A capture fills biometric_vault from the source;
 * copies and reconciles work from that saved row, so tests that run them call capture_into_vault()
 * first. The last tests cover the restart step that moves running items to review, and the
 * dispatcher, which shares its set of busy addresses with the runners it starts.
 */
#include "event/fingerprint_jobs.h"

#include <thread>

#include "event/fingerprint_fixture.h"
#include "server/fingerprint.h"

namespace veko::event {
namespace {

using Outcome = std::pair<std::string, std::string>;
using sim::SubFault;

class FingerprintJobs : public test::FingerprintFixture {
 protected:
  // Runs the job on the test's own thread, so the outcome can be read as soon as this returns. The
  // runner must have taken its address out of runners by then; the dispatcher test waits on the
  // same signal.
  void run(sim::ControllerSim& s) {
    FingerprintRunners runners;
    runners.add(s.address());
    run_fingerprint_job(db_path, s.address(), runners);
    EXPECT_FALSE(runners.contains(s.address()));
  }
  // Needs the card on the source to equal the one in users, or the capture is refused. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void capture_into_vault() {
    const auto id = capture_item();
    run(source);
    ASSERT_EQ(outcome(id), (Outcome{"verified", "已保存 2 枚原廠範本"}));
  }
};

TEST_F(FingerprintJobs, CaptureSavesTheVaultAndACopyEndsVerified) {
  capture_into_vault();
  {
    // The statement is stepped to its row but not to its end, so it is kept in a scope that closes
    // before the copy's runner writes through its own connection.
    auto st = conn->prepare(
        "SELECT card_tag,source_device,record_lengths,actor_id,length(template_blob) FROM "
        "biometric_vault "
        "WHERE user_no=?1");
    ASSERT_TRUE(st);
    st->bind(1, test::kPerson);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), test::kCard);
    EXPECT_EQ(st->text(1), key(source));
    EXPECT_EQ(st->text(2), "344,360");
    EXPECT_EQ(st->int64(3), 7);
    // The blob is longer than the two record lengths together, 344 + 360 = 704, so its size cannot
    // be worked out by adding them up.
    EXPECT_EQ(st->int64(4), 768);
  }

  const auto copy = copy_item();
  run(target);
  EXPECT_EQ(outcome(copy), (Outcome{"verified", "已派送並讀回核對相符（2 枚）"}));
  EXPECT_EQ(stored(target), templates());
}

TEST_F(FingerprintJobs, CaptureRefusals) {
  struct Case {
    std::uint32_t card_on_source;
    std::optional<std::int64_t> card_in_db;
    bool templates;
    Outcome expect;
  } cases[] = {
      {test::kCard + 1, test::kCard, true, {"skipped", "來源卡機卡號與系統資料不符；未讀取保存"}},
      {test::kCard, test::kCard, false, {"skipped", "來源卡機沒有指紋範本"}},
      {test::kCard, 0, true, {"failed", "系統人員尚無有效卡號；可安全重新讀取"}},
      {0, test::kCard, true, {"failed", "卡機位置沒有有效卡號；可安全重新讀取"}},
  };
  for (const auto& c : cases) {
    put_person(source, c.card_on_source);
    source.with_state([&](sim::SimState& s) {
      // Cleared for each case, so the emptiness check below speaks only of this capture.
      s.sensor_log.clear();
      if (c.templates)
        s.fingerprints[test::kPerson] = templates();
      else
        s.fingerprints.erase(test::kPerson);
    });
    ASSERT_TRUE(conn->execute("UPDATE users SET card_tag=?1 WHERE user_no=?2", c.card_in_db,
                              test::kPerson));
    const auto id = capture_item();
    run(source);
    EXPECT_EQ(outcome(id), c.expect) << c.expect.second;
    // A card that differs is found before the sensor is touched.
    if (c.card_on_source != test::kCard) {
      // Reached for the first and last rows, with cards 70002 and 0 on the source. The row with
      // card 0 in the database has the usual card on the source, so it is not checked here.
      source.with_state([](sim::SimState& s) { EXPECT_TRUE(s.sensor_log.empty()); });
    }
  }
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM biometric_vault"), 0);
}

TEST_F(FingerprintJobs, CopyOutcomes) {
  capture_into_vault();
  struct Case {
    std::string what;
    // Called after the loop has restored the good state, so each entry only has to break the one
    // condition it is named after.
    std::function<void()> arrange;
    Outcome expect;
    bool writes;  // 0x22/0x24 reach the target
  } cases[] = {
      {"occupied target",
       [&] {
         target.with_state(
             [](sim::SimState& s) { s.fingerprints[test::kPerson] = {sim::fmr_block(99, 9)}; });
       },
       {"skipped", "未派送：目標位置已有指紋範本；預設拒絕覆寫"},
       false},
      {"target card",
       [&] { put_person(target, test::kCard + 1); },
       {"skipped", "目標卡機人員卡號不符；請先同步人員資料"},
       false},
      {"vault card",
       [&] { ASSERT_TRUE(conn->execute("UPDATE biometric_vault SET card_tag=1")); },
       {"skipped", "目前人員卡號與保存範本不符；請重新讀取來源範本"},
       false},
      {"no person",
       [&] { ASSERT_TRUE(conn->execute("DELETE FROM users")); },
       {"review", "系統人員不存在；請先讀回確認，不會自動重送"},
       false},
      {"person card",
       [&] { ASSERT_TRUE(conn->execute("UPDATE users SET card_tag=4294967295")); },
       {"skipped", "系統人員沒有有效卡號"},
       false},
      {"no vault",
       [&] { ASSERT_TRUE(conn->execute("DELETE FROM biometric_vault")); },
       {"review", "尚未保存指紋範本；請先讀回確認，不會自動重送"},
       false},
      {"not fingerprint 9000",
       [&] { target.with_state([](sim::SimState& s) { sim::set_biometric(s, 0, 0); }); },
       {"skipped", "未派送：目標卡機不是 Fingerprint 9000；未寫入"},
       false},
      {"uncertain write",
       [&] {
         // The fault withholds the acknowledgement of block 2, as the expected message says. The
         // outcome is review and not failed, because the write did reach the target and only a
         // read back can tell what it left there.
         sim::Faults f;
         f.sub_faults = {{0x24, 1, SubFault::Kind::NoAck}};
         target.set_faults(f);
       },
       {"review",
        "結果需讀回確認；未自動重送：寫入未完整確認（8F24 區塊 2 的 ACK "
        "未核對；停止，不重送），讀回內容不符；未重送"},
       true},
  };
  for (const auto& c : cases) {
    // Each case starts from a saved copy, a person on both controllers and an empty target.
    ASSERT_TRUE(conn->execute("DELETE FROM users"));
    ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,'王小明')",
                              test::kPerson, std::int64_t{test::kCard}));
    // Undoes the "vault card" case. After the "no vault" case there is no row to update, and the
    // count below leads to a new capture; that capture needs the users row, so the person is
    // restored first.
    ASSERT_TRUE(conn->execute("UPDATE biometric_vault SET card_tag=?1", std::int64_t{test::kCard}));
    if (*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM biometric_vault") == 0)
      capture_into_vault();
    put_person(target, test::kCard);
    target.set_faults({});
    target.with_state([](sim::SimState& s) {
      s.fingerprints.clear();
      sim::set_biometric(s, 1, 0);
    });
    c.arrange();
    // Cleared last, after the reset and the arrangement, so sent_write() sees only what the copy
    // under test sent.
    target.clear_log();
    const auto id = copy_item();
    run(target);
    EXPECT_EQ(outcome(id), c.expect) << c.what;
    EXPECT_EQ(sent_write(target), c.writes) << c.what;
  }
}

TEST_F(FingerprintJobs, ReconcileDecidesFromTheTarget) {
  capture_into_vault();
  struct Case {
    // The last row differs from the saved copy only in the second block's content, at the same
    // length of 360, so a check of lengths alone would wrongly accept it.
    std::vector<sim::Bytes> on_target;
    Outcome expect;
  } cases[] = {
      {templates(), {"verified", "讀回確認：目標與保存範本相符，未重寫"}},
      // An empty target goes back to the queue and is then written as a normal copy.
      {{}, {"verified", "已派送並讀回核對相符（2 枚）"}},
      {{sim::fmr_block(344, 1), sim::fmr_block(360, 3)},
       {"failed", "目標有範本但內容不符；為避免覆寫，請人工處理"}},
  };
  for (const auto& c : cases) {
    target.with_state([&](sim::SimState& s) {
      s.fingerprints.erase(test::kPerson);
      if (!c.on_target.empty()) s.fingerprints[test::kPerson] = c.on_target;
    });
    target.clear_log();
    const auto id = copy_item("reconcile_queued");
    // For the empty target, this single run must both put the item back in the queue and then
    // carry out the copy.
    run(target);
    EXPECT_EQ(outcome(id), c.expect) << c.expect.second;
    EXPECT_EQ(sent_write(target), c.on_target.empty()) << c.expect.second;
  }
}

TEST_F(FingerprintJobs, RestartTurnsRunningItemsIntoReview) {
  const auto running = copy_item("running");
  const auto queued = copy_item();
  // Called directly, with no runner started, so the queued item can only keep its state if this
  // step leaves it alone.
  ASSERT_TRUE(review_interrupted_fingerprint_items(*conn));
  EXPECT_EQ(outcome(running),
            (Outcome{"review", "服務在這筆工作途中重新啟動；請讀回確認後安全重試"}));
  EXPECT_EQ(outcome(queued).first, "queued");
}

TEST_F(FingerprintJobs, DispatcherStartsOneRunnerPerAddress) {
  capture_into_vault();
  const auto to_target = copy_item();
  const auto capture = capture_item();
  FingerprintRunners runners;
  // The source address already has a runner: no second one starts for it.
  runners.add(source.address());
  dispatch_fingerprint_work(db_path, runners);
  // The runner works on another thread, so this polls for up to 2000 × 5 ms = 10 s until it has
  // removed its address. The outcome is read only after that.
  for (int i = 0; i < 2000 && runners.contains(target.address()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(runners.contains(target.address()));
  EXPECT_EQ(outcome(to_target).first, "verified");
  EXPECT_EQ(outcome(capture).first, "queued");
  EXPECT_TRUE(runners.contains(source.address()));

  // 255 is the largest node that fits the 8-bit result, so 256 is refused. So are a key without
  // "@", an empty node and a node with trailing characters.
  EXPECT_EQ(parse_device_key("127.0.0.1:1621@255"),
            (std::pair<std::string, std::uint8_t>{"127.0.0.1:1621", 255}));
  for (const char* bad : {"127.0.0.1:1621", "127.0.0.1@256", "127.0.0.1@", "a@1x"})
    EXPECT_FALSE(parse_device_key(bad)) << bad;
}

}  // namespace
}  // namespace veko::event
