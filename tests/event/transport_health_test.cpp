/*
 * Feeds answered and failed polls of one controller into its health record and checks what is
 * stored: state and failure count, link log, poll statistics and last error text. It also watches
 * the device state generation, which must move when the state changes and stay put when it
 * doesn't.
 */
#include "event/transport_health.h"

#include <gtest/gtest.h>

#include "server/device_state.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::event {
namespace {

template <class T, class... A>
T value_of(db::Connection& conn, std::string_view sql, const A&... args) {
  auto v = conn.query_value<T>(sql, args...);
  // A failed query is recorded as a test failure and yields T{}, so the caller's comparison still
  // runs, against an empty value.
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : T{};
}

class TransportHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  db::Connection& conn() { return *conn_; }
  void record(bool answered) {
    // The error text is passed for answered polls too; the empty detail expected after a final
    // answer shows that it isn't kept then.
    auto r = record_transport_health(conn(), kKey, answered, "Connection refused (os error 111)");
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string state() {
    return value_of<std::string>(conn(), "SELECT state||' '||failures FROM event_transport_health WHERE source_device=?1",
                                 kKey);
  }
  std::string link_log() {
    // group_concat gives NULL over no rows, and COALESCE turns that into an empty string the
    // caller can compare.
    return value_of<std::string>(conn(), "SELECT COALESCE(group_concat(state,','),'') FROM device_link_log "
                                         "WHERE source_device=?1",
                                 kKey);
  }

  static constexpr const char* kKey = "127.0.0.1:4001@1";
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(TransportHealthTest, GoesOfflineAtTheThirdFailureAndBackOnlineAtTheNextAnswer) {
  // This answer is what earns the three-failure allowance; a controller with no answer on record
  // goes offline at its first failure.
  record(true);
  struct Step {
    bool answered;
    const char* state;
    const char* log;
  } steps[] = {
      {false, "response 1", ""},
      {false, "response 2", ""},
      {false, "transport_error 3", "offline"},
      {false, "transport_error 4", "offline"},
      {false, "transport_error 5", "offline"},
      {true, "response 0", "offline,online"},
      {true, "response 0", "offline,online"},
  };
  int i = 0;
  for (const auto& s : steps) {
    record(s.answered);
    EXPECT_EQ(state(), s.state) << "step " << i;
    EXPECT_EQ(link_log(), s.log) << "step " << i;
    ++i;
  }
  // This answer and the two in the steps make 3 ok. All five failures count as drops, but the
  // unbroken run raises fail only once.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT ok||' '||fail||' '||drops FROM device_poll_stats"), "3 1 5");
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT detail FROM event_transport_detail"), "");
}

TEST_F(TransportHealthTest, AControllerThatNeverAnsweredIsOfflineAtOnceAndNotifies) {
  // The counter isn't tied to this test's database and may have moved already, so only its growth
  // is checked.
  const auto before = server::device_state_generation();
  record(false);
  EXPECT_EQ(state(), "transport_error 1");
  EXPECT_EQ(server::device_state_generation(), before + 1);
  // The controller was never online, so its first failure is no change of link and leaves no log
  // row.
  EXPECT_EQ(link_log(), "");
  record(false);
  EXPECT_EQ(server::device_state_generation(), before + 1);  // no state change, no notification
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT detail FROM event_transport_detail"),
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace veko::event
