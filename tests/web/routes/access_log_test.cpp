// The event feed, the access log and its workbook through the real local router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "db/open.h"
#include "support/http/route_fixture.h"
#include "support/libreoffice.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Checks that the event feed, the access log, the report and the workbook export draw on both
// roveva_events and door_commands, and that what a caller sees depends on the account. SetUp
// stores three events and one command, and the expected counts and orders in the tests rest on
// those four records. An account without log.all is limited to the person linked to it and is
// refused when there is none. Exports are also checked for their audit rows and their size limit.
class AccessLog : public test::RouteTest {  // 2027-01-01 08:00 local
 protected:

  void SetUp() override {
    // The second event has no created_at, and the third has no event name and no person, so the
    // fallbacks for time and label are exercised. The command at 08:30 falls between the first two
    // events.
    exec("INSERT INTO users(user_no,name,card_tag) VALUES(5,'王小明',1001),(6,'李大華',1002);"
         "INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,card_tag,card_display,"
         "name_snapshot,device_name_snapshot,source_device,device_direction_snapshot,created_at) VALUES"
         "(1,'2026-03-01 08:00:00',11,'允許｜刷卡',5,1001,'1001','王小明','大門','10.0.0.5:1621@1','in',"
         "'2026-03-01 08:00:01'),"
         "(1,'2026-03-01 09:00:00',11,'允許｜刷卡',6,1002,'1002','李大華','大門','10.0.0.5:1621@1','out',NULL),"
         "(1,'2026-03-02 10:00:00',75,'',0,0,'','','大門','10.0.0.5:1621@1','', '2026-03-02 10:00:00');"
         "INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,device_name_snapshot,user_no,state,"
         "created_at) VALUES('10.0.0.5:1621@1',1,'1',1,'boss','大門',0,'confirmed','2026-03-01 08:30:00');");
  }
  // A clerk who may use the access pages but not see everyone's records.
  test::SignedClient clerk(std::optional<int> linked) {
    // The account is given roveva while log.all is withheld, which is what makes it a limited
    // caller.
    auto c = test::sign_in_account(server_, "clerk", {"roveva"}, {"log.all"});
    // With no value the account stays without a linked person.
    if (linked)
      exec(fmt::format("INSERT INTO auth_account_people(account_id,user_no) SELECT id,{} FROM auth_accounts "
                       "WHERE username='clerk'",
                       *linked));
    return c;
  }
};

TEST_F(AccessLog, EventFeedMergesCommandsAndEventsNewestFirst) {
  auto r = admin_.get("/api/events");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  json feed = json::parse(r.body);
  ASSERT_TRUE(feed.is_array());
  ASSERT_EQ(feed.size(), 4u) << feed.dump();
  // Newest first: the event of March 2, then 09:00, the command at 08:30 and the event at 08:00.
  EXPECT_EQ(feed[0]["func_code"], 75);
  // The stored event name is empty, so the feed supplies a general label.
  EXPECT_EQ(feed[0]["event"], "其他事件");
  // The event without created_at is placed by its event time, after the command.
  EXPECT_EQ(feed[1]["time"], "2026-03-01 09:00:00");
  // Card 1002 belongs to a registered user.
  EXPECT_EQ(feed[1]["card_assigned"], true);
  EXPECT_EQ(feed[2]["origin"], "system");
  // A command has no function code or card, so the feed gives null for one and a dash for the
  // other.
  EXPECT_EQ(feed[2]["func_code"], nullptr);
  EXPECT_EQ(feed[2]["card"], "—");
  EXPECT_EQ(feed[3]["user_no"], 5);

  // 150 of each still answer 100 items.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
       "INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,source_device,created_at) "
       "SELECT 1,'2026-04-01 08:00:00',11,'允許｜刷卡',5,'10.0.0.5:1621@1','2026-04-01 08:00:00' FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
       "INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,state,created_at) "
       "SELECT '10.0.0.5:1621@1',1,'1',1,'boss','confirmed','2026-04-01 09:00:00' FROM n;");
  // Over 300 records exist by now; the limit applies to the merged feed, not to events and
  // commands separately.
  EXPECT_EQ(json::parse(admin_.get("/api/events").body).size(), 100u);
}

TEST_F(AccessLog, LimitedCallersSeeOnlyTheirLinkedPosition) {
  // Starts without a link, so even the pages that the roveva permission opens must refuse.
  auto unlinked = clerk(std::nullopt);
  for (const char* path : {"/api/roveva/log", "/api/roveva/log/xlsx", "/api/roveva/log/options",
                           "/api/roveva/log/snapshots?origin=card&event_id=1", "/api/events",
                           "/api/reports/roveva"}) {
    auto r = unlinked.get(path);
    EXPECT_EQ(r.status, "403 Forbidden") << path;
    EXPECT_EQ(json::parse(r.body).value("msg", ""), "這個帳號沒有可查看的進出紀錄") << path;
  }
  // The link is added while the clerk is signed in, and the same client sees its effect on the
  // next request.
  exec("INSERT INTO auth_account_people(account_id,user_no) SELECT id,6 FROM auth_accounts WHERE username='clerk'");
  // Asks for person 5 but gets person 6: the link overrides the filter instead of combining with
  // it to give nothing.
  json page = json::parse(unlinked.get("/api/roveva/log?user_no=5").body);
  ASSERT_EQ(page["rows"].size(), 1u) << page.dump();
  EXPECT_EQ(page["rows"][0]["name"], "李大華");
  json feed = json::parse(unlinked.get("/api/events").body);
  ASSERT_EQ(feed.size(), 1u) << feed.dump();
  EXPECT_EQ(feed[0]["user_no"], 6);
  EXPECT_EQ(json::parse(unlinked.get("/api/reports/roveva").body)["rows"].size(), 1u);
  json options = json::parse(unlinked.get("/api/roveva/log/options").body);
  // The filter options are limited too, so they do not reveal departments or other people.
  EXPECT_EQ(options["departments"], json::array());
  ASSERT_EQ(options["people"].size(), 1u);
  EXPECT_EQ(options["people"][0]["user_no"], 6);

  EXPECT_EQ(json::parse(admin_.get("/api/roveva/log?user_no=5").body)["rows"].size(), 1u);
  // The administrator's report counts the door command along with the three events.
  EXPECT_EQ(json::parse(admin_.get("/api/reports/roveva").body)["rows"].size(), 4u);
  // An invalid origin is refused with 403 even for the administrator, so the message is what tells
  // this case from a missing permission.
  auto bad = admin_.get("/api/roveva/log/snapshots?origin=door&event_id=1");
  EXPECT_EQ(bad.status, "403 Forbidden");
  EXPECT_EQ(json::parse(bad.body).value("msg", ""), "事件參數無效");
}

TEST_F(AccessLog, WorkbookColumnsNameAndLibreOfficeReadsItBack) {
  // The unknown column is dropped and the repeated name is kept once, leaving four columns in the
  // requested order. The equal from and to dates take in the whole day, hence three records.
  auto r = admin_.get("/api/roveva/log/xlsx?from=2026-03-01&to=2026-03-01&cols=name,bogus,name,seq,direction,"
                      "result&desc=%E5%A4%A7%E9%96%80");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  json file = json::parse(r.body);
  ASSERT_EQ(file.value("ok", false), true) << r.body;
  EXPECT_EQ(file["name"], "進出紀錄_20260301.xlsx");
  EXPECT_EQ(file["count"], 3);
  // Read before the next two exports, which would add audit rows of their own. The desc text is
  // recorded as the target.
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='roveva_log_export'"), "大門 3 筆");
  // A range puts both dates in the file name, while a single day above gave one.
  EXPECT_EQ(json::parse(admin_.get("/api/roveva/log/xlsx?from=2026-03-01&to=2026-03-31").body)["name"],
            "進出紀錄_20260301-20260331.xlsx");
  EXPECT_EQ(json::parse(admin_.get("/api/roveva/log/xlsx?lang=en").body)["name"], "roveva-log.xlsx");

  // Only the read-back needs LibreOffice, so the checks above still run where it is missing.
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  test::TempDir dir;
  const auto bytes = decode_base64(file["b64"].get<std::string>()).value();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // LibreOffice opens it.
  std::ofstream(dir.path() / "log.xlsx", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::string error;
  auto csv = test::libreoffice_sheets_csv(dir.path() / "log.xlsx", dir.path(), &error);
  ASSERT_TRUE(csv) << error;
  ASSERT_EQ(csv->size(), 1u);
  // Rows run oldest first, unlike the feed. The title fills one cell, and the three commas are the
  // other columns. The command row shows its actor as the name and leaves direction and result
  // empty.
  EXPECT_EQ(csv->begin()->second,
            "進出紀錄　查詢條件：大門　匯出：2027-01-01 08:00 boss,,,\n"
            "姓名,流水號,方向,結果\n"
            "王小明,1,進,通過\n"
            "boss（管理者）,2,,\n"
            "李大華,3,出,通過\n");
}

TEST_F(AccessLog, ExportStopsAboveOneHundredThousandRecords) {
  // The rows from SetUp are removed so that exactly 100000 records remain, the largest export
  // allowed.
  exec("DELETE FROM roveva_events; DELETE FROM door_commands;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
       "INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,source_device,created_at) "
       "SELECT 1,'2026-05-01 08:00:00',11,'允許｜刷卡',5,'10.0.0.5:1621@1','2026-05-01 08:00:00' FROM n;");
  json all = json::parse(admin_.get("/api/roveva/log/xlsx").body);
  EXPECT_EQ(all.value("count", 0), 100000) << all.value("msg", "");
  // One door command brings the total to 100001, which shows that events and commands count
  // towards the same limit.
  exec("INSERT INTO door_commands(device_key,node,door,actor_id,actor_name,state,created_at) "
       "VALUES('10.0.0.5:1621@1',1,'1',1,'boss','confirmed','2026-05-01 09:00:00')");
  json over = json::parse(admin_.get("/api/roveva/log/xlsx").body);
  EXPECT_EQ(over.value("msg", ""),
            "符合條件的紀錄有 100001 筆，超過單次匯出上限 100000 筆，請縮小日期範圍或加上篩選。");
  // Only the first export is audited; the refused one leaves no row.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='roveva_log_export'"), "1");
}

}  // namespace
}  // namespace veko::web
