// Attendance groups: the record and its JSON form, the save with its field rules,
// the dated history, and which group applies to whom on which date.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/record.h"
#include "attendance_groups/resolution.h"
#include "attendance_groups/store.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/attendance_services.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_groups {
namespace {

// 2027-01-01 08:00 local.
class Groups : public ::testing::Test {
 protected:
  // The clock comes before scoped, which is built from it, and dir comes before conn. Members are
  // destroyed in reverse order, so the connection goes before the directory that holds its file.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::optional<db::Connection> conn;

  void SetUp() override {
    auto c = db::open_database(dir.file("g.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn->exec_script(sql)) << sql; }
  // A function that returns a value cannot use ASSERT, so a failed query records the failure and
  // hands back "?" for the comparison that follows.
  std::string text(const std::string& sql) {
    auto v = conn->query_value<std::string>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or("?");
  }
  // The smallest request that saves: a name and seven rest days. It has no id, so it creates a new
  // group; tests that change an existing group add the id themselves.
  static OrderedJson week_request(std::string name) {
    OrderedJson r = OrderedJson::object();
    r["name"] = std::move(name);
    r["week_days"] = OrderedJson::array();
    for (int i = 0; i < 7; ++i) r["week_days"].push_back("rest");
    return r;
  }
  Result<OrderedJson> save(const OrderedJson& r) { return save_attendance_group(*conn, r, 1); }
  // Returns 0 when the save is refused, after recording the error message.
  std::int64_t saved_id(const OrderedJson& r) {
    auto page = save(r);
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    return page ? (*page)["saved_id"].get<std::int64_t>() : 0;
  }
  // Reads the group back through the store, so tests see what was kept and not what was sent.
  // Archived groups are not loaded and would be reported as not stored.
  AttendanceGroup stored(std::int64_t id) {
    auto groups = load_attendance_groups(*conn);
    EXPECT_TRUE(groups);
    for (const auto& g : *groups)
      if (g.id == id) return g;
    ADD_FAILURE() << "group " << id << " not stored";
    return {};
  }
};

// Several fields are set away from their defaults, such as start month 7 instead of 1, so that a
// field lost in writing or reading shows up as a difference. The history test also uses this group
// as its earlier state.
AttendanceGroup sample_group() {
  AttendanceGroup g;
  g.id = 4;
  g.name = "夜班組";
  g.sort_order = 2;
  g.dept_ids = {3, 9};
  g.include_person_ids = {12};
  g.device_keys = {"10.0.0.5@1"};
  g.annual_rule = "civil";
  g.annual_start_month = 7;
  g.ot_cap_mode = "monthly";
  g.ot_cap_minutes = 2400;
  g.ot_cap_action = "block";
  return g;
}

// Writes two groups, reads them back and compares them whole, then checks what the reader does
// with keys that are absent, repeated, of the wrong type or unknown.
TEST(GroupRecord, JsonRoundTripAndReaderRules) {
  GroupList list{sample_group(), AttendanceGroup{}};
  list[1].id = 1;
  list[1].name = "全體";
  list[1].is_default = true;
  list[1].scope_mode = "all";
  list[1].archived_at = "2026-01-01 10:00:00";
  const std::string text = attendance_group_to_json(list);
  // The stored text has a fixed key order, and this prefix pins its beginning.
  EXPECT_TRUE(text.starts_with(R"([{"id":4,"name":"夜班組","sort_order":2,"is_default":false,"scope_mode":"rules",)"))
      << text;
  auto back = parse_attendance_group(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
  // An unset archived_at is written as null rather than left out.
  EXPECT_NE(attendance_group_to_json({sample_group()}).find(R"("archived_at":null)"), std::string::npos);

  // The keys an element needs besides its id. The name has to stay first, because the "missing
  // name" case drops everything up to the first comma.
  const std::string required =
      R"("name":"A","sort_order":0,"is_default":false,"scope_mode":"rules","dept_ids":[],"pos_ids":[],)"
      R"("include_person_ids":[],"exclude_person_ids":[],"plan_family":0,"plan_version_id":0,"punch_card":true,)"
      R"("punch_mobile":true,"location_ids":[],"device_keys":[],"compliance_enabled":true,"min_rest_minutes":660,)"
      R"("min_rest_reason":"","max_consecutive_days":6,"variable_hours":"none","variable_start":"")";
  auto minimal = parse_attendance_group("[{\"id\":1," + required + "}]");
  ASSERT_TRUE(minimal) << minimal.error().message;
  const AttendanceGroup& m = minimal->front();
  // None of these keys are in the text, so the values checked here are the reader's defaults.
  EXPECT_EQ(m.ot_cap_action, "warn");
  EXPECT_EQ(m.comp_on_expiry, "pay");
  EXPECT_EQ(m.outing_week_cap_minutes, 120);
  EXPECT_EQ(m.annual_start_month, 1);
  EXPECT_EQ(m.comp_expiry_months, 12);
  EXPECT_FALSE(m.archived_at);

  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become month 1 and look valid, so the
  // reader has to check the range before narrowing. The last case shows that one bad element loses
  // the whole list, including the good element before it.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"extra key is ignored", "[{\"id\":1,\"colour\":\"red\"," + required + "}]", true},
      {"missing name", "[{\"id\":1," + required.substr(required.find(',') + 1) + "}]", false},
      {"id twice", "[{\"id\":1,\"id\":2," + required + "}]", false},
      {"string id", "[{\"id\":\"1\"," + required + "}]", false},
      {"annual month beyond 32 bits", "[{\"id\":1,\"annual_start_month\":4294967297," + required + "}]", false},
      {"not an array", "{\"id\":1," + required + "}", false},
      {"one bad element fails the list", "[{\"id\":1," + required + "},{\"id\":2}]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_attendance_group(c.text).has_value(), c.ok) << c.name;
}

// Loading repairs odd column values instead of failing. [3,1,3,-2,0] becomes {1,3}: sorted,
// without repeats, only positive ids. Text that is not JSON gives an empty list, and device keys
// are trimmed, with blanks and repeats dropped.
TEST_F(Groups, RowsAreReadByTheColumnRules) {
  exec("INSERT INTO attendance_groups(id,name,dept_ids_json,pos_ids_json,device_keys_json,annual_start_month) VALUES"
       "(1,'A','[3,1,3,-2,0]','not json','[\" k1 \",\"\",\"k1\",\"k2\"]',0),"
       "(2,'B','[]','[]','[]',15),(3,'C','[]','[]','[]',5);"
       "UPDATE attendance_groups SET archived_at='2026-01-01' WHERE id=3");
  auto groups = load_attendance_groups(*conn);
  ASSERT_TRUE(groups);
  // Group 3 is archived, so only two of the three rows are loaded.
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].dept_ids, (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE((*groups)[0].pos_ids.empty());
  EXPECT_EQ((*groups)[0].device_keys, (std::vector<std::string>{"k1", "k2"}));
  // The start month is clamped to 1 to 12: 0 becomes 1 here, and 15 becomes 12 in the next group.
  EXPECT_EQ((*groups)[0].annual_start_month, 1);
  EXPECT_EQ((*groups)[1].annual_start_month, 12);
}

// Each case changes a few fields of a request that would otherwise save, so the expected message
// can only come from that change. Many values sit just past a limit: 1441 minutes is one more than
// 24 hours, and a monthly cap of 59 fails where 60, one hour, is saved. Some rules hold only
// together with another field: start month 13 is refused with the civil rule and ignored without
// it, and a 600 minute rest needs a reason only while compliance is on.
TEST_F(Groups, SaveFieldRules) {
  struct Case {
    std::string name;
    OrderedJson patch;
    std::string error;  // empty: saved
  } cases[] = {
      {"blank name", {{"name", "   "}}, "考勤組名稱需為 1～40 個字"},
      {"41 characters", {{"name", std::string(41, 'x')}}, "考勤組名稱需為 1～40 個字"},
      {"scope all on a rule group", {{"scope_mode", " all "}}, "只能有一個預設兜底考勤組"},
      {"same person included and excluded", {{"include_person_ids", {3, 5}}, {"exclude_person_ids", {5}}},
       "同一位人員不可同時設為「額外加入」與「排除」"},
      {"no punch method", {{"punch_card", false}, {"punch_mobile", false}},
       "請至少允許一種打卡方式（現場卡機或手機網頁打卡）"},
      {"rest above a day", {{"min_rest_minutes", 1441}}, "輪班間隔需介於 0 至 24 小時"},
      {"consecutive days", {{"max_consecutive_days", 32}}, "連續上班提醒需介於 0 至 31 天"},
      {"variable hours", {{"variable_hours", "3w"}}, "變形工時類型無效"},
      {"annual rule", {{"annual_rule", "statutory"}}, "特休規則無效"},
      {"civil start month", {{"annual_rule", "civil"}, {"annual_start_month", 13}}, "特休年度起始月需介於 1 至 12 月"},
      {"start month ignored without civil", {{"annual_start_month", 13}}, ""},
      {"outing cap", {{"outing_week_cap_minutes", 2401}}, "外出每週上限需介於 0 至 2400 分鐘"},
      {"monthly cap of 59", {{"ot_cap_mode", "monthly"}, {"ot_cap_minutes", 59}}, "每月加班上限需介於 1 至 400 小時"},
      {"monthly cap of 60", {{"ot_cap_mode", "monthly"}, {"ot_cap_minutes", 60}}, ""},
      {"per workday cap", {{"ot_cap_mode", "per_workday"}, {"ot_cap_minutes", 721}},
       "每個上班日加班上限需介於 10 至 720 分鐘"},
      {"unknown cap mode", {{"ot_cap_mode", "weekly"}}, "加班上限方式無效"},
      {"after hours", {{"after_hours_minutes", 241}}, "下班後延時分鐘需介於 0 至 240"},
      {"comp expiry months", {{"comp_expiry_months", 0}}, "補休效期需介於 1 至 36 個月"},
      {"comp expiry month", {{"comp_expiry_month", 13}}, "補休年度底月份無效"},
      {"void with compliance", {{"comp_on_expiry", "void"}}, "勞基法第 32-1 條規定屆期未休要發工資；要作廢請先關閉這個考勤組的合規檢查"},
      {"void without compliance", {{"comp_on_expiry", "void"}, {"compliance_enabled", false}}, ""},
      {"variable start needed", {{"variable_hours", "2w"}, {"variable_start", "2026-13-01"}},
       "採用變形工時時請填寫週期起算日"},
      {"short rest needs a reason", {{"min_rest_minutes", 600}, {"min_rest_reason", "輪班"}},
       "輪班間隔低於 11 小時時，請填寫法定例外原因（至少 3 個字）"},
      {"short rest without compliance", {{"min_rest_minutes", 600}, {"compliance_enabled", false}}, ""},
      {"reason too long", {{"min_rest_minutes", 600}, {"min_rest_reason", std::string(201, 'r')}},
       "輪班間隔例外原因最多 200 個字"},
      {"six week days", {{"week_days", {"rest", "rest", "rest", "rest", "rest", "rest"}}}, "固定週班表需完整設定週一至週日"},
      {"a day of letters", {{"week_days", {"rest", "abc", "rest", "rest", "rest", "rest", "rest"}}}, "班表日別設定無效"},
      {"an unknown shift", {{"week_days", {"rest", " 12 ", "rest", "rest", "rest", "rest", "rest"}}},
       "找不到指定的班別，請重新整理後再試"},
      {"unknown schedule mode", {{"schedule_mode", "weekly"}}, "班表制度無效"},
      {"holiday policy", {{"holiday_policy", "work"}}, "國定假日策略無效"},
      {"rotation without days", {{"schedule_mode", "rotation"}, {"cycle_start", "2026-12-01"}}, "週期輪班請設定各天班別"},
      {"tomorrow", {{"effective_from", "2027-01-02"}}, "考勤組生效日不可晚於 2027-01-01"},
      {"not a group", {{"id", 999}}, "找不到要修改的考勤組"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own name, because accepted cases stay in the database and a repeated
    // name would be refused.
    OrderedJson r = week_request(fmt::format("組{}", n++));
    for (const auto& [k, v] : c.patch.items()) r[k] = v;
    auto page = save(r);
    // A successful save counts as the empty string, so one comparison covers both accepted and
    // refused cases.
    EXPECT_EQ(page ? std::string() : page.error().message, c.error) << c.name;
  }
}

// Input that is not refused may still be stored differently from how it was sent. Unknown words
// fall back to a default, and values that belong to a setting not in use are cleared.
TEST_F(Groups, SaveNormalisesWhatItStores) {
  OrderedJson r = week_request("  標準組  ");
  // Action words must match exactly: "Block" with a capital falls back to warn, and " void" with
  // its space falls back to pay.
  r["ot_cap_action"] = "Block";
  r["comp_on_expiry"] = " void";
  r["punch_card"] = "no";
  r["min_rest_minutes"] = 700;
  // The reason is cleared on saving: a rest of 700 minutes is above the 660 that call for one, and
  // compliance is off as well.
  r["min_rest_reason"] = "不需要";
  r["compliance_enabled"] = false;
  // No variable hours and no cap mode are chosen, so this date is stored as empty and the 500 cap
  // minutes below as 0.
  r["variable_start"] = "2026-01-01";
  r["ot_cap_minutes"] = 500;
  // Keys are trimmed, then the blank, the repeated "a" and the number 5 are dropped, leaving a and
  // b.
  r["device_keys"] = {" a ", "", "a", 5, "b"};
  // Only live locations are kept: 2 is archived and 99 does not exist, so 1 remains.
  r["location_ids"] = {2, 1, 99};
  // An unknown scope becomes "rules". Only "all" is refused for an ordinary group, as the field
  // rules above show.
  r["scope_mode"] = "whatever";
  exec("INSERT INTO attendance_locations(id,name) VALUES(1,'總部'),(2,'分部');"
       "UPDATE attendance_locations SET archived_at='2026-01-01' WHERE id=2");
  const auto id = saved_id(r);
  const AttendanceGroup g = stored(id);
  EXPECT_EQ(g.name, "標準組");
  EXPECT_EQ(g.ot_cap_action, "warn");
  EXPECT_EQ(g.comp_on_expiry, "pay");
  EXPECT_TRUE(g.punch_card);
  EXPECT_EQ(g.min_rest_reason, "");
  EXPECT_EQ(g.variable_start, "");
  EXPECT_EQ(g.ot_cap_minutes, 0);
  EXPECT_EQ(g.device_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.location_ids, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(g.scope_mode, "rules");
  EXPECT_FALSE(g.is_default);
  EXPECT_EQ(g.sort_order, 0);
  // A new group is placed after the existing ones, so the second gets 1 after the first got 0.
  EXPECT_EQ(stored(saved_id(week_request("第二組"))).sort_order, 1);
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='attendance_mobile_punch_enabled'"), "1");
  // The second save is audited too, so the query takes the oldest entry. The request had no
  // effective date, and the entry shows today's date from the fake clock.
  EXPECT_EQ(text("SELECT target||' '||outcome FROM auth_audit WHERE action='attendance_group_save' ORDER BY id LIMIT 1"),
            fmt::format("id={};name=標準組;from=2027-01-01 saved", id));

  // A repeated name, letters compared without case, is refused.
  auto dup = save(week_request("標準組"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "考勤組名稱「標準組」已存在，請使用不同名稱");
}

// The row is inserted directly because a saved new group is never the default. The request then
// tries to turn it into a rule group with a department, and both changes must be dropped without
// an error, or people matched by no other group would lose their fallback.
TEST_F(Groups, TheDefaultGroupKeepsItsCatchAllScope) {
  exec("INSERT INTO attendance_groups(id,name,is_default,scope_mode,sort_order) VALUES(1,'全體員工',1,'all',0)");
  OrderedJson r = week_request("全體員工");
  r["id"] = 1;
  r["scope_mode"] = "rules";
  r["dept_ids"] = {4};
  ASSERT_TRUE(save(r));
  const AttendanceGroup g = stored(1);
  EXPECT_EQ(g.scope_mode, "all");
  EXPECT_TRUE(g.dept_ids.empty());
  EXPECT_TRUE(g.is_default);
}

TEST_F(Groups, HistoryCarryFromTheEffectiveDate) {
  // Rows D-30 and D+10 exist; a save dated D writes D and rewrites D+10 only.
  GroupList before{sample_group()};
  const std::string old_payload = attendance_group_to_json(before);
  // This group exists only in the later history row, not in the live table. It shows whether the
  // save changes just the edited group in that row or replaces the whole list.
  AttendanceGroup later_extra = sample_group();
  later_extra.id = 8;
  later_extra.name = "後來新增";
  later_extra.sort_order = 9;
  GroupList later{sample_group(), later_extra};
  ASSERT_TRUE(conn->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES(?1,?2),(?3,?4)",
                            "2026-12-02", old_payload, "2027-01-11", attendance_group_to_json(later)));
  // The live row repeats the id, name, order and departments of the sample group, so that the save
  // changes a group the history rows already know.
  exec("INSERT INTO attendance_groups(id,name,sort_order,dept_ids_json) VALUES(4,'夜班組',2,'[3,9]')");
  OrderedJson r = week_request("夜班組改");
  r["id"] = 4;
  r["effective_from"] = "2027-01-01";
  ASSERT_TRUE(save(r));

  // The text must be exactly the same: days before the effective date keep the settings they were
  // worked under.
  EXPECT_EQ(text("SELECT payload FROM attendance_group_history WHERE effective_from='2026-12-02'"), old_payload);
  auto on_d = group_settings_on(*conn, "2027-01-01");
  ASSERT_TRUE(on_d);
  ASSERT_EQ(on_d->size(), 1u);
  EXPECT_EQ(on_d->front().name, "夜班組改");
  auto after = group_settings_on(*conn, "2027-01-11");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].name, "夜班組改");
  EXPECT_EQ((*after)[1].name, "後來新增");  // the later row keeps its own difference
  // A date without its own row uses the latest row before it, so 2026-12-31 reads the one from
  // 2026-12-02.
  auto earlier = group_settings_on(*conn, "2026-12-31");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->front().name, "夜班組");
  // Before the first row there is no setting at all, which gives an empty list and not an error.
  EXPECT_TRUE(group_settings_on(*conn, "2026-12-01")->empty());

  // A broken later row fails the save and leaves everything as it was.
  exec("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2027-02-01','[{\"id\":1}]')");
  r["name"] = "再改一次";
  auto refused = save(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored(4).name, "夜班組改");
}

TEST_F(Groups, TwoGroupsSharingAPlanFamilySplitOnANewPlan) {
  const auto a = saved_id(week_request("甲"));
  const auto b = saved_id(week_request("乙"));
  const std::int64_t family = stored(a).plan_family;
  // Saving gives each group a plan family of its own, so the shared one has to be set by hand.
  ASSERT_TRUE(conn->execute("UPDATE attendance_groups SET plan_family=?1,plan_version_id=?1 WHERE id=?2", family, b));
  OrderedJson r = week_request("乙");
  r["id"] = b;
  // Saving the second group must start a new family. Adding a version to the shared one would put
  // the other group's plan in the same line of versions.
  ASSERT_TRUE(save(r));
  EXPECT_NE(stored(b).plan_family, family);
  EXPECT_EQ(stored(b).plan_family, stored(b).plan_version_id);
  EXPECT_EQ(stored(a).plan_family, family);

  // keep_plan on a change keeps family and version; a new version otherwise joins the family.
  const std::int64_t version = stored(b).plan_version_id;
  r["keep_plan"] = true;
  ASSERT_TRUE(save(r));
  EXPECT_EQ(stored(b).plan_version_id, version);
  r["keep_plan"] = false;
  ASSERT_TRUE(save(r));
  EXPECT_EQ(stored(b).plan_family, version);
  // The new version has a higher id while the family stays the one founded when the groups were
  // split.
  EXPECT_GT(stored(b).plan_version_id, version);
}

// Covers how a shift is looked up by id, which forms a plan day may take, and what automatic shift
// choice asks of its candidates.
TEST_F(Groups, PlanDaysFromShiftsAndSmartCandidates) {
  // Versions 5 and 6 belong to family 5 and differ only in their hours, so the start read back
  // tells which one was loaded.
  exec("INSERT INTO attendance_wb_versions(id,family,kind,name,payload,created_by) VALUES"
       "(5,5,'shift','早班','{\"name\":\"早班\",\"segments\":[{\"start\":540,\"end\":1080}]}',1),"
       "(6,5,'shift','早班','{\"name\":\"早班\",\"segments\":[{\"start\":480,\"end\":1020}]}',1),"
       "(7,7,'shift','晚班','{\"name\":\"晚班\",\"segments\":[{\"start\":840,\"end\":1320}]}',1)");
  auto newest = load_shift_version(*conn, 5);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->segments.front().start, 540);  // the version with that id
  auto by_family = load_shift_version(*conn, 7);
  ASSERT_TRUE(by_family);
  EXPECT_EQ(by_family->family_id, 7);

  // A day may be a shift id as number or text, null for rest, a day type, or an object with type,
  // shift and note. Text is trimmed before it is read: " 7 " finds shift 7, while " 12 " is a
  // proper id with no shift behind it and so gets a different message from "abc".
  struct Case {
    OrderedJson day;
    std::string type, note, error;
    std::size_t shifts;
  } cases[] = {
      {" 12 ", "", "", "找不到指定的班別，請重新整理後再試", 0},
      {" 7 ", "work", "", "", 1},
      {7, "work", "", "", 1},
      {nullptr, "rest", "", "", 0},
      {{{"day_type", "holiday"}, {"note", "元旦"}}, "holiday", "元旦", "", 0},
      {{{"day_type", "work"}, {"shift_id", 7}, {"note", "支援"}}, "work", "支援", "", 1},
      {{{"day_type", "party"}}, "", "", "班表日別設定無效", 0},
      {"abc", "", "", "班表日別設定無效", 0},
  };
  for (const auto& c : cases) {
    auto day = parse_plan_day(*conn, c.day);
    if (!c.error.empty()) {
      EXPECT_EQ(day ? std::string() : day.error().message, c.error) << c.day.dump();
      // A refused day has no value to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(day) << c.day.dump() << ": " << day.error().message;
    EXPECT_EQ(day->day_type, c.type) << c.day.dump();
    EXPECT_EQ(day->note, c.note) << c.day.dump();
    EXPECT_EQ(day->shifts.size(), c.shifts) << c.day.dump();
  }

  OrderedJson smart = week_request("智慧組");
  smart["schedule_mode"] = "auto";
  // The repeated 5 is accepted; the request still saves.
  smart["auto_shift_ids"] = {5, 5, 7};
  ASSERT_TRUE(save(smart));
  // The request has no id, so each save would create a group. A new name keeps the duplicate-name
  // rule from answering first.
  smart["name"] = "智慧組二";
  smart["auto_shift_ids"] = OrderedJson::array();
  EXPECT_EQ(save(smart).error().message, "自動判班請勾選 1～4 個候選班別");
  // A missing list and an empty one are both refused, each with its own message.
  smart.erase("auto_shift_ids");
  EXPECT_EQ(save(smart).error().message, "自動判班請至少勾選 1 個候選班別");
  OrderedJson days = week_request("天數組");
  days.erase("week_days");
  // The days key can stand in for week_days, and numbers and day type words may be mixed in it.
  days["days"] = {7, 7, 7, 7, 7, "rest", "regular_off"};
  ASSERT_TRUE(save(days));
}

// 2026-11 is closed, so 2026-11-30 is refused and the message names 2026-12-01 as the first open
// date. The same request is then saved with that date, with spaces around it to show that it is
// trimmed.
TEST_F(Groups, EffectiveDatesAgainstClosedMonthsAndKeepPlanOnANewGroup) {
  exec("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
       "VALUES('2026-11',1,'closed','{}','x',1)");
  OrderedJson r = week_request("月結後");
  r["effective_from"] = "2026-11-30";
  auto refused = save(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "生效日不得落於或早於已月結月份（2026-11），請選擇 2026-12-01（含）之後的日期");
  EXPECT_EQ(text("SELECT COUNT(*) FROM attendance_groups"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM attendance_wb_versions"), "0");  // nothing of the refused save remains
  r["effective_from"] = " 2026-12-01 ";
  r["keep_plan"] = true;  // ignored for a new group: a plan is built
  auto page = save(r);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ((*page)["msg"], "已儲存考勤組「月結後」，2026-12-01 起生效");
  EXPECT_GT(stored((*page)["saved_id"].get<std::int64_t>()).plan_version_id, 0);
  EXPECT_EQ(text("SELECT group_concat(effective_from) FROM attendance_group_history"), "2026-12-01");
  // The revision is 1 after one refused and one successful save, so the refused one did not count.
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='attendance_workbench_revision'"), "1");
}

// The flag is on as long as at least one live group allows mobile punching. Rows are changed here
// by plain SQL, which does not touch the flag, so the sync is called by hand after each change.
TEST_F(Groups, MobilePunchFlagFollowsTheLiveGroups) {
  exec("INSERT INTO attendance_groups(id,name,punch_mobile) VALUES(1,'A',1),(2,'B',0)");
  ASSERT_TRUE(db::sync_mobile_punch_enabled(*conn));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='attendance_mobile_punch_enabled'"), "1");
  // Only B is left, which does not allow mobile punching, so the flag must go back to 0.
  exec("DELETE FROM attendance_groups WHERE id=1");
  ASSERT_TRUE(db::sync_mobile_punch_enabled(*conn));
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key='attendance_mobile_punch_enabled'"), "0");
}

}  // namespace
}  // namespace veko::attendance_groups
