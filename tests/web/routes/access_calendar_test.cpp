// The time-zone, holiday and lift routes of the access group, with their direct
// writes to controllers simulated on loopback.
#include "core/base64.h"
#include "protocol/big5.h"
#include "support/simulator/records.h"
#include "web/routes/access_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Runs the routes against one simulated controller of each series. Tests post to a route, then
// check the answer, the database and, where a write goes out, the simulator's own memory.
class CalendarRoutes : public AccessRoutes {
 protected:
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h3_{sim::Series::H, 1, "127.0.0.3"};
  // The values add returned for the two controllers. Requests send them as device, and lift cars
  // store them as device_key.
  std::string e_, h_;

  void SetUp() override {
    // Both simulators listen before they are registered, so a command to a registered controller
    // finds something to answer it.
    ASSERT_TRUE(e2_.start());
    ASSERT_TRUE(h3_.start());
    e_ = add(e2_, "大門", "E");
    h_ = add(h3_, "電梯", "H");
  }
  // The name is already percent-encoded, so it bypasses form_value. extra is appended untouched
  // and must start with its own ampersand.
  json save_zone(int idx, const std::string& days, const std::string& extra = "") {
    return post("/api/timezone/save", fmt::format("idx={}&name=%E6%97%A5&days={}{}", idx, form_value(days), extra));
  }
};

// Seven pairs of start and end in minutes after midnight. Days 1 to 5 run from 480 to 1080, which
// is 08:00 to 18:00; days 0 and 6 are 0,0.
constexpr const char* kWeek = "0,0,480,1080,480,1080,480,1080,480,1080,480,1080,0,0";

TEST_F(CalendarRoutes, SingleZoneSaveChecksTheWholeTable) {
  EXPECT_EQ(admin_.get("/api/timezones").body, "[]");
  // The checks run in stages. An end of 1441 fails the range check of a single number, while 1440
  // passes it and is stopped by the check of the whole table. In the same way link 200 is invalid
  // as such, and link 9 is refused because no zone 9 exists.
  struct Case {
    int idx;
    std::string days, extra, msg;
  } cases[] = {
      {0, kWeek, "", "時段索引須為 1~63"},
      {2, "0,0", "", "七天起訖須為 14 個分鐘數值（b0,e0,…,b6,e6）"},
      {2, "0,1441,0,0,0,0,0,0,0,0,0,0,0,0", "", "時間分鐘須為 0~1440"},
      // Stored as such, these would block every later write of the table.
      {2, "0,1440,0,0,0,0,0,0,0,0,0,0,0,0", "", "時段 2 的名稱、等級、連結或每日時間無效"},
      {2, kWeek, "&link=200", "時段 2 的名稱、等級、連結或每日時間無效"},
      {2, kWeek, "&link=9", "連結到不存在的時段 9"},
  };
  for (const auto& k : cases) EXPECT_EQ(save_zone(k.idx, k.days, k.extra), json({{"ok", false}, {"msg", k.msg}})) << k.days << k.extra;
  EXPECT_EQ(save_zone(2, kWeek, "&holiday_pass=on"), json({{"ok", true}, {"msg", "時段已儲存在電腦；須套用至卡機"}}));
  const json rows = get("/api/timezones");
  // A single row also proves that the six refused saves stored nothing.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["days"], kWeek);
  EXPECT_EQ(count("SELECT holiday_pass FROM time_zones WHERE idx=2"), 1);
  // No link was sent, and 127 is what gets stored for that.
  EXPECT_EQ(count("SELECT link FROM time_zones WHERE idx=2"), 127);
  // Refused saves leave no audit row; one successful save leaves one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='timezone_save'"), 1);
  auto c = db();
  // Number 7 has no zone, yet it stays blocked while its retired row says it is not reusable.
  ASSERT_TRUE(c.execute("INSERT INTO timezone_retired(idx,reusable) VALUES(7,0)"));
  EXPECT_EQ(save_zone(7, kWeek)["msg"], "此編號尚待卡機清理，暫不能重用");
  const json ws = get("/api/timezones/workspace");
  EXPECT_EQ(ws["plans"], json::array());
  // The highest zone number for each series. The H limit of 11 decides which zones are sent in the
  // next test.
  EXPECT_EQ(ws["limits"], json({{"E", 63}, {"H", 11}}));
}

TEST_F(CalendarRoutes, WholeTableToAnHControllerSkipsNumbersAboveEleven) {
  auto c = db();
  // Two numbers that fit an H controller and one above its limit of 11.
  for (int idx : {1, 5, 20})
    ASSERT_TRUE(c.execute("INSERT INTO time_zones(idx,name,link,days) VALUES(?1,'z',127,?2)", idx, kWeek));
  const json r = post("/api/device/timezones/apply", "device=" + form_value(h_));
  // One skipped zone makes the whole result a failure, although the zones that fit were written
  // and read back.
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["msg"], "時段部分未完成，未繼續人員同步");
  // The entries are read by index below, so the size has to be certain first.
  ASSERT_EQ(r["results"].size(), 3u) << r.dump();
  EXPECT_EQ(r["results"][0], json({{"idx", 1}, {"ok", true}, {"msg", "已讀回核對相符"}}));
  EXPECT_EQ(r["results"][2], json({{"idx", 20}, {"ok", false}, {"msg", "H 系列不支援此索引，未傳送"}}));
  // Looks into the simulator itself, so the test does not rest on the route's own report. Zones
  // lie 32 bytes apart, so zone 5 starts 160 bytes after the base, and 30 bytes of its slot are
  // decoded.
  h3_.with_state([](sim::SimState& s) {
    const auto z = sim::decode_zone(std::span<const std::uint8_t>(s.memory).subspan(sim::kZoneBaseH + 32 * 5, 30));
    EXPECT_EQ(z.days[1], (std::pair<std::uint16_t, std::uint16_t>{480, 1080}));
    EXPECT_EQ(z.link, 127);
  });
  // Naming a device requires a preview token. A missing token and an outdated one are both
  // refused, with different messages.
  EXPECT_EQ(post("/api/timezone/apply", "idx=1&device=" + form_value(e_))["msg"],
            "指定卡機套用缺少預覽 token；請重新預覽，未連線設備");
  EXPECT_EQ(post("/api/timezone/apply", "idx=1&device=" + form_value(e_) + "&preview_token=stale")["msg"],
            "時段或假日設定在預覽後已變更；請重新預覽，未傳送卡機命令");
  // Without a device the zone goes to both controllers and needs no token. Number 5 is within both
  // limits.
  const json one = post("/api/timezone/apply", "idx=5");
  EXPECT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["targets"].size(), 2u);
}

TEST_F(CalendarRoutes, HolidaySaveDeleteAndNationalList) {
  // Setting up the first administrator seeds the year's national holidays; start empty.
  ASSERT_TRUE(db().execute("DELETE FROM attendance_calendar"));
  EXPECT_EQ(get("/api/holiday/national?year=2025")["msg"], "年份不正確");
  const json national = get("/api/holiday/national?year=2026");
  EXPECT_EQ(national["source"], "內建資料");
  EXPECT_EQ(national["items"].size(), 22u);
  EXPECT_EQ(national["workdays"], json::array());

  std::string many;
  // 801 copies of the same date are refused, so the limit of 800 counts lines and not distinct
  // days.
  for (int i = 0; i < 801; ++i) many += "2027-02-01\n";
  EXPECT_EQ(post("/api/holiday/save", "items=" + form_value(many))["msg"], "一次最多 800 天；未儲存");
  EXPECT_EQ(post("/api/holiday/save", "items=")["msg"], "沒有要儲存的日期");
  EXPECT_EQ(post("/api/holiday/save", "items=2027-13-01")["msg"], "日期格式不正確；未儲存");

  // The fake clock's today is 2027-01-01.
  EXPECT_EQ(post("/api/holiday/save", "items=" + form_value("2027-01-01\t元旦\n2027-02-10\t春節")),
            json({{"ok", true}, {"msg", "已儲存在電腦"}}));
  // Without sync_attendance a holiday is stored for access control and the attendance calendar
  // stays empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_calendar"), 0);
  // A calendar entry refused by the attendance side stores nothing at all.
  EXPECT_EQ(post("/api/holiday/save", "kind=shift&shift_id=99&items=2027-03-01")["msg"], "指定班別不存在");
  EXPECT_EQ(post("/api/holiday/save", "kind=holiday&sync_attendance=1&items=" + form_value("2027-03-02\n2027-03-03\t" +
                                                                                          std::string(61, 'x')))["msg"],
            "已儲存在電腦");
  // Two dates from the first save and two from the synchronised one. The refused shift entry for
  // 2027-03-01 added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM holiday_dates"), 4);
  EXPECT_EQ(post("/api/holiday/save", "kind=workday&items=" + form_value("2027-02-10\n2026-12-31")),
            json({{"ok", true}, {"msg", "已儲存（1 天為今日或過去日期，僅保留門禁設定、未改寫考勤歷史）"}}));
  // Making 10 February a workday removes it as a holiday. The other date, 2026-12-31, lies before
  // today, so the attendance side is not rewritten for it, which is the one day the message
  // counts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM holiday_dates WHERE date='2027-02-10'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_calendar WHERE kind='workday' AND date='2027-02-10'"), 1);
  const json list = get("/api/holidays");
  EXPECT_EQ(list["today"], "2027-01-01");
  // The window starts today and covers one year. Of the four holidays, 10 February became a
  // workday, which leaves 1 January and 2 and 3 March.
  EXPECT_EQ(list["window"], json({{"from", "2027-01-01"}, {"to", "2027-12-31"}, {"count", 3}}));
  EXPECT_EQ(list["national_years"], json({2026, 2027}));
  EXPECT_EQ(post("/api/holiday/delete", "sync_attendance=1&dates=2027-03-02,2027-03-03")["ok"], true);
  // The attendance calendar held two synchronised holidays and the workday. The delete took the
  // two holidays, so the workday of 10 February remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_calendar"), 1);
  EXPECT_EQ(post("/api/holiday/delete", "dates=x")["msg"], "日期格式不正確；未變更");
  // Three successful saves and one successful delete. The refused requests in between wrote no
  // audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action IN ('holiday_save','holiday_delete')"), 4);
}

TEST_F(CalendarRoutes, HolidayTableGoesStraightToBothSeries) {
  // The dates are posted out of order on purpose; both controllers must end up with them sorted.
  ASSERT_EQ(post("/api/holiday/save", "items=" + form_value("2027-02-10\n2027-01-05"))["ok"], true);
  EXPECT_EQ(post("/api/holiday/apply", "device=" + form_value(e_))["msg"],
            "指定卡機套用缺少預覽 token；請重新預覽，未連線設備");
  // With no device given, both controllers receive the table and no preview token is asked for.
  const json r = post("/api/holiday/apply", "");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["msg"], "假日表已下載並讀回核對");
  // The E simulator keeps holidays in a table of their own, while the H simulator has them in a
  // 240-byte block of its memory. Both hold month and day without a year.
  e2_.with_state([](sim::SimState& s) {
    EXPECT_EQ(sim::holidays_of_table(s.holidays_e), (std::vector<sim::MonthDay>{{1, 5}, {2, 10}}));
  });
  h3_.with_state([](sim::SimState& s) {
    EXPECT_EQ(sim::holidays_of_block(std::span<const std::uint8_t, 240>(s.memory.data() + sim::kHolidayBlockH, 240)),
              (std::vector<sim::MonthDay>{{1, 5}, {2, 10}}));
  });
  // This direct way of writing leaves no record in device_config_applied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_config_applied"), 0);
}

TEST_F(CalendarRoutes, LiftRoutes) {
  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO lift_cars(name,device_key) VALUES('A 梯',?1)", h_));
  const auto car = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(?1,1,'1F',1),(?1,2,'2F',2)", car));
  person(3, "王", 33);
  person(5, "李", 55);
  // Person 5 may use both floors, which are on relays 1 and 2; person 3 has no floors. The
  // read-back below shows these as 3 (1 + 2) and 0.
  ASSERT_TRUE(c.execute("UPDATE users SET lift_floors='1F,2F' WHERE user_no=5"));
  json r = get("/api/lifts/export?id=" + std::to_string(car));
  EXPECT_EQ(r["name"], "LiftFloor01.txt") << r.dump();
  auto bytes = decode_base64(r["b64"].get<std::string>());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // The first line feed must come right after a carriage return. This fails if the file starts
  // with a bare line feed.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
  // The file is in Big5, so the name is searched for in that encoding; its UTF-8 bytes would not
  // be found.
  const auto li = protocol::encode_big5("A 梯");
  EXPECT_NE(text.find(std::string(li.begin(), li.end())), std::string::npos);

  // The list is out of order and names person 5 twice. It is sorted and reduced to two people, and
  // a list makes from=0 and to=0 acceptable.
  r = post("/api/lifts/write", fmt::format("id={}&from=0&to=0&users=5,3,5", car));
  EXPECT_EQ(r["queued"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "寫入中：2 位用戶…");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_jobs WHERE label='電梯寫入：2 位用戶'"), 1);
  // Both people share one queued item that runs from 3 to 5 and carries the exact list, so person
  // 4 in between is not meant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE kind='lift' AND user_no=3 AND lift_to=5 AND lift_users='3,5'"), 1);
  // Without a list the range itself counts, and it must lie within 1 to 1023. Zero and 1024 test
  // both ends.
  EXPECT_EQ(post("/api/lifts/write", fmt::format("id={}&from=0&to=4", car))["msg"], "範圍要在 1～1023");
  EXPECT_EQ(post("/api/lifts/write", fmt::format("id={}&from=1&to=1024", car))["msg"], "範圍要在 1～1023");
  ASSERT_TRUE(c.execute("INSERT INTO lift_cars(name,device_key) VALUES('B 梯',?1)", e_));
  const auto e_car = c.last_insert_rowid();
  EXPECT_EQ(post("/api/lifts/read", fmt::format("id={}&from=1&to=10", e_car))["msg"],
            "E 系列電梯樓層尚未真機驗證，不能寫入或讀回（設定已存電腦）");
  // Read back 3..12: blocks 0 and 8, and only positions with a person compared.
  h3_.with_state([](sim::SimState& s) { s.memory[0x2500 + 4 * 3] = 0x01; });
  r = post("/api/lifts/read", fmt::format("id={}&from=3&to=12&remember=0", car));
  EXPECT_EQ(r["reads"], 2) << r.dump();
  ASSERT_EQ(r["rows"].size(), 2u) << r.dump();
  // The simulator's memory was changed at 4 × 3 bytes into the floor area, the entry of person 3.
  // The computer has 0 there, so the difference shows.
  EXPECT_EQ(r["rows"][0], json({{"user_no", 3}, {"name", "王"}, {"pc", 0}, {"device", 1}}));
  EXPECT_EQ(r["rows"][1], json({{"user_no", 5}, {"name", "李"}, {"pc", 3}, {"device", 0}}));
  // The second delete of the same id must report a missing lift instead of succeeding again.
  EXPECT_EQ(post("/api/lifts/delete", "id=" + std::to_string(car))["msg"], "已刪除電梯設定；卡機上的樓層資料不會自動清除");
  EXPECT_EQ(post("/api/lifts/delete", "id=" + std::to_string(car))["msg"], "找不到這部電梯，請重新整理");
}

}  // namespace
}  // namespace veko::web

namespace veko::web {
namespace {

// A preview changes nothing, so it must not show up in the audit. The rest covers the zone file,
// which travels as hex text with two digits for each byte.
TEST_F(CalendarRoutes, EditPreviewWritesNoAuditAndTheFileChecksItsLength) {
  const std::string payload = form_value(R"({"op":"save","preview":true,"token":"x","zones":[],"editors":[]})");
  (void)post("/api/timezones/edit", "payload=" + payload);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='timezones_edit'"), 0);
  EXPECT_EQ(post("/api/timezones/edit", "payload=nope")["ok"], false);
  // 3838 digits are 1919 bytes, one short of the required 1920.
  const std::string short_hex = form_value(json({{"op", "import"}, {"hex", std::string(3838, '0')}}).dump());
  EXPECT_EQ(post("/api/timezones/file", "payload=" + short_hex)["msg"],
            ".ZON 長度應為 1920 位元組（64 × 30），請選原廠時段檔");
  // 3840 digits are exactly 1920 bytes, or 64 records of 30. With all of them zero the file is
  // accepted and yields no zones to edit.
  const std::string empty = form_value(json({{"op", "import"}, {"hex", std::string(3840, '0')}}).dump());
  EXPECT_EQ(post("/api/timezones/file", "payload=" + empty)["snapshot"]["editors"], json::array());
  const json exported = post("/api/timezones/file", "payload=" + form_value(R"({"op":"export"})"));
  // The export has the full length even though this test saved no zone, so its size does not
  // depend on how many zones exist.
  EXPECT_EQ(exported["hex"].get<std::string>().size(), 3840u);
  EXPECT_EQ(post("/api/timezones/file", "payload=" + form_value(R"({"op":"x"})"))["msg"], "檔案操作無效");
}

}  // namespace
}  // namespace veko::web
