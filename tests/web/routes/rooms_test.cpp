// Saving and reading the rooms layout of the power savers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "db/pool.h"
#include "db/settings.h"
#include "server/device_state.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "web/http/slots.h"
#include "web/routes/rooms.h"

namespace veko {
namespace {

// Calls the save and read functions of the rooms layout directly, with no router between, on a
// fresh SQLite file for each test. A save goes through a hand-built request, and the tests then
// look at the device rows, the stored rooms_layout setting and the audit row over the same
// connection. Reading is tried with pooled connections to the same file instead, because the
// reader may hand its connection back. The device state generation lives outside the fixture's
// database, so it is compared with a value taken earlier in the test.
class RoomsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO configured_devices(device_key,address,node,name,retired_at,power_saver,model,area,door_name) VALUES('10.0.0.5:1621@1','10.0.0.5:1621',1,'n',NULL,1,'H','A','101');"
        "INSERT INTO configured_devices(device_key,address,node,name,retired_at,power_saver,model,area,door_name) VALUES('10.0.0.5:1621@2','10.0.0.5:1621',2,'n',NULL,1,'H','A','102');"
        "INSERT INTO configured_devices(device_key,address,node,name,retired_at,power_saver,model,area,door_name) VALUES('10.0.0.6:1621@1','10.0.0.6:1621',1,'n','2026-01-01',1,'H','A','103');"
        "INSERT INTO configured_devices(device_key,address,node,name,retired_at,power_saver,model,area,door_name) VALUES('10.0.0.7:1621@1','10.0.0.7:1621',1,'n',NULL,0,'H','A','104');"
        "INSERT INTO configured_devices(device_key,address,node,name,retired_at,power_saver,model,area,door_name) VALUES('10.0.0.8:1621@1','10.0.0.8:1621',1,'n',NULL,1,'E','A','105');"));
  }

  // The answer body of a save with this form body.
  std::string save(const std::string& body) {
    web::Headers headers;
    auth::Session session;
    // Comes back as the actor_id at the end of the audit row.
    session.id = 7;
    db::FeatureModules modules;
    const web::ApiRequest r{db_, "POST", "/api/rooms/save", "", "/api/rooms/save", body, body, headers, *conn_,
                            session, modules, false, std::nullopt};
    auto answer = web::save_rooms_layout(r);
    // An empty optional becomes a text no route answers with, so an unhandled request fails the
    // comparison instead of dereferencing nothing.
    return answer ? answer->body : "(none)";
  }
  // A column name cannot be bound as a parameter, so `col` is pasted into the SQL and must be a
  // literal from the test; the key is bound. "?" means no value was found, which keeps a missing
  // row apart from an emptied area.
  std::string column(const std::string& key, const char* col) {
    return conn_->query_value<std::string>(std::string("SELECT ") + col + " FROM configured_devices WHERE device_key=?1", key)
        .value_or("?");
  }
  // The setting is wrapped twice; a read without a result and a setting that was never stored both
  // end as "(none)".
  std::string layout() { return db::read_setting(*conn_, "rooms_layout").value_or(std::nullopt).value_or("(none)"); }

  // Members are built in this order and destroyed in reverse: the path needs the directory, the
  // connection needs the path, and the connection closes before the directory object goes.
  test::TempDir dir_;
  std::string db_ = dir_.file("rooms.sqlite");
  Result<db::Connection> conn_ = db::open_database(db_);
};

// Escapes every byte of the value, so quotes, ampersands, edge spaces and UTF-8 in the JSON
// survive form decoding: "1F" becomes %31%46. The unsigned char keeps bytes above 0x7F from
// turning negative. The name is written as it is.
std::string form(const std::string& name, const std::string& value) {
  std::string out = name + "=";
  for (unsigned char c : value) out += fmt::format("%{:02X}", c);
  return out;
}

TEST_F(RoomsFixture, RefusalsChangeNothing) {
  // Would move node 1 to 9F if it were applied. Sent along with the retired key, it shows that a
  // refused key also stops the layout beside it.
  const std::string valid_layout = form("layout", R"({"floors":["1F"],"rooms":[{"key":"10.0.0.5:1621@1","floor":"9F"}]})");
  // The layout cases cover a room without a key, repeated JSON names, a number as a floor and text
  // after the closing brace. The length cases use 61 characters, one over the limit. The last one
  // pairs an acceptable single-room edit with a bad layout, so floor=B must not stay behind
  // either.
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {form("key", "10.0.0.6:1621@1") + "&floor=B&" + valid_layout, "找不到這台節電器"},
      {form("key", "10.0.0.7:1621@1") + "&floor=B", "找不到這台節電器"},
      {form("key", "10.0.0.8:1621@1") + "&floor=B", "找不到這台節電器"},
      {form("layout", R"({"rooms":[{"floor":"2F"}]})"), "房間排列格式不正確"},
      {form("layout", R"({"floors":["1F"],"floors":["2F"]})"), "房間排列格式不正確"},
      {form("layout", R"({"rooms":[{"key":"10.0.0.5:1621@1","key":"x"}]})"), "房間排列格式不正確"},
      {form("layout", R"({"floors":[1]})"), "房間排列格式不正確"},
      {form("layout", R"({"floors":[]} x)"), "房間排列格式不正確"},
      {form("layout", "{\"floors\":[\"" + std::string(61, 'F') + "\"]}"), "樓層名稱最多 60 字"},
      {form("key", "10.0.0.5:1621@1") + "&" + form("room", std::string(61, 'r')), "房號最多 60 字"},
      {form("key", "10.0.0.5:1621@1") + "&floor=B&" + form("layout", R"({"rooms":[{"key":"10.0.0.5:1621@2","floor":")" +
                                                                        std::string(61, 'x') + "\"}]}"),
       "樓層名稱最多 60 字"},
  };
  // The database is not reset between cases, so the checks run after each one and name the body
  // that broke them.
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.body), fmt::format(R"({{"ok":false,"msg":"{}"}})", c.msg)) << c.body;
    EXPECT_EQ(column("10.0.0.5:1621@1", "area"), "A") << c.body;
    EXPECT_EQ(layout(), "(none)") << c.body;
  }
}

// One save carries both a single-room edit and a layout, and the layout also names the room being
// edited.
TEST_F(RoomsFixture, SingleRoomAndLayout) {
  std::string sixty;
  // Each character takes three bytes in UTF-8, so this name is 180 bytes long and passes only if
  // the limit counts characters.
  for (int i = 0; i < 60; ++i) sixty += "樓";
  const auto generation = server::device_state_generation();
  // Floors are trimmed, and the repeated 1F and the empty name drop out. Rooms keep the place of
  // their first mention, so node 2 stays first though it is named twice, and the blank key
  // disappears. The floor 未分樓層 is stored as an empty area, and "room":null leaves the 201 from the
  // single edit alone.
  const std::string answer = save(form("key", " 10.0.0.5:1621@1 ") + "&" + form("floor", " 未分樓層 ") + "&" +
                                  form("room", " 201 ") + "&" +
                                  form("layout", R"({"floors":[" 1F","1F","",")" + sixty + R"("],"rooms":[)"
                                                 R"({"key":"10.0.0.5:1621@2","floor":"2F","other":1},)"
                                                 R"({"key":"10.0.0.5:1621@1","room":null},)"
                                                 R"({"key":"10.0.0.5:1621@2","floor":"3F"},)"
                                                 R"({"key":"10.0.0.8:1621@1","floor":"X"},{"key":" "}]})"));
  auto body = nlohmann::json::parse(answer);
  EXPECT_EQ(body["msg"], "房間設定已儲存") << answer;
  EXPECT_EQ(column("10.0.0.5:1621@1", "area"), "");
  EXPECT_EQ(column("10.0.0.5:1621@1", "door_name"), "201");
  EXPECT_EQ(column("10.0.0.5:1621@2", "area"), "3F");  // both updates, in order
  EXPECT_EQ(column("10.0.0.8:1621@1", "area"), "A");   // not a power saver: no row changed
  EXPECT_EQ(layout(), R"({"floors":["1F",")" + sixty + R"("],"rooms":["10.0.0.5:1621@2","10.0.0.5:1621@1","10.0.0.8:1621@1"]})");
  // Several rows changed, yet the whole save moves the generation by one step.
  EXPECT_EQ(server::device_state_generation(), generation + 1);
  EXPECT_EQ(conn_->query_value<std::string>("SELECT action||'/'||target||'/'||outcome||'/'||actor_id FROM auth_audit").value_or(""),
            "rooms_save/房間設定/調整樓層、房號或排列順序/7");
}

TEST_F(RoomsFixture, ReadingAnswersAtOnceWhenChangedOrBusy) {
  // The reader takes the optional itself, so it can empty it to return the connection early. A
  // failed checkout leaves it empty from the start.
  auto pooled = [&] {
    std::optional<db::PooledConnection> p;
    auto c = db::checkout_connection(db_);
    if (c) p.emplace(std::move(*c));
    return p;
  };
  // The answer is the rooms overview of this moment.
  auto overview_seq = [](const std::string& body) {
    // Bad JSON, a refusal and an "unchanged" answer without rooms all give 0, so only a full
    // overview can match the expected seq.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    return doc.is_object() && doc.value("ok", false) && doc.contains("rooms") ? doc.value("seq", std::uint64_t{0})
                                                                               : std::uint64_t{0};
  };
  const auto seq = server::device_state_generation();
  auto now = pooled();
  EXPECT_EQ(overview_seq(web::read_rooms_layout(db_, "", now).body), seq);
  auto stale = pooled();
  // A number other than the current one counts as changed, even a higher one, so the full overview
  // comes back without a wait.
  EXPECT_EQ(overview_seq(web::read_rooms_layout(db_, fmt::format("wait_seq={}", seq + 5), stale).body), seq);
  EXPECT_FALSE(stale.has_value());  // given back before waiting
  // With more than 31 places taken nobody waits: an unchanged answer comes at once.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(web::take_connection_slot());
  auto busy = pooled();
  // The caller already has the current seq, the case that would otherwise wait for a change.
  EXPECT_EQ(web::read_rooms_layout(db_, fmt::format("wait_seq={}", seq), busy).body,
            fmt::format(R"({{"ok":true,"seq":{},"unchanged":true}})", seq));
  // Slots are counted outside the fixture, so they must be returned or later tests in the same
  // process would find them taken.
  for (int i = 0; i < 32; ++i) web::release_connection_slot();
}

}  // namespace
}  // namespace veko
