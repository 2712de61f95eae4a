// The fingerprint routes through the real local router, with E controllers and
// their fingerprint memory simulated on 127.0.0.7 and 127.0.0.8.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "server/transport.h"
#include "support/http/route_fixture.h"
#include "support/simulator/controller_sim.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Each test gets three running controllers that are already configured, and people in four states
// of readiness. The simulators only supply the device side; requests go through the router, and
// results are read back from the database or the simulators.
class FingerprintRoutes : public test::RouteTest {
 protected:
  sim::ControllerSim a_{sim::Series::E, 1, "127.0.0.7"};
  sim::ControllerSim b_{sim::Series::E, 1, "127.0.0.8"};
  sim::ControllerSim plain_{sim::Series::E, 1, "127.0.0.9"};  // no Fingerprint 9000

  void SetUp() override {
    // The simulators start first because their addresses become part of the device keys inserted
    // below.
    for (auto* s : {&a_, &b_, &plain_}) ASSERT_TRUE(s->start());
    for (auto* s : {&a_, &b_}) s->with_state([](sim::SimState& st) { sim::set_biometric(st, 1, 0); });
    plain_.with_state([](sim::SimState& st) { sim::set_biometric(st, 0, 0); });
    for (auto* s : {&a_, &b_, &plain_})
      exec(fmt::format("INSERT INTO configured_devices(device_key,address,node,name) VALUES('{0}@1','{0}',1,'{0}')",
                       s->address()));
    // 5 ready, 6 card changed since its templates were saved, 7 without a card, 8 never saved.
    exec("INSERT INTO users(user_no,name,card_tag) VALUES(5,'甲',1005),(6,'乙',2006),(7,'丙',0),(8,'丁',1008);"
         "INSERT INTO biometric_vault(user_no,card_tag,source_device,template_blob,record_lengths) VALUES"
         "(5,1005,'x',x'0102',2),(6,1006,'x',x'0102',2);");
  }
  // Must build the same text as the device_key inserted in SetUp, since the routes look
  // controllers up by it.
  std::string key(const sim::ControllerSim& s) { return s.address() + "@1"; }
  std::string targets() { return "targets=" + key(a_) + "," + key(b_); }
};

TEST_F(FingerprintRoutes, PreflightCountsAndRefusals) {
  // The empty entries between and after the commas are ignored, leaving four people. Four people
  // on two targets make 8 operations; only person 5 is ready, which gives 2 ready and 6 skipped.
  // Issues are listed once per person, not once per target.
  json p = post("/api/fingerprint/batch/preflight", "users=5,,6,7,8,&" + targets());
  EXPECT_EQ(p, json::parse(R"({"ok":true,"people":4,"targets":2,"operations":8,"ready":2,"skipped":6,
    "issues":["位置 #6：卡號已變更，請重新讀取來源範本","位置 #7：人員沒有有效卡號","位置 #8：尚未保存來源範本"]})"));

  // Both lists go one past their limit, 10,001 people and 33 targets. Most of these people and all
  // of these controllers are absent from the database, so the expected messages also fix the order
  // of checks: the size is refused before any entry is looked up.
  std::string many = "users=";
  for (int i = 1; i <= 10001; ++i) many += std::to_string(i) + ",";
  std::string many_targets = "targets=";
  for (int i = 1; i <= 33; ++i) many_targets += fmt::format("10.0.0.{}:1621@1,", i);
  struct Case {
    std::string form, msg;
  } refused[] = {
      {targets(), "請選擇人員"},
      {"users=5", "請選擇目標卡機"},
      {"users=5,x&" + targets(), "人員清單格式無效"},
      {"users=5,5&" + targets(), "人員清單有重複用戶位置"},
      {many + "&" + targets(), "請選擇 1～10,000 位人員"},
      {"users=5&" + many_targets, "請選擇 1～32 台目標卡機"},
      {"users=5&targets=" + key(a_) + "," + key(a_), "目標卡機清單有重複項目"},
      {"users=5&targets=" + key(plain_), fmt::format("卡機 {} 不是 Fingerprint 9000", key(plain_))},
      {"users=5&targets=10.0.0.1:1621@1", "卡機已停用或不在使用清單"},
  };
  // The form with 10,001 people is about 49,000 characters long, so only its start is printed on
  // failure.
  for (const auto& c : refused)
    EXPECT_EQ(post("/api/fingerprint/batch/preflight", c.form).value("msg", ""), c.msg) << c.form.substr(0, 60);
  // SetUp does not fill this column. The type is expected there even for plain_, whose own request
  // was refused.
  EXPECT_EQ(one("SELECT biometric FROM configured_devices WHERE device_key='" + key(plain_) + "'"), "none");
  EXPECT_EQ(one("SELECT biometric FROM configured_devices WHERE device_key='" + key(a_) + "'"), "fp");
}

TEST_F(FingerprintRoutes, BatchCreateStoresItemsSkipsAndAuditTogether) {
  // Skipped people are stored as items too, with their reason, so three people on two targets give
  // six rows. They are ordered by target and then by person.
  json made = post("/api/fingerprint/batch/create", "users=5,6,7&" + targets());
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  EXPECT_EQ(made["preflight"]["ready"], 2);
  const std::string job = std::to_string(made["id"].get<int>());
  EXPECT_EQ(one("SELECT group_concat(user_no||':'||state||':'||msg,' | ') FROM (SELECT * FROM fingerprint_job_items "
                "WHERE job_id=" + job + " ORDER BY id)"),
            "5:queued: | 6:skipped:卡號已變更，請重新讀取來源範本 | 7:skipped:人員沒有有效卡號，未派送 | "
            "5:queued: | 6:skipped:卡號已變更，請重新讀取來源範本 | 7:skipped:人員沒有有效卡號，未派送");
  EXPECT_EQ(one("SELECT label FROM fingerprint_jobs WHERE id=" + job), "批次派送 · 3 位 × 2 台");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='fingerprint_batch_create'"),
            "job=" + job + ";people=3;targets=2");

  // Person 5 still has a queued item for this target, so a second batch for the same pair is
  // refused.
  EXPECT_EQ(post("/api/fingerprint/batch/create", "users=5&targets=" + key(a_)).value("msg", ""),
            fmt::format("位置 #5 在目標 {} 有未完成工作，請先處理既有批次", key(a_)));
  // Person 7 has no card and person 8 no saved template. With nothing ready, no job is created;
  // the job list below still holds one.
  EXPECT_EQ(post("/api/fingerprint/batch/create", "users=7,8&" + targets()).value("msg", ""),
            "沒有可派送項目；請先保存範本並確認人員卡號");

  // Out-of-range paging is corrected rather than refused: limit 0 returns one item and offset -3
  // starts at the first, while the total still counts all six.
  json items = json::parse(admin_.get("/api/fingerprint/batch/items?id=" + job + "&limit=0&offset=-3").body);
  EXPECT_EQ(items["total"], 6);
  ASSERT_EQ(items["items"].size(), 1u);
  EXPECT_EQ(items["items"][0]["name"], "甲");
  json jobs = json::parse(admin_.get("/api/fingerprint/batch/jobs").body);
  ASSERT_EQ(jobs["jobs"].size(), 1u);
  // The six items split into two queued ones for person 5 and four skipped ones for persons 6 and
  // 7.
  EXPECT_EQ(jobs["jobs"][0]["active"], 2);
  EXPECT_EQ(jobs["jobs"][0]["skipped"], 4);

  EXPECT_EQ(post("/api/fingerprint/batch/cancel", "id=" + job).value("msg", ""), "已取消 2 筆尚未送出的項目");
  // Cancelling again is not an error; it finds nothing left to cancel and reports 0.
  EXPECT_EQ(post("/api/fingerprint/batch/cancel", "id=" + job).value("msg", ""), "已取消 0 筆尚未送出的項目");
  json again = post("/api/fingerprint/batch/reconcile", "id=" + job);
  EXPECT_EQ(again.value("msg", ""), "已排入 4 筆讀回確認；核對為空的目標才會安全重試");
  // Verified items need no further read-back, so the same request now finds nothing to queue.
  exec("UPDATE fingerprint_job_items SET state='verified' WHERE job_id=" + job);
  EXPECT_EQ(post("/api/fingerprint/batch/reconcile", "id=" + job).value("msg", ""), "沒有需要重新讀回的項目");
  EXPECT_EQ(post("/api/fingerprint/batch/reconcile", "id=x").value("msg", ""), "批次編號無效");
}

TEST_F(FingerprintRoutes, CaptureWaitsForTheOpenItemAndVaultDeleteLikewise) {
  // This leaves an open item for person 5. Until it is closed, another capture, a batch that would
  // send the template and the deletion of the saved template are all refused, each with its own
  // message.
  json first = post("/api/fingerprint/capture", "source=" + key(a_) + "&users=5");
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["msg"], "已建立來源讀取與保存工作：1 位人員");
  EXPECT_EQ(post("/api/fingerprint/capture", "source=" + key(a_) + "&users=5").value("msg", ""),
            "位置 #5 有尚未完成的指紋批次；請先處理既有工作");
  EXPECT_EQ(post("/api/fingerprint/batch/create", "users=5&targets=" + key(b_)).value("msg", ""),
            "位置 #5 的來源範本仍在讀取；請等讀取保存完成後再派送");
  EXPECT_EQ(post("/api/fingerprint/vault/delete", "user_no=5").value("msg", ""),
            "此人員有未完成批次，完成或取消後才能刪除");

  // The test closes the item itself by writing the final state. The successful capture that
  // follows opens a new one, so the update is needed again before the deletion.
  exec("UPDATE fingerprint_job_items SET state='verified'");
  EXPECT_EQ(post("/api/fingerprint/capture", "source=" + key(a_) + "&users=5").value("ok", false), true);
  exec("UPDATE fingerprint_job_items SET state='verified'");
  EXPECT_EQ(post("/api/fingerprint/vault/delete", "user_no=5").value("msg", ""), "已刪除位置 #5 的保存範本");
  EXPECT_EQ(post("/api/fingerprint/vault/delete", "user_no=5").value("msg", ""), "找不到保存的範本");
  // Only requests that took effect are audited: one of the three deletions and two of the three
  // captures.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='fingerprint_vault_delete'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='fingerprint_capture'"), "2");
}

TEST_F(FingerprintRoutes, DirectCopyBetweenTwoControllers) {
  // Person 5 must exist on both controllers with the card number from the users table, 1005,
  // before templates can be copied between them.
  for (auto* s : {&a_, &b_}) {
    sim::PersonE p;
    p.card = 1005;
    p.mode = 1;
    s->with_state([&](sim::SimState& st) { st.users_e[5] = sim::encode_person_e(p); });
  }
  a_.with_state([](sim::SimState& st) { st.fingerprints[5] = {sim::fmr_block(344, 1), sim::fmr_block(360, 2)}; });
  // The log is emptied so that the check below proves that a copy onto the same controller is
  // refused before anything is sent to it.
  a_.clear_log();
  const std::string same = fmt::format("source_device={0}&target_device={0}&source_user=5&target_user=5", key(a_));
  EXPECT_EQ(post("/api/fingerprint/copy", same).value("msg", ""), "來源與目標卡機相同；請選另一台相容指紋機");
  EXPECT_TRUE(a_.received().empty());
  EXPECT_EQ(post("/api/fingerprint/copy",
                 fmt::format("source_device={}&target_device={}&source_user=5&target_user=6", key(a_), key(b_)))
                .value("msg", ""),
            "來源與目標必須是同一用戶位置；請先同步人員資料");

  json copied = post("/api/fingerprint/copy",
                     fmt::format("source_device={}&target_device={}&source_user=5&target_user=5", key(a_), key(b_)));
  EXPECT_EQ(copied.value("msg", ""), "已複製並逐位元組讀回核對相符") << copied.dump();
  EXPECT_EQ(copied["templates"], 2);
  // The message alone is not relied on: the templates are counted in the target simulator's own
  // memory.
  std::size_t stored = 0;
  b_.with_state([&](sim::SimState& st) { stored = st.fingerprints[5].size(); });
  EXPECT_EQ(stored, 2u);
  // A direct copy is finished within the request and leaves no job behind, unlike a batch.
  EXPECT_EQ(one("SELECT COUNT(*) FROM fingerprint_jobs"), "0");
}

TEST_F(FingerprintRoutes, AnOfflineControllerIsNeverContacted) {
  // This health row is all that marks b_ as offline. Its simulator is still running and would log
  // any request, so the empty log at the end shows that the stored state is enough to keep the
  // route away.
  exec("INSERT INTO event_transport_health(source_device,state) VALUES('" + key(b_) + "','transport_error')");
  b_.clear_log();
  json list = json::parse(admin_.get("/api/fingerprint/devices").body);
  ASSERT_EQ(list["devices"].size(), 3u) << list.dump();
  // Indexed by key so that the checks do not depend on the order of the list. A missing controller
  // would read as null and fail its comparison.
  std::map<std::string, json> by_key;
  for (const auto& d : list["devices"]) by_key[d["device"]] = d;
  EXPECT_EQ(by_key[key(b_)], json::parse(fmt::format(
                                 R"({{"device":"{}","ctrl_type":null,"mode":"卡機離線，未讀取","supported":false}})",
                                 key(b_))));
  EXPECT_EQ(by_key[key(a_)]["mode"], "Fingerprint 9000");
  EXPECT_EQ(by_key[key(a_)]["supported"], true);
  // A controller that was read and has no fingerprint unit gives 0, while the unread b_ gives
  // null.
  EXPECT_EQ(by_key[key(plain_)]["ctrl_type"], 0);
  EXPECT_TRUE(b_.received().empty());
}

}  // namespace
}  // namespace veko::web
