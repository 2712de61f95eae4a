/*
 * Runs queued apply items of the kinds clock, timezones, holidays, lift, clear and purge against a
 * simulated controller and checks what reaches the wire and the database. A test registers a
 * controller, fills tables or simulator state, queues an item and runs the address until idle. It
 * then compares the item's state and message with the frames the simulator logged. Simulator
 * state, faults and the fake host clock must be in place before the run, because the item reads
 * them only then. The last test calls the position list formatter directly.
 */
#include "event/apply_kinds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "event/apply_config.h"
#include "event/apply_fixture.h"
#include "event/apply_runner.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using test::run_until_idle;

using test::PersonRow;
namespace cmd = protocol::cmd;

class ApplyKinds : public test::ApplyFixture {
 protected:
  // Sets the fake host clock to the simulator's clock plus `ahead_of_controller` seconds.
  void host_ahead_of_controller(std::int64_t seconds, std::int64_t extra_ms = 0) {
    // The simulator's clock must be set before this call, since the host time is derived from it.
    // The controller keeps a two-digit year and local time, so 2000 is added and the local offset
    // is subtracted to get Unix time. The extra milliseconds are added after the multiplication by
    // 1000, which leaves a fraction that whole-second arithmetic would lose.
    protocol::ControllerClock c;
    sim().with_state([&](sim::SimState& s) { c = s.clock; });
    auto date = date_from_ymd(2000 + c.year, c.month, c.day).value();
    auto local = datetime_from_date_hms(date, c.hour, c.minute, c.second).value();
    fake_clock_.set_unix_ms((unix_seconds_of(local) - kLocalOffsetSeconds + seconds) * 1000 + extra_ms);
  }
};

// Fault: a controller 3 s ahead of a host at x.5 s read as 2 s ahead and was never corrected.
TEST_F(ApplyKinds, ClockDriftIgnoresTheHostFractionOfASecond) {
  // Seconds are compared whole. With -3 and 500 ms the host is really 2.5 s behind, yet the drift
  // counts as 3 and the clock is written. With 2 and 999 ms the host is 2.999 s ahead, yet the
  // drift counts as 2 and nothing is sent; rounding to the nearest second would break that case.
  std::string key = add_controller(sim::Series::E);
  struct Case {
    std::int64_t host_ahead, extra_ms;
    std::string msg;
    std::size_t writes;
    std::int64_t stored_drift;
  } cases[] = {
      {-3, 500, "已校時並讀回核對相符", 1, 0},
      {-2, 999, "寫入前讀回已相符：卡機時鐘與電腦相差 2 秒；本次未寫入", 0, 2},
      {3, 500, "已校時並讀回核對相符", 1, 0},
      {2, 999, "寫入前讀回已相符：卡機時鐘與電腦相差 -2 秒；本次未寫入", 0, -2},
  };
  for (const auto& c : cases) {
    // Every case starts from the same controller time, because a case that writes the clock leaves
    // the simulator on host time for the next one. The helper that follows reads this value, so
    // the two calls can't be swapped.
    sim().with_state(
        [](sim::SimState& s) { s.clock = protocol::ControllerClock{27, 3, 1, 8, 0, 0, 2}; });
    host_ahead_of_controller(c.host_ahead, c.extra_ms);
    sim().clear_log();
    std::int64_t id = queue_item("clock", 0, key);
    run_until_idle(conn(), sim().address());
    EXPECT_EQ(item_msg(id), c.msg) << c.host_ahead;
    EXPECT_EQ(frames(cmd::kSetClock), c.writes) << c.host_ahead;
    // count() serves here to fetch a single number, the stored drift, not a row count. Drift is
    // controller minus host: a host 2 s ahead gives -2, and after a successful write it is 0.
    EXPECT_EQ(count("SELECT drift FROM device_clock"), c.stored_drift) << c.host_ahead;
  }
}

// Pins the limit from both sides: a difference of 2 s in either direction is accepted from the
// read alone, while 3 s causes one write. Both outcomes end as verified, so only the message and
// the frame count tell them apart.
TEST_F(ApplyKinds, ClockWithinTwoSecondsIsVerifiedWithoutWriting) {
  std::string key = add_controller(sim::Series::E);
  struct Case {
    std::int64_t host_ahead;
    std::string state;
    std::string msg;
    std::size_t writes;
  } cases[] = {
      {2, "verified", "寫入前讀回已相符：卡機時鐘與電腦相差 -2 秒；本次未寫入", 0},
      {-2, "verified", "寫入前讀回已相符：卡機時鐘與電腦相差 2 秒；本次未寫入", 0},
      {3, "verified", "已校時並讀回核對相符", 1},
  };
  for (const auto& c : cases) {
    sim().with_state(
        [](sim::SimState& s) { s.clock = protocol::ControllerClock{27, 3, 1, 8, 0, 0, 2}; });
    host_ahead_of_controller(c.host_ahead);
    sim().clear_log();
    std::int64_t id = queue_item("clock", 0, key);
    run_until_idle(conn(), sim().address());
    EXPECT_EQ(item_state(id), c.state) << c.host_ahead;
    EXPECT_EQ(item_msg(id), c.msg) << c.host_ahead;
    EXPECT_EQ(frames(cmd::kSetClock), c.writes) << c.host_ahead;
  }
  // Three items for the same controller leave one row, so a newer result takes the place of the
  // older one instead of adding to a history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_clock"), 1);
}

TEST_F(ApplyKinds, ClockWriteProvenWrongIsFailedAndNotResent) {
  std::string key = add_controller(sim::Series::E);
  // 600 s is far over the 2 s limit, so a write is certain. The skew then makes the controller's
  // time disagree on read-back, which has to end as failed after that single write, with no second
  // attempt.
  host_ahead_of_controller(600);
  sim::Faults f;
  f.clock_write_skew = 30;
  sim().set_faults(f);
  std::int64_t id = queue_item("clock", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "failed");
  EXPECT_EQ(item_msg(id), "校時後讀回與電腦時間不符；未自動重寫");
  EXPECT_EQ(frames(cmd::kSetClock), 1u);
}

TEST_F(ApplyKinds, NoClockIsWrittenBefore2026) {
  std::string key = add_controller(sim::Series::E);
  // The host year is checked, not the controller's. A host clock this far back would otherwise
  // look like a large drift and be copied to the controller.
  fake_clock_.set_unix_ms(1735689600000);  // 2025-01-01T00:00:00Z
  std::int64_t id = queue_item("clock", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "failed");
  EXPECT_EQ(item_msg(id), "未校時：主機系統時間異常（年份早於 2026），已鎖定禁止對卡機寫入校時");
  EXPECT_EQ(frames(cmd::kSetClock), 0u);
}

// Zone i gets the start value 400 + i in five of its seven number pairs, so zone 1 has 401 and
// zone 3 has 403. No two zones have the same content, and a mix-up between indexes would show on
// read-back. A failing ASSERT here leaves only this helper, not the calling test.
void add_zones(db::Connection& conn, unsigned n) {
  for (unsigned i = 1; i <= n; ++i)
    ASSERT_TRUE(
        conn.execute("INSERT INTO time_zones(idx,name,link,days) VALUES(?1,?2,0,?3)",
                     static_cast<std::int64_t>(i), fmt::format("時段{}", i),
                     fmt::format("0,0,{0},1080,{0},1080,{0},1080,{0},1080,{0},1080,0,0", 400 + i)));
}

TEST_F(ApplyKinds, TimeZonesAreWrittenReadBackAndRecordedUnderTheirFingerprint) {
  std::string key = add_controller(sim::Series::E);
  add_zones(conn(), 3);
  // The fingerprint is computed from the same rows the item will load, so the zones must be
  // inserted first and stay unchanged until the run. The applied record has to carry this exact
  // value.
  std::string fp = time_zones_fingerprint(load_time_zones(conn()).value());
  std::int64_t id = queue_item("timezones", 0, key, fp);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified");
  EXPECT_EQ(item_msg(id), "已寫入 3 筆時段並讀回核對；0 筆相符未寫入");
  EXPECT_EQ(conn()
                .query_value<std::string>(
                    "SELECT fingerprint FROM device_config_applied WHERE kind='timezones'")
                .value(),
            fp);
  // A second item finds them all held.
  sim().clear_log();
  // The applied record from the first item doesn't replace a look at the controller: the second
  // item still reads all three zones. Reads and writes share one command code, so a count of three
  // leaves no room for a write.
  std::int64_t again = queue_item("timezones", 0, key, fp);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_msg(again), "寫入前讀回已相符：時段 3 筆皆相符；本次未寫入");
  EXPECT_EQ(frames(cmd::kTimeZone), 3u);  // three reads, no write
}

TEST_F(ApplyKinds, HControllerSkipsRetiredNumbersAboveElevenWithANote) {
  std::string key = add_controller(sim::Series::H);
  add_zones(conn(), 13);
  // Zones 12 and 13 exist but are marked as retired, so the H limit of 11 doesn't block the set.
  // Zones 1 to 11 are written, the other two are named in the note, and the item still counts as
  // verified.
  ASSERT_TRUE(conn().execute("INSERT INTO timezone_retired(idx,reusable) VALUES(12,0),(13,0)"));
  std::int64_t id = queue_item("timezones", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified");
  EXPECT_EQ(item_msg(id),
            "已寫入 11 筆時段並讀回核對；0 筆相符未寫入；H 系列不支援時段 12、13，未寫入");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_config_applied WHERE kind='timezones'"), 1);
}

TEST_F(ApplyKinds, HZoneLimitRefusesTheWholeSetBeforeAnyTraffic) {
  std::string key = add_controller(sim::Series::H);
  add_zones(conn(), 2);
  // A person's number no longer counts; the workspace's numbers do.
  add_person(PersonRow{.user_no = 1, .zone = 20});
  // Unlike retired zones, 12 and 14 are in use here, so the set is refused as a whole: zones 1 and
  // 2, which would fit, aren't sent either. The person's zone 20 is absent from the message, which
  // shows that only the time_zones rows are checked.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO time_zones(idx,name,link,days) VALUES(12,'夜班',0,'0,0,0,0,0,0,0,0,0,0,0,0,0,0'),"
      "(14,'週末',0,'0,0,0,0,0,0,0,0,0,0,0,0,0,0')"));
  sim().clear_log();
  std::int64_t id = queue_item("timezones", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "failed");
  EXPECT_EQ(item_msg(id),
            "此 H 系列最多支援時段 1～11，設定含 12、14；整套時段未寫入，請調整編號／段數或改選支援的卡機");
  EXPECT_TRUE(sim().received().empty());
}

TEST_F(ApplyKinds, HolidaysAreCutToTheControllerTableWithANote) {
  for (auto series : {sim::Series::E, sim::Series::H}) {
    SCOPED_TRACE(series == sim::Series::E ? "E" : "H");
    std::string key = add_controller(series);
    // The first controller added is simulator 0 and the second is simulator 1. Both share the
    // holiday_dates table, so the dates are inserted on the first pass only.
    std::size_t s = series == sim::Series::E ? 0 : 1;
    if (s == 0) {
      // 130 dates from 2027-01-01 on (the fake clock stands at 2027-01-01).
      for (int d = 0; d < 130; ++d) {
        // Every second day is used, so date 130 falls on 2027-09-16, still within the 12 months.
        // The nearest 120 end on 2027-08-27, and the ten later dates are the ones cut.
        auto date = date_plus_days(date_from_ymd(2027, 1, 1).value(), d * 2).value();
        ASSERT_TRUE(conn().execute(
            "INSERT INTO holiday_dates(date) VALUES(?1)",
            fmt::format("{:04}-{:02}-{:02}", date.year(), date.month(), date.day())));
      }
    }
    std::int64_t id = queue_item("holidays", 0, key);
    run_until_idle(conn(), sim(s).address());
    EXPECT_EQ(item_state(id), "verified");
    EXPECT_EQ(
        item_msg(id),
        "已寫入假日 120 筆並讀回核對（12 個月內共 130 天，卡機容量 120 天，只寫最近的 120 天）");
    // The count is limited to this controller's key because the row of the E pass is still in the
    // table during the H pass.
    EXPECT_EQ(
        count(fmt::format(
            "SELECT COUNT(*) FROM device_config_applied WHERE kind='holidays' AND device_key='{}'",
            key)),
        1);
  }
}

TEST_F(ApplyKinds, LiftFloorsAreWrittenToTheirBlocksAndReadBack) {
  std::string key = add_controller(sim::Series::H);
  ASSERT_TRUE(conn().execute("INSERT INTO lift_cars(name,device_key) VALUES('A 梯',?1)", key));
  // The row id must be taken right after the lift_cars insert, since the next insert on this
  // connection replaces it.
  std::int64_t car = conn().last_insert_rowid();
  for (int f = 1; f <= 3; ++f)
    ASSERT_TRUE(conn().execute("INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(?1,?2,?3,?2)",
                               car, f, fmt::format("{}F", f)));
  add_person(PersonRow{.user_no = 3});
  add_person(PersonRow{.user_no = 12, .card = 12});
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors='1F, 3F' WHERE user_no=3"));
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors='2F,9F' WHERE user_no=12"));
  std::int64_t id = queue_item("lift", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified");
  EXPECT_EQ(item_msg(id), "樓層 2 位：讀 2 段、寫入 2 段，讀回核對相符");
  // Each position has four bytes from 0x2500 on, and relay n sets bit n-1. Person 3 has 1F and 3F,
  // giving 0b101 at 0x250C. Person 12 has 2F, giving 0b010 at 0x2530, while 9F matches no floor
  // and adds nothing. Blocks cover eight positions, so 3 and 12 fall into two blocks, as the
  // message reports.
  sim().with_state([](sim::SimState& s) {
    EXPECT_EQ(s.memory[0x2500 + 4 * 3], 0b101);
    EXPECT_EQ(s.memory[0x2500 + 4 * 12], 0b010);
  });
  // One lift_applied row is kept per person, while the item for the whole controller leaves a
  // single config row. The repeated item below still reads both blocks before it reports no
  // change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lift_applied"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_config_applied WHERE kind='lift'"), 1);
  std::int64_t again = queue_item("lift", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_msg(again), "沒有變更：樓層 2 位相符（讀 2 段）；本次未寫入");
}

// Only the block of the changed position is rewritten, and with the bytes read
// from it, so the seven neighbours keep whatever the controller held.
TEST_F(ApplyKinds, LiftChangeAtOnePositionReadsAndWritesOnlyItsBlock) {
  std::string key = add_controller(sim::Series::H);
  ASSERT_TRUE(conn().execute("INSERT INTO lift_cars(name,device_key) VALUES('A 梯',?1)", key));
  std::int64_t car = conn().last_insert_rowid();
  ASSERT_TRUE(conn().execute(
      "INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(?1,0,'1F',1),(?1,1,'2F',2)", car));
  for (std::int64_t u = 8; u <= 15; ++u) add_person(PersonRow{.user_no = u, .card = u});
  // Positions 8 to 15 occupy the 32 bytes from 0x2520. Clearing them first gives a known start,
  // and position 11 then gets 0x40 at offset 12, a bit that none of the configured floors
  // produces.
  sim().with_state([](sim::SimState& s) {
    for (std::size_t i = 0; i < 32; ++i) s.memory[0x2520 + i] = 0;
    s.memory[0x2520 + 4 * 3] = 0x40;  // position 11 holds a relay nobody set here
  });
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors='2F' WHERE user_no=12"));
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors='' WHERE user_no<>12"));
  ASSERT_TRUE(conn().execute(
      "INSERT INTO lift_applied(device_key,user_no,bits) SELECT ?1,user_no,0 FROM users", key));
  // The applied table is made to agree with the controller, 64 being 0x40, so position 12 is the
  // only one whose wanted floors differ from what was applied.
  ASSERT_TRUE(conn().execute("UPDATE lift_applied SET bits=64 WHERE user_no=11"));
  std::int64_t id = queue_item("lift", 12, key);
  // The item starts at position 12 and lift_to ends it there as well. This must be set before the
  // run, which reads the item from the table.
  ASSERT_TRUE(conn().execute("UPDATE apply_items SET lift_to=12 WHERE id=?1", id));
  sim().clear_log();
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified") << item_msg(id);
  std::vector<sim::Bytes> reads, writes;
  for (const auto& raw : sim().received()) {
    auto f = sim::wire::parse(raw);
    ASSERT_TRUE(f);
    if (f->second == 0x12) reads.push_back(f->data);
    if (f->second == 0x20) writes.push_back(f->data);
  }
  // The write's read-back may read the same 32 bytes again, nothing else.
  ASSERT_GE(reads.size(), 1u);
  // A request holds the address with its high byte first and then the length, so these three bytes
  // mean 32 bytes from 0x2520. A write has the same head followed by the data.
  for (const auto& r : reads) EXPECT_EQ(r, (sim::Bytes{0x25, 0x20, 32}));
  ASSERT_EQ(writes.size(), 1u);
  sim::Bytes block(32, 0);
  // Offset 12 is (11 - 8) * 4 and keeps the value read from the controller. Offset 16 is (12 - 8)
  // * 4 and carries relay 2 for floor 2F. A block built from the database alone would have wiped
  // position 11.
  block[12] = 0x40;
  block[16] = 0b10;
  sim::Bytes want{0x25, 0x20, 32};
  want.insert(want.end(), block.begin(), block.end());
  EXPECT_EQ(writes.front(), want);
}

TEST_F(ApplyKinds, ELiftItemIsSkippedWithoutTraffic) {
  std::string key = add_controller(sim::Series::E);
  sim().clear_log();
  std::int64_t id = queue_item("lift", 0, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "skipped");
  EXPECT_EQ(item_msg(id), "E 系列電梯樓層尚未真機驗證，未寫入");
  EXPECT_TRUE(sim().received().empty());
}

TEST_F(ApplyKinds, ClearEmptiesThePositionAndSettlesThePendingRemoval) {
  std::string key = add_controller(sim::Series::E);
  // Position 8 holds a card and has a pending removal, while position 9 is empty. Both items are
  // verified, but only the first needs a write, so the single person write frame belongs to
  // position 8.
  sim().with_state([](sim::SimState& s) {
    std::array<std::uint8_t, 24> r{};
    r[7] = 55;     // card
    r[12] = 0x40;  // mode 1
    s.users_e[8] = r;
  });
  ASSERT_TRUE(conn().execute(
      "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(99,8,?1)", key));
  std::int64_t id = queue_item("clear", 8, key);
  std::int64_t empty = queue_item("clear", 9, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified");
  EXPECT_EQ(item_msg(id), "已從卡機移除");
  EXPECT_EQ(item_msg(empty), "寫入前讀回已相符：此位置已清空；本次未寫入");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clear WHERE state='verified'"), 1);
  EXPECT_EQ(frames(cmd::kWritePersons), 1u);
}

TEST_F(ApplyKinds, ClearOfAPositionNowHeldByACardIsSkippedUntouched) {
  std::string key = add_controller(sim::Series::E);
  // The software now has a card at position 8, so the removal is out of date. It is dropped before
  // any traffic, as clearing the position would lock out the person who holds it now.
  add_person(PersonRow{.user_no = 8});
  sim().clear_log();
  std::int64_t id = queue_item("clear", 8, key);
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "skipped");
  EXPECT_EQ(item_msg(id), "此位置已有卡號，請重新核對後再移除");
  EXPECT_TRUE(sim().received().empty());
}

// A removal once kept the database's write lock across the controller exchange, so a
// slow controller made every other writer wait and fail.
TEST_F(ApplyKinds, RemovalHoldsNoWriteLockWhileTheControllerAnswers) {
  std::string key = add_controller(sim::Series::E);
  std::int64_t id = queue_item("clear", 8, key);
  sim::Faults f;
  f.silent = true;
  sim().set_faults(f);
  const auto saved = server::link_timeouts();
  server::set_link_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  // The runner opens its own connection, so a lock it held would block the second connection below
  // just as it would any other writer.
  std::thread runner([&] {
    auto conn = db::open_database(db_path());
    ASSERT_TRUE(conn);
    (void)run_apply_items(*conn, sim().address());
  });
  while (sim().received().empty()) std::this_thread::yield();
  auto other = db::open_database(db_path());
  ASSERT_TRUE(other);
  // With a busy timeout of 0 the probe insert fails at once if the lock is held, instead of
  // waiting until the runner is done. The loop above has already seen a frame arrive, so the
  // runner has started its exchange with the silent controller by now.
  sqlite3_busy_timeout(other->raw(), 0);
  auto write = other->execute("INSERT INTO app_settings(key,value) VALUES('probe','1')");
  runner.join();
  server::set_link_timeouts(saved);
  EXPECT_TRUE(write) << write.error().message;
  EXPECT_EQ(item_state(id), "review");
  EXPECT_EQ(item_msg(id), "移除前讀回失敗，尚未寫入；請確認連線後按「再確認一次」");
}

TEST_F(ApplyKinds, PurgeClearsExactlyTheForeignUsers) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 3});
  // The controller holds positions 3, 7 and 8, but the software knows only 3. The purge may clear
  // just the other two, and the card byte of position 3 is checked afterwards to prove it
  // survived.
  sim().with_state([](sim::SimState& s) {
    for (std::uint16_t pos : {3, 7, 8}) {
      std::array<std::uint8_t, 24> r{};
      r[7] = static_cast<std::uint8_t>(pos);
      r[12] = 0x40;
      s.users_e[pos] = r;
    }
  });
  std::int64_t id = queue_item("purge", 1, key);
  ASSERT_TRUE(conn().execute("UPDATE apply_items SET lift_to=100 WHERE id=?1", id));
  run_until_idle(conn(), sim().address());
  EXPECT_EQ(item_state(id), "verified");
  EXPECT_EQ(item_msg(id), "已清除卡機上軟體沒有的 2 位：7、8");
  sim().with_state([](sim::SimState& s) { EXPECT_EQ(s.users_e.at(3)[7], 3); });
}

TEST_F(ApplyKinds, PositionListsStopAtTwenty) {
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 1; i <= 25; ++i) many.push_back(i);
  EXPECT_EQ(summarize_positions({7, 8}), "7、8");
  // A longer list shows the first 20 positions and then the total, 25, not the 5 left out. A list
  // of two gets no such ending.
  EXPECT_EQ(summarize_positions(many),
            "1、2、3、4、5、6、7、8、9、10、11、12、13、14、15、16、17、18、19、20 等 25 位");
}

}  // namespace
}  // namespace veko::event
