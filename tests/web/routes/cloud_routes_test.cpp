// The cloud page routes over the real local router, against the fake cloud
// service on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "branch/cloud_state.h"
#include "branch/tunnel_status.h"
#include "core/sha256.h"
#include "support/http/cloud_peer.h"
#include "support/http/route_fixture.h"
#include "support/scoped_env.h"

namespace veko::test {
namespace {

using nlohmann::json;

// Drives the cloud page endpoints through the admin client and checks each outcome on several
// sides: the JSON answer, the requests recorded by the fake service, the saved cloud.json and the
// database rows. Replies of the fake service are scripted before the call that needs them. Tests
// that start from a registered site write the state file directly instead of going through the
// register route. The constructor body runs after the base fixture and both members exist, and
// sets the machine name that the registration hash is built from.
class CloudRoutes : public RouteTest {
 protected:
  CloudRoutes() { env_.set("VEKO_ROVEVA_TEST_MACHINE", "route-box"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Parsing runs
  // with exceptions off, so a body that is not JSON comes back as a discarded value.
  json refused(std::string_view path, const std::string& form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "400 Bad Request") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Reads the state file that sits beside the database; a missing file gives an empty string.
  std::string cloud_json() const {
    std::ifstream in(std::filesystem::path(server_.database_path()).parent_path() / "cloud.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Puts a registered state on disk without any request, so the request log stays empty until the
  // test itself acts.
  void registered() { write_cloud_state(server_.database_path(), registered_cloud_state()); }

  ScopedEnv env_;
  CloudPeer cloud_;
};

// The zero-request check has to come before registered() and the accepted calls below, since those
// do reach the service.
TEST_F(CloudRoutes, RefusalsNeverReachTheService) {
  // One day off the accepted terms date, 2026-11-13, is enough to be refused.
  json terms = refused("/api/cloud/register", "name=x&terms=2026-11-12");
  EXPECT_EQ(terms["msg"], "請先閱讀並勾選同意使用條款");
  // With the right date the next check shows: five digits are one short, and step tells the page
  // which input is wanted.
  json code = refused("/api/cloud/register", "name=x&terms=2026-11-13&code=12345");
  EXPECT_EQ(code["msg"], "請輸入 6 碼驗證碼");
  EXPECT_EQ(code["step"], "code_required");
  // Two characters, thirteen characters and a hyphen are all refused; AB1 below shows that three
  // are enough. The answer is ok=false with a message, not the 400 that refused() expects.
  for (const char* dealer : {"AB", "ABCDEFGHIJKLM", "AB-C"})
    EXPECT_EQ(get(admin_, std::string("/api/cloud/dealer?code=") + dealer), (json{{"ok", false}, {"msg", "查不到這個代碼"}}))
        << dealer;
  EXPECT_EQ(refused("/api/cloud/feedback", "subject=%E5%95%8F&message=abcd")["msg"], "請填寫至少 5 個字的詳細說明");
  EXPECT_EQ(cloud_.requests().size(), 0u);

  // Five Chinese characters are enough.
  registered();
  EXPECT_EQ(post("/api/cloud/feedback", "subject=s&message=%E4%B8%80%E4%BA%8C%E4%B8%89%E5%9B%9B%E4%BA%94")["ok"], true);
  cloud_.set_reply("/api/v1/dealer?code=AB1", PeerReply::http(200, R"({"name":"好經銷"})"));
  EXPECT_EQ(get(admin_, "/api/cloud/dealer?code=AB1"), (json{{"ok", true}, {"name", "好經銷"}}));
  // A 404 from the service gives the same message as a malformed code.
  cloud_.set_reply("/api/v1/dealer?code=AB2", PeerReply::http(404, "{}"));
  EXPECT_EQ(get(admin_, "/api/cloud/dealer?code=AB2")["msg"], "查不到這個代碼");
}

TEST_F(CloudRoutes, RegistrationWritesTheStateAndTheOrigin) {
  json page = get(admin_, "/api/cloud");
  EXPECT_EQ(page["registered"], false);
  EXPECT_EQ(page["test_server"], true);
  // The scripted reply supplies the site_id and slug that are looked for below in the settings
  // table, the audit row and the page.
  cloud_.set("/api/v1/register", CloudPeer::Mode::accept, "註冊完成",
             json{{"site_id", "abc7"}, {"secret", "k"}, {"slug", "tower"}, {"email", "s@b.tw"}});
  json ok = post("/api/cloud/register", "name=%E5%A4%A7%E6%A8%93&email=s%40b.tw&terms=2026-11-13");
  EXPECT_EQ(ok, (json{{"ok", true}, {"msg", "註冊完成"}}));
  // The hash input is a fixed prefix, a newline and the machine name set in the constructor, so
  // changing any of them breaks this line.
  EXPECT_EQ(cloud_.bodies("/api/v1/register").back()["hw_hash"], sha256_hex(std::string("veko-machine-id-1\nroute-box")));
  // Counts the top-level entries, so adding or dropping a saved field means changing this number.
  EXPECT_EQ(json::parse(cloud_json()).size(), 48u);
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(server_.database_path()).parent_path() / "cloud.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='cloud_origin_site_id'"), "abc7");
  // Neither automatic registration key may exist after a successful registration.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key IN ('cloud_auto_register','cloud_auto_register_msg')"), "0");
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='cloud_register'"), "slug=tower ok");
  page = get(admin_, "/api/cloud");
  EXPECT_EQ(page["registered"], true);
  EXPECT_EQ(page["slug"], "tower");
  EXPECT_EQ(page["remote"]["port_setting"], 0);
  EXPECT_EQ(page["support_enabled"], false);
  EXPECT_TRUE(page["support_groups"].is_array());
}

// Both pictures carry a matching hash and the same signature, so size is what separates the
// refused one from the accepted one.
TEST_F(CloudRoutes, BrandPictureShowsOnceWholeAndNamed) {
  registered();
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(3000, 'p');
  // 3,000 bytes plus 99,401 of filler make 102,401, one byte more than 100 KiB.
  const std::string big = png + std::string(102'401 - png.size(), 'q');
  cloud_.set_reply("/api/v1/brand/image?kind=logo", PeerReply::http(200, big, "image/png"));
  // The heartbeat announces the picture only by its hash; the bytes come from the image route
  // scripted above.
  cloud_.set("/api/v1/heartbeat", CloudPeer::Mode::accept, "",
             json{{"params", {{"brand", {{"name", "好經銷"}, {"logo", sha256_hex(big)}}}}}});
  // The sync still reports success when the picture is not taken, so the refusal shows only in
  // /api/brand.
  EXPECT_EQ(post("/api/cloud/sync", "")["msg"], "已和雲端服務同步");
  EXPECT_EQ(get(admin_, "/api/brand")["logo"], false);

  cloud_.set_reply("/api/v1/brand/image?kind=logo", PeerReply::http(200, png, "image/png"));
  cloud_.set("/api/v1/heartbeat", CloudPeer::Mode::accept, "",
             json{{"params", {{"brand", {{"name", "好經銷"}, {"logo", sha256_hex(png)}}}}}});
  post("/api/cloud/sync", "");
  json brand = get(admin_, "/api/brand");
  EXPECT_EQ(brand["name"], "好經銷");
  EXPECT_EQ(brand["logo"], true);
}

TEST_F(CloudRoutes, RemoteAddressNeedsAnEmailToSwitchOn) {
  registered();
  // The wake flag lives outside the fixture, so it is lowered here in case something raised it
  // earlier.
  branch::tunnel_wake().store(false);
  json need = refused("/api/cloud/remote", "enabled=1&port=");
  EXPECT_EQ(need["need_email"], true);
  EXPECT_FALSE(branch::tunnel_wake().load());
  // 1023 is one below the lowest port, and it is checked even when switching off.
  EXPECT_EQ(refused("/api/cloud/remote", "enabled=0&port=1023")["msg"], "遠端專用埠請輸入 1024～65535，或留空自動選擇");
  EXPECT_EQ(post("/api/cloud/remote", "enabled=0&port=")["msg"], "遠端網址已關閉");

  exec("UPDATE auth_accounts SET email='boss@site.tw'");
  // The port decodes to " 4321 " and is stored as 4321, so surrounding blanks are ignored.
  EXPECT_EQ(post("/api/cloud/remote", "enabled=1&port=%204321%20")["msg"], "遠端網址開啟中，連線需要幾秒鐘");
  auto s = branch::load_cloud_state(server_.database_path());
  EXPECT_TRUE(s->remote_enabled);
  EXPECT_EQ(s->remote_port, 4321);
  // exchange reads the flag and lowers it in one step.
  EXPECT_TRUE(branch::tunnel_wake().exchange(false));
  post("/api/cloud/remote", "enabled=1&port=");
  EXPECT_EQ(branch::load_cloud_state(server_.database_path())->remote_port, 0);
  // Three accepted saves give three rows; the two refused ones leave none.
  EXPECT_EQ(one("SELECT group_concat(action||':'||target,',') FROM auth_audit WHERE action LIKE 'cloud_remote%'"),
            "cloud_remote_off:port=,cloud_remote_on:port=4321,cloud_remote_on:port=");
}

TEST_F(CloudRoutes, SupportOffRevokesSessions) {
  registered();
  // The far-off expiry leaves revocation as the only thing that can end this session during the
  // test.
  exec("INSERT INTO auth_support_sessions(token_hash,csrf,operator,expires_at) VALUES(x'01','c','op',9999999999)");
  EXPECT_EQ(post("/api/cloud/support", "enabled=1&lan=1")["msg"], "廠商遠端協助設定已儲存");
  EXPECT_EQ(one("SELECT revoked FROM auth_support_sessions"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key='support_revoked_before'"), "0");
  EXPECT_EQ(cloud_.bodies("/api/v1/heartbeat").back()["support_enabled"], true);

  // An unknown group refuses the whole form, so enabled=0 in it does not take effect either.
  EXPECT_EQ(refused("/api/cloud/support", "enabled=0&group=9999")["msg"], "群組已不存在，請重新整理");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='support_enabled'"), "1");

  post("/api/cloud/support", "enabled=0");
  // Switching off marks the stored session and also writes the support_revoked_before setting,
  // which was absent while support was on.
  EXPECT_EQ(one("SELECT revoked FROM auth_support_sessions"), "1");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='support_revoked_before'"), "1798761600");
  // Takes the newest row, so an entry from an earlier save cannot be picked; the omitted lan field
  // is recorded as false.
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='support_setting' ORDER BY id DESC LIMIT 1"),
            "disabled; sessions revoked; group=; lan=false");
}

// An empty tax_id is passed on as an empty string, while seven digits are one short and refused.
// The accepted email is also copied to the account.
TEST_F(CloudRoutes, ContactFillsTheAccountEmail) {
  registered();
  post("/api/cloud/contact", "contact=%E7%8E%8B&email=new%40site.tw&phone=1&tax_id=");
  EXPECT_EQ(cloud_.bodies("/api/v1/contact").back()["tax_id"], "");
  EXPECT_EQ(one("SELECT email FROM auth_accounts WHERE username='boss'"), "new@site.tw");
  EXPECT_EQ(refused("/api/cloud/contact", "contact=a&tax_id=1234567")["msg"], "統一編號請填 8 碼數字");
}

}  // namespace
}  // namespace veko::test
