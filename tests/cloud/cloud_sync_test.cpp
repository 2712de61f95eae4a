// Heartbeat replies applied to the cloud state, the heartbeat against the fake
// cloud service with its brand pictures, and registration.
#include "cloud_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "branch/brand_images.h"
#include "branch/cloud_state.h"
#include "branch/tunnel_status.h"
#include "cloud_page.h"
#include "cloud_register.h"
#include "core/sha256.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/http/cloud_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "web/assets/brand.h"

namespace veko {
namespace {

using nlohmann::json;
using test::CloudPeer;

// Takes the state by value, so the caller's copy is untouched and each check below starts from the
// same earlier state.
branch::CloudState applied(const json& answer, branch::CloudState s = {}) {
  apply_heartbeat_reply(s, answer);
  return s;
}

TEST(HeartbeatReply, ParametersAndRemoteData) {
  branch::CloudState old;
  old.heartbeat_hours = 7;
  // Whole numbers are clamped to 1 to 168 hours, so 0 becomes 1 and 500 becomes 168. A fraction, a
  // negative number or a string is ignored and the former 7 stays.
  struct Hours {
    json value;
    std::uint64_t want;
  } hours[] = {{0, 1}, {500, 168}, {24, 24}, {3.5, 7}, {-2, 7}, {"12", 7}};
  for (const auto& h : hours)
    EXPECT_EQ(applied({{"params", {{"heartbeat_hours", h.value}}}}, old).heartbeat_hours, h.want) << h.value;

  old.remote_login.code_minutes = 9;
  // Only code_minutes is sent; the other four members come out at the values that a state file
  // without them reads as.
  EXPECT_EQ(applied({{"params", {{"remote_login", {{"code_minutes", 3}}}}}}, old).remote_login,
            (branch::RemoteLoginSettings{3, 5, 30, 5, 15}));
  // A remote_login that is not an object changes nothing, so the earlier 9 remains.
  EXPECT_EQ(applied({{"params", {{"remote_login", "x"}}}}, old).remote_login.code_minutes, 9u);

  // Blocking must also clear tunnel_ready, or the state would go on showing a usable tunnel for a
  // blocked site.
  old.tunnel_ready = true;
  auto blocked = applied({{"remote", {{"allowed", false}, {"host", "Site-7.Example.COM"}}}}, old);
  EXPECT_TRUE(blocked.remote_blocked);
  EXPECT_FALSE(blocked.tunnel_ready);
  EXPECT_EQ(blocked.remote_host, "site-7.example.com");
  // old still has tunnel_ready set, because the blocked reply worked on a copy. Allowing access
  // lifts the block and leaves that flag alone.
  old.remote_blocked = true;
  auto allowed = applied({{"remote", {{"allowed", true}}}}, old);
  EXPECT_FALSE(allowed.remote_blocked);
  EXPECT_TRUE(allowed.tunnel_ready);

  // A DNS name may have at most 253 characters, so this is one too many.
  const std::string long_host(254, 'a');
  // The custom address is accepted both inside "remote" and at the top level. Its host is
  // lower-cased, its status is cut to 40 characters, and absent members are filled with "" or
  // false, so that readers find the full shape. A host that is too long, or has an underscore or a
  // non-ASCII character, turns the whole entry into null.
  struct Custom {
    std::string answer, want;
  } customs[] = {
      {R"({"remote":{"custom":{"host":"Door.Example.TW","active":true,"status":")" + std::string(50, 's') + R"("}}})",
       R"({"host":"door.example.tw","status":")" + std::string(40, 's') +
           R"(","ssl_status":"","error":"","active":true,"target":""})"},
      {R"({"custom":{"host":"a.tw"}})",
       R"({"host":"a.tw","status":"","ssl_status":"","error":"","active":false,"target":""})"},
      {R"({"custom":{"host":")" + long_host + R"("}})", "null"},
      {R"({"custom":{"host":"a_b.tw"}})", "null"},
      {R"({"custom":{"host":"門.tw"}})", "null"},
  };
  for (const auto& c : customs)
    EXPECT_EQ(applied(json::parse(c.answer)).remote_custom, json::parse(c.want)) << c.answer;

  // The name is trimmed and a 64-digit digest is lower-cased. The 63-digit one is replaced by "",
  // and members the reply left out appear as "" too.
  auto brand = applied({{"params", {{"brand", {{"name", "  經銷商  "}, {"logo", std::string(64, 'A')},
                                               {"line_qr", std::string(63, 'a')}}}}}});
  EXPECT_EQ(brand.brand, (json{{"name", "經銷商"}, {"phone", ""}, {"email", ""}, {"line", ""},
                               {"logo", std::string(64, 'a')}, {"line_qr", ""}}));
}

// Gives each test a registered site with its own folder and service. Members are built in
// declaration order before the constructor body runs, so fake_ must precede scoped_, and dir_ must
// precede db_, which the body needs to write the state.
class CloudSync : public ::testing::Test {
 protected:
  CloudSync() { test::write_cloud_state(db_, test::registered_cloud_state()); }

  // The eight signature bytes of a PNG followed by filler: enough to be taken as a picture, though
  // it could not be drawn. A size below eight would cut the signature.
  std::string png(std::size_t size) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b.resize(size, 'p');
    return b;
  }
  // Sets what the next heartbeat answers. The logo is given as a SHA-256 digest, not as image
  // data; the picture itself is served from a separate path.
  void brand_names(const std::string& logo) {
    cloud_.set("/api/v1/heartbeat", CloudPeer::Mode::accept, "",
               json{{"params", {{"brand", {{"name", "經銷商"}, {"logo", logo}}}}}});
  }
  bool has_logo() { return std::filesystem::exists(branch::brand_image_path(db_, "logo")); }

  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TempDir dir_;
  std::string db_ = dir_.file("x.sqlite");
  CloudPeer cloud_;
};

TEST_F(CloudSync, BrandPicturesAreKeptOnlyWhenWholeAndNamed) {
  const std::string good = png(2000);
  // One byte more than 100 KiB (102,400). Its digest is named correctly below, so size is the only
  // ground for refusing it.
  const std::string big = png(102'401);
  // Each refused case breaks a single condition. The accepted one comes last, because the refused
  // ones expect no picture on disk and the checks after the loop read the stored one.
  struct Case {
    const char* name;
    std::string named;  // the digest the brand names
    std::string body;   // what the service serves
    bool kept;
  } cases[] = {
      {"too big", sha256_hex(big), big, false},
      {"other digest", sha256_hex(png(10)), good, false},
      {"not a picture", sha256_hex(std::string(20, 'x')), std::string(20, 'x'), false},
      {"good, named in capitals", [&] {
         std::string d = sha256_hex(good);
         // std::toupper is defined only for unsigned char values and EOF, hence the cast before
         // the call.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }(), good, true},
  };
  for (const auto& c : cases) {
    brand_names(c.named);
    cloud_.set_reply("/api/v1/brand/image?kind=logo", test::PeerReply::http(200, c.body, "image/png"));
    auto r = cloud_sync(db_);
    ASSERT_TRUE(r) << r.error().message;
    // A picture that is refused does not fail the sync: the message is the same for all four
    // cases.
    EXPECT_EQ(*r, "已和雲端服務同步");
    EXPECT_EQ(has_logo(), c.kept) << c.name;
  }
  // The last request is the picture fetch, since its digest is known only from the heartbeat's
  // reply. It has to identify the site just as the heartbeat does.
  EXPECT_EQ(cloud_.requests().back().header("Authorization"), "Bearer site-7.s3cret");
  struct stat st {};
  ASSERT_EQ(::stat(branch::brand_image_path(db_, "logo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json page = json::parse(web::assets::brand_json(db_));
  EXPECT_EQ(page["name"], "經銷商");
  EXPECT_EQ(page["logo"], true);
  EXPECT_EQ(page["line_qr"], false);
  // The version is the first eight digits of the stored picture's digest in lower case, even
  // though the service named it in capitals. It changes when the picture does.
  EXPECT_EQ(page["v"], sha256_hex(good).substr(0, 8));
  ASSERT_TRUE(web::assets::load_brand_image(db_, "logo"));
  EXPECT_EQ(web::assets::load_brand_image(db_, "logo")->content_type, "image/png");

  // A digest that is no longer valid removes the picture at the next sync.
  const std::size_t fetched = cloud_.requests().size();
  // With 63 digits the digest is reduced to "", so the sync deletes the stored file and has
  // nothing to fetch.
  brand_names(std::string(63, 'a'));
  ASSERT_TRUE(cloud_sync(db_));
  EXPECT_FALSE(has_logo());
  EXPECT_EQ(cloud_.requests().size(), fetched + 1) << "the heartbeat alone";
}

TEST_F(CloudSync, HeartbeatFailuresAreKeptOnlyForTheHeartbeat) {
  // The clock is set in milliseconds while the state keeps seconds. The LL suffix makes the
  // product 64-bit, as it would not fit in 32.
  fake_.set_unix_ms(1'800'000'000 * 1000LL);
  cloud_.set("/api/v1/heartbeat", CloudPeer::Mode::refuse);
  EXPECT_EQ(cloud_sync(db_).error().message, "雲端服務拒絕了這個要求");
  auto s = branch::load_cloud_state(db_);
  EXPECT_EQ(s->last_error, "雲端服務拒絕了這個要求");
  EXPECT_EQ(s->last_try, 1'800'000'000u);
  // The failed attempt records its time and text but must not count as a success, so last_ok stays
  // at 0.
  EXPECT_EQ(s->last_ok, 0u);

  cloud_.set("/api/v1/feedback", CloudPeer::Mode::silence);
  // Moved 100 s ahead so that a write to last_try by the feedback call would be visible.
  fake_.set_unix_ms(1'800'000'100 * 1000LL);
  EXPECT_FALSE(send_cloud_heartbeat(db_, cloud_.base_url(), "/api/v1/feedback", json::object()));
  EXPECT_EQ(branch::load_cloud_state(db_)->last_try, 1'800'000'000u);

  cloud_.set("/api/v1/heartbeat", CloudPeer::Mode::accept);
  ASSERT_TRUE(cloud_sync(db_));
  s = branch::load_cloud_state(db_);
  EXPECT_EQ(s->last_error, "");
  // Success clears the stored error and takes the time of this attempt, 100 s after the refused
  // one.
  EXPECT_EQ(s->last_ok, 1'800'000'100u);
  const json body = cloud_.bodies("/api/v1/heartbeat").back();
  for (const char* member : {"version", "devices", "active_people", "active_employees", "remote_enabled",
                             "support_enabled", "local_name", "scenario"})
    EXPECT_TRUE(body.contains(member)) << member;
  EXPECT_FALSE(body.contains("origin_site_id"));
}

TEST(CloudPage, RegisteredAndNot) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  json page = json::parse(cloud_page_json(db));
  EXPECT_EQ(page["registered"], false);
  EXPECT_EQ(page["auto_register"], "");
  EXPECT_EQ(page["auto_register_step"], "");
  store_setting_or_clear(db, "cloud_auto_register", "stopped");
  // One setting holds both parts: the step code before the line break and the text for the user
  // after it. The page splits them into auto_register_step and auto_register_msg.
  store_setting_or_clear(db, "cloud_auto_register_msg", "code_required\n請輸入驗證碼");
  page = json::parse(cloud_page_json(db));
  EXPECT_EQ(page["auto_register"], "stopped");
  EXPECT_EQ(page["auto_register_step"], "code_required");
  EXPECT_EQ(page["auto_register_msg"], "請輸入驗證碼");

  json state = test::registered_cloud_state();
  // Both obstacles are set at once to fix their order: the disabled site is the reason reported,
  // and the remote block shows only after the status is active again.
  state["status"] = "disabled";
  state["remote_blocked"] = true;
  test::write_cloud_state(db, state);
  branch::TunnelStatus live;
  live.phase = "connected";
  live.port = 40123;
  // The published status is shared by the process, so it is reset straight after the page is read,
  // before any check, to keep a connected tunnel out of later tests.
  branch::publish_tunnel_status(live);
  page = json::parse(cloud_page_json(db));
  branch::publish_tunnel_status({});
  EXPECT_EQ(page["custom_reason"], "案場已停用，無法設定自訂網址");
  EXPECT_EQ(page["remote"]["enabled"], true);
  EXPECT_EQ(page["remote"]["phase"], "connected");
  // The two ports have different sources: port_setting comes from the saved state, and port from
  // the live tunnel status.
  EXPECT_EQ(page["remote"]["port_setting"], 0);
  EXPECT_EQ(page["remote"]["port"], 40123);
  EXPECT_EQ(page["remote"]["connector_version"], "");
  state["status"] = "active";
  test::write_cloud_state(db, state);
  EXPECT_EQ(json::parse(cloud_page_json(db))["custom_reason"], "遠端網址已被安裝廠商停用，無法設定自訂網址");
}

// Starts without a cloud state, because register_site refuses a machine that already has one.
class Registration : public ::testing::Test {
 protected:
  RegisterForm form() {
    RegisterForm f;
    // The blanks are deliberate: the success test expects the name to arrive trimmed.
    f.name = " 大樓 ";
    f.email = "a@b.tw";
    f.terms = "2026-11-13";
    return f;
  }
  // Opens its own connection for each read, so it sees what the code under test has committed. A
  // failed read and a missing key both come back as "<absent>".
  std::string setting(const char* key) {
    auto conn = db::open_database(db_);
    auto v = db::read_setting(*conn, key);
    return v && *v ? **v : "<absent>";
  }

  test::TempDir dir_;
  std::string db_ = dir_.file("x.sqlite");
  CloudPeer cloud_;
};

TEST_F(Registration, RefusalsBeforeAnythingIsSent) {
  // The first case is one day away from the accepted terms version. The others have five digits, a
  // letter, and full-width digits, which look like numbers but are not ASCII. An empty code, as in
  // form(), is allowed and reaches the service.
  struct Case {
    std::string terms, code, msg, step;
  } cases[] = {
      {"2026-11-12", "", "請先閱讀並勾選同意使用條款", ""},
      {"2026-11-13", "12345", "請輸入 6 碼驗證碼", "code_required"},
      {"2026-11-13", "12345a", "請輸入 6 碼驗證碼", "code_required"},
      {"2026-11-13", "１２３４５６", "請輸入 6 碼驗證碼", "code_required"},
  };
  for (const auto& c : cases) {
    RegisterForm f = form();
    f.terms = c.terms;
    f.code = c.code;
    auto r = register_site(db_, cloud_.base_url(), "id", f);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().step, c.step);
  }
  EXPECT_EQ(cloud_.requests().size(), 0u);

  // The service accepts but sends no secret. Without it later requests could not be authorised, so
  // no state is saved and the site remains unregistered.
  cloud_.set("/api/v1/register", CloudPeer::Mode::accept, "", json{{"site_id", "s1"}});
  EXPECT_EQ(register_site(db_, cloud_.base_url(), "id", form()).error().msg, "雲端服務的回應缺少案場資料");
  EXPECT_FALSE(branch::load_cloud_state(db_));

  cloud_.set("/api/v1/register", CloudPeer::Mode::refuse, "請輸入信箱收到的驗證碼",
             json{{"recovery_required", true}, {"code_required", true}, {"field", "email"}, {"old_email", "o@b.tw"}});
  auto refused = register_site(db_, cloud_.base_url(), "id", form());
  // The reply sets two flags at once, and code_required takes precedence over recovery_required.
  EXPECT_EQ(refused.error().step, "code_required");
  EXPECT_EQ(refused.error().field, "email");
  EXPECT_EQ(refused.error().old_email, "o@b.tw");
}

TEST_F(Registration, SuccessCreatesTheStateAndTheOrigin) {
  cloud_.set("/api/v1/register", CloudPeer::Mode::accept, "",
             json{{"site_id", "abc123"}, {"secret", "k"}, {"slug", "tower"}});
  RegisterForm f = form();
  f.code = " 123456 ";
  auto r = register_site(db_, cloud_.base_url(), std::string(64, 'e'), f);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "已完成");
  const json sent = cloud_.bodies("/api/v1/register").back();
  EXPECT_EQ(sent["name"], "大樓");
  EXPECT_EQ(sent["code"], "123456");
  EXPECT_EQ(sent["hw_hash"], std::string(64, 'e'));
  EXPECT_EQ(sent["terms_version"], "2026-11-13");
  // The origin is unknown on a first registration, so it is left out; the site_id in the answer
  // then becomes the stored origin.
  EXPECT_FALSE(sent.contains("origin_site_id"));
  auto s = branch::load_cloud_state(db_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->secret, "k");
  EXPECT_EQ(s->slug, "tower");
  EXPECT_EQ(setting("cloud_origin_site_id"), "abc123");
  // The state saved above is what causes this refusal; the service would still have accepted.
  EXPECT_EQ(register_site(db_, cloud_.base_url(), "id", form()).error().msg, "這台電腦已經註冊過了");
}

TEST_F(Registration, AutomaticRegistrationStates) {
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_TEST_MACHINE", "box-1");
  // No answer says nothing about the site itself, so the state stays pending and can be retried. A
  // refusal, below, is final until someone acts.
  cloud_.set("/api/v1/register", CloudPeer::Mode::silence);
  spawn_cloud_auto_register(db_);
  EXPECT_EQ(setting("cloud_auto_register"), "pending") << "a network failure keeps it pending";

  cloud_.set("/api/v1/register", CloudPeer::Mode::refuse, "這台電腦曾經註冊過", json{{"rejoin_email_required", true}});
  retry_cloud_auto_register(db_);
  EXPECT_EQ(setting("cloud_auto_register"), "stopped");
  // Same layout as on the cloud page: the step code, a line break, then the service's own text.
  EXPECT_EQ(setting("cloud_auto_register_msg"), "rejoin_email_required\n這台電腦曾經註冊過");
  EXPECT_EQ(cloud_.bodies("/api/v1/register").back()["terms_version"], "2026-11-13");

  // A stopped registration can be started again, and success removes both settings instead of
  // storing a finished state.
  cloud_.set("/api/v1/register", CloudPeer::Mode::accept, "", json{{"site_id", "s2"}, {"secret", "k"}});
  spawn_cloud_auto_register(db_);
  EXPECT_TRUE(branch::load_cloud_state(db_)) << "a quick registration shows before the answer";
  EXPECT_EQ(setting("cloud_auto_register"), "<absent>");
  EXPECT_EQ(setting("cloud_auto_register_msg"), "<absent>");
}

TEST_F(Registration, MaintenanceTriesAutomaticRegistrationOnceAMinute) {
  test::FakeClock fake;
  ScopedClock scoped(fake);
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_TEST_MACHINE", "box-2");
  store_setting_or_clear(db_, "cloud_auto_register", "pending");
  cloud_.set("/api/v1/register", CloudPeer::Mode::silence);
  auto conn = db::open_database(db_);
  branch::MaintenancePass pass;
  pass.database_path = db_;
  // Counts the requests that reached the service, including those it left unanswered.
  auto attempts = [&] { return cloud_.bodies("/api/v1/register").size(); };
  ASSERT_TRUE(run_cloud_link_step(*conn, pass));
  EXPECT_EQ(attempts(), 1u);
  // At 59 s the step still succeeds but sends nothing; one second more completes the minute and
  // allows the second attempt.
  fake.advance(std::chrono::seconds(59));
  ASSERT_TRUE(run_cloud_link_step(*conn, pass));
  EXPECT_EQ(attempts(), 1u);
  fake.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_cloud_link_step(*conn, pass));
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(setting("cloud_auto_register"), "pending");
}

}  // namespace
}  // namespace veko
