// Fingerprint jobs run by the built program's `serve` in a child process: jobs the
// test inserts, a kill -9 in the middle of a copy write and the restart after it.
#include <cstdlib>
#include <thread>

#include "event/fingerprint_fixture.h"
#include "server/fingerprint.h"
#include "support/http/background.h"
#include "support/http/client.h"

namespace veko::event {
namespace {

using Outcome = std::pair<std::string, std::string>;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 6;  // a second person, captured under serve
constexpr std::int64_t kThird = 8;   // a third person, its target position occupied

// The simulators live in the test process and serve runs in a child, so the templates and command
// logs outlast a child that is killed. Two more persons let several items for one target end
// differently.
class FingerprintServe : public test::FingerprintFixture {
 protected:
  FingerprintServe() {
    for (std::int64_t user : {kSecond, kThird}) add_person(user);
    source.with_state([](sim::SimState& s) { s.fingerprints[kSecond] = {sim::fmr_block(300, 5)}; });
  }
  void add_person(std::int64_t user) {
    // Gives each person a card of their own: 70001 + 6 = 70007 and 70001 + 8 = 70009.
    const auto card = static_cast<std::uint32_t>(test::kCard + user);
    EXPECT_TRUE(conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,'李大同')",
                              user, std::int64_t{card}));
    for (auto* s : {&source, &target}) {
      sim::PersonE p;
      p.card = card;
      p.mode = 1;
      s->with_state([&](sim::SimState& st) {
        st.users_e[static_cast<std::uint16_t>(user)] = sim::encode_person_e(p);
      });
    }
  }
  // The saved copy a capture would have made.
  void save_vault(std::int64_t user) {
    // Each user gets the same two templates, including kSecond, whose single block on the source
    // is a different one. The card comes from users, so the person must exist first, and the saved
    // row then matches it as a copy requires.
    server::FingerprintTemplates t;
    sim::Bytes blob;
    for (const auto& b : templates()) blob.insert(blob.end(), b.begin(), b.end());
    t.record_lengths = {344, 360};
    t.blob = server::WipedBuffer(blob);
    t.user_addr = static_cast<std::uint32_t>(user);
    const auto card =
        *conn->query_value<std::int64_t>("SELECT card_tag FROM users WHERE user_no=?1", user);
    ASSERT_TRUE(server::store_vault_templates(*conn, user, static_cast<std::uint32_t>(card),
                                              key(source), t, 1));
  }
  std::unique_ptr<test::BackgroundProcess> serve(const char* fault = nullptr) {
    // The child inherits the variable when it is started, and it is removed again right after, so
    // a later serve() in the same test starts without the fault. A fault also selects a different
    // binary.
    if (fault) ::setenv("VEKO_ROVEVA_FAULT_STOP", fault, 1);
    auto p = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
        fault ? VEKO_FAULT_BINARY : VEKO_BINARY, "serve", db_path, fmt::format("127.0.0.1:{}", test::free_loopback_port())});
    ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
    // Waits for the startup line, so the caller continues only once the child has reported that it
    // is up. It also consumes that line, which matters to a test that reads the next one.
    EXPECT_TRUE(p->read_line().starts_with("Web 介面啟動"));
    return p;
  }
  // Waits for the child to bring the item out of the given states.
  Outcome settled(std::int64_t id, std::initializer_list<std::string_view> waiting = {
                                       "queued", "reconcile_queued", "running"}) {
    Outcome o;
    for (int i = 0; i < 1500; ++i) {
      o = outcome(id);
      if (std::find(waiting.begin(), waiting.end(), o.first) == waiting.end()) return o;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "item " << id << " still " << o.first;
    return o;
  }
  std::size_t blocks_written(sim::ControllerSim& s) {
    auto b = subs(s);
    return static_cast<std::size_t>(std::count(b.begin(), b.end(), 0x24));
  }
};

TEST_F(FingerprintServe, CaptureCopyAndOccupiedTarget) {
  save_vault(test::kPerson);
  save_vault(kThird);
  target.with_state([](sim::SimState& s) { s.fingerprints[kThird] = {sim::fmr_block(120, 4)}; });
  const auto capture = item(job("capture", key(source)), key(source), "queued", kSecond);
  const auto copy_job = job("copy", key(source));
  const auto copy = item(copy_job, key(target));
  // Shares its job with the copy above, so the test also shows that one item being skipped does
  // not stop another item of the same job.
  const auto occupied = item(copy_job, key(target), "queued", kThird);
  auto child = serve();
  EXPECT_EQ(settled(capture), (Outcome{"verified", "已保存 1 枚原廠範本"}));
  EXPECT_EQ(settled(copy), (Outcome{"verified", "已派送並讀回核對相符（2 枚）"}));
  EXPECT_EQ(settled(occupied), (Outcome{"skipped", "未派送：目標位置已有指紋範本；預設拒絕覆寫"}));
  EXPECT_EQ(*conn->query_value<std::string>(
                "SELECT record_lengths FROM biometric_vault WHERE user_no=?1", kSecond),
            "300");
  EXPECT_EQ(stored(target), templates());
  EXPECT_EQ(blocks_written(target),
            2u);  // the copy's two blocks, nothing for the occupied position
}

TEST_F(FingerprintServe, KilledDuringACopyWriteIsReviewedAndNotResent) {
  save_vault(test::kPerson);
  const auto copy = copy_item();
  {
    auto child = serve("fingerprint_block_written");
    // serve() has already read the startup line, so an empty read here means the output ended
    // without another line.
    EXPECT_EQ(child->read_line(), "");  // killed by its fault point
  }
  // The killed child had no chance to settle the item, so the row still says running. That is the
  // state the restart has to recognise.
  EXPECT_EQ(outcome(copy).first, "running");
  // A full copy takes two blocks, so a count of one shows that the kill fell in the middle of the
  // write.
  EXPECT_EQ(blocks_written(target), 1u);

  // Drops the first child's block, so the sent_write() check below covers only the restarted one.
  target.clear_log();
  auto child = serve();
  // Only running counts as waiting here. If the restart put the item back to queued, settled()
  // would return that state at once and the comparison would fail, where the default list would
  // have waited past it.
  EXPECT_EQ(settled(copy, {"running"}),
            (Outcome{"review", "服務在這筆工作途中重新啟動；請讀回確認後安全重試"}));
  EXPECT_FALSE(sent_write(target));
  EXPECT_EQ(outcome(copy).first, "review");
}

TEST_F(FingerprintServe, ReconcileOutcomes) {
  for (std::int64_t user : {test::kPerson, kSecond, kThird}) save_vault(user);
  // kSecond is left without templates on the target, which makes it the empty case.
  target.with_state([](sim::SimState& s) {
    s.fingerprints[test::kPerson] = templates();                                // already written
    s.fingerprints[kThird] = {sim::fmr_block(344, 1), sim::fmr_block(360, 9)};  // something else
  });
  const auto job_id = job("copy", key(source));
  const auto same = item(job_id, key(target), "reconcile_queued");
  const auto empty = item(job_id, key(target), "reconcile_queued", kSecond);
  const auto other = item(job_id, key(target), "reconcile_queued", kThird);
  auto child = serve();
  EXPECT_EQ(settled(same), (Outcome{"verified", "讀回確認：目標與保存範本相符，未重寫"}));
  EXPECT_EQ(settled(empty), (Outcome{"verified", "已派送並讀回核對相符（2 枚）"}));
  EXPECT_EQ(settled(other), (Outcome{"failed", "目標有範本但內容不符；為避免覆寫，請人工處理"}));
  // The total covers all three items: two blocks for the empty position and none for the matching
  // or the differing one.
  EXPECT_EQ(blocks_written(target), 2u);  // only the empty position was written
}

}  // namespace
}  // namespace veko::event
