/*
 * Checks the log that merges card events from roveva_events with remote door openings from
 * door_commands into one numbered list. A trivial filter can be answered by a fast walk of the
 * index, other filters by a general query; the tests run both on the same rows and treat the
 * general one as the reference. Rows are inserted by SQL through the fixture's helpers, and dump
 * turns each result into text so that whole pages can be compared. The remaining tests cover how
 * identity, card owner, kind and photos appear in a row, and how the JSON answer divides rows into
 * pages.
 */
#include "event/roveva_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::event {
namespace {

// Defaults describe an allowed card read by user 3. Tests override single fields with designated
// initializers, which must follow the order of declaration, so moving a field can break the
// callers.
struct Ev {
  std::string time = "2026-03-09 08:00:00";
  std::optional<std::string> created = std::nullopt;  // defaults to time
  std::int64_t func = 11;
  std::optional<std::int64_t> user = 3;
  // 196612 is 3 * 65536 + 4, which is the display 3:00004 below. The two are stored independently,
  // so a test that changes the card leaves the display as it was.
  std::optional<std::int64_t> card = 196612;
  std::string display = "3:00004";
  std::string name = "王小明";
  std::optional<std::int64_t> person_no = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::string event_name = "允許｜刷卡";
  // The same device key as in command(), so events and commands belong to one controller.
  std::string source = "127.0.0.1:1621@1";
};

class RovevaLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir.file("veko.sqlite"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  // Returns the new row's id. It uses EXPECT rather than ASSERT because a fatal assertion can only
  // stand in a function that returns void.
  std::int64_t event(const Ev& e) {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO "
        "roveva_events(node,event_time,created_at,func_code,event_name,user_no,card_tag,card_"
        "display,"
        "name_snapshot,person_no_snapshot,deny_reason_snapshot,source_device,device_name_snapshot) "
        "VALUES(1,?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'大門')",
        e.time, e.created.value_or(e.time), e.func, e.event_name, e.user, e.card, e.display, e.name,
        e.person_no, e.reason, e.source));
    return conn->last_insert_rowid();
  }
  std::int64_t command(const std::string& at, const std::string& state = "confirmed") {
    EXPECT_TRUE(conn->execute(
        "INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,state,created_at) "
        "VALUES('127.0.0.1:1621@1',1,'主門',1,'管理員',?1,?2)",
        state, at));
    return conn->last_insert_rowid();
  }
  void user(std::int64_t no, std::int64_t card, const std::string& name) {
    ASSERT_TRUE(
        conn->execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,?3)", no, card, name));
  }
  // Passes no known total. On an error it records a failure and returns no rows, so the caller
  // goes on without reading a missing result.
  std::vector<RovevaLogRow> rows(const RovevaLogFilter& f, std::int64_t limit = 100,
                                 std::int64_t offset = 0) {
    auto r = query_roveva_log(*conn, f, limit, offset, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<RovevaLogRow>{};
  }
  nlohmann::json page(const RovevaLogFilter& f, std::int64_t p) {
    auto r = roveva_log_json(*conn, f, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  // Joins the fields so that two rows can be compared, and a difference read, as one string. A
  // missing func_code becomes -99, which stays distinct from the -1 of door commands. A field that
  // is not listed here, such as snapshot_id, is not covered by the comparisons.
  static std::string dump(const RovevaLogRow& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.seq, r.time,
                       r.node, r.user_no, r.card, r.name, r.event, r.source_device, r.device_name,
                       r.source_known, r.func_code.value_or(-99), r.card_owner, r.origin, r.id,
                       r.kind, r.card_owner_name, r.orphan, r.dept_id, r.reason, r.snapshot_count);
  }
  static std::vector<std::string> dump(const std::vector<RovevaLogRow>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(dump(r));
    return out;
  }

  test::TempDir dir;
  std::optional<db::Connection> conn;
};

TEST_F(RovevaLog, DayFilterKeepsTheWholeDayOnBothPaths) {
  const auto last = event({.time = "2026-03-09 23:59:59"});
  event({.time = "2026-03-10 00:00:00"});
  event({.time = "2026-03-08 23:59:59"});
  const auto cmd = command("2026-03-09 12:00:00");
  RovevaLogFilter day;
  // The spaces are deliberate: a padded date still has to count as a plain day and keep the filter
  // trivial.
  day.from = day.to = " 2026-03-09 ";
  EXPECT_TRUE(filters_trivial(day));
  // The event at 23:59:59 and the command at noon are inside; midnight of the next day and the
  // last second of the day before are not.
  EXPECT_EQ(*count_roveva_log_rows(*conn, day), 2);
  auto fast = rows(day);
  ASSERT_EQ(fast.size(), 2u);
  // Without a sort the oldest row comes first.
  EXPECT_EQ(fast[0].id, cmd);
  EXPECT_EQ(fast[1].id, last);
  auto general = query_roveva_log_general(*conn, day, 100, 0);
  ASSERT_TRUE(general);
  EXPECT_EQ(dump(*general), dump(fast));
  // The search word is the event's device name, while the command's door has another name, so one
  // of the two rows remains.
  day.q = "大門";  // not trivial: the general count over the same rows
  EXPECT_EQ(*count_roveva_log_rows(*conn, day), 1);
}

TEST_F(RovevaLog, BothPathsGiveTheSameRowsForATrivialFilter) {
  user(3, 196612, "王小明");
  // Door commands at the same time as an event sort after it.
  for (int i = 0; i < 12; ++i) {
    // Integer division gives two neighbouring rows the same minute: 0 and 1 fall on 08:00, 2 and 3
    // on 08:01. Command 0 thus ties with event 1, and command 3 with event 2.
    const auto t = fmt::format("2026-03-09 08:{:02}:00", i / 2);
    if (i % 3 == 0)
      command(t, i % 2 ? "failed" : "sent_unconfirmed");
    else
      event({.time = t, .func = i % 4 == 0 ? 0 : 11, .user = i});
  }
  for (std::string sort : {"", "desc"})
    for (std::string origin : {"", "card", "system"}) {
      RovevaLogFilter f;
      f.sort = sort;
      f.origin = origin;
      // There are four commands, so even the system rows alone leave something on the page at
      // offset 3, as the last check requires.
      for (std::int64_t off : {0, 3}) {
        auto fast = rows(f, 4, off);
        auto general = query_roveva_log_general(*conn, f, 4, off);
        ASSERT_TRUE(general);
        EXPECT_EQ(dump(fast), dump(*general)) << sort << "/" << origin << "/" << off;
        EXPECT_FALSE(fast.empty());
      }
    }
}

// Late collection (recorded days after the event, or before it), events without a
// recorded time, and commands at an event's recorded time: every page of the index
// walk, forwards and from the end, equals the general path's numbering and order.
TEST_F(RovevaLog, EveryPageOfTheWalkMatchesTheGeneralPath) {
  for (int i = 0; i < 40; ++i) {
    const auto t = fmt::format("2026-03-{:02} 08:{:02}:00", 8 + i % 3, i);
    std::optional<std::string> created;
    // The recorded days run backwards from 20 to 17 while the events lie on 8 to 10, so the order
    // of recording differs from the order of events.
    if (i % 5 == 1) created = fmt::format("2026-03-{:02} 09:00:00", 20 - i % 4);
    if (i % 5 == 2) created = "2026-03-09 08:30:00";  // ties with a command below
    // Runs last and so overrides the choices above: row 17 meets the condition for the tie as
    // well, but ends up recorded on 1 March.
    if (i % 7 == 3) created = "2026-03-01 00:00:00";
    const auto id = event({.time = t, .created = created, .user = 1 + i % 4});
    if (i % 9 == 4) {
      // The NULL has to be set afterwards, because event() replaces an absent recorded time with
      // the event time.
      ASSERT_TRUE(conn->execute("UPDATE roveva_events SET created_at=NULL WHERE id=?1", id));
    }
    // Rows 6, 18 and 30 give three commands at the tied time; rows 0, 12, 24 and 36 give commands
    // on 8 March at 07:00, since a multiple of 12 leaves no remainder by 3.
    if (i % 6 == 0)
      command(i % 12 ? "2026-03-09 08:30:00" : fmt::format("2026-03-{:02} 07:00:00", 8 + i % 3));
  }
  struct Range {
    const char* from;
    const char* to;
  } ranges[] = {{"", ""},
                {"2026-03-09", "2026-03-09"},
                {"2026-03-10", "2026-03-10"},  // no commands that day
                {"2026-03-08", "2026-03-09"},
                {"2026-03-09", ""},
                {"", "2026-03-09"},
                {"2026-03", "2026-03-10"},  // not a plain date: the character test
                {"2026-03-09 08:10", "2026-03-10"}};
  for (const auto& range : ranges)
    for (std::string sort : {"", "desc"})
      for (std::string origin : {"", "card", "system"}) {
        RovevaLogFilter f;
        f.from = range.from, f.to = range.to, f.sort = sort, f.origin = origin;
        const auto total = count_roveva_log_rows(*conn, f);
        ASSERT_TRUE(total);
        // There are 40 events and 7 commands, so a limit of 500 returns the whole list and its
        // size can be checked against the count.
        auto all = query_roveva_log_general(*conn, f, 500, 0);
        ASSERT_TRUE(all);
        ASSERT_EQ(static_cast<std::int64_t>(all->size()), *total);
        const auto trace = fmt::format("{}..{} {} {}", range.from, range.to, sort, origin);
        // Goes one past the total, so the empty pages behind the last row are compared too. Each
        // offset is asked without and with the known total, and both must give the same page.
        for (std::int64_t off = 0; off <= *total + 1; ++off)
          for (auto known : {std::optional<std::int64_t>(), std::optional<std::int64_t>(*total)}) {
            auto fast = query_roveva_log(*conn, f, 7, off, known);
            ASSERT_TRUE(fast) << fast.error().message;
            auto general = query_roveva_log_general(*conn, f, 7, off);
            ASSERT_TRUE(general);
            ASSERT_EQ(dump(*fast), dump(*general)) << trace << " offset " << off;
          }
      }
}

TEST_F(RovevaLog, DoorCommandsAsSystemRows) {
  event({});
  command("2026-03-09 09:00:00", "confirmed");
  RovevaLogFilter f;
  f.origin = "system";
  auto r = rows(f);
  // The plain event is left out because its origin is card.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].card, "—");
  EXPECT_EQ(r[0].func_code, -1);
  EXPECT_EQ(r[0].kind, "remote");
  EXPECT_EQ(r[0].card_owner, 0);
  EXPECT_EQ(r[0].name, "管理員（管理者）");
  EXPECT_EQ(r[0].event, "本系統｜遠端開門（主門）卡機已回覆");
  EXPECT_EQ(r[0].origin, "system");
}

TEST_F(RovevaLog, IdentityCardOwnerAndOrphan) {
  user(12, 555, "甲");
  user(30, 555, "乙");
  // A func_code 0 event without a reason hides the person, even though a person number was
  // recorded with it. The next event differs by its no_door reason and keeps both number and name.
  const auto anon = event({.func = 0, .user = 9, .person_no = 9});
  const auto no_door = event(
      {.time = "2026-03-09 08:00:01", .func = 0, .user = 9, .person_no = 9, .reason = "no_door"});
  // Two users hold card 555, so one owner has to be picked: 12 is both the user of the event and
  // the lower number.
  const auto owned = event({.func = 11, .user = 12, .card = 555});
  const auto unusable =
      event({.time = "2026-03-09 08:00:02", .func = 11, .user = 12, .card = 4294967295});
  // User 7 has no row in users, which makes the event an orphan.
  const auto orphan = event({.func = 11, .user = 7});
  for (bool general : {false, true}) {
    RovevaLogFilter f;
    // Setting an order sends the same rows through the general path, so both paths must agree on
    // identity.
    if (general) f.order = "time";
    std::map<std::int64_t, RovevaLogRow> by_id;
    for (auto& r : rows(f)) by_id[r.id] = r;
    EXPECT_EQ(by_id[anon].user_no, 0);
    EXPECT_EQ(by_id[anon].name, "");
    EXPECT_EQ(by_id[no_door].user_no, 9);
    EXPECT_EQ(by_id[no_door].name, "王小明");
    EXPECT_EQ(by_id[no_door].event, "拒絕｜沒有此門權限（卡機回報卡片無效）");
    EXPECT_EQ(by_id[owned].card_owner, 12);
    EXPECT_EQ(by_id[owned].card_owner_name, "甲");
    EXPECT_EQ(by_id[unusable].card, "—");
    EXPECT_EQ(by_id[unusable].card_owner, 0);
    EXPECT_TRUE(by_id[orphan].orphan);
    EXPECT_FALSE(by_id[owned].orphan);
  }
  RovevaLogFilter f;
  auto j = page(f, 1);
  // Without this flag the loop would pass silently if the event were not on the page.
  bool seen = false;
  for (const auto& r : j["rows"])
    if (r["id"] == owned) {
      seen = true;
      EXPECT_EQ(r["card_assigned"], true);
      EXPECT_EQ(r["card_owner"], 12);
    }
  EXPECT_TRUE(seen);
}

TEST_F(RovevaLog, ExcludeKindsAndUnknownWords) {
  event({.func = 11});                                // pass
  event({.func = 49, .event_name = "節電器｜啟動"});  // device
  command("2026-03-09 09:00:00");                     // remote
  RovevaLogFilter f;
  // The blank after the comma is tolerated and the unknown word ignored, but "pass" remains in
  // force, so the filter is not trivial.
  f.exclude = "pass, bogus";
  EXPECT_FALSE(filters_trivial(f));
  auto r = rows(f);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) EXPECT_NE(row.kind, "pass");
  // With nothing but an unknown word the exclusion is empty: the filter is trivial again and all
  // three rows count.
  f.exclude = "bogus";
  EXPECT_TRUE(filters_trivial(f));
  EXPECT_EQ(*count_roveva_log_rows(*conn, f), 3);
}

TEST_F(RovevaLog, NameSortPutsEmptyNamesLast) {
  event({.time = "2026-03-09 08:00:01", .name = "b"});
  event({.time = "2026-03-09 08:00:02", .func = 0, .name = "ignored"});  // anonymous: empty name
  event({.time = "2026-03-09 08:00:03", .name = "A"});
  for (std::string sort : {"asc", "desc"}) {
    RovevaLogFilter f;
    f.order = "name";
    f.sort = sort;
    auto r = rows(f);
    ASSERT_EQ(r.size(), 3u);
    // The empty name is last in both directions, so descending order is not simply the ascending
    // list reversed.
    EXPECT_EQ(r[2].name, "") << sort;
    EXPECT_EQ(r[0].name, sort == "asc" ? "A" : "b");
  }
}

TEST_F(RovevaLog, PagesOfTheJsonAnswer) {
  RovevaLogFilter f;
  f.sort = "desc";
  // An empty log still has a page 1, and a request beyond it is brought back there.
  auto empty = page(f, 4);
  EXPECT_EQ(empty["page"], 1);
  EXPECT_EQ(empty["total"], 0);
  EXPECT_TRUE(empty["rows"].empty());

  for (int i = 0; i < 250; ++i)
    event({.time = fmt::format("2026-03-09 {:02}:{:02}:00", i / 60, i % 60)});
  // 250 rows at 100 a page make three pages, and a request for page 9 is answered with page 3,
  // which holds the remaining 50.
  for (std::int64_t asked : {3, 9}) {
    auto j = page(f, asked);
    EXPECT_EQ(j["page"], 3);
    EXPECT_EQ(j["page_size"], 100);
    ASSERT_EQ(j["rows"].size(), 50u);
    // seq numbers rows from the oldest whatever the sort, so the last descending page runs from 50
    // down to 1.
    EXPECT_EQ(j["rows"][0]["seq"], 50);
    EXPECT_EQ(j["rows"][49]["seq"], 1);
  }
}

TEST_F(RovevaLog, SnapshotCountsAndTheStatementTexts) {
  const auto id = event({});
  // Two photos belong to the same event; they must raise its count to 2 and not turn it into two
  // rows.
  ASSERT_TRUE(conn->execute(
      "INSERT INTO event_snapshots(event_origin,event_id,camera_id,rel_path,size_bytes) "
      "VALUES('card',?1,1,'a.jpg',1),('card',?1,1,'b.jpg',1)",
      id));
  // Has no photo, so the filter drops it, yet it is the later event that the last check expects
  // first.
  event({.time = "2026-03-09 09:00:00"});
  RovevaLogFilter f;
  f.has_photo = true;
  auto r = rows(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].snapshot_count, 2);
  EXPECT_TRUE(r[0].snapshot_id);

  // Pins the exact SQL text. A recorded person number wins; without one, codes 0 and 3 give 0 and
  // other codes give user_no, so code 11 with user 3 gives 3, and a missing user gives 0.
  EXPECT_EQ(person_no_expr("e"),
            "COALESCE(e.person_no_snapshot,CASE WHEN e.func_code IN (0,3) THEN 0 ELSE "
            "COALESCE(e.user_no,0) END)");
  auto st = conn->prepare(latest_roveva_events_sql());
  ASSERT_TRUE(st) << st.error().message;
  st->bind(1, 1);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "2026-03-09 09:00:00");
}

}  // namespace
}  // namespace veko::event
