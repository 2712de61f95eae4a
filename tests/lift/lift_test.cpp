/*
 * Checks how lift cars, their floors and each person's floor list turn into the relay masks meant
 * for a controller. Cars are saved from JSON documents, and people hold floors as comma-separated
 * names that are matched to relays when the masks are built. The tests follow that path from
 * saving and renaming, through masks, fingerprints and the record of what was applied, to the
 * memory block and the floor file. All of them use one fixture with three controllers and four
 * access groups, on a new database for each test.
 */
#include "lift.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "db/schema.h"
#include "event/apply_config.h"
#include "support/temp_dir.h"

namespace veko::lift {
namespace {

// The groups cover the access cases: 90 is the built-in group for all doors, 91 opens a door on
// h1, 92 has a row for h1 with no door, and 93 has no row. h1 and h2 are model H and e1 is model
// E.
class Lift : public ::testing::Test {
 protected:
  Lift() : conn_(db::open_database(dir_.file("veko.sqlite")).value()) {
    EXPECT_TRUE(conn_.exec_script(db::schema::kLiftTables));
    EXPECT_TRUE(conn_.exec_script(
        "INSERT INTO configured_devices(device_key,address,node,name,model) VALUES"
        "('h1','127.0.0.2:1621',3,'H 梯','H'),('e1','127.0.0.3:1621',4,'E 梯','E'),"
        "('h2','127.0.0.4:1621',5,'B 梯','H');"
        "INSERT INTO roveva_groups(id,name,builtin) VALUES(90,'全部測試','all');"
        "INSERT INTO roveva_groups(id,name) VALUES(91,'有門'),(92,'無門'),(93,'沒列');"
        "INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES"
        "(91,'h1',1),(92,'h1',0)"));
  }
  // Adds a person together with the access row that decides whether the floors count. By default
  // access is on through the built-in group, so a test names just what it wants to differ. The
  // floors are stored as given, without the name check.
  void person(std::int64_t user_no, std::string_view floors, std::int64_t mode = 1,
              std::int64_t group = 90) {
    ASSERT_TRUE(conn_.execute("INSERT INTO users(user_no,name,lift_floors) VALUES(?1,?2,?3)",
                              user_no, fmt::format("人{}", user_no), floors));
    ASSERT_TRUE(conn_.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) "
                              "VALUES(?1,?2,1,?3)",
                              user_no, mode, group));
  }
  // Goes through save_lift_car, so the document has to pass the same checks as any other. A
  // failure is reported and gives id 0. The default of one board allows relays 1 to 16.
  std::int64_t car(std::string_view name, std::string_view key, std::string floors_json,
                   int boards = 1) {
    auto doc = OrderedJson::parse(fmt::format(
        R"({{"name":"{}","device_key":"{}","boards":{},"floors":{}}})", name, key, boards,
        floors_json));
    auto id = save_lift_car(conn_, doc);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id.value_or(0);
  }
  std::string floors_of(std::int64_t user_no) {
    return conn_.query_value<std::string>("SELECT lift_floors FROM users WHERE user_no=?1", user_no)
        .value();
  }
  test::TempDir dir_;
  db::Connection conn_;
};

TEST_F(Lift, MaskOnlyWhereAccessOpensTheLiftController) {
  // Written directly to the tables, because saving would refuse four boards on an H controller and
  // so could not produce relay 33.
  ASSERT_TRUE(conn_.exec_script(
      "INSERT INTO lift_cars(id,name,device_key,boards) VALUES(1,'A','h1',4);"
      "INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(1,0,'1F',1),(1,1,'2F',2),"
      "(1,2,'3F',33),(1,3,'頂樓',NULL)"));
  person(1, "1F, 2F,,3F");     // built-in group; relay 33 gives no bit
  person(2, "1F,2F", 0);       // access off
  person(3, "2F,頂樓", 1, 91);  // group opens a door there
  person(4, "1F", 1, 92);      // group mask 0
  person(5, "1F", 1, 93);      // group without a row
  person(1024, "1F");          // beyond the floor memory
  // Position 9 has bits on record but no person. It must appear with mask 0, so that the floors it
  // still holds on the controller get cleared.
  ASSERT_TRUE(conn_.execute("INSERT INTO lift_applied(device_key,user_no,bits) VALUES('h1',9,4)"));
  auto bits = lift_floor_bits(conn_, "h1").value();
  // Relay n sets bit n - 1, so relays 1 and 2 give 0b11. A floor without a relay adds nothing.
  // People without access stay in the map with 0, while position 1024 is left out entirely.
  const std::map<std::uint32_t, LiftMask> want{{1, 0b11}, {2, 0}, {3, 0b10}, {4, 0}, {5, 0},
                                               {9, 0}};
  EXPECT_EQ(bits, want);
  EXPECT_TRUE(lift_floor_bits(conn_, "e1").value().empty()) << "no car there";

  // The fingerprint is taken over a text with the controller key and the masks in decimal, ordered
  // by position. Any change to the spacing or order of that text would change every fingerprint.
  EXPECT_EQ(lift_fingerprint(conn_, "h1").value(),
            event::config_fingerprint_hex("lift-v1|h1|{1: 3, 2: 0, 3: 2, 4: 0, 5: 0, 9: 0}"));
  EXPECT_EQ(lift_fingerprint(conn_, "e1").value(), event::config_fingerprint_hex("lift-v1|e1|{}"));
  EXPECT_EQ(lift_fingerprint(conn_, "h1")->size(), 24u);
}

// A zero mask is kept for a position that has a person and removed for one that has none. Position
// 2 is first stored with 5 and then dropped when it is recorded as 0. Position 1 is not in the
// second call and keeps its row.
TEST_F(Lift, RecordingKeepsMasksAndDropsClearedPositionsWithoutPerson) {
  person(1, "");
  ASSERT_TRUE(record_lift_applied(conn_, "h1", {{1, 0}, {2, 5}, {3, 0}}));
  ASSERT_TRUE(record_lift_applied(conn_, "h1", {{2, 0}}));
  auto rows = conn_.query_value<std::string>(
      "SELECT group_concat(user_no||':'||bits,' ') FROM (SELECT * FROM lift_applied ORDER BY "
      "user_no)");
  EXPECT_EQ(rows.value(), "1:0");
}

TEST_F(Lift, BlockAddressAndPayload) {
  // Each position takes four bytes from 0x2500, so position 8 starts 32 bytes in, at 0x2520.
  // Position 1024 is refused.
  EXPECT_EQ(lift_block_address(8).value(), 0x2520);
  EXPECT_EQ(lift_block_address(1016).value(), 0x2500 + 4 * 1016);
  EXPECT_FALSE(lift_block_address(1024));
  std::array<std::uint8_t, 32> read{};
  // The filler value shows that bytes of positions without a new mask are carried over from what
  // was read.
  read.fill(0xEE);
  // The block starts at position 8 and its 32 bytes cover positions 8 to 15. Position 12 lands at
  // offset (12 - 8) * 4 = 16, low byte first, so bytes 16 to 19 become 1, 2, 3, 4. Position 20
  // lies outside the block and is ignored.
  auto out = lift_block_payload(read, 8, {{12, 0x04030201}, {20, 7}});
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t want = i >= 16 && i < 20 ? static_cast<std::uint8_t>(i - 15) : 0xEE;
    EXPECT_EQ(out[i], want) << i;
  }
}

TEST_F(Lift, FloorNamesAreCheckedAndPutInTheGlobalOrder) {
  car("A", "h1", R"([{"name":"1F","relay":1},{"name":"2F","relay":2},{"name":"大廳"}])");
  car("B", "h2", R"([{"name":"B1","relay":1},{"name":"2F","relay":3},{"name":"9F","relay":4}])");
  // 2F is wired in both cars but listed once, and 大廳 has no relay and is left out. B1 comes before
  // 2F, so the order is not simply one car after the other.
  EXPECT_EQ(lift_floor_names(conn_).value(), (std::vector<std::string>{"1F", "B1", "2F", "9F"}));
  // The check trims names, drops empty and repeated ones and puts the rest in the global order. A
  // list of nothing but separators becomes empty and is not an error.
  struct Case {
    std::string in, out;
  } cases[] = {{" 2F ,1F,2F", "1F,2F"}, {"9F,,B1", "B1,9F"}, {"", ""}, {" , ", ""}};
  for (const auto& c : cases) EXPECT_EQ(check_lift_floor_name(conn_, c.in).value(), c.out) << c.in;
  // The message names the first unknown floor. 大廳 exists in car A but has no relay, so it cannot
  // be given to a person.
  struct Bad {
    std::string in, msg;
  } errors[] = {{"1F,大廳", "沒有「大廳」這個受控樓層；請先到「門禁 → 電梯」設定"},
                {"1F, 3F ,4F", "沒有「3F」這個受控樓層；請先到「門禁 → 電梯」設定"}};
  for (const auto& e : errors)
    EXPECT_EQ(check_lift_floor_name(conn_, e.in).error().message, e.msg) << e.in;
}

// Car A on h1 and person 1 are there first, so that the cases for a used name, a used controller
// and a known user have something to meet. The device key is not trimmed, although floor names
// are. The boards value "2" is text and counts as one board, which is why relay 17 is reported
// against a limit of 16.
TEST_F(Lift, SaveRefusesBadCarsAndStoresNothing) {
  person(1, "");
  car("A", "h1", R"([{"name":"1F","relay":1}])");
  struct Bad {
    std::string doc, msg;
  } errors[] = {
      {R"({"name":"  ","device_key":"h2","floors":[{"name":"1F"}]})", "請填電梯名稱（30 字以內）"},
      {R"({"name":"X","device_key":" h2","floors":[{"name":"1F"}]})", "請選擇電梯卡機"},
      {R"({"name":"X","device_key":"h2","boards":3,"floors":[{"name":"1F"}]})",
       "H 系列卡機每人只有 32 路，樓控板最多 2 片"},
      {R"({"name":"X","device_key":"e1","boards":5,"floors":[{"name":"1F"}]})",
       "樓控板片數只能是 1～4"},
      {R"({"name":"X","device_key":"h2","floors":{}})", "請至少設定一個樓層"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1,F"}]})",
       "樓層名稱要填寫，10 字以內，不能有逗號"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1F"},{"name":" 1F "}]})",
       "樓層名稱「1F」重複"},
      {R"({"name":"X","device_key":"h2","boards":"2","floors":[{"name":"1F","relay":17}]})",
       "「1F」的路數要在 1～16（1 片樓控板）"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1F","relay":2},{"name":"2F","relay":2}]})",
       "第 2 路重複使用"},
      {R"({"name":"X","device_key":"h1","floors":[{"name":"1F","relay":1}]})",
       "這台卡機已經是「A」的電梯卡機"},
      {R"({"name":"A","device_key":"h2","floors":[{"name":"1F","relay":1}]})", "已經有叫「A」的電梯"},
      {R"({"id":77,"name":"X","device_key":"h2","floors":[{"name":"1F","relay":1}]})",
       "找不到這部電梯，請重新整理"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1F","relay":1}],"users":{"-1":[]}})",
       "用戶位置「-1」無效"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1F","relay":1},{"name":"大廳"}],"users":{"1":["大廳"]}})",
       "用戶 1：這部電梯沒有「大廳」"},
      {R"({"name":"X","device_key":"h2","floors":[{"name":"1F","relay":1}],"users":{"8":["1F"]}})",
       "用戶位置 8 沒有人員"},
  };
  for (const auto& e : errors) {
    auto r = save_lift_car(conn_, OrderedJson::parse(e.doc));
    ASSERT_FALSE(r) << e.doc;
    EXPECT_EQ(r.error().message, e.msg) << e.doc;
  }
  // The counts must still be those of car A alone. Autocommit shows that no refused save left a
  // transaction open.
  EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM lift_cars").value(), 1);
  EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM lift_floors").value(), 1);
  EXPECT_EQ(floors_of(1), "");
  EXPECT_TRUE(conn_.is_autocommit());
}

TEST_F(Lift, RenameKeepsANameStillWiredElsewhere) {
  // The two rounds differ only in whether car B also wires a floor named 3F. The tables are
  // emptied between them so that the same names and controllers can be used again.
  for (bool other_car : {true, false}) {
    SCOPED_TRACE(other_car ? "car B wires 3F" : "no other car");
    ASSERT_TRUE(conn_.exec_script("DELETE FROM lift_floors; DELETE FROM lift_cars; DELETE FROM "
                                  "users; DELETE FROM user_roveva"));
    std::int64_t a = car("A", "h1", R"([{"name":"1F","relay":1},{"name":"3F","relay":3}])");
    if (other_car) car("B", "h2", R"([{"name":"3F","relay":1}])");
    person(1, "3F,1F");
    person(2, "1F");
    auto doc = OrderedJson::parse(
        R"({"name":"A","device_key":"h1","floors":[{"name":"1F","relay":1},{"name":"3樓","relay":3}]})");
    // The id turns the document into an edit of car A; without it the save would be refused
    // because the name is taken.
    doc["id"] = a;
    ASSERT_EQ(save_lift_car(conn_, doc).value(), a);
    // The new name follows relay 3, so person 1 gains 3樓. The old 3F stays if car B still has it,
    // since removing it would take away access there.
    EXPECT_EQ(floors_of(1), other_car ? "1F,3F,3樓" : "1F,3樓");
    EXPECT_EQ(floors_of(2), "1F");
  }
}

TEST_F(Lift, PersonChangesReplaceOnlyThisCarsFloors) {
  car("B", "h2", R"([{"name":"B1","relay":1}])");
  person(1, "B1");
  person(2, "B1");
  // The users part replaces each listed person's floors in this car and leaves those of other cars
  // alone, so both people keep B1. An empty list removes just this car's floors, and the number 7
  // is skipped because it is not a name.
  auto id = save_lift_car(conn_, OrderedJson::parse(
      R"({"name":"A","device_key":"h1","boards":2,"floors":[{"name":"1F","relay":1},{"name":"2F","relay":32}],
          "users":{"1":["2F","1F",7],"2":[]}})"));
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(floors_of(1), "1F,B1,2F");
  EXPECT_EQ(floors_of(2), "B1");
  // Relay 1 is bit 0 and relay 32 is bit 31, which gives 0x80000001. B1 belongs to h2 and sets
  // nothing here.
  EXPECT_EQ(lift_floor_bits(conn_, "h1").value().at(1), 0x80000001u);
}

// Saving puts the two numbers in order, but reading does not: a stored 300-20 comes back as it is.
// With no setting, or one that cannot be parsed, the range is 1 to 100.
TEST_F(Lift, RangeIsStoredSortedAndReadAsStored) {
  EXPECT_EQ(lift_range(conn_).value(), std::pair(1u, 100u));
  EXPECT_EQ(save_lift_range(conn_, 300, 20).value(), std::pair(20u, 300u));
  EXPECT_EQ(lift_range(conn_).value(), std::pair(20u, 300u));
  ASSERT_TRUE(conn_.execute("UPDATE app_settings SET value='300-20' WHERE key='lift_range'"));
  EXPECT_EQ(lift_range(conn_).value(), std::pair(300u, 20u));
  ASSERT_TRUE(conn_.execute("UPDATE app_settings SET value='x-20' WHERE key='lift_range'"));
  EXPECT_EQ(lift_range(conn_).value(), std::pair(1u, 100u));
  // 0 and 1024 lie just outside the two ends of the permitted range.
  for (auto [a, b] : {std::pair(0, 5), std::pair(5, 1024)})
    EXPECT_EQ(lift_range_bounds(a, b).error().message, "範圍要在 1～1023") << a << "-" << b;
}

TEST_F(Lift, PageDataShowsSeriesRidesAndRange) {
  car("A", "h1", R"([{"name":"1F","relay":1}])");
  car("E", "e1", R"([{"name":"2F","relay":2}])");
  person(1, "1F", 1, 91);
  person(2, "1F", 0);
  auto page = lift_settings_json(conn_).value();
  EXPECT_EQ(page["cars"][0]["series"], "H");
  EXPECT_EQ(page["cars"][1]["series"], "E");
  EXPECT_EQ(page["cars"][0]["device_name"], "H 梯");
  // Person 1 reaches car A, the first one saved. Person 2 has the same floor but access is off, so
  // the list is empty.
  EXPECT_EQ(page["users"][0]["cars"], OrderedJson::parse("[1]"));
  EXPECT_EQ(page["users"][1]["cars"], OrderedJson::array());
  // All three controllers are listed, including h2, which has no car.
  EXPECT_EQ(page["devices"].size(), 3u);
  EXPECT_EQ(page["range"], OrderedJson::parse("[1,100]"));
}

TEST_F(Lift, FloorFileListsLabelsAndThisCarsFloorsInRelayOrder) {
  // The floors are given with relay 2 first, so a file in relay order cannot come from copying the
  // input order.
  std::int64_t b = car("B", "h2", R"([{"name":"頂樓","relay":2},{"name":"1F","relay":1}])");
  person(1, "頂樓,1F,外");
  auto file = lift_floor_file(conn_, b).value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "LiftFloor01.txt");
  std::string text(file->bytes);
  EXPECT_EQ(text.substr(0, 4), "EANF");
  EXPECT_NE(text.find(",0,5,0,1,  #Elevator ID"), std::string::npos);
  EXPECT_NE(text.find("L0116,1F,"), std::string::npos);
  // Relays without a floor still get a label made from their number, here FL3 and further down
  // FL49.
  EXPECT_NE(text.find(",FL3,"), std::string::npos);
  EXPECT_NE(text.find("L4964,FL49,"), std::string::npos);
  // The person's list begins with 頂樓, but 1F is on relay 1 and so comes first in the line.
  EXPECT_NE(text.find("U00001,1F,"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // An unknown car is a successful call with no file, not an error.
  EXPECT_FALSE(lift_floor_file(conn_, 99).value());
}

}  // namespace
}  // namespace veko::lift
