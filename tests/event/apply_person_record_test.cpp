/*
 * Builds person apply plans from database rows and checks what each controller would be sent,
 * without running an item. A plan joins the person's card, mode, group and lift floors with the
 * given controllers and yields one entry per controller plus a preview token. The tests cover how
 * denied access is expressed, which persons are refused, which changes alter the token and how
 * floor names become relay bits. Rows must be complete before the build, since the plan is made
 * from them at that moment.
 */
#include "event/apply_person_record.h"

#include <gtest/gtest.h>

#include "event/apply_fixture.h"

namespace veko::event {
namespace {

using test::run_until_idle;

using test::PersonRow;

class PersonRecord : public test::ApplyFixture {
 protected:
  // The controller list is read anew on each call, so a test can change rows between two calls and
  // see the effect in the next plan.
  Result<PersonApplyPlan> build(std::uint32_t user_no) {
    return build_person_apply(conn(), server::list_active_devices(conn()).value(), user_no);
  }
};

TEST_F(PersonRecord, DoorsAndModeFollowTheGroupPerController) {
  std::string e = add_controller(sim::Series::E);
  std::string h = add_controller(sim::Series::H);
  std::int64_t none = add_group("沒有門", {});
  add_person(PersonRow{.user_no = 1, .mode = 2});  // built-in all doors
  add_person(PersonRow{.user_no = 2, .card = 2, .mode = 2, .group_id = none});
  add_person(PersonRow{.user_no = 3, .card = 3, .mode = 0});
  // The flag is set for all three persons, yet only entries with access carry it. Person 2 is
  // denied by a group without doors and person 3 by mode 0, and either reason alone clears doors
  // and antipassback. On E a denied person also gets mode 0.
  ASSERT_TRUE(conn().execute("UPDATE user_roveva SET antipassback=1"));
  struct Case {
    std::uint32_t user;
    std::string device;
    bool allowed;
    std::uint8_t mode;
    std::uint16_t doors;
    bool antipassback;
  } cases[] = {
      {1, e, true, 2, 0xFFFF, true}, {1, h, true, 2, 0xFFFF, true},
      {2, e, false, 0, 0, false},    {2, h, false, 2, 0, false},  // the H series keeps the mode
      {3, e, false, 0, 0, false},    {3, h, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto plan = build(c.user);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_TRUE(plan->entry_for(c.device));
    const auto& d = *plan->entry_for(c.device);
    EXPECT_EQ(d.allowed, c.allowed) << c.user << "/" << c.device;
    EXPECT_EQ(d.user.roveva_mode, c.mode) << c.user << "/" << c.device;
    EXPECT_EQ(d.user.doors, c.doors) << c.user << "/" << c.device;
    EXPECT_EQ(d.user.antipassback, c.antipassback) << c.user << "/" << c.device;
  }
}

TEST_F(PersonRecord, RefusalsCarryTheirMessages) {
  add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1});
  ASSERT_TRUE(conn().execute("INSERT INTO users(user_no,name) VALUES(2,'無卡')"));
  // Persons 2 and 3 are inserted straight into users: the first has no card, the second a card but
  // no access settings. Number 9 has no row at all, and 65536 is one more than 16 bits can hold.
  ASSERT_TRUE(conn().execute("INSERT INTO users(user_no,card_tag,name) VALUES(3,3,'無權限')"));
  add_person(PersonRow{.user_no = 4, .card = 4});
  // Two settings are changed at once, and the expected text is the one about password changes, so
  // that refusal is the one reported.
  ASSERT_TRUE(conn().execute("UPDATE user_roveva SET pwd_change=1, zone2=70 WHERE user_no=4"));
  add_person(PersonRow{.user_no = 65536, .card = 5});
  struct Case {
    std::uint32_t user;
    std::string error;
  } cases[] = {
      {2, "人員尚未設定卡號或卡片資料不完整，無法建立卡機套用工作"},
      {9, "找不到使用者"},
      {3, "請先編輯並儲存通行狀態、門組與時段；既有人員不會自動套上新權限"},
      {4, "舊設定允許卡機自行改密碼；請由管理者重新儲存人員設定後再套用"},
      {65536, "通行設定超出支援範圍"},
  };
  for (const auto& c : cases) {
    auto plan = build(c.user);
    ASSERT_FALSE(plan) << c.user;
    EXPECT_EQ(plan.error().message, c.error) << c.user;
  }
  // An empty controller list is refused even for person 1, whose own data is valid.
  auto empty = build_person_apply(conn(), {}, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "未設定卡機");
}

TEST_F(PersonRecord, TokenChangesWithWhatThePlanWasBuiltFrom) {
  std::string e = add_controller(sim::Series::E);
  add_controller(sim::Series::E);
  std::int64_t group = add_group("一樓", {{e, 3}});
  add_person(PersonRow{.user_no = 1, .group_id = group});
  std::string token = build(1)->preview_token;
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(build(1)->preview_token, token);
  auto devices = server::list_active_devices(conn()).value();
  // Two controllers were added so that reversing the list really changes it. The token depends on
  // their order as well as on their content.
  std::reverse(devices.begin(), devices.end());
  EXPECT_NE(build_person_apply(conn(), devices, 1)->preview_token, token);

  // Each change is compared with the token just before it, so every step has to alter the token by
  // itself: the alias, then the doors going from 3 to 7, then a scan row for the first controller.
  ASSERT_TRUE(conn().execute("UPDATE users SET alias='別名' WHERE user_no=1"));
  std::string after_alias = build(1)->preview_token;
  EXPECT_NE(after_alias, token);
  ASSERT_TRUE(conn().execute("UPDATE roveva_group_devices SET door_bits=7"));
  std::string after_doors = build(1)->preview_token;
  EXPECT_NE(after_doors, after_alias);
  ASSERT_TRUE(conn().execute("INSERT INTO device_scans(device_key,capacity) VALUES(?1,1000)", e));
  EXPECT_NE(build(1)->preview_token, after_doors);
}

TEST_F(PersonRecord, LiftControllerCarriesTheFloorMask) {
  std::string h = add_controller(sim::Series::H);
  ASSERT_TRUE(conn().execute("INSERT INTO lift_cars(name,device_key) VALUES('A',?1)", h));
  std::int64_t car = conn().last_insert_rowid();
  ASSERT_TRUE(
      conn().execute("INSERT INTO lift_floors(car_id,seq,name,relay) "
                     "VALUES(?1,1,'B1',1),(?1,2,'1F',2),(?1,3,'頂樓',NULL)",
                     car));
  add_person(PersonRow{.user_no = 1});
  add_person(PersonRow{.user_no = 2, .card = 2, .mode = 0});
  // Spaces around names are ignored and the order doesn't matter. B1 is relay 1 and 1F is relay 2,
  // giving 0b11. The top floor has no relay and XX is unknown, so neither adds a bit.
  ASSERT_TRUE(conn().execute("UPDATE users SET lift_floors=' 1F ,頂樓,B1,XX'"));
  auto one = build(1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->devices[0].has_lift);
  EXPECT_EQ(one->devices[0].lift_mask, 0b11u);
  // Person 2 has the same floor text, but mode 0 denies access and the mask becomes 0. The entry
  // still reports a lift, which keeps "no floors" distinct from "no lift".
  auto none = build(2);
  EXPECT_TRUE(none->devices[0].has_lift);
  EXPECT_EQ(none->devices[0].lift_mask, 0u);
}

}  // namespace
}  // namespace veko::event
