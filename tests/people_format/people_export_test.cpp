/*
 * Exports three stored persons as a table of strings and compares it, header row included, with
 * the expected text. SetUp fills a new database for each test; the query parameters then choose
 * the columns, the employment filter and the row order. The last checks call the number parser and
 * the one-column query directly.
 */
#include "people_format/people_export.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::people_format {
namespace {

class PeopleExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Person 1 has a full record, person 2 a card text that means no card, and person 3 is
    // inactive with no user_roveva row.
    for (const char* sql : {
             "INSERT INTO roveva_groups(id,name) VALUES(3,'大門')",
             "INSERT INTO users(user_no,name,emp_id,card_tag,card_display,lift_floors,employment_start) "
             "VALUES(1,'甲','E1',65537,'1:00001','3,,5,7','2024-01-02')",
             "INSERT INTO users(user_no,name,card_display) VALUES(2,'乙','0:0')",
             "INSERT INTO users(user_no,name,employment_status) VALUES(3,'丙','inactive')",
             "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(1,2,0,3),(2,0,0,3)",
         })
      ASSERT_TRUE(conn_->execute(sql)) << sql;
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(PeopleExport, ChosenColumnsAndValues) {
  // The repeated name and the unknown nope add no column. 3,,5,7 loses its empty part; mode 2,
  // mode 0 and a missing row give three different access texts.
  const auto t = export_people_list(*conn_, {{"cols", "name,name,card,nope,roveva,lift,group,start,position"},
                                             {"employment", "all"}},
                                    true, "company");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, (PeopleTable{{"姓名", "卡號", "通行", "樓層", "門組", "到職日", "用戶位置"},
                             {"甲", "1:00001", "可通行", "3 5 7", "大門", "2024-01-02", "1"},
                             {"乙", "", "不可通行", "", "大門", "", "2"},
                             {"丙", "", "尚未設定", "", "", "", "3"}}));
}

TEST_F(PeopleExport, DefaultColumnsScenarioLabelsAndFilters) {
  const auto t = export_people_list(*conn_, {{"employment", "all"}, {"desc", "true"}}, false, "lodging");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0], (std::vector<std::string>{"用戶位置", "姓名", "編號", "房號", "卡號", "通行", "提醒"}));
  EXPECT_EQ((*t)[1][0], "1");  // "true" does not reverse the order
  EXPECT_EQ((*t)[3][6], "已退房");

  // Without an employment parameter the inactive person 3 is left out.
  const auto active = export_people_list(*conn_, {{"desc", "1"}, {"cols", "position"}}, true, "community");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (PeopleTable{{"用戶位置"}, {"2"}, {"1"}}));

  EXPECT_EQ(query_param_u32({{"from", "+12"}}, "from"), 12u);
  EXPECT_EQ(query_param_u32({{"from", "-1"}}, "from"), 0u);
  // 4294967296 is 2^32, one past the largest 32-bit value; it gives 0 instead of wrapping.
  EXPECT_EQ(query_param_u32({{"from", "4294967296"}}, "from"), 0u);
  EXPECT_EQ(query_param_u32({}, "from"), 0u);
  const auto names = query_text_column(*conn_, "SELECT name FROM users ORDER BY user_no DESC");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"丙", "乙", "甲"}));
}

}  // namespace
}  // namespace veko::people_format
