// Saving the leave-type list, the deletion rules and the templates.
#include "leave_types/leave_type_save.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::leave_types {
namespace {

// Works on the leave-type list the way the screen does: current() reads the stored list as JSON, a
// test changes it, and saved() sends the whole list back. An entry left out of the list is
// therefore a request to delete it. Each test opens its own database, so the built-in types are in
// their starting state.
class LeaveTypeSave : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Optional because the connection is opened in SetUp, where a failure can end the test with its
  // message.
  std::optional<db::Connection> conn;
  void SetUp() override {
    auto c = db::open_database(dir.file("t.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  // The stored list as sent by the screen.
  OrderedJson current() {
    OrderedJson list = OrderedJson::array();
    auto types = list_leave_types(*conn);
    EXPECT_TRUE(types);
    if (types)
      for (const auto& t : *types) list.push_back(leave_type_json(t));
    return list;
  }
  // Returns a reference into the list, so it is for immediate use: adding or removing entries may
  // invalidate it. An unknown code throws, which fails the test instead of changing nothing.
  OrderedJson& by_code(OrderedJson& list, const std::string& code) {
    for (auto& t : list)
      if (t["code"] == code) return t;
    throw std::runtime_error("no " + code);
  }
  // Folds both outcomes into one string, so a test can compare success and each refusal in the
  // same way.
  std::string saved(const OrderedJson& list) {
    auto r = save_leave_types(*conn, list);
    return r ? "ok" : r.error().message;
  }
};

TEST_F(LeaveTypeSave, RefusalsNameTheEntry) {
  // The placeholder in a message stands for the position of the entry, counted from 1. Fields that
  // a case leaves out take defaults, so each new entry is wrong in one respect.
  struct Case {
    std::function<void(OrderedJson&)> change;
    std::string message;
  } cases[] = {
      {[](OrderedJson& l) { l.push_back({{"code", "Annual"}, {"label", "x"}}); },
       "第 {} 筆：代碼需為 2～32 個小寫英文、數字或底線，且以英文開頭"},
      {[](OrderedJson& l) { l.push_back({{"code", "a"}, {"label", "x"}}); },
       "第 {} 筆：代碼需為 2～32 個小寫英文、數字或底線，且以英文開頭"},
      {[](OrderedJson& l) { l.push_back({{"code", "sick"}, {"label", "x"}}); }, "第 {} 筆：代碼 sick 重複"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", ""}}); }, "第 {} 筆：名稱需填 1～20 個字"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"payroll_as", "bonus"}}); },
       "第 {} 筆（新）：計薪比照的假別無效"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"delegate_mode", "optional"}}); },
       "第 {} 筆（新）：delegate_mode 設定無效"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"min_unit_minutes", 45}}); },
       "第 {} 筆（新）：最小請假單位無效"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"quota_mode", "statutory_annual"}}); },
       "第 {} 筆（新）：額度規則無效（依年資特休只用在特休）"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"quota_mode", "fixed_annual"}}); },
       "第 {} 筆（新）：固定年額需大於 0、不超過 366 日"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"default_annual_days", 400}}); },
       "第 {} 筆（新）：固定年額需大於 0、不超過 366 日"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"proof_rule", "doc"}}); },
       "第 {} 筆（新）：證明規則無效"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"label_en", std::string(41, 'e')}}); },
       "第 {} 筆（新）：英文名稱最多 40 個字"},
      {[](OrderedJson& l) { l.push_back({{"code", "a1_b"}, {"label", "新"}, {"category", "trip"}}); },
       "第 {} 筆（新）：類別無效（核心假別只能是請假）"},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, so the bad entry of one round does not reach the next.
    OrderedJson list = current();
    c.change(list);
    std::string expected = c.message;
    // The bad entry is appended, so its position equals the size of the list. The 2 is the length
    // of the placeholder.
    expected.replace(expected.find("{}"), 2, std::to_string(list.size()));
    EXPECT_EQ(saved(list), expected);
  }
  OrderedJson list = current();
  // Rules for core types need a stored entry rather than an appended one. 病假 is second in the
  // stored order, hence the 2 in the message.
  by_code(list, "sick")["quota_mode"] = "statutory_annual";
  EXPECT_EQ(saved(list), "第 2 筆（病假）：額度規則無效（依年資特休只用在特休）");
  list = current();
  by_code(list, "annual")["category"] = "official_trip";
  EXPECT_EQ(saved(list), "第 1 筆（特休）：類別無效（核心假別只能是請假）");

  list = current();
  // Leaving out a core type is refused as a deletion, with the label and not the position, since
  // the entry no longer has one.
  list.erase(std::remove_if(list.begin(), list.end(), [](const OrderedJson& t) { return t["code"] == "other"; }), list.end());
  EXPECT_EQ(saved(list), "核心假別 其他 不能刪除，只能停用");
  list = current();
  for (auto& t : list) t["enabled"] = false;
  EXPECT_EQ(saved(list), "至少要啟用一種假別");
  // Removing the field from a single entry is enough to satisfy the rule that one type stays
  // enabled.
  list.back().erase("enabled");  // absent means enabled
  EXPECT_EQ(saved(list), "ok");
  OrderedJson big = OrderedJson::array();
  // Empty objects would each be refused for their code; the message shows that the limit on the
  // count is checked first.
  for (int i = 0; i < 61; ++i) big.push_back(OrderedJson::object());
  EXPECT_EQ(saved(big), "假別最多 60 種");
}

TEST_F(LeaveTypeSave, StoresTheNormalisedListInItsOrder) {
  OrderedJson list = current();
  const std::size_t n = list.size();
  // Each value here is one that saving alters: blanks around the label, fifteen characters in
  // doc_no_label, a payroll_as that does not fit the category, and a proof rule that is stored as
  // two separate modes.
  list.push_back({{"code", "a1_b"}, {"label", " 新假 "}, {"doc_no_label", "一二三四五六七八九十一二三四五"},
                  {"category", "official_trip"}, {"payroll_as", "sick"}, {"proof_rule", "doc_or_attachment"}});
  // Above the upper limit; it is stored as 10000 and not refused.
  by_code(list, "sick")["sort_order"] = 20000;
  by_code(list, "official")["payroll_as"] = "other";  // a core type pays as itself
  ASSERT_EQ(saved(list), "ok");
  // The outer value() unwraps the result of the query, the inner one the optional that is empty
  // for an unknown code.
  auto t = leave_type_by_code(*conn, "a1_b").value().value();
  EXPECT_EQ(t.label, "新假");
  // Cut to twelve characters, not bytes, so no Chinese character is split.
  EXPECT_EQ(t.doc_no_label, "一二三四五六七八九十一二");
  // The entry asked for "sick", but an official trip is paid as "official".
  EXPECT_EQ(t.payroll_as, "official");
  EXPECT_EQ(t.doc_no_mode, "optional");
  EXPECT_EQ(t.attachment_mode, "optional");
  // No sort_order was sent, so it comes from the position: with n stored types the new one is
  // number n + 1, and the steps are ten apart.
  EXPECT_EQ(t.sort_order, static_cast<std::int64_t>((n + 1) * 10));
  EXPECT_FALSE(t.builtin);
  EXPECT_EQ(leave_type_by_code(*conn, "sick").value()->sort_order, 10000);
  EXPECT_EQ(leave_type_by_code(*conn, "sick").value()->default_annual_days, 30);  // kept from the stored row
  EXPECT_EQ(leave_type_by_code(*conn, "official").value()->payroll_as, "official");
}

TEST_F(LeaveTypeSave, DeletionRules) {
  // Each type gets a different tie: 寵物假 a leave request, 進修假 a place in an approval workflow, 補休 a
  // compensatory grant and 搬家假 none. The space after the comma in 'annual, study' checks that
  // codes are trimmed before they are compared.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO attendance_leave_types(code,label,payroll_as) VALUES('pet','寵物假','other'),('moving','搬家假','other'),"
      "('study','進修假','other');"
      "INSERT INTO attendance_leave_requests(user_no,leave_type,start_date,end_date,status,reason,requested_by) "
      "VALUES(1,'pet','2027-01-02','2027-01-02','approved','',1);"
      "INSERT INTO approval_workflows(name,request_kind,leave_types) VALUES('進修流程','leave','annual, study');"
      "INSERT INTO attendance_comp_grants(person_id,kind,minutes,granted_on,expires_on) "
      "VALUES(1,'grant',60,'2027-01-01','2027-12-31');"));
  auto deletable = [&](const std::string& code) {
    auto r = check_leave_type_deletable(*conn, leave_type_by_code(*conn, code).value().value()).value();
    // An empty optional means nothing stands in the way of deletion; otherwise it holds the
    // reason.
    return r.value_or("ok");
  };
  EXPECT_EQ(deletable("sick"), "核心假別不能刪除，只能停用");
  EXPECT_EQ(deletable("pet"), "「寵物假」已有人請過或設了額度，不能刪除，只能停用");
  EXPECT_EQ(deletable("comp_off"), "「補休」已有人請過或設了額度，不能刪除，只能停用");
  EXPECT_EQ(deletable("study"), "簽核流程「進修流程」指定了「進修假」，請先修改流程");
  EXPECT_EQ(deletable("moving"), "ok");
  OrderedJson list = current();
  list.erase(std::remove_if(list.begin(), list.end(), [](const OrderedJson& t) { return t["code"] == "comp_off"; }), list.end());
  // Saving a list without the type applies the same check and gives the same reason as asking
  // directly.
  EXPECT_EQ(saved(list), "「補休」已有人請過或設了額度，不能刪除，只能停用");
  list = current();
  // Once a type has been requested its category is fixed, although the type is still in the list
  // and nothing is being deleted.
  by_code(list, "pet")["category"] = "official_trip";
  EXPECT_EQ(saved(list), "「寵物假」已有人請過，不能改類別");
  // The flags state both blocks beforehand, with the same wording that a refused deletion gives.
  auto flags = leave_type_flags(*conn, leave_type_by_code(*conn, "pet").value().value()).value();
  EXPECT_EQ(flags["category_locked"], true);
  EXPECT_EQ(flags["delete_block"], "「寵物假」已有人請過或設了額度，不能刪除，只能停用");
  EXPECT_TRUE(leave_type_flags(*conn, leave_type_by_code(*conn, "moving").value().value()).value()["delete_block"].is_null());
}

TEST_F(LeaveTypeSave, TemplatesSwitchTypesOn) {
  EXPECT_EQ(enable_leave_templates(*conn, {"nope"}).error().message, "範本不存在");
  // Prepares the three states a template can meet: marriage already enabled, prenatal without a
  // row, and paternity as it was stored.
  ASSERT_TRUE(conn->exec_script("UPDATE attendance_leave_types SET enabled=1 WHERE code='marriage';"
                                "DELETE FROM attendance_leave_types WHERE code='prenatal';"));
  // The result counts what changed: prenatal is created and paternity switched on, while marriage
  // was on already and adds nothing.
  EXPECT_EQ(enable_leave_templates(*conn, {"marriage", "prenatal", "paternity"}).value(), 2u);
  auto prenatal = leave_type_by_code(*conn, "prenatal").value().value();
  // With its row deleted, these values can come from the template alone.
  EXPECT_EQ(prenatal.label, "產檢假");
  EXPECT_EQ(prenatal.quota_mode, "fixed_annual");
  EXPECT_EQ(prenatal.default_annual_days, 7);
  EXPECT_EQ(prenatal.min_unit_minutes, 60);
  EXPECT_TRUE(prenatal.enabled);
  auto paternity = leave_type_by_code(*conn, "paternity").value().value();
  EXPECT_EQ(paternity.label, "陪產假");  // the stored alternative name stays
  EXPECT_TRUE(paternity.enabled);
  EXPECT_EQ(leave_templates().size(), 8u);
}

}  // namespace
}  // namespace veko::leave_types
