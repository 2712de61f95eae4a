/*
 * Checks reading, copying and deleting face templates on a simulated controller. A template is 784
 * bytes and travels in blocks of up to 200, so the tests look at the frames received as well as at
 * the printed report and the stored result. A copy reads the source, requires an empty target,
 * sends a delete, writes the blocks and reads the target back. Copy and delete succeed only when
 * the read-back agrees, whatever was acknowledged before it.
 */
#include "server/face.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "server/transport.h"
#include "support/fake_clock.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;
using sim::SubFault;
using K = sim::SubFault::Kind;

// The first 100 bytes are zero and the other 684 are 0x11, so the non-zero counts in the printed
// report can be worked out by hand.
std::array<std::uint8_t, 784> face_pattern() {
  std::array<std::uint8_t, 784> f;
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = i < 100 ? 0 : 0x11;
  return f;
}

class Face : public ::testing::Test {
 protected:
  void SetUp() override {
    set_link_timeouts({300ms, 300ms});
    ASSERT_TRUE(sim.start());
    addr = sim.address();
    sim.with_state([](sim::SimState& s) { s.faces[3] = face_pattern(); });
  }
  void TearDown() override { set_link_timeouts({}); }
  // Replaces the whole fault set, so a call also drops what an earlier one set.
  void fault(std::vector<SubFault> f, bool ignore_writes = false) {
    sim::Faults faults;
    faults.sub_faults = std::move(f);
    faults.ignore_writes = ignore_writes;
    sim.set_faults(faults);
  }
  // The returned callback appends to printed through this, so output from several calls adds up
  // until a test clears it.
  Print sink() {
    return [this](std::string_view s) { printed += s; };
  }
  // Lists each extended request as sub-command and offset. The offset sits at byte 7 of a 0x34
  // write and at byte 5 of the others, and payloads under 9 bytes, which have no offset, give 0.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> sent() {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (const auto& f : sim.received())
      if (auto p = sim::wire::parse(f); p && p->extended)
        out.emplace_back(p->data[0], p->data.size() >= 9
                                         ? sim::wire::be16(p->data, p->data[0] == 0x34 ? 7 : 5)
                                         : 0);
    return out;
  }
  // The stream is a temporary, so it is closed and flushed before the path is returned.
  std::string write_file(const sim::Bytes& b) {
    const std::string path = dir.file("face.fxl");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  }

  // The clock must be declared before the ScopedClock that refers to it.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  sim::ControllerSim sim{sim::Series::E, 1};
  std::string addr;
  std::string printed;
};

TEST_F(Face, CheckComparesWithAShortFileAndWaitsBeforeEachBlock) {
  const auto before = fake.steady_now();
  // The file is 300 bytes of 0x11, shorter than the template. Compared from the start, the 100
  // leading zeros differ and the next 200 bytes match. Block 1 therefore has 100 equal bytes, and
  // block 2 also has 100, because the file ends halfway through it. Blocks 3 and 4 lie past the
  // file's end and print no line.
  ASSERT_TRUE(face_check(addr, 1, 3, write_file(sim::Bytes(300, 0x11)), sink()));
  const std::uint8_t status[] = {1, 0, 1, 0, 1};
  const auto status_reply = sim::wire::extended_reply(3, status);
  std::string hex;
  for (auto b : status_reply) hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
  EXPECT_EQ(printed,
            fmt::format("8F31 回應 {} bytes：{}\n", status_reply.size(), hex) +
                "8F31 解析：欄位1=1 欄位2=1\n"
                "8F33 讀出 784 bytes，非零 684\n"
                "FxL 300 bytes；整段出現在檔案位移：None；與檔案尾端 784 bytes 相同位元組數 200\n"
                "  第 1 段：讀回非零 100，檔案非零 200，相同 100\n"
                "  第 2 段：讀回非零 200，檔案非零 100，相同 100\n");
  // The time is read from the fake clock, so the pauses between blocks are measured without a real
  // delay.
  EXPECT_GE(fake.steady_now() - before, 2400ms);
  // The four reads: offsets and lengths of the face blocks.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> reads;
  for (const auto& f : sim.received())
    if (auto p = sim::wire::parse(f); p && p->extended && p->data[0] == 0x33)
      reads.emplace_back(sim::wire::be16(p->data, 5), sim::wire::be16(p->data, 7));
  EXPECT_EQ(reads, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                       {0, 200}, {200, 200}, {400, 200}, {600, 184}}));
}

TEST_F(Face, CheckFindsTheTemplateInsideTheFile) {
  // With 16 bytes ahead of the template and 10 behind it, the file is 16 + 784 + 10 = 810 bytes
  // and the match is at offset 16.
  sim::Bytes file(16, 0xAB);
  const auto f = face_pattern();
  file.insert(file.end(), f.begin(), f.end());
  file.insert(file.end(), 10, 0x22);
  ASSERT_TRUE(face_check(addr, 1, 3, write_file(file), sink()));
  EXPECT_NE(printed.find("FxL 810 bytes；整段出現在檔案位移：Some(16)；"), std::string::npos)
      << printed;
}

TEST_F(Face, CheckStopsAtABlockFromAnotherNodeWithoutFailing) {
  // The fault hits the block at offset 200. The check reports it and still returns success, but
  // the summary line for a complete read must be missing.
  fault({{0x33, 200, K::WrongNode}});
  ASSERT_TRUE(face_check(addr, 1, 3, std::nullopt, sink()));
  EXPECT_NE(printed.find("8F33 offset 200 失敗：EA 8F33 回應來源、種類或長度不符（回應 211 "
                         "bytes，前 12：FF 00 5A A5 00 CD 00 03 02 11 11 11）\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("8F33 讀出"), std::string::npos);
}

TEST_F(Face, CopyWritesFourBlocksOnceAndReadsBack) {
  ASSERT_TRUE(face_copy(addr, 1, 3, 4, sink())) << printed;
  sim.with_state([](sim::SimState& s) {
    ASSERT_TRUE(s.faces.count(4));
    EXPECT_EQ(s.faces[4], face_pattern());
  });
  // The delete goes out even though the target was just found empty.
  const std::string expect_start =
      "讀出 #3：784 bytes\n#4 目前沒有臉部資料\n8F32 刪除 #4 回應 func 0x04（11 bytes）\n";
  EXPECT_EQ(printed.substr(0, expect_start.size()), expect_start);
  for (auto off : {0, 200, 400, 600})
    EXPECT_NE(
        printed.find(fmt::format("8F34 offset {} 長度 {}：ACK\n", off, off == 600 ? 184 : 200)),
        std::string::npos);
  EXPECT_TRUE(printed.ends_with("讀回 #4：784 bytes 與來源相同 ✔\n")) << printed;
  // Exactly one write per offset shows that no block is repeated.
  auto s = sent();
  for (std::uint32_t off : {0u, 200u, 400u, 600u})
    EXPECT_EQ(std::count(s.begin(), s.end(), std::pair<std::uint8_t, std::uint32_t>{0x34, off}), 1)
        << off;
}

TEST_F(Face, CopyRefusalsAndUnprovenWrites) {
  // The first two rows are refused before any write. A bad reply to the second block stops the
  // copy after two blocks. With writes ignored all four go out, and only the read-back finds the
  // target empty.
  struct Case {
    std::uint32_t source, target;
    std::vector<SubFault> faults;
    bool ignore_writes;
    std::string error_start;
    std::size_t blocks_sent;
  } cases[] = {
      {3, 3, {}, false, "#3 已有臉部資料，不覆寫", 0},
      {5, 4, {}, false, "來源位置沒有臉部資料", 0},
      {3,
       4,
       {{0x34, 200, K::WrongNode}},
       false,
       "8F34 offset 200 未確認（不重送）：EA 8F34 回應不是指定卡機的 ACK；回應 FF 00 5A A5",
       2},
      {3, 4, {}, true, "#4 寫入後讀回沒有臉部資料；未重送", 4},
  };
  for (const auto& c : cases) {
    fault(c.faults, c.ignore_writes);
    // Clears the target so that a row never sees a template left by an earlier one.
    sim.with_state([](sim::SimState& s) { s.faces.erase(4); });
    sim.clear_log();
    printed.clear();
    auto r = face_copy(addr, 1, c.source, c.target, sink());
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
    auto s = sent();
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(s.begin(), s.end(), [](auto& x) { return x.first == 0x34; })),
              c.blocks_sent)
        << c.error_start;
    // A refusal must come before the delete as well, or it would already have changed the target.
    if (c.blocks_sent == 0) {
      EXPECT_EQ(std::count_if(s.begin(), s.end(), [](auto& x) { return x.first == 0x32; }), 0)
          << c.error_start;
    }
  }
}

TEST_F(Face, DeleteReadsBackAndRefusesTheWholeControllerAddress) {
  ASSERT_TRUE(face_delete(addr, 1, 3, sink()));
  EXPECT_EQ(printed, "8F32 刪除 #3 回應 func 0x04\n讀回 #3：已沒有臉部資料 ✔\n");

  sim.with_state([](sim::SimState& s) { s.faces[3] = face_pattern(); });
  // The simulator still answers the delete but keeps the template, so the failure has to come from
  // the read-back.
  fault({}, true);
  printed.clear();
  auto kept = face_delete(addr, 1, 3, sink());
  ASSERT_FALSE(kept);
  EXPECT_EQ(printed, "8F32 刪除 #3 回應 func 0x04\n讀回 #3：仍有臉部資料\n");

  sim.clear_log();
  // This address means the whole controller, so it is refused before a single frame is sent.
  auto all = face_delete(addr, 1, 0xFFFFFFFF, sink());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "臉部刪除範圍不可使用全機刪除位址");
  EXPECT_TRUE(sim.received().empty());
}

TEST(FaceFrames, ReadRangeIsCheckedBeforeBuilding) {
  // 600 + 185 = 785 runs one byte past the template, and 784 + 1 starts at its end. The other two
  // break the block size of 1 to 200.
  const std::pair<std::uint16_t, std::uint16_t> bad[] = {{600, 185}, {784, 1}, {0, 0}, {0, 201}};
  for (auto [off, len] : bad)
    EXPECT_EQ(face_read_frame(1, 3, off, len).error().message,
              "EA 臉部資料區塊須為 1～200 bytes，且不得超出 784-byte 範本")
        << off << "+" << len;
  auto f = face_read_frame(1, 0x01020304, 600, 184);
  ASSERT_TRUE(f);
  auto p = sim::wire::parse(*f);
  ASSERT_TRUE(p && p->extended);
  // Position, offset and length are big-endian: 600 is 02 58 and 184 is 00 B8. Together they end
  // exactly at 784, the last range allowed.
  EXPECT_EQ(p->data, (sim::Bytes{0x33, 1, 2, 3, 4, 0x02, 0x58, 0x00, 0xB8}));
}

}  // namespace
}  // namespace veko::server
