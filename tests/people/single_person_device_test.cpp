// One person straight to the controllers: preview, upload with read-back and the
// proven clear, against E and H controllers simulated on 127.0.0.x.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

constexpr std::uint8_t kWritePersonsE = 0x83;  // the E series' person write on the wire

struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

class SinglePersonDevice : public ::testing::Test {
 protected:
  // Declared first so that the variable is set before the server is built and unset after it is
  // destroyed; admin_ follows server_ because it signs in through it.
  LoopbackDevices loopback_;
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);
  sim::ControllerSim e_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h_{sim::Series::H, 1, "127.0.0.3"};
  std::string e_key_, h_key_;

  // The order counts: a simulator is started before its address is saved, and both controllers are
  // saved before the SQL, which fills the group tables from configured_devices and would link
  // nothing if that were empty.
  void SetUp() override {
    ASSERT_TRUE(e_.start());
    ASSERT_TRUE(h_.start());
    e_key_ = add_controller(e_, "E");
    h_key_ = add_controller(h_, "H");
    exec(
        "INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all'),(8,'夜班','');"
        "INSERT INTO roveva_group_devices(group_id,device_key) SELECT 7,device_key FROM "
        "configured_devices;"
        "INSERT INTO roveva_group_devices(group_id,device_key,door_bits) SELECT 8,device_key,3 "
        "FROM "
        "configured_devices");
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  json post(std::string_view path, std::string_view form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string add_controller(const sim::ControllerSim& s, std::string_view model) {
    const std::string host = s.address().substr(0, s.address().find(':'));
    const std::string port = s.address().substr(s.address().find(':') + 1);
    json r = post("/api/device/save", fmt::format("host={}&port={}&node=1&name=門{}&model={}", host,
                                                  port, model, model));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.value("key", "");
  }
  // Only the group varies, so saving again with group 8 changes the stored settings. That is how
  // the tests make an earlier preview stale or give an upload something new to write.
  void save_person(std::string_view group = "7") {
    json r =
        post("/api/user/save",
             fmt::format("user_no=12&name=王小明&card=1:00012&roveva_mode=2&zone=0&group_id={}&"
                         "patrol=1&expire_enable=1&expire_until=2031-03-01",
                         group));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  // Counts the person writes in the controller's log since the last clear_log(). The constant is
  // the E series' command, and the tests call this for e_ only.
  static std::size_t writes(sim::ControllerSim& s) {
    auto cmds = s.received_commands();
    return static_cast<std::size_t>(std::count(cmds.begin(), cmds.end(), kWritePersonsE));
  }
};

TEST_F(SinglePersonDevice, PreviewShowsTheModeByteAndAStaleTokenSendsNothing) {
  save_person();
  json p = post("/api/user/preview", "user_no=12");
  ASSERT_EQ(p.value("ok", false), true) << p.dump();
  ASSERT_EQ(p["targets"].size(), 2u);
  // The byte holds more than the mode: the person is saved with mode 2 and with patrol and expiry
  // on, and both targets show 2 as the mode but 164 as the byte.
  for (const auto& t : p["targets"]) {
    EXPECT_EQ(t.value("mode_byte", 0), 164) << t.dump();
    EXPECT_EQ(t.value("mode", 0), 2);
  }
  EXPECT_EQ(p["last_uploads"], json::array());
  EXPECT_EQ(p.value("blocker", "x"), "");

  // Saving with group 8 after the preview makes its token out of date. The log is cleared before
  // the upload so that the count of 0 covers this attempt alone.
  save_person("8");
  e_.clear_log();
  json stale = post("/api/user/upload", "user_no=12&preview_token=" + p.value("preview_token", ""));
  EXPECT_EQ(stale.value("msg", ""), "請重新預覽已儲存的最新設定，再確認套用；未傳送至卡機");
  EXPECT_EQ(writes(e_), 0u);
  // These requests carry no token, yet the answer is about the position, so the position is
  // checked first.
  for (const char* bad : {"user_no=0", "user_no=65536", "user_no=x"})
    EXPECT_EQ(post("/api/user/upload", bad).value("msg", ""), "用戶位置須為 1~65535，未傳送至卡機")
        << bad;
}

TEST_F(SinglePersonDevice, UploadReadsBackAndAMismatchIsNeverResent) {
  save_person();
  json p = post("/api/user/preview", "user_no=12");
  json up = post("/api/user/upload", "user_no=12&preview_token=" + p.value("preview_token", ""));
  EXPECT_EQ(up.value("ok", false), true) << up.dump();
  EXPECT_EQ(up.value("msg", ""),
            "各卡機人員參數皆已讀回核對相符（E 系列含別名）。尚未測試實際刷卡通行");
  for (const auto& t : up["targets"])
    EXPECT_EQ(t["result"].value("status", ""), "verified") << t.dump();

  save_person("8");
  // A new preview is needed after the save to get a valid token, and it now lists one last upload
  // for each controller.
  p = post("/api/user/preview", "user_no=12");
  EXPECT_EQ(p["last_uploads"].size(), 2u) << p.dump();
  sim::Faults f;
  // The controller still acknowledges the write but does not keep it, so only the read-back can
  // tell: user_ack is true and the status is mismatch.
  f.ignore_writes = true;
  e_.set_faults(f);
  e_.clear_log();
  up = post("/api/user/upload", "user_no=12&preview_token=" + p.value("preview_token", ""));
  EXPECT_EQ(up.value("ok", true), false) << up.dump();
  EXPECT_EQ(up.value("msg", ""), "部分或全部未完成，請查看各卡機結果；不會自動重送");
  json target;
  // The entry is picked by key, so the order of the targets does not matter.
  for (const auto& t : up["targets"])
    if (t.value("device", "") == e_key_) target = t;
  EXPECT_EQ(target["result"].value("status", ""), "mismatch") << up.dump();
  EXPECT_EQ(target["result"].value("user_ack", false), true);
  EXPECT_EQ(writes(e_), 1u) << "one write, no second attempt";
}

TEST_F(SinglePersonDevice, ClearIsVerifiedOnlyWhenThePositionReadsBackEmpty) {
  save_person();
  json p = post("/api/user/preview", "user_no=12");
  post("/api/user/upload", "user_no=12&preview_token=" + p.value("preview_token", ""));
  // MAX(id) picks the identity just inserted, the retired holder of position 12. The E controller
  // starts as verified, so the test can see a failed clear put it back to pending.
  exec(
      "INSERT INTO person_identity(user_no,retired_at) VALUES(12,datetime('now'));"
      "INSERT INTO pending_clear(person_id,user_no,device_key,state) SELECT MAX(id),12,'" +
      e_key_ +
      "','verified' FROM person_identity;"
      "INSERT INTO pending_clear(person_id,user_no,device_key,state) SELECT MAX(id),12,'" +
      h_key_ + "','pending' FROM person_identity");

  EXPECT_EQ(post("/api/user/clear", "user_no=12&device=127.0.0.9:1621@1").value("msg", ""),
            "請明確選擇要清除的卡機，未傳送");
  // The record is already blank, but the name keeps a character the clear cannot remove.
  e_.with_state([](sim::SimState& s) {
    s.users_e.erase(12);
    auto& name = s.names[12];
    name.fill(' ');
    name[0] = 'A';
  });
  // With writes ignored the leftover letter stays in the name. The person record is gone, yet the
  // clear is not proven, and the row goes from verified back to pending.
  sim::Faults f;
  f.ignore_writes = true;
  e_.set_faults(f);
  json kept = post("/api/user/clear", "user_no=12&device=" + e_key_);
  EXPECT_EQ(kept.value("msg", ""), "未完成清除核對；位置仍保留，不會自動重送");
  EXPECT_EQ(one("SELECT state FROM pending_clear WHERE device_key='" + e_key_ + "'"), "pending");

  // A default Faults lets writes through again, so the same request now blanks the name and the
  // read-back proves it.
  e_.set_faults(sim::Faults{});
  json cleared = post("/api/user/clear", "user_no=12&device=" + e_key_);
  EXPECT_EQ(cleared.value("msg", ""), "人員與別名已清除並讀回核對相符") << cleared.dump();
  EXPECT_EQ(one("SELECT state FROM pending_clear WHERE device_key='" + e_key_ + "'"), "verified");
  json h = post("/api/user/clear", "user_no=12&device=" + h_key_);
  EXPECT_EQ(h.value("ok", false), true) << h.dump();
  EXPECT_EQ(one("SELECT state FROM pending_clear WHERE device_key='" + h_key_ + "'"), "verified");
}

}  // namespace
}  // namespace veko
