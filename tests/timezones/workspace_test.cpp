/*
 * Covers the step from a weekly rule to zone rows and back. compile_zone_document turns a Document
 * and a list of slot numbers into chained zones, and the first two tests call it without a
 * database. The Workspace tests then check how load_timezone_editors groups stored rows into rules
 * again, when it leaves them as plain zones, and how retired numbers affect listing and
 * allocation.
 */
#include <gtest/gtest.h>

#include "tz_fixture.h"

namespace veko::timezones {
namespace {

using test::week;

// Always yields seven days, padding with closed ones or cutting, so the six-day refusal has to
// build its Document by hand.
Document rule(std::uint8_t root, std::vector<std::vector<Period>> days, std::string name = "上班") {
  days.resize(7);
  return Document{root, std::move(name), false, 0, 127, std::move(days)};
}

using Days = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

Days on(std::size_t day, std::pair<std::uint16_t, std::uint16_t> v) {
  Days d(7, {0, 0});
  d[day] = v;
  return d;
}

TEST(CompileDocument, SpreadsEachDaysIntervalsOverTheSlots) {
  // Monday 08:00–12:00 and 13:00–18:00 needs two slots.
  auto two = compile_zone_document(rule(3, {{}, {{480, 720, false}, {780, 1080, false}}}),
                                   std::vector<std::uint8_t>{3, 12});
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "上班");
  // Slots are linked in the order given, and the numbers need not be consecutive: 3 links to 12,
  // and 12, the last, takes the rule's end 127.
  EXPECT_EQ((*two)[0].link, 12);
  EXPECT_EQ((*two)[0].days, on(1, {480, 720}));
  EXPECT_EQ((*two)[1].name, "上班 · 2");
  EXPECT_EQ((*two)[1].link, 127);
  EXPECT_EQ((*two)[1].days, on(1, {780, 1080}));

  // Saturday 22:00 to 06:00 spills into Sunday; the whole day becomes [0, 1439].
  auto night =
      compile_zone_document(rule(4, {{{0, 1440, false}}, {}, {}, {}, {}, {}, {{1320, 360, true}}}),
                            std::vector<std::uint8_t>{4, 5});
  // Saturday's 22:00 to 06:00 puts 0 to 360 on Sunday, which is already open all day, so the two
  // collide across the week's end.
  ASSERT_FALSE(night);
  EXPECT_EQ(night.error().message, "每日區間重疊，包含前一天跨夜延伸的時間，請調整");
  auto spill = compile_zone_document(rule(4, {{}, {}, {}, {}, {}, {}, {{1320, 360, true}}}),
                                     std::vector<std::uint8_t>{4});
  ASSERT_TRUE(spill) << spill.error().message;
  // Neither day has more than one interval, so one slot is enough. Midnight is stored as 1439 on
  // Saturday, and the rest, 0 to 360, goes to day 0.
  Days want(7, {0, 0});
  want[6] = {1320, 1439};
  want[0] = {0, 360};
  EXPECT_EQ((*spill)[0].days, want);
  auto whole = compile_zone_document(rule(4, {{{0, 1440, false}}}), std::vector<std::uint8_t>{4});
  EXPECT_EQ(whole.value()[0].days, on(0, {0, 1439}));

  // The later slot's name is cut to 40 characters.
  std::string long_name(40, 'x');
  auto cut = compile_zone_document(rule(1, {{{0, 10, false}, {20, 30, false}}}, long_name),
                                   std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(cut.value()[1].name, long_name);
}

TEST(CompileDocument, Refusals) {
  // Ten-minute periods that start 20 minutes apart; the last is 1260 to 1270. They fit the day and
  // do not overlap, so only their number can be refused: 64, one more than the 63 zone numbers.
  std::vector<Period> many;
  for (std::uint16_t i = 0; i < 64; ++i)
    many.push_back(
        {static_cast<std::uint16_t>(i * 20), static_cast<std::uint16_t>(i * 20 + 10), false});
  // Periods that only touch count as overlapping, as 480 to 720 and 720 to 780 show. An overnight
  // period is checked against the next day as well: Friday's tail, 0 to 360, meets Saturday's 300
  // to 420.
  struct Case {
    std::string what;
    Document doc;
    std::vector<std::uint8_t> slots;
    std::string error;
  } cases[] = {
      {"replacement character",
       rule(1, {}, "早\xEF\xBF\xBD"),
       {1},
       "時段名稱含有無法辨識的字元，請重新輸入名稱後再儲存。"},
      {"blank name", rule(1, {}, "  "), {1}, "請填寫名稱、七天時間與有效的等級／連結"},
      {"41 characters",
       rule(1, {}, std::string(41, 'n')),
       {1},
       "請填寫名稱、七天時間與有效的等級／連結"},
      {"six days",
       Document{1, "a", false, 0, 127, std::vector<std::vector<Period>>(6)},
       {1},
       "請填寫名稱、七天時間與有效的等級／連結"},
      {"level 64",
       Document{1, "a", false, 64, 127, std::vector<std::vector<Period>>(7)},
       {1},
       "請填寫名稱、七天時間與有效的等級／連結"},
      {"64 periods", rule(1, {many}), {1}, "單日時間段過多"},
      {"22:00–06:00 without next",
       rule(1, {{{1320, 360, false}}}),
       {1},
       "請填有效起訖時間；跨夜結束時間應早於或等於開始時間，全天請選全天"},
      {"06:00–22:00 with next",
       rule(1, {{{360, 1320, true}}}),
       {1},
       "請填有效起訖時間；跨夜結束時間應早於或等於開始時間，全天請選全天"},
      {"start 1440",
       rule(1, {{{1440, 1440, true}}}),
       {1},
       "請填有效起訖時間；跨夜結束時間應早於或等於開始時間，全天請選全天"},
      {"touching",
       rule(1, {{{480, 720, false}, {720, 780, false}}}),
       {1, 2},
       "每日區間重疊，包含前一天跨夜延伸的時間，請調整"},
      {"Friday night into Saturday",
       rule(1, {{}, {}, {}, {}, {}, {{1320, 360, true}}, {{300, 420, false}}}),
       {1, 2},
       "每日區間重疊，包含前一天跨夜延伸的時間，請調整"},
      {"too few slots", rule(1, {{{0, 10, false}, {20, 30, false}}}), {1}, "時段空號分配不一致"},
      {"too many slots", rule(1, {{{0, 10, false}}}), {1, 2}, "時段空號分配不一致"},
  };
  for (const auto& c : cases) {
    auto r = compile_zone_document(c.doc, c.slots);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

class Workspace : public test::TzDb {};

TEST_F(Workspace, AnUnenteredChainReadsAsOneRuleUnlessSomeoneUsesALaterMember) {
  zone(1, 2, week({{0, 0}, {480, 600}}), "早");
  zone(2, 3, week({{0, 0}, {660, 720}}));
  zone(3, 127, week({{0, 0}, {780, 1080}}));
  // A person on the first member still lets 1, 2 and 3 read as one rule. Once zone2 names 2, a
  // later member has a user of its own, and no editor is returned.
  person(1, 1);
  auto ws = load_timezone_editors(conn()).value();
  ASSERT_EQ(ws.editors.size(), 1u);
  EXPECT_EQ(ws.editors[0].slots, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(ws.editors[0].doc.days[1],
            (std::vector<Period>{{480, 600, false}, {660, 720, false}, {780, 1080, false}}));
  EXPECT_EQ(ws.editors[0].doc.end, 127);

  const std::string before = token();
  ASSERT_TRUE(conn().execute("UPDATE user_roveva SET zone2=2 WHERE user_no=1"));
  EXPECT_NE(token(), before) << "a people edit moves the token";
  EXPECT_TRUE(load_timezone_editors(conn()).value().editors.empty());
}

TEST_F(Workspace, AStoredEditorStopsMatchingWhenItsZonesChangeOutsideIt) {
  zone(7, 0, week({{480, 1080}}));
  // Two periods need two slots, so the save keeps 7 and takes the free number 1. That is why two
  // plain zones are left once the rule no longer matches.
  auto saved = run(
      {{"op", "save"},
       {"doc",
        nlohmann::json::parse(
            R"({"root":7,"name":"早班","holiday_pass":false,"level":0,"end":127,"days":[[{"start":480,"end":720,"next":false},{"start":780,"end":1080,"next":false}],[],[],[],[],[],[]]})")}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM timezone_editors"), 1);
  auto ws = load_timezone_editors(conn()).value();
  ASSERT_EQ(ws.editors.size(), 1u);
  EXPECT_EQ(ws.editors[0].doc.name, "早班");
  // The single-zone route rewrites zone 7's level: the rule turns back into plain zones.
  ASSERT_TRUE(conn().execute("UPDATE time_zones SET level=5 WHERE idx=7"));
  ws = load_timezone_editors(conn()).value();
  EXPECT_TRUE(ws.editors.empty());
  EXPECT_EQ(ws.zones.size(), 2u);
}

TEST_F(Workspace, RetiredNumbersAreLeftOutAndAllocationSkipsThem) {
  zone(1, 0, week({{480, 1080}}));
  zone(2, 127, week({}), "已移除・待停用核對");
  // 2 is blocked and still has a row; 3 is retired but reusable and has none. The workspace hides
  // 2, the catalogue lists it marked as retired, and 3 shows up in the retired map but in neither
  // list.
  ASSERT_TRUE(conn().execute("INSERT INTO timezone_retired(idx,reusable) VALUES(2,0),(3,1)"));
  auto ws = load_timezone_editors(conn()).value();
  ASSERT_EQ(ws.zones.size(), 1u);
  EXPECT_EQ(
      zone_catalogue_json(conn()).value(),
      R"([{"idx":1,"name":"時段1","retired":false},{"idx":2,"name":"已移除・待停用核對","retired":true}])");
  EXPECT_EQ(ws.retired, (std::map<unsigned, bool>{{2, false}, {3, true}}));
  std::set<unsigned> occupied{1, 2};
  EXPECT_EQ(allocate_zone_number(occupied).value(), 3);
  for (unsigned n = 1; n <= 63; ++n) occupied.insert(n);
  EXPECT_EQ(allocate_zone_number(occupied).error().message, "時段編號已用滿（包含尚待清理的編號）");
}

}  // namespace
}  // namespace veko::timezones
