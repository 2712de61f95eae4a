/*
 * Checks how fingerprint templates are counted, read, written, copied and kept in the database. On
 * the controller a count comes first, then the sensor is paused, blocks of 384 bytes are moved,
 * and the sensor is resumed even after a failure. A write also deletes the target before its
 * blocks and, once the resume is acknowledged, reads the target back to decide the result.
 * Injected faults hit single steps, and the recorded requests prove the order and that nothing is
 * sent twice. The vault test covers storing templates and checking them again after loading.
 */
#include "server/fingerprint.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "server/transport.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;
using sim::SubFault;
using K = sim::SubFault::Kind;

constexpr const char* kNoAck25 = "8F25 感測器狀態回應未核對";

// One 0x8F request as the simulator received it: sub-command and, for block
// requests, the block offset.
struct Sent {
  std::uint8_t sub;
  std::uint32_t offset;
  bool operator==(const Sent&) const = default;
};
// Lets a failed comparison print readable requests. The cast makes the sub-command print as a
// number rather than a character, and std::dec keeps the offset out of hexadecimal.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{0x" << std::hex << int(s.sub) << std::dec << "," << s.offset << "}";
}

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    set_link_timeouts({300ms, 300ms});
    ASSERT_TRUE(sim.start());
    addr = sim.address();
    // Position 5 starts with two templates of 344 and 360 bytes, and the other positions start
    // empty.
    sim.with_state([](sim::SimState& s) {
      sim::set_biometric(s, 1, 0);
      s.fingerprints[5] = {sim::fmr_block(344, 1), sim::fmr_block(360, 2)};
    });
  }
  void TearDown() override { set_link_timeouts({}); }
  // The second value of a fault picks which request of that kind it hits: 0 the first block or the
  // pause, 1 the second block or the resume. Without a value it hits them all.
  void fault(std::vector<SubFault> f) {
    sim::Faults faults;
    faults.sub_faults = std::move(f);
    sim.set_faults(faults);
  }
  // Keeps only extended requests, so the ordinary block read that comes before a count does not
  // appear. The offset is at byte 5 of a read and byte 7 of a write. For 0x25 the field holds the
  // mode character instead, '0' for pause and '1' for resume.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& f : sim.received()) {
      auto p = sim::wire::parse(f);
      if (!p || !p->extended) continue;
      const auto& d = p->data;
      std::uint32_t off = 0;
      if (d[0] == 0x23) off = sim::wire::be16(d, 5);
      if (d[0] == 0x24) off = sim::wire::be16(d, 7);
      if (d[0] == 0x25) off = d[1];
      out.push_back({d[0], off});
    }
    return out;
  }
  std::vector<char> sensor() {
    std::vector<char> log;
    sim.with_state([&](sim::SimState& s) { log = s.sensor_log; });
    return log;
  }
  // A position without an entry gives an empty list. The templates are copied out, so they can be
  // compared after the state is released.
  std::vector<sim::Bytes> stored(std::uint32_t pos) {
    std::vector<sim::Bytes> t;
    sim.with_state([&](sim::SimState& s) {
      if (auto it = s.fingerprints.find(pos); it != s.fingerprints.end()) t = it->second;
    });
    return t;
  }

  sim::ControllerSim sim{sim::Series::E, 1};
  std::string addr;
};

TEST_F(Fingerprint, ReadsEveryBlockBetweenPauseAndResume) {
  auto t = read_fingerprint_templates(addr, 1, 5);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->record_lengths, (std::vector<std::uint32_t>{344, 360}));
  EXPECT_EQ(t->user_addr, 5u);
  sim::Bytes both = sim::fmr_block(344, 1);
  const auto second = sim::fmr_block(360, 2);
  both.insert(both.end(), second.begin(), second.end());
  // The blob keeps whole blocks: two of 384 make 768, more than the 344 + 360 = 704 bytes of the
  // records. Code that walks it must step by block and not by record length.
  ASSERT_EQ(t->blob.size(), 768u);
  EXPECT_TRUE(std::equal(both.begin(), both.end(), t->blob.data()));
  EXPECT_EQ(sent(),
            (std::vector<Sent>{{0x21, 0}, {0x25, '0'}, {0x23, 0}, {0x23, 384}, {0x25, '1'}}));

  // An empty position reads as empty without touching the sensor.
  sim.clear_log();
  auto empty = read_fingerprint_templates(addr, 1, 6);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->record_lengths.empty());
  EXPECT_TRUE(empty->blob.empty());
  EXPECT_EQ(sent(), (std::vector<Sent>{{0x21, 0}}));
}

TEST_F(Fingerprint, CountAllPositionsAndTheCountRequestLayout) {
  sim.with_state([](sim::SimState& s) { s.fingerprints[9] = {sim::fmr_block(100, 3)}; });
  auto all = fingerprint_count_locked(addr, 1, kAllPositions);
  ASSERT_TRUE(all);
  // Position 5 holds two templates and position 9 one, so the total is 3.
  EXPECT_EQ(all->device_total, 3);
  auto one = fingerprint_count_locked(addr, 1, 9);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->user_count, 1);
  auto frames = sim.received();
  // Block 0 read, then FF 00 5A A5, length, node, 8F, 21, position FF FF FF FF.
  ASSERT_GE(frames.size(), 2u);
  const sim::Bytes expect{0xFF, 0x00, 0x5A, 0xA5, 0x00, 0x09, 0x01,
                          0x8F, 0x21, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), frames[1].begin()));
}

TEST_F(Fingerprint, RefusalsBeforeAnyFingerprintRequest) {
  // Capacity code 1 accepts positions up to 32767, and code 0 already refuses 16384. Code 3 gives
  // no known limit, so a single position is refused, while a count of all positions needs no limit
  // and passes.
  struct Case {
    std::uint8_t uart2, capacity;
    std::uint32_t pos;
    std::vector<SubFault> faults;
    std::string error;  // empty: accepted
    std::string_view kind;
  } cases[] = {
      {0, 0, 5, {}, "控制器未設定為 Fingerprint 9000；未送出 8F 指令", kFpUnsupported},
      {1, 1, 32767, {}, "", ""},
      {1, 1, 32768, {}, "用戶位置超出卡機容量；未送出 8F 指令", kFpInvalidInput},
      {1, 0, 16384, {}, "用戶位置超出卡機容量；未送出 8F 指令", kFpInvalidInput},
      {1, 3, 5, {}, "無法確認用戶容量", kFpInvalidData},
      {1, 3, kAllPositions, {}, "", ""},
  };
  for (const auto& c : cases) {
    sim.with_state([&](sim::SimState& s) { sim::set_biometric(s, c.uart2, c.capacity); });
    sim.clear_log();
    auto r = fingerprint_count_locked(addr, 1, c.pos);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.pos << " " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << c.pos;
    EXPECT_EQ(r.error().message, c.error) << c.pos;
    EXPECT_EQ(r.error().code, c.kind) << c.pos;
    // Only fingerprint requests must be absent. The settings that decide the refusal still have to
    // be read from the controller.
    EXPECT_TRUE(sent().empty()) << c.pos;
  }
}

TEST_F(Fingerprint, ReadFailuresAlwaysSendTheResume) {
  const std::string marker = "8F23 範本格式標記不符，已丟棄資料";
  // Once a pause has been sent, a resume must follow, even when the pause was not acknowledged,
  // because the sensor may have stopped all the same. The three-template case fails at the count,
  // before any pause, and so sends no resume. When both the read and the resume fail, the message
  // carries both reasons.
  struct Case {
    std::vector<SubFault> faults;
    std::string error;
    std::vector<Sent> sent;
  } cases[] = {
      {{{0x21, std::nullopt, K::ThreeTemplates}},
       "每人範本數超過已驗證上限 2，停止讀取",
       {{0x21, 0}}},
      {{{0x23, 1, K::BadMarker}},
       marker,
       {{0x21, 0}, {0x25, '0'}, {0x23, 0}, {0x23, 384}, {0x25, '1'}}},
      {{{0x23, 0, K::WrongNode}},
       "8F23 回應來源、種類或資料長度不符",
       {{0x21, 0}, {0x25, '0'}, {0x23, 0}, {0x25, '1'}}},
      {{{0x25, 0, K::NoAck}},
       std::string("暫停掃描未確認；已送恢復命令：") + kNoAck25,
       {{0x21, 0}, {0x25, '0'}, {0x25, '1'}}},
      {{{0x25, std::nullopt, K::NoAck}},
       std::string("暫停掃描與恢復掃描均未確認：") + kNoAck25 + "; " + kNoAck25,
       {{0x21, 0}, {0x25, '0'}, {0x25, '1'}}},
      {{{0x25, 1, K::NoAck}},
       std::string("範本已讀入記憶體，但感測器恢復掃描未確認：") + kNoAck25,
       {{0x21, 0}, {0x25, '0'}, {0x23, 0}, {0x23, 384}, {0x25, '1'}}},
      {{{0x23, 0, K::BadMarker}, {0x25, 1, K::NoAck}},
       "範本讀取失敗：" + marker + "; 感測器恢復掃描未確認：" + kNoAck25,
       {{0x21, 0}, {0x25, '0'}, {0x23, 0}, {0x25, '1'}}},
  };
  for (const auto& c : cases) {
    fault(c.faults);
    sim.clear_log();
    auto r = read_fingerprint_templates(addr, 1, 5);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(sent(), c.sent) << c.error;
  }
}

TEST_F(Fingerprint, CopyWritesDeleteAndBlocksOnceThenReadsBack) {
  // Source and target are the same controller here, so one log shows the whole sequence.
  auto r = copy_fingerprint(addr, 1, 5, addr, 1, 9);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{344, 360}));
  EXPECT_EQ(stored(9), stored(5));
  const std::vector<Sent> expect{
      // source read
      {0x21, 0},
      {0x25, '0'},
      {0x23, 0},
      {0x23, 384},
      {0x25, '1'},
      // first count, second count under the lock, pause, delete, two blocks, resume
      {0x21, 0},
      {0x21, 0},
      {0x25, '0'},
      {0x22, 0},
      {0x24, 0},
      {0x24, 384},
      {0x25, '1'},
      // read-back
      {0x21, 0},
      {0x25, '0'},
      {0x23, 0},
      {0x23, 384},
      {0x25, '1'}};
  EXPECT_EQ(sent(), expect);
  // The write block carries position, total length, offset and block length.
  for (const auto& f : sim.received()) {
    auto p = sim::wire::parse(f);
    if (!p || !p->extended || p->data[0] != 0x24) continue;
    // The payload is an 11-byte header followed by a full block. The position is split into two
    // 16-bit halves, 0 and 9, and the total length is 768, the block-padded size rather than 704.
    EXPECT_EQ(p->data.size(), 11u + 384u);
    EXPECT_EQ(sim::wire::be16(p->data, 1), 0);
    EXPECT_EQ(sim::wire::be16(p->data, 3), 9);
    EXPECT_EQ(sim::wire::be16(p->data, 5), 768);
    EXPECT_EQ(sim::wire::be16(p->data, 9), 384);
  }
}

TEST_F(Fingerprint, OccupiedTargetIsNeverOverwritten) {
  sim.with_state([](sim::SimState& s) { s.fingerprints[9] = {sim::fmr_block(200, 7)}; });
  auto r = copy_fingerprint(addr, 1, 5, addr, 1, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "目標位置已有指紋範本；預設拒絕覆寫");
  // Counts were sent, yet the error is classed as refused before sending, since neither a delete
  // nor a write block went out.
  EXPECT_TRUE(fingerprint_refused_before_sending(r.error()));
  for (const auto& s : sent()) EXPECT_TRUE(s.sub != 0x22 && s.sub != 0x24) << s;
  EXPECT_EQ(stored(9), (std::vector<sim::Bytes>{sim::fmr_block(200, 7)}));
}

TEST_F(Fingerprint, EmptyOrMisplacedTemplatesAreRefusedBeforeSending) {
  FingerprintTemplates none;
  // The position matches the target, so emptiness is the only reason left for the refusal.
  none.user_addr = 9;
  EXPECT_EQ(write_fingerprint_templates(addr, 1, 9, none).error().message, "來源位置沒有指紋範本");
  auto t = read_fingerprint_templates(addr, 1, 5);
  ASSERT_TRUE(t);
  sim.clear_log();
  // The templates still carry position 5 while the target is 9. A caller must change user_addr
  // before writing elsewhere.
  EXPECT_EQ(write_fingerprint_templates(addr, 1, 9, *t).error().message,
            "範本用戶位置與目標位置不同");
  // Nothing at all was received, not even the settings read that comes before a count.
  EXPECT_TRUE(sim.received().empty());
}

TEST_F(Fingerprint, UnacknowledgedSecondBlockStopsResumesAndReadsBack) {
  const std::string block2 = "8F24 區塊 2 的 ACK 未核對；停止，不重送";
  // In both rows the second block goes unacknowledged, and in one the simulator stores it anyway.
  // The read-back decides: equal content is a success, different content an error, and neither
  // case sends the block again.
  struct Case {
    K kind;
    bool succeeds;
  } cases[] = {{K::NoAck, false}, {K::StoredNoAck, true}};
  for (const auto& c : cases) {
    // The stored row would otherwise leave position 9 occupied, and a write to an occupied target
    // is refused.
    sim.with_state([](sim::SimState& s) { s.fingerprints.erase(9); });
    fault({{0x24, 1, c.kind}});
    auto t = read_fingerprint_templates(addr, 1, 5);
    ASSERT_TRUE(t);
    // Moves the templates to the new position, since a write refuses any mismatch.
    t->user_addr = 9;
    sim.clear_log();
    auto r = write_fingerprint_templates(addr, 1, 9, *t);
    if (c.succeeds) {
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "寫入未完整確認（" + block2 + "），讀回內容不符；未重送");
    }
    const auto s = sent();
    EXPECT_EQ(std::count(s.begin(), s.end(), Sent{0x24, 0}), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), Sent{0x24, 384}), 1);
    // The resume follows the failed block, then the read-back counts and reads.
    auto at = std::find(s.begin(), s.end(), Sent{0x24, 384});
    ASSERT_NE(at, s.end());
    // Guards the two indexed reads below, which need two entries after the block.
    ASSERT_GE(s.end() - at, 3);
    EXPECT_EQ(at[1], (Sent{0x25, '1'}));
    EXPECT_EQ(at[2], (Sent{0x21, 0}));
  }
}

TEST_F(Fingerprint, DeleteOrResumeFailuresOfTheWrite) {
  auto t = read_fingerprint_templates(addr, 1, 5);
  ASSERT_TRUE(t);
  t->user_addr = 9;

  // An unacknowledged delete sends no block, resumes and reads back an empty target.
  fault({{0x22, std::nullopt, K::NoAck}});
  sim.clear_log();
  auto r = write_fingerprint_templates(addr, 1, 9, *t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "寫入未完整確認（8F22 刪除確認未核對；停止寫入），讀回內容不符；未重送");
  auto s = sent();
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const Sent& x) { return x.sub == 0x24; }), 0);
  EXPECT_EQ(s.back(), (Sent{0x21, 0}));  // read-back of the empty target

  // A failed resume after a good write skips the read-back.
  fault({{0x25, 1, K::NoAck}});
  sim.clear_log();
  r = write_fingerprint_templates(addr, 1, 9, *t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string("目標感測器恢復掃描未確認：") + kNoAck25);
  EXPECT_EQ(r.error().code, kFpOther);
  s = sent();
  EXPECT_EQ(s.back(), (Sent{0x25, '1'}));
  // The data did arrive although the call failed, so an error from a write does not mean the
  // target is unchanged.
  EXPECT_EQ(stored(9), stored(5));
}

TEST(FingerprintVault, StoredTemplatesLoadAndValidate) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.sqlite"));
  ASSERT_TRUE(conn) << conn.error().message;
  sim::Bytes two = sim::fmr_block(344, 1);
  const auto b = sim::fmr_block(360, 2);
  two.insert(two.end(), b.begin(), b.end());
  FingerprintTemplates t;
  t.record_lengths = {344, 360};
  t.blob = WipedBuffer(two);
  t.user_addr = 7;
  // The tag 65538 does not fit in 16 bits, so a narrowed column or variable would show.
  ASSERT_TRUE(store_vault_templates(*conn, 7, 65538, "127.0.0.1:1621@1", t, std::nullopt));
  EXPECT_EQ(
      *conn->query_value<std::string>("SELECT record_lengths FROM biometric_vault WHERE user_no=7"),
      "344,360");
  t.record_lengths = {344, 360};
  // A second store for the same user replaces the row, so the count stays 1 and the later load
  // returns the new tag and device.
  ASSERT_TRUE(store_vault_templates(*conn, 7, 65539, "127.0.0.1:1621@2", t, 3));
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM biometric_vault"), 1);

  auto v = load_vault_templates(*conn, 7);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->card_tag, 65539u);
  EXPECT_EQ(v->source_device, "127.0.0.1:1621@2");
  EXPECT_EQ(v->record_lengths, (std::vector<std::uint32_t>{344, 360}));
  // Loading only parses the row, and the format is judged here. The blob is moved in, so v must
  // not be used for it afterwards.
  auto ok = validate_stored_templates(7, v->record_lengths, std::move(v->blob));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->blob, t.blob);

  EXPECT_EQ(load_vault_templates(*conn, 8).error().message, "尚未保存指紋範本");
  // The letter inside the second number makes the whole list invalid. A leading plus sign is
  // accepted, as the next update shows.
  ASSERT_TRUE(
      conn->execute("UPDATE biometric_vault SET record_lengths='+344,3x0' WHERE user_no=7"));
  EXPECT_EQ(load_vault_templates(*conn, 7).error().message, "保存的範本長度格式無效");
  ASSERT_TRUE(
      conn->execute("UPDATE biometric_vault SET record_lengths='+344,360' WHERE user_no=7"));
  EXPECT_TRUE(load_vault_templates(*conn, 7));

  // The number of lengths must fit the blob: one or three lengths do not match two 384-byte
  // blocks, and 400 is longer than a block. A length of 361 fits the block but disagrees with the
  // 360-byte record in it, so it fails at the marker check instead.
  struct Case {
    std::vector<std::uint32_t> lengths;
    sim::Bytes blob;
    std::string error;
  } cases[] = {
      {{344}, two, "保存的指紋範本格式無效"},
      {{}, {}, "保存的指紋範本格式無效"},
      {{344, 360, 100}, two, "保存的指紋範本格式無效"},
      {{344, 400}, two, "保存的指紋範本格式無效"},
      {{344, 361}, two, "保存的範本格式標記無效"},
      {{344, 360},
       [&] {
         // The second template starts at offset 384, so changing that byte spoils its marker and
         // leaves the first one intact.
         auto x = two;
         x[384] = 'X';
         return x;
       }(),
       "保存的範本格式標記無效"},
  };
  for (const auto& c : cases) {
    auto r = validate_stored_templates(7, c.lengths, WipedBuffer(c.blob));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace veko::server
