/*
 * Runs the veko command line against a simulated controller and checks what the user sees as well
 * as what reached the device. Each test starts its own simulator and passes its address to the
 * command. Exit status, output and error text are then compared with the simulator's received
 * frames or stored users, and injected faults play a device that does not acknowledge.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "protocol/commands.h"
#include "support/process.h"
#include "support/simulator/controller_sim.h"

namespace veko {
namespace {

namespace cmd = protocol::cmd;

class ApplyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1);
    ASSERT_TRUE(sim_.start());
  }
  void TearDown() override { sim_.stop(); }
  // Counts the received frames with this command code; the comparison adds 1 for each match.
  std::size_t frames(std::uint8_t command) {
    std::size_t n = 0;
    for (auto c : sim_.received_commands()) n += c == command;
    return n;
  }
  sim::ControllerSim sim_{sim::Series::E};
};

TEST_F(ApplyCli, UploadUserWritesOnceAndProvesPersonAndName) {
  auto r = test::run_veko({"upload-user", sim_.address(), "1", "12", "3:456", "0", "王小明"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "人員資料與姓名都已確認寫入；讀回核對相符\n");
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
  sim_.with_state([](sim::SimState& s) {
    const auto& u = s.users_e.at(12);
    // The card 3:456 is stored as one big-endian number in bytes 4 to 7: 3 * 65536 + 456 = 197064,
    // or the bytes 0, 3, 1, 200.
    EXPECT_EQ((u[4] << 24) | (u[5] << 16) | (u[6] << 8) | u[7], 3 * 65536 + 456);
  });
}

TEST_F(ApplyCli, UploadUserWithoutAcknowledgeFailsAndSendsNothingMore) {
  sim::Faults f;
  f.no_ack = true;
  sim_.set_faults(f);
  auto r = test::run_veko({"upload-user", sim_.address(), "1", "12", "99", "0", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "卡機沒有確認收到人員資料，寫入結果不明；姓名尚未處理。請先按「再確認一次」，不要直接重"
            "新套用。\n");
  EXPECT_NE(r.err.find("上傳未完成核對，請依階段結果處理"), std::string::npos) << r.err;
  // One frame in total: after the missing acknowledgement there is no retry, no name and no
  // read-back.
  EXPECT_EQ(sim_.received().size(), 1u);
}

TEST_F(ApplyCli, ClearUserReportsBothAcknowledgesAndTheReadBacks) {
  sim_.with_state([](sim::SimState& s) {
    // Fills slot 5 first, so that the empty slot reported afterwards is the result of the
    // clearing.
    std::array<std::uint8_t, 24> r{};
    r[7] = 9;
    r[12] = 0x80;
    s.users_e[5] = r;
  });
  auto r = test::run_veko({"clear-user", sim_.address(), "1", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "清除(無效化+清別名) 位址 5: 兩段皆 ACK ✓\n  讀回使用者: 空槽 ✓\n  讀回別名: 空白 ✓\n");
  sim::Faults f;
  f.no_ack = true;
  sim_.set_faults(f);
  r = test::run_veko({"clear-user", sim_.address(), "1", "5"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 only tests how the output begins; later lines may differ.
  EXPECT_EQ(r.out.rfind("清除(無效化+清別名) 位址 5: 未全部取得 ACK\n", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("清除未全部取得 ACK"), std::string::npos);
}

}  // namespace
}  // namespace veko
