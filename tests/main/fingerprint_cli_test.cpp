/*
 * Runs the veko command-line program against a simulated controller and checks exit status, exact
 * output text and the frames that reached the controller. Each test gets a fresh simulator with
 * two fingerprint templates at position 5, adjusts it through with_state or set_faults, then calls
 * run(). The log of received frames grows over the runs of one test until clear_log, and subs()
 * and extended_frames() both read from it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using sim::SubFault;

class FingerprintCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    sim.with_state([](sim::SimState& s) {
      sim::set_biometric(s, 1, 0);
      s.fingerprints[5] = {sim::fmr_block(344, 1), sim::fmr_block(360, 2)};
    });
  }
  test::ProcessResult run(const std::string& word, std::vector<std::string> rest = {}) {
    std::vector<std::string> args{word, sim.address(), "1"};
    args.insert(args.end(), rest.begin(), rest.end());
    return test::run_veko(args);
  }
  // Keeps the first data byte of each extended frame in the order received; frames that do not
  // parse are skipped.
  std::vector<std::uint8_t> subs() {
    std::vector<std::uint8_t> out;
    for (const auto& f : sim.received())
      if (auto p = sim::wire::parse(f); p && p->extended) out.push_back(p->data[0]);
    return out;
  }
  std::vector<sim::Bytes> extended_frames() {
    std::vector<sim::Bytes> out;
    for (const auto& f : sim.received())
      if (f[0] == 0xFF) out.push_back(f);
    return out;
  }
  sim::ControllerSim sim{sim::Series::E, 1};
};

TEST_F(FingerprintCli, CountAllAndNoPositionSendTheSameRequest) {
  auto all = run("get-fingerprint-count", {"all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "全部位置：該位置模板 2 枚；全機模板 2 枚\n");
  const auto sent_all = extended_frames();
  // Without this the next extended_frames() would also return the first run's frame, and the
  // comparison could not hold.
  sim.clear_log();
  auto none = run("get-fingerprint-count");
  EXPECT_EQ(none.out, all.out);
  EXPECT_EQ(extended_frames(), sent_all);
  ASSERT_EQ(sent_all.size(), 1u);
  EXPECT_EQ(sent_all[0][9], 0xFF);
  auto one = run("get-fingerprint-count", {"6"});
  EXPECT_EQ(one.out, "位置 6：該位置模板 0 枚；全機模板 2 枚\n");
}

TEST_F(FingerprintCli, ReadCopyAndCompare) {
  struct Case {
    std::string word;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"read-fingerprint-memory",
       {"5"},
       0,
       "位置 5：讀取 2 枚 FMR；記錄長度 [344, 360] bytes；區塊總長 768 "
       "bytes。資料只在記憶體中並於離開時清除。\n",
       ""},
      {"copy-fingerprint-memory",
       {"5", "9"},
       0,
       "位置 5 → 9：複製並讀回核對相符；FMR 長度 [344, 360] bytes。\n",
       ""},
      {"compare-fingerprint-memory",
       {"5", "9"},
       0,
       "位置 5 與 9：範本逐位元組相符，FMR 長度 [344, 360] bytes。\n",
       ""},
      {"compare-fingerprint-memory", {"5", "6"}, 1, "", "錯誤: 兩位置範本讀回不相符\n"},
      {"read-fingerprint-memory", {"16384"}, 1, "", "錯誤: 用戶位置超出卡機容量；未送出 8F 指令\n"},
  };
  // The rows share one simulator and depend on their order: 5 and 9 match only because the copy
  // row before filled position 9, while 6 is still empty.
  for (const auto& c : cases) {
    auto r = run(c.word, c.args);
    EXPECT_EQ(r.status, c.status) << c.word << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
  }
}

TEST_F(FingerprintCli, CopyOntoAnOccupiedPositionSendsNoDeleteOrBlock) {
  sim.with_state([](sim::SimState& s) { s.fingerprints[9] = {sim::fmr_block(120, 4)}; });
  auto r = run("copy-fingerprint-memory", {"5", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: 目標位置已有指紋範本；預設拒絕覆寫\n");
  for (auto s : subs()) EXPECT_TRUE(s != 0x22 && s != 0x24) << int(s);
}

TEST_F(FingerprintCli, UnacknowledgedSecondBlockNamesBlockTwoAndIsNotResent) {
  sim::Faults f;
  // Index 1 counts from zero, so it hits the second 0x24 frame, which the error text calls block
  // 2.
  f.sub_faults = {{0x24, 1, SubFault::Kind::NoAck}};
  sim.set_faults(f);
  auto r = run("copy-fingerprint-memory", {"5", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "錯誤: 寫入未完整確認（8F24 區塊 2 的 ACK 未核對；停止，不重送），讀回內容不符；未重送\n");
  auto s = subs();
  // Two blocks sent once each; a retry would make it three.
  EXPECT_EQ(std::count(s.begin(), s.end(), 0x24), 2);
}

TEST_F(FingerprintCli, FaceDeleteOfTheWholeControllerSendsNothing) {
  auto r = run("face-delete", {"4294967295"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "錯誤: 臉部刪除範圍不可使用全機刪除位址\n");
  EXPECT_TRUE(sim.received().empty());
}

TEST_F(FingerprintCli, FaceCheckComparesWithAFile) {
  std::array<std::uint8_t, 784> face;
  for (std::size_t i = 0; i < face.size(); ++i) face[i] = i < 100 ? 0 : 0x11;
  sim.with_state([&](sim::SimState& s) { s.faces[3] = face; });
  test::TempDir dir;
  const std::string file = dir.file("export.fxl");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(file, std::ios::binary) << std::string(300, '\x11');
  auto r = run("face-check", {"3", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file lines up with the start of the 784 bytes read back, whose first 100 are zero, so
  // bytes 100 to 299 agree: 200. Split into segments of 200, that is 100 equal in the first and
  // 100 in the second, where the file ends at 300.
  EXPECT_EQ(r.out,
            "8F31 回應 15 bytes：FF 00 5A A5 00 09 00 03 01 00 01 00 01 FD 03\n"
            "8F31 解析：欄位1=1 欄位2=1\n"
            "8F33 讀出 784 bytes，非零 684\n"
            "FxL 300 bytes；整段出現在檔案位移：None；與檔案尾端 784 bytes 相同位元組數 200\n"
            "  第 1 段：讀回非零 100，檔案非零 200，相同 100\n"
            "  第 2 段：讀回非零 200，檔案非零 100，相同 100\n");
}

}  // namespace
}  // namespace veko
