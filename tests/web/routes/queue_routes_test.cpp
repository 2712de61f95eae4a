// The collection, queue and link-monitor routes through the real local router on a
// loopback listener.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/route_fixture.h"
#include "support/simulator/records.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Seeds rows with SQL, calls the routes over HTTP as the administrator or a lesser account, and
// reads the tables back to see what changed. The tests cover the polling intervals, the ingestion
// report, the choice of receipts to isolate, the release of a held controller and the link
// monitor. Receipts are stored as raw frames built by the simulator, so the station, event and
// time that the routes report have to be decoded from the bytes. Refused requests are followed by
// a check of the tables where a partial write could go unnoticed.
class QueueRoutes : public test::RouteTest {  // the clock at 2027-01-01
 protected:
  // Each call opens its own connection to the server's database file; value() throws if that
  // fails.
  db::Connection db() { return db::open_database(server_.database_path()).value(); }
  // This name hides the base class's get, so the call has to be qualified.
  json get(std::string_view target) { return RouteTest::get(admin_, target); }
  // A reply holding an event of `code` from station `node` on `day` 2000+year.
  void add_receipt(int id, const std::string& device, int asked, std::uint8_t node,
                   std::uint8_t code, sim::ClockReading at, const std::string& state,
                   const std::string& detail) {
    // The clock reading is year since 2000, month, day, hour, minute, second and weekday, counted
    // from Sunday as 1. So {26, 12, 1, 8, 0, 0, 3} is Tuesday 2026-12-01 08:00:00.
    sim::EventRecord e;
    e.code = code, e.node = node, e.at = at;
    const auto frame = sim::wire::short_frame(0x00, code, sim::event_data(e));
    auto c = db();
    // The station asked goes into its own column, while the answering station exists only inside
    // the frame. Passing different numbers for the two makes a receipt from the wrong station.
    auto r = c.execute(
        "INSERT INTO event_receipts(id,source_device,requested_node,raw_frame,parser_version,state,"
        "detail) VALUES(?1,?2,?3,?4,1,?5,?6)",
        id, device, asked, db::Blob{frame}, state, detail);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(QueueRoutes, CollectionIntervalsAreCheckedSavedAndAudited) {
  json start = get("/api/collection/settings");
  EXPECT_EQ(start, json::parse(
                       R"({"ok":true,"idle_poll_ms":1500,"branch_idle_poll_ms":3000,"has_branches":false})"));
  // 499 and 30001 lie just outside the range, whose two ends are accepted further down. Text that
  // is empty or not a number gets a different message, and so does a branch value sent without the
  // idle value.
  struct Case {
    const char* form;
    const char* status;
    const char* msg;
  } refused[] = {
      {"idle_poll_ms=499", "400 Bad Request", "輪詢間隔須介於 500 至 30000 毫秒"},
      {"idle_poll_ms=30001", "400 Bad Request", "輪詢間隔須介於 500 至 30000 毫秒"},
      {"idle_poll_ms=", "400 Bad Request", "請選擇有效的收取間隔"},
      {"idle_poll_ms=fast", "400 Bad Request", "請選擇有效的收取間隔"},
      {"branch_idle_poll_ms=2000", "400 Bad Request", "請選擇有效的收取間隔"},
      {"idle_poll_ms=2000&branch_idle_poll_ms=x", "400 Bad Request", "請選擇有效的收取間隔"},
      // A valid idle value with a refused branch value saves neither.
      {"idle_poll_ms=2000&branch_idle_poll_ms=40000", "400 Bad Request",
       "輪詢間隔須介於 500 至 30000 毫秒"},
  };
  for (const auto& c : refused) {
    auto r = admin_.post("/api/collection/settings", c.form);
    EXPECT_EQ(r.status, c.status) << c.form;
    EXPECT_EQ(json::parse(r.body).value("msg", ""), c.msg) << c.form;
  }
  // The pattern matches any setting whose key has this ending, so a refused request that stored
  // either interval would be counted.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key LIKE '%idle_poll_ms'"), "0");

  auto saved = admin_.post("/api/collection/settings", "idle_poll_ms=2000");
  EXPECT_EQ(json::parse(saved.body).value("msg", ""), "事件收取間隔已儲存；有事件時仍會立即連續收取");
  // The audit target holds the old and new values. The old one is the default 1500, although no
  // row had been stored for it.
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='collection_poll_interval_save'"),
            "1500->2000 saved");
  admin_.post("/api/collection/settings", "idle_poll_ms=500&branch_idle_poll_ms=30000");
  // There are two audit rows for this action by now, so the newest is picked. The branch part
  // appears because this request sent a branch value.
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='collection_poll_interval_save' "
                "ORDER BY id DESC LIMIT 1"),
            "2000->500 branch 3000->30000");
  // A stored value out of range reads as the default.
  exec("UPDATE app_settings SET value='30001' WHERE key='event_idle_poll_ms';"
       "INSERT INTO branches(id,name,created_at) VALUES(1,'台中',0)");
  // Only the out-of-range idle value falls back; the stored branch value of 30000 stays, and the
  // inserted branch turns has_branches on.
  EXPECT_EQ(get("/api/collection/settings"),
            json::parse(R"({"ok":true,"idle_poll_ms":1500,"branch_idle_poll_ms":30000,"has_branches":true})"));

  auto viewer = test::sign_in_account(server_, "clerk", {"roveva"});
  // 1000 is a valid interval, so the refusal comes from the account's rights and not from the
  // value.
  auto denied = viewer.post("/api/collection/settings", "idle_poll_ms=1000");
  EXPECT_EQ(denied.status, "403 Forbidden") << denied.body;
}

TEST_F(QueueRoutes, IngestionStatusReportsReceiptsHoldsAndTheFailedBackup) {
  json empty = get("/api/ingestion");
  EXPECT_EQ(empty, json::parse(R"({"ok":true,"mode":"continuous","pending":0,"blocked":0,"discarded_recent":0,
    "warnings":[],"receipts":[],"transport":[],"queue_model":{"enabled":true,"confirmed":0,"holds":[]}})"));

  // One receipt of each kind: parsed, rejected because station 3 answered when station 1 was
  // asked, and received but not yet handled. The report leaves the parsed one out of its list,
  // counts the rejected one as blocked and the received one as pending.
  add_receipt(1, "10.0.0.5:1621@1", 1, 1, 11, {26, 12, 1, 8, 0, 0, 3}, "parsed", "");
  add_receipt(2, "10.0.0.5:1621@1", 1, 3, 24, {20, 1, 1, 8, 0, 0, 4}, "rejected", "source_mismatch");
  add_receipt(3, "10.0.0.6:1621@1", 1, 1, 11, {26, 12, 1, 8, 0, 0, 3}, "received", "");
  exec("INSERT INTO queue_holds(device,reason,held_at) VALUES('10.0.0.5:1621@1','receipt_not_verified','t1'),"
       "('10.0.0.6:1621@1','advance_not_proven','t2');"
       "INSERT INTO scheduled_backup_runs(run_date,status,detail) VALUES('2026-12-30','failed','磁碟已滿'),"
       "('2026-12-31','running','');"
       "INSERT INTO event_collection_notices(source_device,kind,detail) VALUES('10.0.0.6:1621@1','save_failed','disk');");
  json s = get("/api/ingestion");
  EXPECT_EQ(s["pending"], 1);
  EXPECT_EQ(s["blocked"], 1);
  ASSERT_EQ(s["receipts"].size(), 2u) << s.dump();
  EXPECT_EQ(s["receipts"][0]["receipt_id"], 2);
  EXPECT_EQ(s["receipts"][0]["bytes"], 27);
  // The stored reason is receipt_not_verified; the report gives the more exact cause, taken from
  // this controller's rejected receipt. The other hold keeps its reason as stored.
  EXPECT_EQ(s["queue_model"]["holds"][0]["reason"], "receipt_source_mismatch");
  EXPECT_EQ(s["queue_model"]["holds"][1]["reason"], "advance_not_proven");
  // One warning is the collection notice, the other the failed backup of 12-30. The run of 12-31
  // is still marked running, and that does not clear the failure.
  ASSERT_EQ(s["warnings"].size(), 2u) << s.dump();
  EXPECT_EQ(s["warnings"][1], json::parse(R"({"device":"資料備份","kind":"backup_failed","detail":"磁碟已滿",
    "last_seen":"2026-12-30","seen_count":1})"));

  // A later successful run removes the warning.
  exec("UPDATE scheduled_backup_runs SET status='ok' WHERE run_date='2026-12-31'");
  EXPECT_EQ(get("/api/ingestion")["warnings"].size(), 1u);
}

TEST_F(QueueRoutes, IsolationCandidatesAreOldPowerRestoresOfAnotherStation) {
  const std::string key = "10.0.0.5:1621@1";
  // Receipt 2 meets every condition. The other four each miss exactly one: too recent, sent by the
  // asked station, another event, or a controller that is not held. The age limit lies between
  // 1,824 and 1,826 days before the fixture's date.
  exec("INSERT INTO queue_holds(device,reason) VALUES('10.0.0.5:1621@1','receipt_not_verified')");
  add_receipt(1, key, 1, 3, 24, {22, 1, 3, 8, 0, 0, 2}, "rejected", "source_mismatch");  // 1,824 days
  add_receipt(2, key, 1, 3, 24, {22, 1, 1, 23, 59, 59, 7}, "rejected", "source_mismatch");  // 1,826 days
  add_receipt(3, key, 1, 1, 24, {20, 1, 1, 8, 0, 0, 4}, "rejected", "source_mismatch");  // the asked station
  add_receipt(4, key, 1, 3, 11, {20, 1, 1, 8, 0, 0, 4}, "rejected", "source_mismatch");  // not a power restore
  add_receipt(5, "10.0.0.6:1621@1", 1, 3, 24, {20, 1, 1, 8, 0, 0, 4}, "rejected", "source_mismatch");  // not held
  json c = get("/api/ingestion/isolation-candidates");
  // node is the station that was asked, and source_node is the one read from the frame.
  EXPECT_EQ(c, json::parse(R"({"ok":true,"receipts":[{"id":2,"device":"10.0.0.5:1621@1","node":1,
    "source_node":3,"time":"2022-01-01 23:59:59","event":"設備｜電源恢復"}]})"));

  // The devices right alone does not open this list.
  auto plain = test::sign_in_account(server_, "watcher", {"devices"});
  EXPECT_EQ(plain.get("/api/ingestion/isolation-candidates").status, "403 Forbidden");
}

TEST_F(QueueRoutes, ResolveReleasesAHeldControllerWithAnAuditRow) {
  exec("INSERT INTO queue_sessions(id,device,epoch,state) VALUES(1,'10.0.0.5:1621@1','E-1','blocked');"
       "INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame,state,reason,"
       "send_started) VALUES(1,1,'10.0.0.5:1621@1','E-1',4,x'01','uncertain','advance_not_proven',1);"
       "INSERT INTO queue_holds(device,reason) VALUES('10.0.0.5:1621@1','advance_not_proven');");
  // Folds the four facts into one string: the advance's state and reason, the session's state, the
  // number of holds and the number of audit rows. The subqueries without a count rely on there
  // being one advance and one session.
  const std::string state_sql =
      "SELECT (SELECT state||':'||reason FROM queue_advances)||' '||(SELECT state FROM queue_sessions)||' '||"
      "(SELECT COUNT(*) FROM queue_holds)||' '||(SELECT COUNT(*) FROM auth_audit WHERE action='queue_resolve')";

  auto other = admin_.post("/api/queue/resolve", "device=10.0.0.9%3A1621%401");
  EXPECT_EQ(other.body, R"({"ok":false,"msg":"此設備目前沒有暫停"})");
  // A request for a controller without a hold leaves the held one as it was and writes no audit
  // row.
  EXPECT_EQ(one(state_sql), "uncertain:advance_not_proven blocked 1 0");

  auto done = admin_.post("/api/queue/resolve", "device=10.0.0.5%3A1621%401");
  EXPECT_EQ(json::parse(done.body).value("msg", ""),
            "已恢復收取：下一輪會重新讀取最舊事件；重複讀到的事件不會重複入庫");
  // Releasing gives up the uncertain removal but keeps its old reason behind a prefix, closes the
  // session, deletes the hold and writes one audit row.
  EXPECT_EQ(one(state_sql), "abandoned:manual_resolved:advance_not_proven closed 0 1");

  // A controller without a hold keeps its running session and its removal in flight.
  exec("UPDATE queue_sessions SET state='active'; UPDATE queue_advances SET state='inflight',reason='';");
  auto again = admin_.post("/api/queue/resolve", "device=10.0.0.5%3A1621%401");
  EXPECT_EQ(again.body, R"({"ok":false,"msg":"此設備目前沒有暫停"})");
  // Nothing follows the colon because the reason was emptied above. The audit count of 1 comes
  // from the first release, so the refused one added nothing.
  EXPECT_EQ(one(state_sql), "inflight: active 0 1");
}

TEST_F(QueueRoutes, IsolateChecksTheRightBeforeTheReceiptNumber) {
  auto plain = test::sign_in_account(server_, "watcher", {"devices"});
  // Both accounts send the same unusable number, so the different answers show which check comes
  // first. An account without the right learns nothing about the number.
  auto refused = plain.post("/api/queue/isolate", "receipt_id=x");
  EXPECT_EQ(refused.status, "403 Forbidden");
  EXPECT_EQ(json::parse(refused.body).value("msg", ""), "需要管理者權限");
  EXPECT_EQ(admin_.post("/api/queue/isolate", "receipt_id=x").body, R"({"ok":false,"msg":"收據編號無效"})");
}

TEST_F(QueueRoutes, TransportMonitorListsEveryControllerWithItsPollCounts) {
  // The first door gets polls from 1, 2 and 30 hours ago, the second one poll row but no health or
  // clock row, and the retired door none of these. Each gap in the reply below traces back to a
  // row left out here.
  exec("INSERT INTO configured_devices(device_key,address,node,name,area) VALUES"
       "('10.0.0.5:1621@1','10.0.0.5:1621',1,'大門','A'),('10.0.0.6:1621@2','10.0.0.6:1621',2,'後門','A');"
       "INSERT INTO configured_devices(device_key,address,node,name,area,retired_at) VALUES"
       "('10.0.0.7:1621@1','10.0.0.7:1621',1,'舊門','B','2026-01-01 00:00:00');"
       "INSERT INTO event_transport_health(source_device,state,failures,checked_at) VALUES"
       "('10.0.0.5:1621@1','transport_error',3,'2026-12-31 23:00:00');"
       "INSERT INTO device_clock(device_key,drift,device_time) VALUES('10.0.0.5:1621@1',-2,'t');"
       "INSERT INTO device_poll_stats(source_device,bucket,ok,fail,drops) VALUES"
       "('10.0.0.5:1621@1',datetime('now','-1 hours'),10,2,1),('10.0.0.5:1621@1',datetime('now','-2 hours'),5,0,0),"
       "('10.0.0.5:1621@1',datetime('now','-30 hours'),100,100,100),('10.0.0.6:1621@2',datetime('now'),7,0,0);");
  // An hours value that is not a number is not refused; a default window is used, which takes in
  // the 2-hour row and leaves out the 30-hour one.
  json m = get("/api/devices/overview?hours=x");
  ASSERT_EQ(m["devices"].size(), 3u) << m.dump();
  EXPECT_EQ(m["monitor_at"], "2026-12-31 23:00:00");
  // Area, then name by its bytes: 大門 before 後門.
  const json& front = m["devices"][0];
  // In UTF-8, 大 is E5 A4 A7 and 後 is E5 BE 8C, so the second byte decides the order.
  EXPECT_EQ(front["key"], "10.0.0.5:1621@1");
  EXPECT_EQ(front["link"], "transport_error");
  EXPECT_EQ(front["drift"], -2);
  // The two rows inside the window add up: 10+5 good polls, 2+0 failures and 1+0 drops.
  EXPECT_EQ(fmt::format("{} {} {}", front["poll_ok"].get<int>(), front["poll_fail"].get<int>(),
                        front["poll_drops"].get<int>()),
            "15 2 1");
  const json& back = m["devices"][1];
  // Without a health row the link is null, meaning unknown, while the failure count is still 0;
  // drift is null for want of a clock row.
  EXPECT_EQ(back["link"], nullptr);
  EXPECT_EQ(back["failures"], 0);
  EXPECT_EQ(back["drift"], nullptr);
  EXPECT_EQ(back["poll_ok"], 7);
  EXPECT_EQ(m["devices"][2]["retired_at"], "2026-01-01 00:00:00");
  // Retired controllers stay in the list, and one without poll rows counts 0, not null.
  EXPECT_EQ(m["devices"][2]["poll_ok"], 0);
  // A 48-hour window also takes in the 30-hour row: 10+5+100 = 115.
  EXPECT_EQ(get("/api/devices/overview?hours=48")["devices"][0]["poll_ok"], 115);

  auto cleared = admin_.post("/api/devices/loss/clear", "device=10.0.0.5%3A1621%401");
  EXPECT_EQ(json::parse(cleared.body).value("msg", ""), "損失率統計已清除，從現在重新計算");
  // Clearing one controller removes its rows of any age, including the 30-hour one, and leaves the
  // other controller's row.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(source_device) FROM device_poll_stats"), "10.0.0.6:1621@2");
  // With no device named, the statistics of every controller are cleared.
  admin_.post("/api/devices/loss/clear", "");
  EXPECT_EQ(one("SELECT COUNT(*) FROM device_poll_stats"), "0");
  // Unlike the release of a hold, clearing these counts leaves no audit row.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action LIKE '%loss%'"), "0");
}

}  // namespace
}  // namespace veko::web
