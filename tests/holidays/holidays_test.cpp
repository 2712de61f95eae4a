/*
 * Checks where a year's national holidays come from and how downloaded entries become rows. A
 * lookup tries the calendar mirror, then the open-data set, then the built-in table, and returns
 * the rows with a label naming the source used. Scripted local peers play the online sources, and
 * a closed port plays one that is down. The last tests cover the holiday dates kept in the
 * database and the settings that hold the source addresses.
 */
#include "holidays.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "official_source.h"
#include "support/http/scripted_peer.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace veko::holidays {
namespace {

using nlohmann::json;
using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;

NaiveDate ymd(int y, unsigned m, unsigned d) {
  // Dereferenced without a check, so callers must pass a date that exists.
  return *date_from_ymd(y, m, d);
}

std::string down() {
  // Nothing listens on this port, so a connection is refused and the test needn't sit out the time
  // limit.
  return "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
}

// A page of the open-data set: `n` holidays of `year`, all named.
std::string dataset_page(int year, int n) {
  json page = json::array();
  for (int i = 0; i < n; ++i) {
    // The remainder keeps the dates within the year, so a page of 1000 repeats them: i = 365 is 1
    // January again.
    NaiveDate d = *date_plus_days(ymd(year, 1, 1), i % 365);
    page.push_back({{"date", fmt::format("{:04}{:02}{:02}", d.year(), d.month(), d.day())},
                    {"isholiday", "是"},
                    {"name", fmt::format("假日{}", i)},
                    {"holidaycategory", "放假之紀念日及節日"},
                    {"description", ""}});
  }
  return page.dump();
}

TEST(NationalHolidays, CalendarMirrorIsTriedFirst) {
  json year = json::array({
      {{"date", "20261220"}, {"description", ""}, {"isHoliday", true}},  // plain Sunday: skipped
      {{"date", "20261216"}, {"description", ""}, {"isHoliday", true}},  // Wednesday: kept, no name
      {{"date", "20261010"}, {"description", " 國慶日 "}, {"isHoliday", true}},
      {{"date", "20261219"}, {"description", ""}, {"isHoliday", false}},  // Saturday at work
      {{"date", "20261215"}, {"description", "調整放假補班"}, {"isHoliday", false}},
      {{"date", "20261214"}, {"description", "平常日"}, {"isHoliday", false}},     // skipped
      {{"date", "20270101"}, {"description", "開國紀念日"}, {"isHoliday", true}},  // other year
      {{"date", "2026-01-01"}, {"description", "x"}, {"isHoliday", true}},  // unreadable date
  });
  ScriptedPeer peer([&](const PeerRequest&) { return PeerReply::http(200, year.dump()); });
  // With the open-data address down, a lookup that passed over the mirror would end at the
  // built-in table and show a different label.
  HolidaySources src{peer.base_url() + "/cal", down(), 2, 2};
  auto got = national_holidays_for_year(2026, true, src);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->second, "線上：人事行政總處辦公日曆表");
  // Rows keep the order in which they arrive, with December before October, and names are trimmed.
  // A nameless workday gets a default name, while a nameless weekday holiday stays nameless.
  EXPECT_EQ(got->first,
            (std::vector<NationalHolidayItem>{{ymd(2026, 12, 16), "", "holiday"},
                                              {ymd(2026, 10, 10), "國慶日", "holiday"},
                                              {ymd(2026, 12, 19), "補行上班日", "workday"},
                                              {ymd(2026, 12, 15), "調整放假補班", "workday"}}));
  // Asserted rather than expected, because the next line indexes the first request.
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/cal/2026.json");
}

TEST(NationalHolidays, OpenDataPagesWhileAPageIsFullAndNeverASeventh) {
  // An empty array is valid JSON, but it holds no holidays and must send the lookup on to the
  // open-data set.
  ScriptedPeer mirror([](const PeerRequest&) { return PeerReply::http(200, "[]"); });
  // A page is full at 1000 rows, the size requested. The first case ends at its second page, which
  // holds only 10. The second offers seven full pages, so stopping after six requests is the
  // lookup's own limit and not the end of the data.
  struct Case {
    std::string what;
    std::vector<int> page_sizes;  // what each page holds
    std::size_t fetched;
  } cases[] = {
      {"a full page fetches the next", {1000, 10}, 2},
      {"six full pages", {1000, 1000, 1000, 1000, 1000, 1000, 1000}, 6},
  };
  for (const auto& c : cases) {
    ScriptedPeer dataset([&](const PeerRequest& r) {
      auto at = r.target.find("page=");
      // Page numbers start at 0, and stoul stops at the ampersand: page=1&size=1000 gives 1.
      std::size_t page = std::stoul(r.target.substr(at + 5));
      return PeerReply::http(
          200, dataset_page(2027, page < c.page_sizes.size() ? c.page_sizes[page] : 0));
    });
    HolidaySources src{mirror.base_url(), dataset.base_url() + "/holidays", 2, 2};
    auto got = national_holidays_for_year(2027, true, src);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->second, "線上：新北市政府資料開放平臺") << c.what;
    ASSERT_EQ(dataset.request_count(), c.fetched) << c.what;
    EXPECT_EQ(dataset.requests()[0].target, "/holidays?page=0&size=1000") << c.what;
    // Counting from 0, the last of six requests asks for page 5.
    EXPECT_EQ(dataset.requests().back().target,
              fmt::format("/holidays?page={}&size=1000", c.fetched - 1))
        << c.what;
  }
}

TEST(NationalHolidays, OpenDataRules) {
  json page = json::array({
      {{"date", "20270928"},
       {"isholiday", "是"},
       {"name", "軍人節"},
       {"holidaycategory", ""},
       {"description", ""}},
      {{"date", "20270102"},
       {"isholiday", "是"},
       {"name", ""},
       {"holidaycategory", "星期六、星期日"},
       {"description", ""}},
      {{"date", "20270209"},
       {"isholiday", "是"},
       {"name", ""},
       {"holidaycategory", "補假"},
       {"description", "春節補假"}},
      {{"date", "20270220"},
       {"isholiday", "否"},
       {"name", ""},
       {"holidaycategory", "補行上班日"},
       {"description", ""}},
      {{"date", "20270101"},
       {"isholiday", "是"},
       {"name", "開國紀念日"},
       {"holidaycategory", ""},
       {"description", ""}},
  });
  ScriptedPeer dataset([&](const PeerRequest&) { return PeerReply::http(200, page.dump()); });
  // An empty mirror address doesn't end the lookup; the open-data set answers instead.
  HolidaySources src{"", dataset.base_url(), 2, 2};
  auto got = national_holidays_for_year(2027, true, src);
  ASSERT_TRUE(got) << got.error().message;
  // The plain weekend is dropped, and so is 軍人節. Its empty category isn't the reason, since 開國紀念日
  // has one too and is kept. A row without a name takes its description, as 春節補假 does.
  EXPECT_EQ(got->first,
            (std::vector<NationalHolidayItem>{{ymd(2027, 2, 9), "春節補假", "holiday"},
                                              {ymd(2027, 2, 20), "補行上班日", "workday"},
                                              {ymd(2027, 1, 1), "開國紀念日", "holiday"}}));
}

TEST(NationalHolidays, FailedSourcesFallBackToTheBuiltInTable) {
  ScriptedPeer slow([](const PeerRequest&) {
    PeerReply r =
        PeerReply::http(200, R"([{"date":"20260101","description":"元旦","isHoliday":true}])");
    // The reply would be usable, but it comes after three times the one-second limit given to this
    // peer. It also exceeds the 2800 ms bound checked below, so waiting for it fails the test.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  ScriptedPeer huge([](const PeerRequest&) {
    // Usable JSON once read whole: only the cap stops it.
    return PeerReply::http(200,
                           "[" + std::string(kOfficialSourceMaxBytes, ' ') +
                               R"({"date":"20260101","description":"元旦","isHoliday":true}])");
  });
  ScriptedPeer not_json(
      [](const PeerRequest&) { return PeerReply::http(200, "<html>維護中</html>", "text/html"); });
  struct Case {
    std::string what;
    HolidaySources src;
    int year;
    std::string result;  // the source label, or the error
  } cases[] = {
      {"slow mirror cut at its limit",
       {slow.base_url(), "", 1, 1},
       2026,
       "目前連不上線上來源，改用內建資料"},
      {"over 2 MiB",
       {huge.base_url(), huge.base_url(), 2, 2},
       2026,
       "目前連不上線上來源，改用內建資料"},
      {"both down", {down(), down(), 2, 2}, 2026, "目前連不上線上來源，改用內建資料"},
      {"unset addresses", {"", "", 2, 2}, 2027, "目前連不上線上來源，改用內建資料"},
      {"not JSON",
       {not_json.base_url(), not_json.base_url(), 2, 2},
       2026,
       "目前連不上線上來源，改用內建資料"},
      {"both down, not built in",
       {down(), down(), 2, 2},
       2028,
       "線上來源目前連不上或尚未公告 2028 年，程式也沒有內建這一年"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto got = national_holidays_for_year(c.year, true, c.src);
    // One column serves both outcomes: 2026 and 2027 have built-in tables and give the fallback
    // label, while 2028 has none and gives the error text.
    EXPECT_EQ(got ? got->second : got.error().message, c.result) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2800))
        << c.what;
    if (got) {
      // Comparing with the whole return value, not its contents, also fails if the year has no
      // table.
      EXPECT_EQ(got->first, builtin_national_holidays(c.year)) << c.what;
    }
  }
}

TEST(NationalHolidays, OfflineUsesOnlyTheBuiltInTable) {
  // With the online flag false the empty sources don't matter. The label differs from the one used
  // when sources fail, so choosing to stay offline can be told from an outage; the error for 2028
  // differs in the same way.
  auto y2026 = national_holidays_for_year(2026, false, {});
  ASSERT_TRUE(y2026);
  EXPECT_EQ(y2026->second, "內建資料");
  EXPECT_EQ(y2026->first.size(), 22u);
  EXPECT_EQ(y2026->first.front(), (NationalHolidayItem{ymd(2026, 1, 1), "開國紀念日", "holiday"}));
  EXPECT_EQ(y2026->first.back(), (NationalHolidayItem{ymd(2026, 12, 25), "行憲紀念日", "holiday"}));
  EXPECT_EQ(builtin_national_holidays(2027)->size(), 24u);
  auto y2028 = national_holidays_for_year(2028, false, {});
  ASSERT_FALSE(y2028);
  EXPECT_EQ(y2028.error().message, "程式沒有內建 2028 年；請連上網路後再試");
}

class HolidayRows : public ::testing::Test {
 protected:
  HolidayRows() : conn_(db::open_database(dir_.file("veko.sqlite")).value()) {}
  // Declared before the connection, so the folder exists when the constructor opens the file and
  // is destroyed only after the connection.
  test::TempDir dir_;
  db::Connection conn_;
};

TEST_F(HolidayRows, AnAbsentNameKeepsTheStoredOneAndAnEmptyOneClearsIt) {
  // A new date without a name reads back with an empty one, just like a date given an empty name.
  // The two inputs differ only when the date is already stored.
  ASSERT_TRUE(insert_holiday_dates(
      conn_, {{ymd(2026, 10, 10), std::string("國慶日")}, {ymd(2027, 1, 1), std::nullopt}}));
  ASSERT_TRUE(insert_holiday_dates(conn_, {{ymd(2026, 10, 10), std::nullopt}}));
  EXPECT_EQ(load_holiday_dates(conn_).value(),
            R"([{"date":"2026-10-10","name":"國慶日"},{"date":"2027-01-01","name":""}])");
  ASSERT_TRUE(insert_holiday_dates(conn_, {{ymd(2026, 10, 10), std::string()}}));
  EXPECT_EQ(load_holiday_dates(conn_).value(),
            R"([{"date":"2026-10-10","name":""},{"date":"2027-01-01","name":""}])");
  // The result counts the rows removed, not the dates asked for: 11 October was never stored, so
  // two dates give 1.
  EXPECT_EQ(delete_holiday_dates(conn_, {ymd(2026, 10, 10), ymd(2026, 10, 11)}).value(), 1);
}

TEST_F(HolidayRows, SourceAddressesComeFromTheSettings) {
  // A missing setting gives an empty address and not an error, and the lookup accepts that as an
  // unset source.
  EXPECT_EQ(holiday_sources(conn_).value().calendar_base, "");
  ASSERT_TRUE(
      conn_.execute("INSERT INTO app_settings(key,value) VALUES(?1,' http://127.0.0.1:9/cal ')",
                    kCalendarMirrorSetting));
  auto s = holiday_sources(conn_).value();
  // The blanks stored around the address are trimmed when it is read.
  EXPECT_EQ(s.calendar_base, "http://127.0.0.1:9/cal");
  EXPECT_EQ(s.dataset_url, "");
  // No limits were stored, so 6 and 8 seconds are the defaults. The lookups above pass 1 or 2 to
  // keep failing sources short.
  EXPECT_EQ(s.calendar_limit_seconds, 6);
  EXPECT_EQ(s.dataset_limit_seconds, 8);
}

}  // namespace
}  // namespace veko::holidays
