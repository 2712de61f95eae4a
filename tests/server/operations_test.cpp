/*
 * Drives the controller operations against a simulated controller and checks two things for each
 * call: the outcome handed back and the frames the simulator logged. A test calls start() first,
 * which creates the simulator and fills in the address passed to the operations. Faults set on the
 * simulator then steer its replies, and clearing its log separates one step from the next. Several
 * checks rest on an empty log, which shows that bad arguments were turned down before anything was
 * sent.
 */
#include <gtest/gtest.h>

#include "server/operations.h"
#include "support/fake_clock.h"
#include "support/simulator/controller_sim.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;

class OpsTest : public ::testing::Test {
 protected:
  void start(sim::Series s) {
    sim = std::make_unique<sim::ControllerSim>(s, 1);
    ASSERT_TRUE(sim->start());
    addr = sim->address();
  }
  // The timeouts are set by a free function and outlast the fixture, so TearDown puts the defaults
  // back. The short 200 ms values keep the tests that wait for an answer quick.
  void SetUp() override { set_link_timeouts({200ms, 200ms}); }
  void TearDown() override { set_link_timeouts({}); }
  std::vector<std::uint8_t> commands() { return sim->received_commands(); }

  test::FakeClock fake;
  // Holds a reference to fake, so it has to be declared after it: members are destroyed in reverse
  // order.
  ScopedClock scoped{fake};
  std::unique_ptr<sim::ControllerSim> sim;
  std::string addr;
};

TEST_F(OpsTest, ReadLimitsAreRefusedWithoutSending) {
  start(sim::Series::E);
  // One count above 10, one range whose last position would be 65530 + 7 - 1 = 65536, past what 16
  // bits hold, and a count of zero.
  const std::pair<std::uint16_t, unsigned> refused[] = {{1, 11}, {65530, 7}, {1, 0}};
  for (auto [start_at, count] : refused) {
    auto r = read_users_e_locked(addr, 1, start_at, count);
    ASSERT_FALSE(r) << start_at << "+" << count;
    EXPECT_EQ(r.error().message, "讀取筆數須為 1~10，且不得超出用戶位置範圍");
  }
  EXPECT_EQ(read_users_h(addr, 1, 1, 5).error().message, "H 系列一次讀取筆數須為 1~4，且不得超出用戶位置範圍");
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(OpsTest, PersonDiffNamesOnlyTheFieldsThatDiffer) {
  CtrlUser u;
  u.user_addr = 7;
  u.card_tag = 65538;
  u.pin = 1234;
  u.roveva_mode = 2;
  u.doors = 0xFFFF;
  // Starts from the record the controller should return for u, so the first comparison finds no
  // difference. The edits below add up: the changed pin is still there when doors and antipassback
  // are altered, hence three names at the end.
  CtrlUserE read = expected_read_back(u);
  EXPECT_TRUE(person_field_name(u, read).empty());
  read.pin = 4321;
  EXPECT_EQ(person_field_name(u, read), (std::vector<std::string>{"密碼"}));
  read.doors = 1;
  read.antipassback = 0x80;
  EXPECT_EQ(person_field_name(u, read), (std::vector<std::string>{"密碼", "門組位圖", "一進一出"}));
}

TEST_F(OpsTest, UploadWithoutAckSendsNothingMore) {
  start(sim::Series::E);
  sim::Faults nack;
  // With this reply code the person write does not count as acknowledged. Neither the read-back
  // nor the name write may follow, so 0x83 stands alone in the log.
  nack.write_reply_code = 5;
  sim->set_faults(nack);
  CtrlUser u;
  u.user_addr = 3;
  u.card_tag = 99;
  auto r = upload_user_e(addr, 1, u, "王小明");
  EXPECT_FALSE(r.person_acked);
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x83}));

  sim->set_faults({});
  sim->clear_log();
  r = upload_user_e(addr, 1, u, "王小明");
  EXPECT_TRUE(r.person_acked && r.name_acked);
  EXPECT_EQ(r.person, UploadResult::Check::Verified);
  EXPECT_EQ(r.name, UploadResult::Check::Verified);
  // Each write is followed by its own 0x2E read: person, read, name, read.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x83, 0x2E, 0x87, 0x2E}));
  sim->with_state([](sim::SimState& s) {
    // Three characters take two bytes each, and ten 0x20 spaces fill the field up to 16.
    const protocol::Name16 want{0xA4, 0xFD, 0xA4, 0x70, 0xA9, 0xFA, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    EXPECT_EQ(s.names.at(3), want);
  });
}

TEST_F(OpsTest, WritesAreSentOnceAndProvenByReadBack) {
  start(sim::Series::E);
  // 121 entries are one too many for the 120 slots. The refusal is also reported as Mismatch, so
  // only the empty log tells it from a failed read-back.
  EXPECT_EQ(write_holidays_e(addr, 1, std::vector<MonthDay>(121, {1, 1})), WriteOutcome::Mismatch);
  EXPECT_TRUE(sim->received().empty());

  EXPECT_EQ(write_holidays_e(addr, 1, {{12, 25}, {1, 1}, {2, 28}}), WriteOutcome::Verified);
  auto frames = sim->received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][3], 0x2C);
  // Skips the first 6 bytes and the three 2-byte entries, and leaves out the last 2 bytes so that
  // they can't add to the count. 120 - 3 = 117 unused slots remain.
  EXPECT_EQ(std::count(frames[0].begin() + 6 + 6, frames[0].end() - 2, 0xFF), 234);  // 117 FF FF pairs

  struct Case {
    const char* name;
    sim::Faults faults;
    WriteOutcome want;
    std::vector<std::uint8_t> sent;
  };
  sim::Faults no_ack, ignored;
  no_ack.write_reply_code = 6;
  ignored.ignore_writes = true;
  // An acknowledged write is read back with 0x12 and found unchanged; a write without
  // acknowledgement ends there and 0x20 is not repeated. The words written must differ from those
  // the simulator holds, or the ignored write would pass as Verified.
  const Case cases[] = {
      {"acked but not stored", ignored, WriteOutcome::Mismatch, {0x20, 0x12}},
      {"autherr", no_ack, WriteOutcome::NoAck, {0x20}},
  };
  for (const auto& c : cases) {
    sim->set_faults(c.faults);
    sim->clear_log();
    EXPECT_EQ(write_param_words(addr, 1, {1, 2, 3, 4}), c.want) << c.name;
    EXPECT_EQ(commands(), c.sent) << c.name;
  }
  sim->set_faults({});
  EXPECT_EQ(write_param_words(addr, 1, {100, 200, 300, 0xFFFF}), WriteOutcome::Verified);
}

TEST_F(OpsTest, ReadsTryThreeTimesThenReportTheLastError) {
  start(sim::Series::E);
  sim::Faults other;
  other.wrong_node = true;
  sim->set_faults(other);
  auto c = read_clock(addr, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "時鐘讀回來源站號不符");
  // Reads are repeated, unlike the writes above, which go out once.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x24, 0x24, 0x24}));
}

TEST_F(OpsTest, HSeriesMemoryTimeZonesAndHolidays) {
  start(sim::Series::H);
  auto mem = read_eeprom_locked(addr, 1, 0x100, 70);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->size(), 70u);
  std::vector<std::size_t> lengths;
  for (const auto& f : sim->received()) lengths.push_back(f[6]);
  // 70 bytes are fetched in pieces of at most 32: 32 + 32 + 6. Byte 6 of each request carries the
  // piece's length.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{32, 32, 6}));

  TimeZone tz;
  tz.link = 127;
  tz.days[1] = {480, 1080};
  sim->clear_log();
  EXPECT_EQ(write_timezone_h(addr, 1, 3, tz), WriteOutcome::Verified);
  auto frames = sim->received();
  // The write and its read-back. The assertion also guards the frames[1] lookups below.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1][4], 0x22);
  EXPECT_EQ(frames[1][5], 0xE0);
  sim->clear_log();
  EXPECT_EQ(write_timezone_h(addr, 1, 12, tz), WriteOutcome::Mismatch);
  EXPECT_TRUE(sim->received().empty());

  EXPECT_EQ(write_holidays_h(addr, 1, {{1, 1}, {12, 25}}, 2), WriteOutcome::Verified);
  auto cleared = clear_user_h(addr, 1, 9);
  ASSERT_TRUE(cleared);
  // Two layers: the call itself must succeed, and the value inside must say that the user was
  // cleared.
  EXPECT_TRUE(*cleared);
}

TEST_F(OpsTest, HControllerWithoutMultiReadIsRememberedUntilRestart) {
  start(sim::Series::H);
  sim::Faults bad;
  bad.h_multi_read_bad = true;
  sim->set_faults(bad);
  auto first = read_users_multi_h(addr, 1, 1, 4);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "H 系列一次讀多筆格式不符");
  // A malformed multi-read answer is not retried; the second call then fails from memory, with
  // nothing sent.
  EXPECT_EQ(sim->received().size(), 1u);
  sim->clear_log();
  auto again = read_users_multi_h(addr, 1, 1, 4);
  EXPECT_EQ(again.error().message, "這台卡機不支援一次讀多筆");
  EXPECT_TRUE(sim->received().empty());
  // A single record can still be read, even with the fault still set.
  EXPECT_TRUE(read_users_multi_h(addr, 1, 1, 1));
}

}  // namespace
}  // namespace veko::server
