// Door groups, the access overview, the rule impact count and the access
// explanation routes.
#include "event/apply_jobs.h"
#include "server/registry.h"
#include "web/routes/access_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Checks how door groups are saved, changed and deleted, and how the rule impact, diagnose and why
// routes derive their answers from groups, people, time zones and events. SetUp registers two E
// controllers and looks up the built-in group, which covers both of them. Tests create groups
// through the HTTP route but insert people, zones and events straight into the database, then read
// the result back through the routes. Door masks run through all of it: bit 0 stands for door 1,
// so mask 3 is doors 1 and 2.
class GroupRoutes : public AccessRoutes {
 protected:
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim e4_{sim::Series::E, 1, "127.0.0.4"};
  std::string a_, b_;
  std::int64_t all_ = 0;
  int events_ = 0;

  void SetUp() override {
    ASSERT_TRUE(e2_.start());
    ASSERT_TRUE(e4_.start());
    // Only this controller has a door name; messages then call it 正門, while the other one goes by
    // its device name.
    a_ = add(e2_, "大門", "E", "正門");
    b_ = add(e4_, "倉庫", "E");
    all_ = count("SELECT id FROM roveva_groups WHERE builtin='all'");
  }
  // Name and devices are encoded here, but extra is appended as it stands, so callers must encode
  // the keys inside it. Returns 0 when the answer has no id.
  std::int64_t save_group(const std::string& name, const std::string& devices, const std::string& extra = "") {
    json r = post("/api/roveva/group/save", "name=" + form_value(name) + "&devices=" + form_value(devices) + extra);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("id", 0);
  }
  // The counter gives successive events of one test their own second, starting at 08:00:01. The
  // row id returned is what the why route takes as its id.
  std::int64_t event(int func_code, const std::string& source, std::int64_t card, std::int64_t user_no, int port) {
    auto c = db();
    EXPECT_TRUE(c.execute("INSERT INTO roveva_events(node,event_time,func_code,user_no,card_tag,port,source_device) "
                          "VALUES(1,?6,?1,?2,?3,?4,?5)",
                          func_code, user_no, card, port, source, fmt::format("2027-01-01 08:00:{:02}", ++events_)));
    return c.last_insert_rowid();
  }
};

TEST_F(GroupRoutes, SavedGroupShowsItsMasksBesideTheBuiltinGroup) {
  // The first controller is listed twice but must be stored once. It gets mask 3, and the second
  // one, sent without a mask, gets 65535, which is all 16 doors.
  const auto id = save_group("倉管", a_ + "," + b_ + "," + a_, "&doors:" + form_value(a_) + "=3");
  const json o = get("/api/roveva");
  ASSERT_EQ(o["groups"].size(), 2u) << o.dump();
  EXPECT_EQ(o["groups"][0]["builtin"], "all");
  EXPECT_EQ(o["groups"][0]["door_bits"], json({{a_, 65535}, {b_, 65535}}));
  EXPECT_EQ(o["groups"][1], json({{"id", id}, {"name", "倉管"}, {"builtin", ""}, {"members", 0},
                                  {"devices", {a_, b_}}, {"door_bits", {{a_, 3}, {b_, 65535}}}}));
  EXPECT_EQ(o["devices"][0]["door_name"], "正門");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='group_save'"), 1);
  // Saved again without controllers, the group keeps its name and loses every door.
  save_group("倉管二", "", "&id=" + std::to_string(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_group_devices"), 0);
  EXPECT_EQ(get("/api/roveva")["groups"][1]["name"], "倉管二");
}

TEST_F(GroupRoutes, SaveRefusals) {
  const std::string builtin = "&id=" + std::to_string(all_);
  // The name limit is tested one past its edge, with 61 characters. A mask of 0 is refused, since
  // a selected controller needs at least one door.
  struct Case {
    std::string body, msg;
  } cases[] = {
      {"name=%20&devices=", "請填寫門組名稱（最多 60 字）"},
      {"name=" + std::string(61, 'x'), "請填寫門組名稱（最多 60 字）"},
      {"name=g&id=x", "門組編號無效"},
      {"name=g&id=0", "門組編號無效"},
      {"name=g&devices=127.0.0.7%3A1621%401", "選取的卡機不在目前設定內"},
      {"name=g&devices=" + form_value(a_) + "&doors:" + form_value(a_) + "=0", "請為每台已勾選卡機選擇至少一扇門（1~16）"},
      {"name=g" + builtin, "「全部門（ALL）」是系統內建門組，永遠包含所有卡機的所有門，不能改名、改門或刪除"},
  };
  for (const auto& k : cases) EXPECT_EQ(post("/api/roveva/group/save", k.body), json({{"ok", false}, {"msg", k.msg}})) << k.body;
  // Only the built-in group is left, so no refused save created a group on the way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_groups"), 1);
}

TEST_F(GroupRoutes, DeleteMovesMembersToTheBuiltinGroupOnce) {
  const auto id = save_group("夜班", a_);
  person(3, "王小明", 1003, 1, 0, id);
  person(5, "李小華", 1005, 1, 0, id);
  json r = post("/api/roveva/group/delete", "id=" + std::to_string(id));
  // Members are not left without a group: both move to the built-in one and are listed in users.
  // The controllers are not written until a separate sync.
  EXPECT_EQ(r, json({{"ok", true}, {"users", {3, 5}}, {"msg", "門組已刪除，2 位改成全部門（ALL）；到「同步卡機」才會寫到卡機"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_roveva WHERE group_id=" + std::to_string(all_)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='group_delete' AND outcome='2 位改回全部門'"), 1);
  // Deleting the same id again must report a missing group rather than a second success.
  EXPECT_EQ(post("/api/roveva/group/delete", "id=" + std::to_string(id))["msg"], "找不到這個門組，可能已經刪除");
  EXPECT_EQ(post("/api/roveva/group/delete", "id=" + std::to_string(all_))["ok"], false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_groups WHERE builtin='all'"), 1);
}

TEST_F(GroupRoutes, AddDeviceKeepsAChosenMaskAndQueuesMembersOnRequest) {
  // Mask 5 is 4+1, so doors 3 and 1.
  const auto id = save_group("前台", a_, "&doors:" + form_value(a_) + "=5");
  json r = post("/api/roveva/group/add-device", fmt::format("group_id={}&device={}", id, form_value(a_)));
  EXPECT_EQ(r, json({{"ok", true}, {"msg", "已把「正門」加入門組「前台」。還沒寫到卡機，請按「同步卡機」。"}}));
  // Adding the controller again without a mask must not widen the 5 to 65535.
  EXPECT_EQ(count("SELECT door_bits FROM roveva_group_devices"), 5);
  // With apply=1 and no members there is nobody to queue, and the message says so.
  r = post("/api/roveva/group/add-device", fmt::format("group_id={}&device={}&apply=1", id, form_value(b_)));
  EXPECT_EQ(r["msg"], "已把「倉庫」加入門組「前台」。這個門組目前沒有成員，不需要套用。");
  person(7, "陳大同", 1007, 1, 0, id);
  // The controller is already in the group by now, yet the request still queues the one member.
  r = post("/api/roveva/group/add-device", fmt::format("group_id={}&device={}&apply=1", id, form_value(b_)));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["queued"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "已把「倉庫」加入門組「前台」，正在套用 1 位人員到這台卡機。");
  // All three successful adds are audited, including the two that repeated a controller already in
  // the group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='group_add_device'"), 3);
  EXPECT_EQ(post("/api/roveva/group/add-device", "group_id=999&device=" + form_value(a_))["msg"],
            "門組或卡機已不存在，請重新整理");
}

TEST_F(GroupRoutes, RuleImpactCountsActivePeopleOfTheZone) {
  auto c = db();
  // The days value holds seven pairs of minutes, starting with Sunday. 480 to 1080 is 08:00 to
  // 18:00, and the 0,0 pairs close the weekend.
  ASSERT_TRUE(c.execute("INSERT INTO time_zones(idx,name,holiday_pass,link,level,days) VALUES(2,'日班',1,127,0,"
                        "'0,0,480,1080,480,1080,480,1080,480,1080,480,1080,0,0')"));
  // All three use zone 2, but the second has mode 0 and the third is made inactive below, so the
  // impact is one person.
  person(1, "甲", 11, 1, 2);
  person(2, "乙", 12, 0, 2);
  person(3, "丙", 13, 1, 2);
  ASSERT_TRUE(c.execute("UPDATE users SET employment_status='inactive' WHERE user_no=3"));
  EXPECT_EQ(get("/api/roveva/rule-impact?kind=timezone&idx=2"), json({{"ok", true}, {"people", 1}, {"devices", 2}}));
  // Index 0 is valid for a holiday but refused for a time zone, where counting starts at 1.
  EXPECT_EQ(get("/api/roveva/rule-impact?kind=holiday&idx=0")["people"], 1);
  EXPECT_EQ(get("/api/roveva/rule-impact?kind=timezone&idx=0")["msg"], "時段索引須為 1~63");
  EXPECT_EQ(get("/api/roveva/rule-impact?kind=x")["msg"], "規則類型無效");
}

TEST_F(GroupRoutes, DiagnoseNeedsTheAccessPermission) {
  // The account has the devices permission only. Its own client is used because the fixture's get
  // expects 200.
  auto viewer = test::sign_in_account(server_, "guard", {"devices"});
  for (const char* path : {"/api/roveva/diagnose-options", "/api/roveva/diagnose?user_no=1&door=1&at=2027-01-01T08:00"}) {
    auto r = viewer.get(path);
    EXPECT_EQ(r.status, "403 Forbidden") << path << r.body;
    EXPECT_EQ(json::parse(r.body)["ok"], false);
  }
}

TEST_F(GroupRoutes, DiagnoseWalksTheChecklist) {
  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO time_zones(idx,name,link,days) VALUES(4,'上班',127,"
                        "'0,0,480,1080,480,1080,480,1080,480,1080,480,1080,0,0')"));
  const auto id = save_group("一門", a_, "&doors:" + form_value(a_) + "=1");
  person(9, "林", 1009, 1, 4, id);
  // 2027-01-04 is a Monday.
  json d = get("/api/roveva/diagnose?user_no=9&door=1&device=" + form_value(a_) + "&at=2027-01-04T09:30");
  ASSERT_EQ(d["ok"], true) << d.dump();
  std::vector<std::string> labels, statuses;
  for (const auto& i : d["items"]) labels.push_back(i["label"]), statuses.push_back(i["status"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"任職狀態", "通行模式", "憑證設定", "有效期限", "通行時段", "門組",
                                              "卡機資料一致性", "最近拒絕事件"}));
  // The last two are unknown because this test records neither an upload nor a refusal.
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "unknown", "unknown"}));
  EXPECT_EQ(d["at"], "2027-01-04T09:30");
  struct Case {
    std::string query, label, status, detail;
  } cases[] = {
      {"door=2&at=2027-01-04T09:30", "門組", "blocked", "主機門組設定未包含所選門位"},
      {"door=1&at=2027-01-04T08:00", "通行時段", "unknown", "時段資料格式、跨日或連結規則未能安全判讀"},
      {"door=1&at=2027-01-03T09:30", "通行時段", "blocked", "所選時間不在主機週時段範圍內"},
  };
  for (const auto& k : cases) {
    d = get("/api/roveva/diagnose?user_no=9&device=" + form_value(a_) + "&" + k.query);
    // Without this flag a missing checklist item would let the loop pass without comparing
    // anything.
    bool seen = false;
    for (const auto& i : d["items"]) {
      if (i["label"] != k.label) continue;
      seen = true;
      EXPECT_EQ(i, json({{"status", k.status}, {"label", k.label}, {"detail", k.detail}})) << k.query;
    }
    EXPECT_TRUE(seen) << k.query;
  }
  // For an unknown controller the device item takes the place of the data consistency item, and
  // the refusal item still follows it.
  d = get("/api/roveva/diagnose?user_no=9&door=1&device=nowhere&at=2027-01-04T09:30");
  EXPECT_EQ(d["items"][6], json({{"status", "blocked"}, {"label", "設備"}, {"detail", "所選設備不存在或已移除"}}));
  EXPECT_EQ(d["items"][7]["label"], "最近拒絕事件");
  EXPECT_EQ(get("/api/roveva/diagnose?user_no=9&door=17&at=2027-01-04T09:30")["msg"], "門位須為 1~16");
  // The date and time must be joined by a T; a space is refused.
  EXPECT_EQ(get("/api/roveva/diagnose?user_no=9&door=1&at=2027-01-04 09:30")["msg"], "時間格式無效");
}

TEST_F(GroupRoutes, WhyNamesTheCaseOfARefusal) {
  const auto id = save_group("只有正門", a_, "&doors:" + form_value(a_) + "=1");
  // Person 4 may use door 1 of the first controller only; person 6 is in the built-in group but
  // has mode 0.
  person(4, "張", 4004, 1, 0, id);
  person(6, "黃", 4006, 0, 0, 0);
  // The card of a refusal "卡片無效" names the person, whatever position the controller reported.
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(event(3, a_, 9999, 4, 0))),
            json({{"ok", true}, {"case", "unknown_card"}, {"text", "這張卡沒有登記給任何人員。"},
                  {"action", {{"kind", "new_person"}}}}));
  json w = get("/api/roveva/why?id=" + std::to_string(event(5, b_, 4004, 4, 0)));
  EXPECT_EQ(w["case"], "no_door");
  EXPECT_EQ(w["text"], "張 沒有這扇門的權限：門組「只有正門」沒有包含「倉庫」。");
  EXPECT_EQ(w["action"]["kind"], "add_group");
  // The group has the controller but not the door the controller names.
  w = get("/api/roveva/why?id=" + std::to_string(event(5, a_, 4004, 4, 1)));
  EXPECT_EQ(w["case"], "no_door") << w.dump();
  EXPECT_EQ(w["action"], json({{"kind", "person"}, {"user_no", 4}}));
  // Port 0 is the first door, which the group does allow. As no upload is recorded yet, the answer
  // is that the permission was not applied.
  w = get("/api/roveva/why?id=" + std::to_string(event(5, a_, 4004, 4, 0)));
  EXPECT_EQ(w["case"], "not_applied") << w.dump();
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(event(5, a_, 4006, 6, 0)))["case"], "disabled");
  // Without a source device the event cannot be matched to a controller, so no specific case is
  // named.
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(event(5, "", 4004, 4, 0)))["case"], "other");
  EXPECT_EQ(get("/api/roveva/why?id=99999")["msg"], "找不到這筆通行紀錄");
  EXPECT_EQ(get("/api/roveva/why?id=x")["msg"], "紀錄編號無效");

  // Verified with the current record: a refusal before is a mismatch, one after a re-apply is fixed.
  auto c = db();
  auto active = server::list_active_devices(c).value();
  // The fingerprint has to come from the person's present data; it marks the upload below as
  // carrying the current record.
  auto plan = event::build_person_apply(c, active, 4).value();
  const auto* entry = plan.entry_for(a_);
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(c.execute("INSERT INTO device_upload_attempts(device_key,user_no,preview_token,allowed,door_bits,state,"
                        "finished_at,person_id,fingerprint) VALUES(?1,4,'t',1,1,'verified',datetime('now','-1 hour'),"
                        "(SELECT id FROM person_identity WHERE user_no=4),?2)",
                        a_, event::person_fingerprint(plan, *entry)));
  const auto later = event(5, a_, 4004, 4, 0);
  // The controller was verified an hour ago with the current record and still refused afterwards,
  // so the two disagree.
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(later))["case"], "mismatch");
  // SQLite's now is UTC; adding 8 hours gives local time, and taking off 3 puts the refusal two
  // hours before the verification. The same event then counts as fixed.
  ASSERT_TRUE(c.execute("UPDATE roveva_events SET created_at=datetime('now','+8 hours','-3 hours') WHERE id=?1", later));
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(later))["case"], "fixed");
  // Code 24 is not explained as a refusal: the person is still named, but the text stays empty.
  EXPECT_EQ(get("/api/roveva/why?id=" + std::to_string(event(24, a_, 4004, 4, 0))),
            json({{"ok", true}, {"case", "other"}, {"person", {{"user_no", 4}, {"name", "張"}}}, {"text", ""}}));
}

}  // namespace
}  // namespace veko::web
