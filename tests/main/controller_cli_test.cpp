/*
 * Drives the controller command words of the program against a simulated controller and compares
 * status, stdout and stderr as exact text. The fixture starts a simulator for node 1, run() puts
 * its address and node in front of the arguments, and check() walks a table of cases through
 * run(). Tests plant records or set faults in the simulator, run a command, then look at its state
 * or its log of received frames. The simulator lives as long as the test, so later cases build on
 * what earlier ones wrote and their order matters.
 */
#include <gtest/gtest.h>


#include "protocol/commands.h"
#include "support/process.h"
#include "support/simulator/controller_sim.h"

namespace veko {
namespace {

using sim::ControllerSim;
using sim::Series;

constexpr std::string_view kHint =
    "提示：若這台電腦的 Veko 服務正在收取這台卡機，卡機由服務獨佔連線；請先停止服務或在系統裡停用這台卡機，再用命令列工具。\n";

struct Case {
  std::vector<std::string> args;  // after the address and node
  int status;
  std::string out;
  std::string err;
};

class ControllerCli : public ::testing::Test {
 protected:
  void start(Series s) {
    sim = std::make_unique<ControllerSim>(s, 1);
    ASSERT_TRUE(sim->start());
  }
  test::ProcessResult run(const std::string& word, std::vector<std::string> rest = {}) {
    // Node 1 is fixed here to match the simulator's node; a test for another node has to call
    // run_veko itself.
    std::vector<std::string> args{word, sim->address(), "1"};
    args.insert(args.end(), rest.begin(), rest.end());
    return test::run_veko(args);
  }
  void check(const std::string& word, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = run(word, c.args);
      std::string label = word;
      for (const auto& a : c.args) label += " " + a;
      EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << label;
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
  void add_user_e(std::uint16_t pos, std::uint32_t card, std::uint16_t pin) {
    protocol::CtrlUser u;
    u.user_addr = pos;
    u.card_tag = card;
    u.pin = pin;
    u.roveva_mode = 2;
    u.doors = 0x00FF;
    auto rec = protocol::person_record_e(u);
    // The two leading bytes of the record are left out: the simulator finds a person by index, so
    // only the 24 bytes after them are stored.
    sim->with_state([&](sim::SimState& s) { std::copy_n(rec.begin() + 2, 24, s.users_e[pos].begin()); });
  }
  std::unique_ptr<ControllerSim> sim;
};

TEST_F(ControllerCli, PollEventsAndStatus) {
  start(Series::E);
  // Function code 11 (0x0B) and its data: after the first byte come second, minute, hour, weekday,
  // day, month and year, so 0, 5, 7, 2, 9, 3, 26 prints as 2026-03-09 07:05:00. User 0x002A is 42,
  // and the card parts 0x0012 and 0xD687 print as 18:54919.
  sim->push_event({11, {1, 0, 5, 7, 2, 9, 3, 26, 1, 0x00, 0x2A, 0, 0, 0, 0, 0x00, 0x12, 0, 0, 0xD6, 0x87}});
  // In a frame the byte after 7E counts what follows it. The last two bytes are an XOR that starts
  // from FF and a sum that includes this XOR: FF^01^18 = E6, and 01+18+E6 = FF.
  check("poll", {{{}, 0, "TX poll  : 7E 04 01 18 E6 FF\nRX       : 7E 05 00 03 01 FD 01\n  echo func=0x03  source-node=1\n", ""}});
  check("events", {{{}, 0,
                    "RX: 7E 19 00 0B 01 00 05 07 02 09 03 1A 01 00 2A 00 00 00 00 00 12 00 00 D6 87 8D 67\n"
                    "  2026-03-09 07:05:00 | node   1 | user    42 | card 18:54919 | 允許｜刷卡 (0x0B)\n",
                    ""}});
  check("status", {{{}, 0,
                    "RX: 7E 13 00 03 00 00 01 00 00 01 00 00 00 00 00 00 00 00 00 FC 01\n"
                    "  事件數=1  inPtr=1  outPtr=0\n",
                    ""}});
  // The event stays in the controller.
  EXPECT_EQ(sim->received_commands(), (std::vector<std::uint8_t>{0x18, 0x25, 0x25}));
  sim->with_state([](sim::SimState& s) { EXPECT_EQ(s.events.size(), 1u); });
}

TEST_F(ControllerCli, SilentControllerGivesTheNoReplyMessageAndHint) {
  start(Series::E);
  sim::Faults closing;
  closing.close_without_reply = true;
  sim->set_faults(closing);
  auto r = run("get-clock");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "錯誤: 連得上卡機，但沒有收到回應：可能有其他軟體（例如 701Savelo）正在連線這台卡機，或站號設定不對\n" +
                std::string(kHint));
}

TEST_F(ControllerCli, ArgumentErrors) {
  start(Series::E);
  check("get-user", {{{"70000"}, 1, "", "錯誤: number too large to fit in target type\n"}});
  // Hexadecimal arguments read like the decimal ones: the same texts, a leading plus allowed.
  check("set-doors", {{{"5", "0x"}, 1, "", "錯誤: cannot parse integer from empty string\n"},
                      {{"5", "0x+"}, 1, "", "錯誤: invalid digit found in string\n"},
                      {{"5", "0x1G"}, 1, "", "錯誤: invalid digit found in string\n"},
                      {{"5", "0x10000"}, 1, "", "錯誤: number too large to fit in target type\n"}});
  check("set-user", {{{"5", "0X", "0"}, 1, "", "錯誤: cannot parse integer from empty string\n"}});
  check("get-eeprom-h", {{{"", "2"}, 1, "", "錯誤: cannot parse integer from empty string\n"}});
  auto r = test::run_veko({"poll", sim->address(), "256"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: node 須為 0~255: number too large to fit in target type\n");
  // Arguments are checked before anything is sent: not one of the refused commands above left a
  // frame.
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(ControllerCli, SetUserWritesOnceAndFailsWithoutAck) {
  start(Series::E);
  const std::string tx =
      "⚠️ 寫入控制器 TX(0x83): 7E 1F 01 83 01 00 05 00 00 00 00 00 01 00 02 00 00 04 D2 80 00 FF FF 00 00 00 00 "
      "00 00 00 00 2C 0D\n";
  // Two spellings of one card: 0x00010002 is the packed form, and in 65537:2 only the low 16 bits
  // of 65537 (0x10001) reach the frame, which leaves 1.
  check("set-user", {{{"5", "0x00010002", "1234"}, 0, tx + "RX: 7E 05 00 04 01 FA FF\n  回應 func=0x04 → ACK（成功）\n", ""},
                     {{"5", "65537:2", "1234"}, 0, tx + "RX: 7E 05 00 04 01 FA FF\n  回應 func=0x04 → ACK（成功）\n", ""}});
  sim::Faults nack;
  nack.write_reply_code = 5;
  sim->set_faults(nack);
  sim->clear_log();
  check("set-user", {{{"5", "1:2", "1234"}, 1, tx + "RX: 7E 05 00 05 01 FB 01\n  回應 func=0x05 → NACK（被拒）\n",
                      "錯誤: 卡機未確認寫入（NACK（被拒））；未自動重送\n"}});
  // Exactly one frame: a refused write is reported, not repeated.
  EXPECT_EQ(sim->received().size(), 1u);
}

TEST_F(ControllerCli, PersonsAndNames) {
  start(Series::E);
  add_user_e(5, 0x00010002, 1234);
  sim->with_state([](sim::SimState& s) {
    // A4 FD is one Big5 character, followed by blanks that the shown alias drops. Name 6 is all
    // zero bytes, which are not dropped but shown as escapes.
    protocol::Name16 one;
    one.fill(0x20);
    one[0] = 0xA4;
    one[1] = 0xFD;
    s.names[5] = one;
    s.names[6] = protocol::Name16{};
  });
  check("get-user", {{{"5", "x"}, 0,
                      "  位址 5 · 卡號 1:00002 (0x00010002) · PIN **** · Mode 0x80 · Zone 0x00 · 門 0x00FF · 期限 2000-00-00 · "
                      "Level 0x00 · Option 0x00\n",
                      ""}});
  check("get-alias", {{{"5", "2"}, 0,
                       "  位址 5 · 別名 \"王\" · hex A4 FD 20 20 20 20 20 20 20 20 20 20 20 20 20 20\n"
                       "  位址 6 · 別名 \"\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\" · hex 00 00 00 00 00 00 00 00 00 00 "
                       "00 00 00 00 00 00\n",
                       ""}});
  // Position 9 was not filled, so the command stops before writing. For position 5 the last
  // argument 66 is 0x42 but zone 0x02 is stored, so bit 0x40 does not reach the record. The
  // commands below start from these new values.
  check("set-doors", {{{"9", "0x3"}, 1, "", "錯誤: 這個位置是空的；未寫入\n"},
                      {{"5", "0x3", "66"}, 0,
                       "寫入前：Mode 0x80 · Zone 0x00 · 門 0x00FF · Level 0x00 · Option 0x00\n"
                       "寫入後：Mode 0x80 · Zone 0x02 · 門 0x0003 · Level 0x00 · Option 0x00 · ACK 有 · 讀回相符\n",
                       ""}});
  // An acknowledge code addressed to another destination is no acknowledge.
  sim::Faults misaddressed;
  misaddressed.ack_dest = 1;
  sim->set_faults(misaddressed);
  // The same door value is written again, so the read-back matches whether or not the write took
  // effect; the missing ACK alone makes the command fail.
  check("set-doors", {{{"5", "0x3"}, 1,
                       "寫入前：Mode 0x80 · Zone 0x02 · 門 0x0003 · Level 0x00 · Option 0x00\n"
                       "寫入後：Mode 0x80 · Zone 0x02 · 門 0x0003 · Level 0x00 · Option 0x00 · ACK 無 · 讀回相符\n",
                       "錯誤: 未完成核對；未自動重送\n"}});
  sim::Faults ignored;
  ignored.ignore_writes = true;
  sim->set_faults(ignored);
  // The opposite case: an ACK arrives, but 0x0003 is read back instead of 0x0001, so an ACK alone
  // is not success.
  check("set-doors", {{{"5", "1"}, 1,
                       "寫入前：Mode 0x80 · Zone 0x02 · 門 0x0003 · Level 0x00 · Option 0x00\n"
                       "寫入後：Mode 0x80 · Zone 0x02 · 門 0x0003 · Level 0x00 · Option 0x00 · ACK 有 · 讀回不符：門組位圖\n",
                       "錯誤: 未完成核對；未自動重送\n"}});
}

TEST_F(ControllerCli, ParametersTimeZonesAndHolidays) {
  start(Series::E);
  check("get-params", {{{}, 0,
                        "控制器站號 1（AR-829Ev5/837E, type 0xC2）\n"
                        "  門數：主門 1 / WG門 2\n"
                        "  開門(繼電器)時間：主門 5.0s · WG 5.0s · 警報 10.0s\n"
                        "  關門延遲：主門 3s · WG 3s\n"
                        "  拒同卡間隔：1.0s\n"
                        "  存取模式：僅4碼PIN（8）· 容量模式：16384/64樓\n"
                        "  UART2／生物模組設定：Fingerprint 3DO-1500\n"
                        "  反潛回(主門)：開 · Egress按鈕(主門)：開\n"
                        "  Edit密碼：**** · 一般密碼：****\n"
                        "  [16H 複核] 開門時間 主 5.0s · WG 5.0s · 警報 10.0s · 電梯 3.0s\n"
                        "  主卡1：（未設）\n  主卡2：（未設）\n  主卡3：（未設）\n",
                        ""}});
  // Only the first case changes the relay times checked below. The other three fail while the
  // numbers are parsed, before a write.
  check("set-relay", {{{"5", "2.5", "700", "-1"}, 0,
                       "寫前現值(備份)：主 5.0s · WG 5.0s · 警報 10.0s · 電梯 3.0s\n"
                       "⚠️ 寫入 0x20/16H：主 5.0s · WG 2.5s · 警報 700.0s · 電梯 -1.0s\n"
                       "讀回核對：✓ 相符 · 已讀回核對相符\n",
                       ""},
                      {{"5", "x", "1", "1"}, 1, "", "錯誤: invalid float literal\n"},
                      {{"5", "", "1", "1"}, 1, "", "錯誤: cannot parse float from empty string\n"},
                      {{"5", "+", "1", "1"}, 1, "", "錯誤: invalid float literal\n"}});
  sim->with_state([](sim::SimState& s) {
    // Times are stored as big-endian 16-bit steps of 10 ms: 5 s is 500 or 0x01F4, 2.5 s is 250 or
    // 0x00FA. 700 s would be 70000 steps and is held at 0xFFFF, and -1 s is held at 0.
    EXPECT_EQ(s.relay, (std::array<std::uint8_t, 8>{0x01, 0xF4, 0x00, 0xFA, 0xFF, 0xFF, 0x00, 0x00}));
    // 0x85 carries the holiday flag in its top bit and link 5 below it; level 1 follows. Then come
    // four bytes per day from Sunday on, start and end in minutes: 0x01E0 is 480 or 08:00, 0x0438
    // is 1080 or 18:00. A zero pair prints as dashes.
    s.zones_e[2] = {0x85, 1, 0, 0, 0, 0, 0x01, 0xE0, 0x04, 0x38};
    s.holidays_e[0] = 1, s.holidays_e[1] = 1, s.holidays_e[2] = 12, s.holidays_e[3] = 25;
  });
  check("get-timezone", {{{"2"}, 0,
                          "  時段 2 · 假日可通行=true · 連結=5 · 等級=1\n    週日 --:-- ~ --:--\n    週一 08:00 ~ 18:00\n"
                          "    週二 --:-- ~ --:--\n    週三 --:-- ~ --:--\n    週四 --:-- ~ --:--\n    週五 --:-- ~ --:--\n"
                          "    週六 --:-- ~ --:--\n",
                          ""}});
  sim->clear_log();
  check("get-holidays", {{{}, 0, "  假日 01/01\n  假日 12/25\n", ""}});
  EXPECT_EQ(sim->received().front()[5], 16);  // default count
  check("options-selftest", {{{}, 0,
                              "主門選項：一進一出 true · 強迫開門警報 false · 開門按鈕 true · 關門自鎖 false · 納入考勤 false\n"
                              "關門延遲 主 3s／WG 3s · 警戒延遲 10s · 警報延遲 20s · 脅迫密碼 **** · 連續錯誤上鎖 9\n"
                              "寫入測試值（切換強迫開門警報、改上鎖次數）：已讀回核對相符\n還原：已讀回核對相符\n"
                              "全部讀回核對相符，並已還原\n",
                              ""}});
}

TEST_F(ControllerCli, SetRelayRoundsHalfStepsOfTypedSecondsAwayFromZero) {
  start(Series::E);
  // Typed seconds with a half step of 10 ms: 1.005 s is 100.5 steps, so 101.
  auto r = run("set-relay", {"1.005", "+0.145", "2.675", "-0.004"});
  EXPECT_EQ(r.status, 0) << r.err;
  sim->with_state([](sim::SimState& s) {
    // 0.145 s is 14.5 steps and becomes 15 (0x000F), 2.675 s becomes 268 (0x010C), and -0.004 s
    // ends at zero. The double nearest to 1.005 lies just below it, so multiplying and rounding in
    // binary would give 100.
    EXPECT_EQ(s.relay, (std::array<std::uint8_t, 8>{0x00, 0x65, 0x00, 0x0F, 0x01, 0x0C, 0x00, 0x00}));
  });
}

TEST_F(ControllerCli, Clock) {
  start(Series::E);
  sim->with_state([](sim::SimState& s) { s.clock = {26, 13, 1, 8, 0, 0, 1}; });
  check("get-clock", {{{}, 0, "站號 1 時鐘：2026-13-01 08:00:00 星期碼 1 （卡機時間無效）\n", ""}});
  sim->with_state([](sim::SimState& s) { s.clock = {20, 1, 1, 8, 0, 0, 4}; });
  auto slow = run("get-clock");
  EXPECT_TRUE(slow.out.starts_with("站號 1 時鐘：2020-01-01 08:00:00 星期碼 4 （卡機比主機慢 ") &&
              slow.out.ends_with(" 秒）\n"))
      << slow.out;
  // The simulated clock runs: set it again so the next reading shows the same second.
  sim->with_state([](sim::SimState& s) { s.clock = {20, 1, 1, 8, 0, 0, 4}; });
  check("get-clock-info", {{{}, 0,
                            "站號 1 時鐘：2020-01-01 08:00:00；韌體版本原始碼 0x12；韌體識別碼 0x34；控制器型別 0xC2\n", ""}});
  // Leaves only two bytes behind the time in the reply, too few for the firmware and type fields.
  // This stays in force, so the sync-clock runs below also show that they do not need those
  // fields.
  sim->with_state([](sim::SimState& s) { s.clock_extra_len = 2; });
  check("get-clock-info", {{{}, 1, "", "錯誤: 時鐘回覆沒有完整的韌體／型別欄位\n"}});

  auto synced = run("sync-clock");
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_TRUE(synced.out.ends_with("結果：已讀回核對相符\n")) << synced.out;
  sim::Faults skew;
  skew.clock_write_skew = 6;
  sim->set_faults(skew);
  auto late = run("sync-clock");
  EXPECT_EQ(late.status, 1);
  EXPECT_TRUE(late.out.ends_with("結果：讀回與寫入不符；未自動重寫\n")) << late.out;
  EXPECT_EQ(late.err, "錯誤: 校時未核對相符\n");
}

TEST_F(ControllerCli, HSeriesTools) {
  start(Series::H);
  sim->with_state([](sim::SimState& s) {
    s.users_h[4] = {0x00, 0x01, 0x00, 0x02, 0x04, 0xD2, 0x81, 0x03};
    // Each user has four bytes of floor bits from 0x2500 on; 0x05 sets bits 0 and 2, which print
    // as FL1 and FL3.
    s.memory[0x2500 + 4 * 1023] = 0x05;
  });
  check("get-user-h", {{{"4"}, 0, "位置 4：卡號 1:00002 · 密碼 **** · 模式 0x81 · 時段 3\n", ""}});
  // The end of the range is checked too: five users from 1020 would run to 1024, one past the
  // last. A count of zero gets the same refusal.
  check("get-lift-h", {{{"1020", "5"}, 1, "", "錯誤: 用戶位置超出 0～1023\n"},
                       {{"1", "0"}, 1, "", "錯誤: 用戶位置超出 0～1023\n"},
                       {{"1023"}, 0, "  用戶 1023：FL1 FL3 [05 00 00 00]\n", ""}});
  check("set-timezone-h", {{{"12", "480", "1080"}, 1, "讀回與寫入不符；未自動重寫\n", "錯誤: 未核對相符；未自動重送\n"},
                           {{"3", "480", "1080"}, 0, "已讀回核對相符\n", ""}});
  sim->with_state([](sim::SimState& s) {
    const std::uint8_t want[] = {0x7F, 0, 0, 0, 0, 0, 0x01, 0xE0, 0x04, 0x38};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), s.memory.begin() + 0x22E0));
    EXPECT_EQ(s.memory[0x22E0 + 2 + 6 * 4], 0);  // Saturday stays empty
  });
  // A line holds 32 bytes, so 34 bytes from 0x22E0 continue at 0x2300. The address is read as
  // hexadecimal with or without 0x.
  check("get-eeprom-h", {{{"0x22E0", "34"}, 0,
                          "22E0: 7F 00 00 00 00 00 01 E0 04 38 01 E0 04 38 01 E0 04 38 01 E0 04 38 01 E0 04 38 00 00 "
                          "00 00 00 00\n2300: 00 00\n",
                          ""},
                         {{"+22E0", "2"}, 0, "22E0: 7F 00\n", ""}});
  check("clear-user-h", {{{"4"}, 0,
                          "清除前：位置 4：卡號 1:00002 · 密碼 **** · 模式 0x81 · 時段 3\n"
                          "清除後：位置 4：卡號 0:00000 · 密碼 0000 · 模式 0x00 · 時段 0\n已清除並讀回核對相符\n",
                          ""}});
  auto users = run("get-users-h", {"3", "2"});
  EXPECT_EQ(users.status, 0) << users.err;
  EXPECT_TRUE(users.out.ends_with("兩種讀法一致\n")) << users.out;
  auto self = run("h-selftest");
  EXPECT_EQ(self.status, 0) << self.err;
  EXPECT_TRUE(self.out.ends_with("全部讀回核對相符，並已還原\n")) << self.out;
  sim::Faults ignored;
  // With writes dropped the read-back cannot match, so the self test must fail even if the writes
  // are acknowledged.
  ignored.ignore_writes = true;
  sim->set_faults(ignored);
  auto failing = run("h-selftest");
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err, "錯誤: 有項目未核對相符\n");
}

}  // namespace
}  // namespace veko
