/*
 * Exercises the simulator from its parts up to whole exchanges: frame bytes, the clock, record
 * layouts, then complete requests handed to a ControllerSim and judged by the reply. Layout tests
 * compare with literal hex, so an encoder and decoder that share a mistake still fail. The
 * exchange tests build requests with the wire helpers and read replies through the parser, so they
 * rely on the frame tests holding. A last test reads source files from disk and checks what they
 * include.
 */
#include "support/simulator/controller_sim.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace veko::sim {
namespace {

using namespace std::chrono_literals;
using Instant = RunningClock::Instant;

std::string hex(const Bytes& b) { return fmt::format("{:02X}", fmt::join(b, " ")); }

TEST(SimFrames, WorkedExamples) {
  // The data reply shows the sum wrapping: 00 + 03 + 01 + FD is 101 hex, kept as 01.
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"poll of node 1", wire::short_frame(1, 0x18, {}), "7E 04 01 18 E6 FF"},
      {"acknowledge from node 1", wire::short_frame(0, 4, Bytes{1}), "7E 05 00 04 01 FA FF"},
      {"data reply from node 1", wire::short_frame(0, 3, Bytes{1}), "7E 05 00 03 01 FD 01"},
      {"empty extended payload", wire::extended_frame(1, {}), "FF 00 5A A5 00 04 01 8F 71 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;

  // 384 data bytes make a length field of 384 + 4 = 388, or 01 84, and six header bytes bring the
  // frame to 394. The value fills both length bytes, so swapping them would show.
  const Bytes big = wire::extended_frame(1, Bytes(384, 0));
  EXPECT_EQ(big.size(), 394u);
  EXPECT_EQ(big[4], 0x01);
  EXPECT_EQ(big[5], 0x84);

  // The length is known only once its whole field has arrived: two bytes for 7E, six for the
  // magic. 01 80 is 384, and 6 for the header makes 390.
  struct Length {
    Bytes head;
    std::optional<std::size_t> want;
  } lengths[] = {
      {{0x7E}, std::nullopt},
      {{0x7E, 0x09}, 11},
      {{0xFF, 0x00, 0x5A, 0xA5, 0x01, 0x80}, 390},
      {{0xFF, 0x00, 0x5A, 0xA5, 0x01}, std::nullopt},
  };
  for (const auto& l : lengths) EXPECT_EQ(wire::length_at_front(l.head), l.want) << hex(l.head);
  EXPECT_TRUE(wire::may_start_frame(Bytes{0xFF, 0x00, 0x5A}));
  EXPECT_FALSE(wire::may_start_frame(Bytes{0xFF, 0x01}));
  EXPECT_FALSE(wire::may_start_frame(Bytes{0xA5}));
}

TEST(SimFrames, ParseTakesOnlyWholeFramesWithRightChecks) {
  const Bytes good = wire::short_frame(0, 4, Bytes{1});
  auto f = wire::parse(good);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 0);
  EXPECT_EQ(f->second, 4);
  EXPECT_EQ(f->data, Bytes{1});
  auto ext = wire::parse(wire::extended_frame(3, Bytes{0x21, 7}));
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->extended);
  EXPECT_EQ(ext->first, 3);
  EXPECT_EQ(ext->data, (Bytes{0x21, 7}));

  // `good` is 7E 05 00 04 01 FA FF, so positions 4, 5 and 6 are the data byte, the XOR and the
  // SUM, each damaged alone.
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  // The cut and the lengthened frame fail because the length must match the buffer size exactly.
  // The last entry's length does match its 5 bytes, 3 + 2, but leaves room for one payload byte
  // where two are required.
  const Bytes errors[] = {flip(4), flip(5), flip(6), Bytes(good.begin(), good.end() - 1), longer,
                          Bytes{0x7E, 0x03, 0x00, 0xFC, 0xFB}};
  for (const auto& e : errors) EXPECT_FALSE(wire::parse(e)) << hex(e);
}

// Local 2027-03-01 08:00:00 (a Monday) as the host's Unix time.
constexpr std::int64_t kMonday8 = 1'803'859'200;
static_assert(kMonday8 % 86'400 == 0);  // 08:00 local is midnight UTC

TEST(SimClock, ReadingWireOrderAndCalendar) {
  const ClockReading sunday{26, 1, 4, 8, 5, 9, 1};
  EXPECT_EQ(ClockReading::at(*sunday.local_seconds()), sunday);
  // The wire order runs from seconds to year: 09 05 08 is the time 08:05:09, and the final 1A is
  // year 26.
  const auto w = sunday.wire();
  EXPECT_EQ(hex(Bytes(w.begin(), w.end())), "09 05 08 01 04 01 1A");
  EXPECT_EQ(ClockReading::from_wire(std::span<const std::uint8_t, 7>(w)), sunday);
  // `at` takes seconds of local time while the constant is Unix time, so eight hours are added
  // first.
  EXPECT_EQ(ClockReading::at(kMonday8 + 8 * 3600), (ClockReading{27, 3, 1, 8, 0, 0, 2}));
  // Each entry breaks one rule: month 13, February 29 in a year without one, hour 24, minute 60.
  const ClockReading invalid[] = {{26, 13, 1, 8, 0, 0, 1}, {25, 2, 29, 0, 0, 0, 1}, {26, 1, 1, 24, 0, 0, 5},
                                  {26, 1, 1, 8, 60, 0, 5}};
  for (const auto& c : invalid) EXPECT_FALSE(c.local_seconds()) << int(c.month) << "/" << int(c.day);
}

TEST(SimClock, RunsOnFromTheMomentItWasSet) {
  // The clock uses only the distance from the instant it was set, so this value does not affect
  // the readings.
  const Instant t0{std::chrono::seconds(1'900'000'000)};
  // Setting puts the clock at the start of the shown second, so 999 ms later it still shows 59 and
  // at 1000 ms it moves on, straight to March because 2026 is no leap year.
  struct Case {
    const char* name;
    ClockReading set;
    std::chrono::milliseconds later;
    ClockReading want;
  } cases[] = {
      {"still within the second", {26, 2, 28, 23, 59, 59, 7}, 999ms, {26, 2, 28, 23, 59, 59, 7}},
      {"over midnight", {26, 2, 28, 23, 59, 59, 7}, 1000ms, {26, 3, 1, 0, 0, 0, 1}},
      {"a wrong weekday keeps its distance", {26, 2, 28, 23, 59, 59, 3}, 1000ms, {26, 3, 1, 0, 0, 0, 4}},
      {"a weekday byte outside 1..7 stays", {26, 2, 28, 23, 59, 59, 9}, 1000ms, {26, 3, 1, 0, 0, 0, 9}},
      {"an invalid date does not run", {26, 13, 1, 8, 0, 0, 1}, 5000ms, {26, 13, 1, 8, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    RunningClock clock;
    clock.set(c.set, t0);
    EXPECT_EQ(clock.read(t0 + c.later), c.want) << c.name;
  }
}

TEST(SimClock, OffsetKeepsTheHostsFractionAsItsPhase) {
  const Instant t0{std::chrono::seconds(1'900'000'000)};
  const Instant host{std::chrono::milliseconds(kMonday8 * 1000 + 700)};  // 08:00:00.700 local
  // From 08:00:00.700, 3 s ahead shows second 3.700: 299 ms later it is 3.999, and 300 ms later
  // second 4. Three seconds behind starts at 07:59:57.700; 250 ms ahead starts at 0.950, so 50 ms
  // reach second 1.
  struct Case {
    std::chrono::milliseconds ahead;
    std::chrono::milliseconds later;
    std::uint8_t minute, second;
  } cases[] = {
      {3000ms, 0ms, 0, 3}, {3000ms, 299ms, 0, 3}, {3000ms, 300ms, 0, 4},
      {-3000ms, 0ms, 59, 57}, {-3000ms, 300ms, 59, 58}, {250ms, 50ms, 0, 1},
  };
  for (const auto& c : cases) {
    RunningClock clock;
    // `host` decides what is shown and `t0` from when it runs; they differ here, so confusing the
    // two would change the reading.
    clock.set_ahead(c.ahead, host, t0);
    const ClockReading r = clock.read(t0 + c.later);
    EXPECT_EQ(r.minute, c.minute) << c.ahead.count() << "+" << c.later.count();
    EXPECT_EQ(r.second, c.second) << c.ahead.count() << "+" << c.later.count();
    EXPECT_EQ(r.hour, c.ahead.count() < 0 ? 7 : 8);
  }
}

TEST(SimClock, StateReadingFollowsTheRunningClock) {
  ControllerSim sim(Series::E);
  // Holds just the seven fields the ClockFields concept asks for, so the conversions are tried
  // with an unrelated record type.
  struct Plain {
    std::uint8_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
  };
  sim.with_state([](SimState& s) { s.clock = Plain{30, 6, 15, 12, 0, 0, 7}; });
  const ClockReading now = sim.clock_now();
  // The clock runs on real time, so a second boundary may pass between setting and reading.
  EXPECT_LE(*now.local_seconds() - *ClockReading(30, 6, 15, 12, 0, 0, 7).local_seconds(), 1);
  Plain seen;
  sim.with_state([&](SimState& s) { seen = s.clock; });
  EXPECT_EQ(seen.year, 30);
  EXPECT_EQ(seen.weekday, 7);

  // A whole-second offset from the host's real local time, whatever the phase.
  sim.set_clock_offset(-3600s);
  // Sampled just before the simulator is asked, so the two values may fall on either side of a
  // second boundary; hence the tolerance of 1.
  const auto local = std::chrono::system_clock::now().time_since_epoch() + RunningClock::kLocalOffset - 3600s;
  const auto shown = *sim.clock_now().local_seconds();
  EXPECT_LE(std::abs(shown - std::chrono::floor<std::chrono::seconds>(local).count()), 1);
}

TEST(SimRecords, PersonZoneHolidayAndEventLayouts) {
  PersonE p;
  p.card = 0x0012D687;
  p.pin = 0x1234;
  p.mode = 2;
  p.patrol = p.expire_enable = p.pwd_change = true;
  p.zone = 5;
  p.doors = 0x0103;
  p.expire = {27, 12, 31};
  p.level = 1;
  p.zone2 = 9;
  p.antipassback = true;
  const auto kept = encode_person_e(p);
  // A5 is 1010 0101: four set bits, for mode 2 and the three true flags. 49 packs level and second
  // zone into one byte, 1 * 64 + 9 = 73, and the 80 after it is anti-passback.
  EXPECT_EQ(hex(Bytes(kept.begin(), kept.end())),
            "00 00 00 00 00 12 D6 87 00 00 12 34 A5 05 01 03 1B 0C 1F 49 80 00 00 00");
  EXPECT_EQ(decode_person_e(kept), p);

  // The PIN is big-endian binary: 04 D2 is 4 * 256 + 210 = 1234. Option byte 81 is anti-passback
  // in bit 7 with access mode 1.
  const std::array<std::uint8_t, 8> h{0x00, 0x12, 0xD6, 0x87, 0x04, 0xD2, 0x81, 0x03};
  EXPECT_EQ(decode_person_h(h), (PersonH{0x0012D687, 1234, 0x81, 3}));

  Zone z;
  z.holiday_pass = true;
  z.link = 64;
  z.level = 2;
  z.days[1] = {480, 1080};
  z.days[6] = {0, 1439};
  const auto rec = encode_zone(z);
  // C0 joins the holiday flag, 80, with link 64, or 40. Day i starts at byte 2 + 4 * i, so day 1
  // is at byte 6: 01 E0 is 480 minutes, 08:00, and 04 38 is 1080, 18:00.
  EXPECT_EQ(hex(Bytes(rec.begin(), rec.end())),
            "C0 02 00 00 00 00 01 E0 04 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 9F");
  EXPECT_EQ(decode_zone(rec), z);

  std::array<std::uint8_t, 240> table;
  table.fill(0xFF);
  // The pair 3/3 lies behind the FF end mark at byte 4, so it must not be returned.
  table[0] = 12, table[1] = 25, table[2] = 1, table[3] = 1, table[6] = 3, table[7] = 3;
  EXPECT_EQ(holidays_of_table(table), (std::vector<MonthDay>{{12, 25}, {1, 1}}));
  table[4] = 0x00;
  EXPECT_EQ(holidays_of_table(table), (std::vector<MonthDay>{{12, 25}, {1, 1}}));
  // In the block a zero month is a gap and not the end, so the pair at byte 4 is found behind the
  // empty one at byte 2.
  std::array<std::uint8_t, 240> block{};
  block[0] = 1, block[1] = 1, block[4] = 12, block[5] = 25;
  EXPECT_EQ(holidays_of_block(block), (std::vector<MonthDay>{{1, 1}, {12, 25}}));

  EventRecord e;
  e.user = 0x002A;
  e.card = 0x0012D687;
  e.extra = 1;
  // The card number is split: 00 12 and D6 87 stand apart with two unused bytes between them.
  EXPECT_EQ(hex(event_data(e)), "01 00 05 07 02 09 03 1A 01 00 2A 00 01 00 00 00 12 00 00 D6 87");
}

// A request to node 1 built here, and the reply code the simulator gives it (0: no reply).
struct Exchange {
  const char* name;
  Series series;
  Bytes request;
  // 3 is a data reply, 4 an acknowledgement, 5 a refusal.
  int code;
  // Compared only when `code` is 3. It includes the node byte where the reply leads with one.
  std::size_t data_len = 0;  // checked when the reply carries data
};

Bytes req(std::uint8_t command, Bytes data, std::uint8_t node = 1) { return wire::short_frame(node, command, data); }
// Lets a case state its size as prefix plus record: {4, 0x01} with 30 makes 32 data bytes.
Bytes with(Bytes head, std::size_t n, std::uint8_t fill = 0) {
  head.insert(head.end(), n, fill);
  return head;
}

TEST(SimAnswers, RequestsAreTakenOnlyInTheirLayout) {
  // Only the SUM is damaged, so silence in that case comes from the check and not from the layout.
  Bytes broken = req(0x18, {});
  broken.back() ^= 0x01;
  // Many cases sit on either side of a limit. E holidays go in one write of 120 pairs, 240 bytes,
  // from index 0. H takes chunks: 16 pairs at 0 and 8 at 112 pass, ending at 120, while 8 at 96 is
  // refused. A names reply is bare records, 10 * 16 = 160, whereas a persons reply has one byte
  // more than its records.
  const Exchange cases[] = {
      {"poll", Series::E, req(0x18, {}), 3, 1},
      {"other node stays quiet", Series::E, req(0x18, {}, 2), 0},
      {"broken checksum stays quiet", Series::E, broken, 0},
      {"E zone read", Series::E, req(0x2A, {4, 0x01, 0x52}), 3, 30},
      {"E zone read without 01", Series::E, req(0x2A, {4, 0x00, 0x52}), 5},
      {"E zone write", Series::E, req(0x2A, with({4, 0x01}, 30)), 4},
      {"E zone write one short", Series::E, req(0x2A, with({4, 0x01}, 29)), 5},
      {"H zone write", Series::H, req(0x2A, with({11, 0x01}, 32)), 4},
      {"H zone 12", Series::H, req(0x2A, with({12, 0x01}, 32)), 5},
      {"E holiday read", Series::E, req(0x2C, {0x00, 3, 0x52}), 3, 6},
      {"E holiday write", Series::E, req(0x2C, with({0x00, 120}, 240, 0xFF)), 4},
      {"E holiday write of 119", Series::E, req(0x2C, with({0x00, 119}, 238, 0xFF)), 5},
      {"E holiday write not at 0", Series::E, req(0x2C, with({0x01, 120}, 240, 0xFF)), 5},
      {"H holiday chunk", Series::H, req(0x2C, with({112, 8}, 16)), 4},
      {"H holiday chunk off its place", Series::H, req(0x2C, with({8, 8}, 16)), 5},
      {"H holiday first chunk", Series::H, req(0x2C, with({0, 16}, 32)), 4},
      {"H holiday chunk of 8 before the last", Series::H, req(0x2C, with({96, 8}, 16)), 5},
      {"names read of 10", Series::E, req(0x2E, {0x00, 0x00, 0x01, 10}), 3, 160},
      {"names read of 11", Series::E, req(0x2E, {0x00, 0x00, 0x01, 11}), 5},
      {"names write of 15", Series::E, req(0x2E, with({0x00, 0x00, 0x01, 15}, 240, 0x20)), 4},
      {"names on H", Series::H, req(0x2E, {0x00, 0x00, 0x01, 1}), 5},
      {"E persons write of 9", Series::E, req(0x83, with({9}, 9 * 26)), 4},
      {"E persons write of 0", Series::E, req(0x83, {0}), 5},
      {"E persons write of 2 with one record", Series::E, req(0x83, with({2}, 26)), 5},
      {"H person write", Series::H, req(0x83, with({0x00, 0x01}, 8)), 4},
      {"E persons read of 10", Series::E, req(0x87, {0x00, 0x01, 10}), 3, 1 + 240},
      {"H persons read of 4", Series::H, req(0x87, {0x00, 0x01, 4}), 3, 1 + 32},
      {"H persons read of 5", Series::H, req(0x87, {0x00, 0x01, 5}), 5},
      {"memory read of 32", Series::H, req(0x12, {0x24, 0x00, 32}), 3, 33},
      {"memory read of 33", Series::H, req(0x12, {0x24, 0x00, 33}), 5},
      {"block 0 write with the node", Series::E, req(0x20, with({0x00, 0x01}, 63)), 4},
      {"block 0 write with the type byte", Series::E, req(0x20, with({0x00, 0xC2}, 63)), 5},
      {"clock write", Series::E, req(0x23, {0, 0, 8, 2, 1, 3, 27}), 4},
      {"clock write of 6 bytes", Series::E, req(0x23, {0, 0, 8, 2, 1, 3}), 5},
      {"clock read", Series::H, req(0x24, {}), 3, 1 + 7 + 5},
      {"queue status", Series::E, req(0x25, {0xFF, 0xFF, 0xFF}), 3, 15},
      {"empty queue", Series::E, req(0x25, {}), 4, 1},
  };
  for (const auto& c : cases) {
    // A new simulator for each case keeps a write in one from changing the reply to the next.
    ControllerSim sim(c.series);
    bool close = false;
    const Bytes out = sim.answer(c.request, close);
    // Silence is an empty buffer, which the parser would reject like a damaged frame, so it is
    // settled first.
    if (c.code == 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    auto f = wire::parse(out);
    ASSERT_TRUE(f) << c.name << ": " << hex(out);
    EXPECT_EQ(f->first, 0) << c.name;
    EXPECT_EQ(f->second, c.code) << c.name;
    if (c.code == 3) {
      EXPECT_EQ(f->data.size(), c.data_len) << c.name;
    }
  }
}

// 0x8F requests in their layouts (all numbers big-endian), the memory they leave
// and the extended replies: data replies carry the node first.
TEST(SimAnswers, FingerprintAndFaceMemory) {
  // One simulator serves the whole test and the steps build on each other: counts and reads need
  // the writes before them, so their order matters.
  ControllerSim sim(Series::E);
  bool close = false;
  // Sends to node 1; an empty or damaged reply turns into an empty optional.
  auto ask = [&](const Bytes& data) { return wire::parse(sim.answer(wire::extended_frame(1, data), close)); };
  const Bytes block = fmr_block(344, 1);
  EXPECT_EQ(hex(Bytes(block.begin(), block.begin() + 12)), "46 4D 52 00 20 32 30 00 00 00 01 58");

  // Write block 1 of position 0x00000105 (total 768, offset 384, length 384), then count and read it.
  Bytes write{0x24, 0x00, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x80, 0x01, 0x80};
  write.insert(write.end(), block.begin(), block.end());
  auto ack = ask(write);
  ASSERT_TRUE(ack && ack->extended);
  EXPECT_EQ(ack->second, 4);
  EXPECT_EQ(ack->data, Bytes{1});
  auto count = ask({0x21, 0x00, 0x00, 0x01, 0x05});
  ASSERT_TRUE(count);
  EXPECT_EQ(hex(count->data), "01 00 02 00 02");  // node, 2 here, 2 in all (block 0 zero-filled)
  auto read = ask({0x23, 0x00, 0x00, 0x01, 0x05, 0x01, 0x80, 0x01, 0x80});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, 3);
  // 385 is the node byte plus the 384-byte block, so the comparison below starts one byte in.
  ASSERT_EQ(read->data.size(), 385u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), read->data.begin() + 1));
  EXPECT_EQ(ask({0x23, 0x00, 0x00, 0x01, 0x05, 0x01, 0x80, 0x00, 0xC8})->second, 5);  // length must be 384

  // Sensor states and the delete of a position range.
  EXPECT_EQ(ask({0x25, 0x30})->second, 4);
  EXPECT_EQ(ask({0x25, 0x32})->second, 5);
  // 30 hex is the character '0', the only entry in the log: the refused 32 must leave no trace.
  sim.with_state([](SimState& s) {
    EXPECT_TRUE(s.sensor_paused);
    EXPECT_EQ(s.sensor_log, std::vector<char>{'0'});
  });
  // First and last position are equal, so the range covers just the one written above.
  EXPECT_EQ(ask({0x22, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x01, 0x05})->second, 4);
  // The last two bytes are the total over all positions, which the deletion must bring to 0.
  EXPECT_EQ(hex(ask({0x21, 0xFF, 0xFF, 0xFF, 0xFF})->data), "01 00 00 00 00");

  // Face: a 184-byte write at offset 600 of position 3, read back; another position has none.
  Bytes face{0x34, 0x00, 0x00, 0x00, 0x03, 0x03, 0x10, 0x02, 0x58, 0x00, 0xB8};
  // 600 + 184 = 784, or 03 10, so this block ends exactly at the stated total.
  face.insert(face.end(), 184, 0x5A);
  EXPECT_EQ(ask(face)->second, 4);
  auto back = ask({0x33, 0x00, 0x00, 0x00, 0x03, 0x02, 0x58, 0x00, 0xB8});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data.size(), 185u);
  EXPECT_EQ(back->data[184], 0x5A);
  // Position 4 was never written; the same read at position 3 is answered further down.
  EXPECT_EQ(ask({0x33, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC8})->second, 5);
  EXPECT_EQ(hex(ask({0x31, 0x00, 0x00, 0x00, 0x03})->data), "01 00 01 00 01");

  // Aimed faults hit only their sub-command and block.
  Faults f;
  // The first fault is bound to offset 600, the second has no offset and so is not tied to a
  // block.
  f.sub_faults = {{0x33, 600, SubFault::Kind::WrongNode}, {0x21, std::nullopt, SubFault::Kind::ThreeTemplates}};
  sim.set_faults(f);
  EXPECT_EQ(ask({0x33, 0x00, 0x00, 0x00, 0x03, 0x02, 0x58, 0x00, 0xB8})->data[0], 2);
  EXPECT_EQ(ask({0x33, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xC8})->data[0], 1);
  // Nothing was written at position 9, so the 3 can come only from the fault, while the total
  // stays 0.
  EXPECT_EQ(hex(ask({0x21, 0x00, 0x00, 0x00, 0x09})->data), "01 00 03 00 00");
}

TEST(SimAnswers, ClockWriteSetsTheRunningClock) {
  ControllerSim sim(Series::E);
  bool close = false;
  // 2027-03-01 08:00:00, a Monday, in the order second, minute, hour, weekday, day, month, year.
  const Bytes set = req(0x23, {0x00, 0x00, 0x08, 0x02, 0x01, 0x03, 0x1B});
  ASSERT_EQ(wire::parse(sim.answer(set, close))->second, 4);
  auto read = wire::parse(sim.answer(req(0x24, {}), close));
  ASSERT_TRUE(read);
  // The reply leads with the node byte, so the seven clock bytes start at index 1.
  const ClockReading got = ClockReading::from_wire(std::span<const std::uint8_t, 7>(read->data.data() + 1, 7));
  EXPECT_LE(*got.local_seconds() - *ClockReading(27, 3, 1, 8, 0, 0, 2).local_seconds(), 1);
  EXPECT_EQ(got.weekday, 2);

  Faults late;
  late.clock_write_skew = 6;
  sim.set_faults(late);
  (void)sim.answer(set, close);
  const auto skewed = sim.clock_now();
  // At least 6 and not exactly 6, because the clock runs on between the write and the reading.
  EXPECT_GE(*skewed.local_seconds() - *ClockReading(27, 3, 1, 8, 0, 0, 2).local_seconds(), 6);
}

// The simulator is a peer of the server: if it borrowed the server's frame, record or
// clock code, a wrong byte there would agree with itself and pass.
TEST(SimSources, IncludeNothingOfTheServerButItsErrorType) {
  namespace fs = std::filesystem;
  const fs::path root = VEKO_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root / "tests/support/simulator")) files.push_back(e.path());
  for (const auto& e : fs::directory_iterator(root / "tools/controller-sim"))
    if (e.path().extension() == ".cpp") files.push_back(e.path());
  // With no files the loop below would pass without checking anything, so a short list fails here.
  ASSERT_GE(files.size(), 7u);
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("#include \"")) continue;
      // The text before the path is 10 characters long. For core/error.h the closing quote is at
      // index 22, so 22 - 10 = 12 characters are taken.
      const std::string path = line.substr(10, line.find('"', 10) - 10);
      EXPECT_TRUE(path == "core/error.h" || path.starts_with("support/simulator/")) << f << ": " << line;
    }
  }
}

}  // namespace
}  // namespace veko::sim
