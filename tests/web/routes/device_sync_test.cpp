// The sync preview, the job made from it, the sync states and the person slots
// through the real local router, with an E and an H controller simulated on
// 127.0.0.x and the apply runner writing to them in the test's thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "event/apply_runner.h"
#include "event/person_apply_items.h"
#include "server/registry.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"
#include "support/simulator/write_frames.h"

namespace veko::web {
namespace {

using nlohmann::json;

// The tests fill this by field name, and C++ wants such names in the order of declaration, so
// reordering the fields breaks them. A pin of 0 stands for no PIN, which mode 3 does not accept.
struct Person {
  std::int64_t user_no = 1;
  std::int64_t card = 1000;
  std::int64_t mode = 1;
  std::int64_t pin = 0;
};

// The flag and the clock are in place before the server is built, and the server before the
// administrator who signs in on it. The connection is optional because the database is opened only
// in SetUp. The keys follow the registry's form, address plus "@1".
class DeviceSync : public ::testing::Test {
 protected:
  struct LoopbackDevices {
    test::ScopedEnv env;
    LoopbackDevices() { env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1"); }
  } loopback_;
  test::FakeClock fake_;  // 2027-01-01 08:00 local
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);
  sim::ControllerSim e_{sim::Series::E, 1, "127.0.0.2"};
  sim::ControllerSim h_{sim::Series::H, 1, "127.0.0.3"};
  std::optional<db::Connection> conn_;
  std::string ekey_, hkey_;

  void SetUp() override {
    conn_.emplace(db::open_database(server_.database_path()).value());
    for (auto* s : {&e_, &h_}) ASSERT_TRUE(s->start());
    ekey_ = e_.address() + "@1";
    hkey_ = h_.address() + "@1";
    // The controllers are written straight into the table, so these tests do not depend on the
    // registry routes. The third value serves as both name and model.
    for (auto [key, sim, model] : {std::tuple{ekey_, &e_, "E"}, std::tuple{hkey_, &h_, "H"}})
      ASSERT_TRUE(db().execute("INSERT INTO configured_devices(device_key,address,node,name,model) "
                               "VALUES(?1,?2,1,?3,?3)",
                               key, sim->address(), model));
    // add looks this group up by its builtin value, so it must exist before the first person is
    // stored.
    ASSERT_TRUE(db().execute("INSERT INTO roveva_groups(name,builtin) VALUES('全部','all')"));
    e_.with_state([](sim::SimState& s) { s.holidays_e.fill(0xFF); });
  }
  db::Connection& db() { return *conn_; }

  // A person needs the row in user_roveva to be sent to controllers; the job test stores one
  // without it and gets a skipped item. Name and alias follow from the number: person 1 is "人員1"
  // with alias "P1".
  void add(const Person& p) {
    ASSERT_TRUE(db().execute(
        "INSERT INTO users(user_no,card_tag,name,alias,pin) VALUES(?1,?2,?3,?4,?5)", p.user_no,
        p.card, fmt::format("人員{}", p.user_no), fmt::format("P{}", p.user_no), p.pin));
    ASSERT_TRUE(db().execute(
        "INSERT INTO person_identity(user_no,created_at) VALUES(?1,datetime('now'))", p.user_no));
    ASSERT_TRUE(db().execute(
        "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(?1,?2,1,(SELECT id FROM "
        "roveva_groups WHERE builtin='all'))",
        p.user_no, p.mode));
  }
  // Writes through the apply runner until both controllers are idle.
  void write(const std::vector<std::uint32_t>& users) {
    // The items are made from the settings stored at this moment. Changes to a person after write
    // therefore make the database and the controllers differ, which is what most previews here
    // rely on.
    ASSERT_TRUE(event::create_person_apply_items(db(), "寫入", std::nullopt, users, std::nullopt,
                                                 std::nullopt));
    run_all();
  }
  void run_all() {
    // Each call does a step for one controller and answers whether there may be more. The limit of
    // 50 keeps a runner that never comes to rest from hanging the test.
    for (auto* s : {&e_, &h_})
      for (int i = 0; i < 50; ++i) {
        auto more = event::run_apply_items(db(), s->address());
        ASSERT_TRUE(more) << more.error().message;
        if (!*more) break;
      }
  }
  // last_insert_rowid ties the item to the job inserted just before on the same connection, so
  // nothing may be inserted between the two. Settings belong to no person, hence user number 0;
  // the kind also fills the fingerprint.
  void queue(const std::string& kind, const std::string& key) {
    ASSERT_TRUE(db().execute("INSERT INTO apply_jobs(label) VALUES('設定')"));
    ASSERT_TRUE(db().execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,kind) "
                             "VALUES(last_insert_rowid(),0,?1,?2,?2)",
                             key, kind));
  }
  json get(const std::string& target) {
    auto r = admin_.get(target);
    EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json post(const std::string& path, const std::string& form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json preview(const std::string& key) { return get("/api/devices/sync-preview?device=" + key); }
  // The pointer leads into the list passed in, so the list must outlive it; do not pass part of a
  // temporary answer and keep the result. Null means that the person is not listed.
  static const json* person_in(const json& list, std::int64_t user_no) {
    for (const auto& p : list)
      if (p["user_no"] == user_no) return &p;
    return nullptr;
  }
  std::int64_t count(const std::string& sql) { return db().query_value<std::int64_t>(sql).value(); }
  // Changes the controller behind the program's back. Decoding and encoding again keeps the record
  // well formed, so only the card differs, by one. The position is the user number.
  void change_card_on(sim::ControllerSim& s, std::uint16_t pos) {
    s.with_state([&](sim::SimState& st) {
      auto p = sim::decode_person_e(st.users_e[pos]);
      p.card += 1;
      st.users_e[pos] = sim::encode_person_e(p);
    });
  }
  // The time is a SQLite modifier such as "-1 minutes", and the scan is stored for the E
  // controller. Each slot is position, card, PIN and mode in that order; the remaining columns are
  // zero.
  void add_scan(const std::string& finished, const std::string& state,
                const std::vector<std::array<std::int64_t, 4>>& slots) {
    ASSERT_TRUE(db().execute("INSERT INTO device_scans(device_key,capacity,state,finished_at) "
                             "VALUES(?1,16384,?2,datetime('now',?3))",
                             ekey_, state, finished));
    // Taken before the slots are inserted, since those inserts can change the last row id.
    const std::int64_t scan = db().last_insert_rowid();
    for (const auto& [pos, card, pin, mode] : slots)
      ASSERT_TRUE(db().execute("INSERT INTO device_slots VALUES(?1,?2,?3,?4,?5,0,0,0,0,0,0,0)",
                               scan, pos, card, pin, mode));
  }
};

TEST_F(DeviceSync, EPreviewComparesPersonsZonesHolidaysAndMachineOnlySlots) {
  for (std::int64_t u : {1, 2, 4}) add(Person{.user_no = u, .card = 1000 + u});
  add(Person{.user_no = 3, .card = 1003, .mode = 3});  // card and PIN without a PIN
  // Zone 5 has a link of 70, which the controller holds as 64. The preview must compare with the
  // capped value, otherwise zone 5 would be reported as different for good.
  ASSERT_TRUE(db().execute(
      "INSERT INTO time_zones(idx,name,link,days) VALUES(5,'早',70,'0,0,480,1020,480,1020,480,1020,"
      "480,1020,480,1020,0,0'),(6,'晚',0,'0,0,1080,1320,1080,1320,1080,1320,1080,1320,1080,1320,0,"
      "0')"));
  ASSERT_TRUE(db().execute("INSERT INTO holiday_dates(date) VALUES('2027-02-10'),('2027-04-04')"));
  // Person 3 is left out on purpose, as the mode without a PIN cannot be written.
  write({1, 2, 4});
  queue("timezones", ekey_);
  queue("holidays", ekey_);
  run_all();
  // Persons 2 and 4 end up different from opposite sides: for 2 the controller's card changes, for
  // 4 the stored one. Both must show the card field.
  change_card_on(e_, 2);
  ASSERT_TRUE(db().execute("UPDATE users SET card_tag=4444 WHERE user_no=4"));
  e_.with_state([](sim::SimState& s) {
    EXPECT_EQ(sim::decode_zone(s.zones_e[5]).link, 64);  // the controller keeps the capped link
    // One flipped bit makes zone 6 the only zone that differs.
    s.zones_e[6][3] ^= 1;
    // The same two holidays in the other order.
    s.holidays_e[0] = 4, s.holidays_e[1] = 4, s.holidays_e[2] = 2, s.holidays_e[3] = 10;
  });
  // Slot 1 belongs to a stored person and is not listed, whatever its card. Slot 40 has a card and
  // is listed. Slots 41 and 42 have neither card nor PIN, and only mode 64 counts as in use, not
  // 63, so the result is 40 and 42.
  add_scan("-1 minutes", "complete", {{1, 5, 0, 1}, {40, 7, 0, 1}, {41, 0, 0, 63}, {42, 0, 0, 64}});
  // Forgets the frames of the setup writes, so the count after the preview covers the preview
  // alone, which may read but not write.
  e_.clear_log();

  json p = preview(ekey_);
  ASSERT_EQ(p["ok"], true) << p.dump();
  EXPECT_EQ(sim::write_frames(e_.received()), 0u);
  EXPECT_EQ(p["model"], "E");
  EXPECT_EQ(p["timezones"], 2);
  EXPECT_EQ(p["holidays"], 2);
  EXPECT_EQ(p["config_token"].get<std::string>().size(), 64u);
  const json& rb = p["readback"];
  EXPECT_EQ(rb["timezone_checked"], 2);
  EXPECT_EQ(rb["timezones"], json::parse("[6]"));
  EXPECT_EQ(rb["holidays_match"], true);
  EXPECT_TRUE(rb["clock_seconds"].is_number()) << rb.dump();
  // Person 3 is counted as checked although never written, so the check covers the stored persons
  // and not just those on the controller.
  EXPECT_EQ(rb["system_users_checked"], 4);
  EXPECT_EQ(rb["system_users_complete"], true);
  EXPECT_EQ(rb["machine_only_checked"], true);
  EXPECT_EQ(rb["machine_only_slots"], json::parse("[40,42]"));
  // The braces around a field name make a JSON array with one text, the shape the answer has.
  struct Case {
    std::int64_t user_no;
    std::string state;
    json fields;
  } cases[] = {{1, "match", json::array()},
               {2, "different", {"卡號"}},
               {3, "different", json::array()},
               {4, "different", {"卡號"}}};
  for (const auto& c : cases) {
    const json* u = person_in(rb["system_users"], c.user_no);
    ASSERT_TRUE(u) << c.user_no;
    EXPECT_EQ((*u)["state"], c.state) << c.user_no;
    // For person 3 only the state is fixed; the list of fields in its case is a filler and is not
    // compared.
    if (c.user_no != 3) {
      EXPECT_EQ((*u)["fields"], c.fields) << c.user_no;
    }
  }
  // Persons that match need no sync and are left out of people, though they stay in system_users.
  EXPECT_FALSE(person_in(p["people"], 1));
  const json* blocked = person_in(p["people"], 3);
  ASSERT_TRUE(blocked);
  EXPECT_EQ((*blocked)["state"], "blocked");
  EXPECT_EQ((*blocked)["reason"], "需補密碼，略過");
  // Without a token a blocked person cannot be put into a sync job, because the sync route asks
  // for one per person.
  EXPECT_FALSE(blocked->contains("preview_token"));
  ASSERT_TRUE(person_in(p["people"], 2));
  EXPECT_EQ((*person_in(p["people"], 2))["preview_token"].get<std::string>().size(), 16u);

  // Nothing changed: the same tokens again.
  json again = preview(ekey_);
  // The sync route compares a token with the current settings, so a token that changed by itself
  // would have every request refused.
  EXPECT_EQ(again["config_token"], p["config_token"]);
  EXPECT_EQ(again["people"], p["people"]);

  // One pair more on the controller no longer matches.
  e_.with_state([](sim::SimState& s) { s.holidays_e[4] = 12, s.holidays_e[5] = 25; });
  EXPECT_EQ(preview(ekey_)["readback"]["holidays_match"], false);
}

TEST_F(DeviceSync, MachineOnlySlotsComeOnlyFromAFreshCompleteScan) {
  add(Person{.user_no = 1});
  // The scans add up, so the order of the cases counts: the first is too old, the second is fresh
  // and is used, and the third hides it by being newer though unfinished.
  struct Case {
    std::string finished, state;
    bool checked;
  } cases[] = {{"-11 minutes", "complete", false},
               {"-2 minutes", "complete", true},
               {"-1 minutes", "reading", false}};  // a newer scan still reading hides the last
  for (const auto& c : cases) {
    add_scan(c.finished, c.state, {{9, 1, 0, 0}});
    EXPECT_EQ(preview(ekey_)["readback"]["machine_only_checked"], c.checked) << c.finished;
  }
}

TEST_F(DeviceSync, HPreviewReportsZonesAboveElevenAndNeverListsSlots) {
  add(Person{.user_no = 1});
  add(Person{.user_no = 2, .card = 1002});
  write({1, 2});
  // Flips one bit directly in the stored record, past the encoder, so the card of person 2 no
  // longer matches while person 1 stays equal.
  h_.with_state([](sim::SimState& s) { s.users_h[2][0] ^= 0x40; });  // a card byte of #2
  // Twelve zones are one more than the H series takes: 1 to 11 are compared, and zone 12 becomes
  // an error text instead of ending the preview.
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(db().execute("INSERT INTO time_zones(idx,name,days) VALUES(?1,'z','')", i));
  add_scan("-1 minutes", "complete", {{9, 1, 0, 0}});
  json p = preview(hkey_);
  ASSERT_EQ(p["ok"], true) << p.dump();
  EXPECT_EQ(p["model"], "H");
  EXPECT_EQ(p["readback"]["timezone_checked"], 11);
  const json& errors = p["readback"]["errors"];
  // Searched for rather than compared as a whole list, so other entries may stand beside it.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "H 系列時段 12 超出支援範圍 1～11"),
            errors.end())
      << errors.dump();
  EXPECT_EQ(p["readback"]["machine_only_checked"], false);
  const json& users = p["readback"]["system_users"];
  EXPECT_EQ((*person_in(users, 1))["state"], "match") << users.dump();
  EXPECT_EQ((*person_in(users, 2))["fields"], json::parse(R"(["卡號"])")) << users.dump();
  // An empty key and an unknown one get the same answer.
  for (const std::string bad : {"", "nobody@1"})
    EXPECT_EQ(preview(bad)["msg"], "請選擇使用中的卡機") << bad;
}

TEST_F(DeviceSync, SyncJobTakesOnlyPersonsStillAsPreviewed) {
  for (std::int64_t u : {1, 2, 4}) add(Person{.user_no = u, .card = 1000 + u});
  write({1, 2, 4});
  // Both persons must differ on the controller, because a person who matches gets no token to test
  // with.
  change_card_on(e_, 2);
  change_card_on(e_, 4);
  json p = preview(ekey_);
  const std::string t2 = (*person_in(p["people"], 2))["preview_token"];
  const std::string t4 = (*person_in(p["people"], 4))["preview_token"];
  const std::string form = fmt::format("device={}&users=", ekey_);

  // The first token is one character short; the second has the full 16 characters but a "g", which
  // is no hex digit. The pair for person 9 is well formed and fails only because 9 is not among
  // the users.
  struct Case {
    std::string users, tokens, msg;
  } refusals[] = {
      {"2", "2:" + t2.substr(0, 15), "同步預覽憑證格式無效；未建立工作"},
      {"2", "2:g" + t2.substr(1), "同步預覽憑證格式無效；未建立工作"},
      {"2", "", "缺少同步預覽憑證；請重新預覽，未建立工作"},
      {"2", fmt::format("2:{0},2:{0}", t2), "同步預覽憑證有人員重複；未建立工作"},
      {"2", fmt::format("2:{},9:{}", t2, t4), "同步預覽憑證與人員清單不符；請重新預覽，未建立工作"},
      {"x", "2:" + t2, "人員清單無效"},
  };
  for (const auto& c : refusals) {
    // An empty token text leaves the whole parameter out, so that case tests a missing field and
    // not an empty one.
    std::string body = form + c.users + (c.tokens.empty() ? "" : "&preview_tokens=" + c.tokens);
    EXPECT_EQ(post("/api/devices/sync", body)["msg"], c.msg) << body;
  }
  EXPECT_EQ(post("/api/devices/sync", fmt::format("device=nobody@1&users=2&preview_tokens=2:{}", t2))["msg"],
            "卡機不在目前使用中的設備清單，未建立工作");

  // Person 4 changed after the preview: no job for anyone of the request.
  const std::int64_t jobs = count("SELECT COUNT(*) FROM apply_jobs");
  ASSERT_TRUE(db().execute("UPDATE users SET card_tag=4444 WHERE user_no=4"));
  json changed = post("/api/devices/sync",
                      fmt::format("{}2,4&preview_tokens=2:{},4:{}", form, t2, t4));
  EXPECT_EQ(changed["msg"], "人員 #4 的設定在預覽後已變更；請重新預覽，未建立工作");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_jobs"), jobs);

  // A person the controller already holds is refused after reading it again.
  e_.with_state([&](sim::SimState& st) {
    auto rec = sim::decode_person_e(st.users_e[2]);
    rec.card -= 1;
    st.users_e[2] = sim::encode_person_e(rec);
  });
  EXPECT_EQ(post("/api/devices/sync", fmt::format("{}2&preview_tokens=2:{}", form, t2))["msg"],
            "人員 #2 的卡機資料已與設定相符；請重新預覽，未建立工作");
  // Brings back the difference seen in the preview, so the same token is accepted now.
  change_card_on(e_, 2);

  json made = post("/api/devices/sync", fmt::format("{}2&preview_tokens=2:{}", form, t2));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::int64_t id = made["id"];
  EXPECT_EQ(made["msg"], fmt::format("已建立只針對此卡機的同步工作 #{}", id));
  // One item for one controller, although the person's group lets a normal write reach both.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM apply_items WHERE job_id={}", id)), 1);
  EXPECT_EQ(db().query_value<std::string>("SELECT device_key FROM apply_items WHERE job_id=?1", id)
                .value(),
            ekey_);
  // Nothing has run the item yet, so the same request again meets open work and is refused.
  EXPECT_EQ(post("/api/devices/sync", fmt::format("{}2&preview_tokens=2:{}", form, t2))["msg"],
            "人員 #2 在此卡機已有未完成工作；請先查看工作狀態，未建立重複工作");
}

TEST_F(DeviceSync, SyncStatesFollowTheNewestAttempts) {
  for (std::int64_t u : {1, 2, 3}) add(Person{.user_no = u, .card = 1000 + u});
  write({1});
  sim::Faults f;
  // The H controller gives no acknowledgement, so the write for person 3 cannot be proven there
  // while E confirms it.
  f.no_ack = true;
  h_.set_faults(f);
  write({3});  // E verified, H unproven
  h_.set_faults({});
  json s = get("/api/sync");
  ASSERT_EQ(s["ok"], true) << s.dump();
  // Each person has two controllers to reach. Person 1 is on both, person 2 was never written, and
  // person 3 is on one of two, where the failure outweighs the success.
  struct Case {
    std::int64_t user_no;
    std::string state;
    std::int64_t synced;
  } cases[] = {{1, "synced", 2}, {2, "pending", 0}, {3, "failed", 1}};
  for (const auto& c : cases) {
    const json* p = person_in(s["people"], c.user_no);
    ASSERT_TRUE(p) << c.user_no;
    EXPECT_EQ((*p)["state"], c.state) << c.user_no;
    EXPECT_EQ((*p)["synced"], c.synced) << c.user_no;
    EXPECT_EQ((*p)["total"], 2) << c.user_no;
  }
  // The doubled braces are fmt's way to write single ones. Only the controller still open is
  // listed, not the one that is done.
  EXPECT_EQ((*person_in(s["people"], 3))["open"],
            json::parse(fmt::format(R"([{{"device":"{}","state":"failed"}}])", hkey_)));
  for (const auto& d : s["devices"])
    if (d["device"] == hkey_) {
      // Pending is person 2, who was never sent; failed is person 3. They are counted apart.
      EXPECT_EQ(d["pending"], 1);
      EXPECT_EQ(d["failed"], 1);
    }
}

TEST_F(DeviceSync, SlotsNeverShowAPinAndTheImportSkipsTakenCards) {
  add(Person{.user_no = 1, .card = 1001, .mode = 2, .pin = 4321});
  add(Person{.user_no = 2, .card = 1002});
  write({1, 2});
  // Now the controller knows more than the database. Person 1 lacks card and alias and can get
  // both back; person 2 lacks the card, but person 30 has taken number 1002 in the meantime.
  ASSERT_TRUE(db().execute("UPDATE users SET card_tag=NULL,alias='' WHERE user_no=1"));
  ASSERT_TRUE(db().execute("UPDATE users SET card_tag=NULL WHERE user_no=2"));
  ASSERT_TRUE(db().execute("INSERT INTO users(user_no,card_tag,name) VALUES(30,1002,'持卡人')"));
  auto raw = admin_.get("/api/params/users?device=" + ekey_);
  // Searches the raw text before parsing, so the PIN is found in whatever field it might appear.
  EXPECT_EQ(raw.body.find("4321"), std::string::npos) << raw.body;
  json list = json::parse(raw.body);
  ASSERT_EQ(list["model"], "E") << raw.body;
  const json* one = person_in(list["users"], 1);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["pin"], nullptr);
  EXPECT_EQ((*one)["has_pin"], true);
  EXPECT_EQ((*one)["mode"], "讀卡或密碼");
  // The alias comes from the controller, since the stored one has just been emptied.
  EXPECT_EQ((*one)["alias"], "P1");
  EXPECT_EQ((*person_in(list["users"], 30))["ok"], false);  // an empty slot

  EXPECT_EQ(post("/api/params/users/import", "device=" + hkey_ + "&fields=card,alias")["msg"],
            "H 系列沒有別名");
  EXPECT_EQ(post("/api/params/users/import", "device=" + ekey_ + "&fields=")["msg"],
            "請選擇要存回的欄位（卡號／密碼／別名）");
  e_.clear_log();
  json done = post("/api/params/users/import", "device=" + ekey_ + "&fields=card,alias&overwrite=0");
  // Person 1 gives one card and one alias. Person 2's card is skipped as taken, and its alias is
  // still stored, so without overwrite it adds nothing to the count.
  EXPECT_EQ(done["msg"],
            "已存回程式：卡號 1 · 密碼 0 · 別名 1 · 跳過重複卡號 1（只改程式，未變更卡機或通行）");
  EXPECT_EQ(sim::write_frames(e_.received()), 0u);
  EXPECT_EQ(count("SELECT card_tag FROM users WHERE user_no=1"), 1001);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE user_no=2 AND card_tag IS NULL"), 1);
  // The two refused imports before leave no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='params_users_import'"), 1);
}

TEST_F(DeviceSync, JobRoutesCreateRetryAndClean) {
  add(Person{.user_no = 1});
  add(Person{.user_no = 2});
  ASSERT_TRUE(db().execute("INSERT INTO users(user_no,name) VALUES(3,'沒有門禁')"));
  // The label of 81 characters is not kept; the job gets the default label instead of being
  // refused.
  json made = post("/api/jobs/create", "users=1,2,3&label=" + std::string(81, 'x'));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::int64_t job = made["id"];
  EXPECT_EQ(db().query_value<std::string>("SELECT label FROM apply_jobs WHERE id=?1", job).value(),
            "套用至卡機");
  // Two persons on two controllers make four queued items. Person 3 has no access row and gets a
  // single skipped item with a reason, not one per controller, so the job has five.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM apply_items WHERE job_id={} AND "
                              "state='queued'", job)),
            4);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM apply_items WHERE job_id={} AND user_no=3 "
                              "AND state='skipped' AND msg!=''", job)),
            1);
  json items = get(fmt::format("/api/jobs/items?id={}", job));
  EXPECT_EQ(items["items"].size(), 5u);
  EXPECT_EQ(post("/api/jobs/create", "users=1,1")["msg"], "人員清單有重複工號，未建立工作");
  // A purge deletes persons on the controller, so an open end of the range is refused rather than
  // filled in.
  EXPECT_EQ(post("/api/apply/run", "item=all&purge=1&pos_from=1")["msg"],
            "要刪除軟體沒有的用戶，用戶範圍「從」和「到」都要填");
  EXPECT_EQ(post("/api/apply/run", "item=all&pos_from=9&pos_to=2")["msg"],
            "用戶範圍「從」不能大於「到」");
  EXPECT_EQ(get("/api/apply/run?job=x")["msg"], "套用編號無效");

  json retry = post("/api/jobs/retry", fmt::format("id={}", job));
  ASSERT_EQ(retry["ok"], true) << retry.dump();
  // One job keeps an item in review, another has no items at all.
  ASSERT_TRUE(db().execute("UPDATE apply_items SET state='review' WHERE job_id=?1 AND user_no=1 "
                           "AND device_key=?2",
                           job, ekey_));
  // After this only the item in review is still unfinished, so its job is the one that must
  // survive the clearing.
  ASSERT_TRUE(db().execute("UPDATE apply_items SET state='verified' WHERE state='queued'"));
  ASSERT_TRUE(db().execute("INSERT INTO apply_jobs(label) VALUES('空')"));
  json cleared = post("/api/jobs/clear-terminal", "");
  // Two cleared and one left make three jobs: the created one, the empty one and the one added by
  // the retry.
  EXPECT_EQ(cleared["msg"], "已清除 2 筆已結束工作紀錄；未完成或待核對工作已保留。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_jobs"), 1);
  json status = get("/api/apply/status");
  ASSERT_EQ(status["devices"].size(), 2u) << status.dump();
  for (const auto& d : status["devices"]) {
    if (d["key"] == ekey_) {
      EXPECT_EQ(d["review"], 1);
    }
  }
}

TEST_F(DeviceSync, ApplyRoutesQueueOnTargetsAndOnOneController) {
  add(Person{.user_no = 1});
  // One unknown key refuses the whole list, including the valid key beside it.
  EXPECT_EQ(post("/api/apply/targets", "keys=" + ekey_ + ",nobody@1")["msg"], "找不到卡機 nobody@1");
  json targets = post("/api/apply/targets", "keys=" + ekey_);
  EXPECT_EQ(targets["msg"], "已儲存套用目標：1 台");
  EXPECT_EQ(post("/api/apply/person", "users=abc")["msg"], "人員編號無效");
  // The repeated number is folded into one here, while the job route above refuses it. One person
  // on the one saved target gives one item.
  json person = post("/api/apply/person", "users=1,1");
  ASSERT_EQ(person["ok"], true) << person.dump();
  const std::int64_t job = person["job"];
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM apply_items WHERE job_id={}", job)), 1);
  json run = get(fmt::format("/api/apply/run?job={}", job));
  ASSERT_EQ(run["devices"].size(), 1u) << run.dump();
  EXPECT_EQ(run["devices"][0]["device"], ekey_);
  EXPECT_EQ(run["devices"][0]["total"], 1);
  // The runner is not called in this test, so the queued item is what counts as running.
  EXPECT_EQ(run["devices"][0]["running"], 1);
  EXPECT_EQ(get("/api/apply/run?job=999")["msg"], "找不到這次套用");

  // This state marks the H controller as offline; the route then refuses instead of queueing work
  // that cannot be delivered.
  ASSERT_TRUE(db().execute(
      "INSERT INTO event_transport_health(source_device,state) VALUES(?1,'transport_error')", hkey_));
  EXPECT_EQ(post("/api/apply/device", "device=" + hkey_ + "&pending_only=1")["msg"],
            "卡機離線，恢復連線後請再按「立即同步」。");
  EXPECT_EQ(post("/api/apply/device", "device=&pending_only=1")["msg"], "卡機無效");
  // Person 1 is still queued on this controller from the apply above, so the answer says so and no
  // second item is made.
  json one = post("/api/apply/device", "device=" + ekey_ + "&users=1");
  EXPECT_EQ(one["msg"], "已在套用中，沒有重複排入。") << one.dump();
  // Seven posts reach these three routes in the test but four audit rows are expected, so a change
  // in which answers are logged shows here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action IN "
                  "('apply_targets_save','apply_person','apply_device')"),
            4);
}

}  // namespace
}  // namespace veko::web
