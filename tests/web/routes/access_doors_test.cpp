// Door commands through POST /api/door/open and the door status and held-door
// routes, against E and H controllers simulated on loopback.
#include <future>
#include <thread>

#include "server/transport.h"
#include "web/routes/access_fixture.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives door commands against two simulated controllers and compares three views of the outcome:
// the JSON answer, the frames the controller received and the row in door_commands. A row is
// written as sending before the frame goes out and ends as confirmed, sent_unconfirmed or failed,
// depending on the connection, the reply and the status read back. SetUp must start and register
// both simulators first, because the tests address them by the keys it stores. Several tests then
// change a simulator's state before the request to make it misbehave.
class DoorRoutes : public AccessRoutes {
 protected:
  // Both simulators use node 1, so only the different loopback addresses keep their device keys
  // apart.
  sim::ControllerSim e2_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h3_{sim::Series::H, 1, "127.0.0.3"};
  std::string e_, h_;

  void SetUp() override {
    ASSERT_TRUE(e2_.start());
    ASSERT_TRUE(h3_.start());
    e_ = add(e2_, "大門", "E");
    h_ = add(h3_, "後門", "H");
  }
  json open(const std::string& key, std::string_view action, std::string_view port = "") {
    return post("/api/door/open",
                fmt::format("device={}&action={}&port={}", form_value(key), action, port));
  }
  // Keeps only frames whose fourth byte is 0x21, so other traffic to the simulator cannot upset
  // the frame counts. The size check comes first because shorter frames have no such byte.
  std::vector<sim::Bytes> door_frames(sim::ControllerSim& s) {
    std::vector<sim::Bytes> out;
    for (auto& f : s.received())
      if (f.size() > 3 && f[3] == 0x21) out.push_back(f);
    return out;
  }
};

// Short timeouts for the silent controller, restored afterwards.
struct QuickLink {
  // The initializer runs before the constructor body, so this holds the old timeouts and not the
  // short ones.
  server::LinkTimeouts saved = server::link_timeouts();
  QuickLink() { server::set_link_timeouts({300ms, 300ms}); }
  ~QuickLink() { server::set_link_timeouts(saved); }
};

TEST_F(DoorRoutes, SecondDoorOpenWritesItsRowBeforeTheFrame) {
  sim::Faults slow;
  // The delay keeps the command in flight long enough for the test to read the row in its sending
  // state.
  slow.reply_delay = 1500ms;
  e2_.set_faults(slow);
  // The request blocks until the controller replies, so it runs on its own thread while this one
  // looks at the database.
  auto answer = std::async(std::launch::async, [&] { return open(e_, "open", "1"); });
  // Once the server has connected to send, and while the controller holds its
  // reply, the row is already there.
  while (e2_.connections() == 0) std::this_thread::sleep_for(2ms);
  auto c = db();
  auto st = c.prepare("SELECT door,state,actor_name FROM door_commands").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.text(0), "WG");
  EXPECT_EQ(st.text(1), "sending");
  EXPECT_EQ(st.text(2), "boss");
  // Waiting for the answer here also ensures that the final row state and the frame list are
  // settled before they are checked.
  const json r = answer.get();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["msg"], "已送出遠端開門（WG）");
  EXPECT_EQ(r["status"]["main_relay"], true) << r.dump();
  // Length 6 counts the bytes after it. The sixth byte is the port, 1. XOR is 0xFF^01^21^84^01 =
  // 0x5A, and SUM is 01+21+84+01+5A = 0x101, of which the low byte 0x01 is sent.
  EXPECT_EQ(door_frames(e2_), (std::vector<sim::Bytes>{{0x7E, 0x06, 0x01, 0x21, 0x84, 0x01, 0x5A, 0x01}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE state='confirmed' AND detail=''"), 1);
}

TEST_F(DoorRoutes, RefusalsLeaveNoRowAndSendNothing) {
  auto c = db();
  // This controller is configured but has a model that is neither E nor H, so it reaches the model
  // refusal instead of the one for an unknown device.
  ASSERT_TRUE(c.execute("INSERT INTO configured_devices(device_key,address,node,name,model) "
                        "VALUES('127.0.0.9:1621@1','127.0.0.9:1621',1,'未確認','X')"));
  // The action is case sensitive, port 2 is out of range for E, and H refuses port 1 although E
  // accepts it.
  struct Case {
    std::string device, action, port, msg;
  } cases[] = {
      {e_, "HOLD", "", "操作無效；未送出命令"},
      {e_, "open", "2", "門別無效；未開門"},
      {h_, "open", "1", "H 系列目前只支援主門單次脈衝；未送出命令"},
      {"127.0.0.8:1621@1", "open", "", "指定卡機不在目前設定內"},
      {"127.0.0.9:1621@1", "hold", "", "設備型號未確認；遠端操作未送出"},
  };
  for (const auto& k : cases) {
    const json r = open(k.device, k.action, k.port);
    EXPECT_EQ(r, json({{"ok", false}, {"msg", k.msg}})) << k.action << " " << k.port;
  }
  // A refusal must come before the row is written, unlike a failed connection, which does leave a
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands"), 0);
  EXPECT_TRUE(door_frames(e2_).empty());
  EXPECT_TRUE(door_frames(h3_).empty());
}

TEST_F(DoorRoutes, HoldReadBackThatDoesNotLatchStaysUnconfirmed) {
  h3_.with_state([](sim::SimState& s) {
    s.door.h_status = 0x10;
    // The simulator takes the command without acting on it, so the status byte stays 0x10 and the
    // read-back contradicts the hold.
    s.door.ignore_actions = true;
  });
  const json r = open(h_, "hold");
  // Here ok means the command was sent; only confirmed says that the door was seen to obey.
  EXPECT_EQ(r, json({{"ok", true},
                     {"confirmed", false},
                     {"msg", "「常開」命令已送出，但讀回狀態不符（狀態位元組 0x10）；結果不明，不可自動重送"}}));
  auto frames = door_frames(h3_);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][4], 0x82);
  EXPECT_EQ(frames[1][4], 0x00);  // the read-back, never the command again
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE door='主門・常開' AND state='sent_unconfirmed' "
                  "AND detail LIKE '%0x10%'"),
            1);
  EXPECT_EQ(get("/api/door/held")["doors"].size(), 1u);  // an unconfirmed hold is still listed, unconfirmed
  EXPECT_EQ(get("/api/door/held")["doors"][0]["confirmed"], false);
}

TEST_F(DoorRoutes, HoldInANoisyStreamIsConfirmedAndListedUntilAReadShowsItClosed) {
  h3_.with_state([](sim::SimState& s) { s.door.noisy = true; });
  json r = open(h_, "hold");
  EXPECT_EQ(r["confirmed"], true) << r.dump();
  // Raw 64 is 0x40 and counts as latched, while the 0x10 of the previous test did not.
  EXPECT_EQ(r["status"], json({{"h", true}, {"raw", 64}, {"latched", true}, {"armed", false}}));
  json held = get("/api/door/held");
  ASSERT_EQ(held["doors"].size(), 1u) << held.dump();
  EXPECT_EQ(held["doors"][0]["device"], h_);
  EXPECT_EQ(held["doors"][0]["actor"], "boss");
  EXPECT_EQ(held["doors"][0]["confirmed"], true);
  // A read at the very second of the hold does not outrank it; a later one does.
  auto c = db();
  const std::string fake_now = "2027-01-01 08:00:00";
  // Puts the hold at the fake clock's present second, so the next status read carries the same
  // time as the command.
  ASSERT_TRUE(c.execute("UPDATE door_commands SET created_at=?1", fake_now));
  h3_.with_state([](sim::SimState& s) { s.door.h_status = 0; });
  EXPECT_EQ(get("/api/door/status?device=" + form_value(h_))["status"]["latched"], false);
  EXPECT_EQ(get("/api/door/held")["doors"].size(), 1u);
  // Only the clock moves; the door still reads 0. The next read is now later than the hold and
  // removes it from the list.
  fake_.advance(5min);
  EXPECT_EQ(get("/api/door/status?device=" + form_value(h_))["ok"], true);
  EXPECT_EQ(get("/api/door/held")["doors"].size(), 0u);
}

TEST_F(DoorRoutes, SilentControllerEndsUnconfirmedWithOneFrame) {
  // Must outlive the request, since its destructor puts the normal timeouts back.
  QuickLink quick;
  h3_.with_state([](sim::SimState& s) { s.door.silent = true; });
  const json r = open(h_, "open");
  EXPECT_EQ(r, json({{"ok", true}, {"confirmed", false}, {"msg", "H 系列單門開門命令已送出"}}));
  // A timeout leaves open whether the door moved, so a second frame here would mean the pulse had
  // been repeated.
  EXPECT_EQ(door_frames(h3_).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE state='sent_unconfirmed' AND detail="
                  "'H 系列開門命令已送出，但逾時未收到可核對的回覆；結果不明，不可自動重送'"),
            1);
}

TEST_F(DoorRoutes, ClosedPortSendsNothingAndSaysSo) {
  // With the listener gone the connection itself fails, so the answers can state that nothing was
  // sent. Both attempts still leave a failed row.
  e2_.stop();
  json r = open(e_, "open");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("連不到卡機，開門命令沒有送出，可以再試一次（")) << r.dump();
  r = open(e_, "close");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("未送出命令：")) << r.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE state='failed'"), 2);
}

TEST_F(DoorRoutes, ShortStatusFailsTheOpenAndCloseReadsBackTheRelay) {
  e2_.with_state([](sim::SimState& s) { s.door.e_data_len = 7; });
  // An empty action takes the open path. The 7-byte status cannot be accepted as a reply, so the
  // answer warns that the command may have arrived.
  json r = open(e_, "");
  EXPECT_EQ(r, json({{"ok", false},
                     {"msg", "沒拿到卡機回覆，命令可能已送達：請先確認現場門鎖，不要連續重試（I/O 狀態回應長度或來源不符）"}}));
  e2_.with_state([](sim::SimState& s) {
    s.door.e_data_len.reset();
    s.door.ignore_actions = true;
    s.door.relays = 0x00;  // the main door stays unlocked
    s.door.inputs = 0x0E;
  });
  r = open(e_, "close");
  EXPECT_EQ(r, json({{"ok", true},
                     {"confirmed", false},
                     {"msg", "「關門」命令已送出且卡機有回覆，但讀回主門仍是開門中；結果不明，不可自動重送"}}));
  // Arming stays unconfirmed even after a valid reply, because the E status read back does not
  // show it.
  r = open(e_, "arm");
  EXPECT_EQ(r["confirmed"], false);
  EXPECT_NE(r["msg"].get<std::string>().find("E 系列讀回狀態看不到警戒，請在進出紀錄確認是否出現「保全｜啟用」"),
            std::string::npos);
  const json s = get("/api/door/status?device=" + form_value(e_))["status"];
  // Inputs 0x0E is binary 1110: the one clear bit is reported as true and the three set bits as
  // false. A false main_relay goes with the unlocked main door set above.
  EXPECT_EQ(s, json({{"fw", 0x21}, {"main_egress", true}, {"main_sensor", false}, {"wg_egress", false},
                     {"wg_sensor", false}, {"main_relay", false}, {"wg_relay", false}, {"alarm_relay", false},
                     {"main_armed", false}, {"wg_armed", false}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE state='failed' AND detail='I/O 狀態回應長度或來源不符'"), 1);
}

}  // namespace
}  // namespace veko::web

namespace veko::web {
namespace {

TEST_F(DoorRoutes, HOpenIsOnePulseOfTheMainDoor) {
  const json r = open(h_, "open", "0");
  EXPECT_EQ(r, json({{"ok", true}, {"confirmed", true}, {"msg", "H 系列單門開門命令已送出"}}));
  // 7E, length 5, node 1, 0x21, 0x84, XOR 0xFF^01^21^84 = 0x5B, SUM 01+21+84+5B = 0x01.
  EXPECT_EQ(door_frames(h3_), (std::vector<sim::Bytes>{{0x7E, 0x05, 0x01, 0x21, 0x84, 0x5B, 0x01}}));
  // The row keeps a snapshot of the controller's name and direction beside the command.
  EXPECT_EQ(count("SELECT COUNT(*) FROM door_commands WHERE door='主門' AND state='confirmed' AND "
                  "device_name_snapshot='後門' AND direction_snapshot='single'"),
            1);
}

}  // namespace
}  // namespace veko::web
