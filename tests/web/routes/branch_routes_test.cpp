// The branch routes: the head office's branch list and a branch host's pairing
// with a head office (a scripted peer stands in for the head office).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "branch/branch_host.h"
#include "branch/cloud_state.h"
#include "support/http/route_fixture.h"
#include "support/http/scripted_peer.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Posts forms to the branch routes and compares status, message, audit row and stored state. The
// first test plays the head office: it creates branches, then renames, recodes, disables and
// deletes one of them. The other two play the branch host, which sends its code to a scripted peer
// and keeps the answer in a state file beside the database. Requests run in order on one server,
// so a name, pairing or device left by an earlier step decides what a later one gets.
class BranchRoutes : public test::RouteTest {
 protected:
  // Checks the status and hands back the body for the caller to compare. Parsing runs with
  // exceptions off, so a reply that isn't JSON gives a discarded value here instead of throwing.
  json send(std::string_view path, const std::string& form, std::string_view status = "200 OK") {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, status) << path << " " << form << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Gives the newest audit row for the action as target, space, outcome. A row with an empty
  // target therefore starts with the space.
  std::string audit(std::string_view action) {
    return one("SELECT target||' '||outcome FROM auth_audit WHERE action='" + std::string(action) +
               "' ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(BranchRoutes, NamesCodesAndRowActions) {
  // The rows depend on their order: the first creates the name of 40 x, the longest allowed, and
  // the last is refused because that name is now taken.
  struct Case {
    std::string name, status, msg;
  } names[] = {
      {std::string(40, 'x'), "200 OK", "分店已新增，請在 30 分鐘內到分店主機輸入配對碼"},
      {std::string(41, 'y'), "400 Bad Request", "分店名稱請輸入 1～40 個字"},
      {"   ", "400 Bad Request", "分店名稱請輸入 1～40 個字"},
      {std::string(40, 'x'), "400 Bad Request", "已經有同名的分店"},
  };
  for (const auto& c : names) EXPECT_EQ(send("/api/branches/create", "name=" + c.name, c.status)["msg"], c.msg);
  const json made = send("/api/branches/create", "name=Taipei");
  const std::int64_t id = made["id"];
  const std::string code = made["code"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  // Nine characters are two groups of four around the dash at index 4. The alphabet leaves out I,
  // L, O, 0 and 1.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789-"), std::string::npos);
  EXPECT_EQ(made["pair"], code) << "no remote host yet: the bare code";
  EXPECT_EQ(made["valid_minutes"], 30);
  EXPECT_EQ(audit("branch_create"), "branch=" + std::to_string(id) + " name=Taipei ok");

  const std::string ids = "id=" + std::to_string(id);
  EXPECT_EQ(send("/api/branches/rename", ids + "&name=Taipei")["msg"], "已改名") << "its own name again";
  EXPECT_EQ(send("/api/branches/code", ids)["msg"], "已產生新的配對碼，舊的配對碼作廢");
  EXPECT_EQ(send("/api/branches/enable", ids + "&enabled=0")["msg"], "已停用，分店主機已斷線");
  EXPECT_EQ(audit("branch_disable"), "branch=" + std::to_string(id) + " name=Taipei ok");

  const json listed = admin_.get("/api/branches").status == "200 OK" ? json::parse(admin_.get("/api/branches").body) : json();
  EXPECT_EQ(listed["registered"], false);
  // Index 1, because the branch named with 40 x was created first and is still listed.
  const json row = listed["branches"][1];
  // Both sides are parsed and dumped again, which sorts the keys, so only fields and values have
  // to agree. The code's end is the fake clock in seconds plus 1800, the 30 minutes promised at
  // creation, counted from the new code.
  EXPECT_EQ(row.dump(), json::parse(R"({"id":)" + std::to_string(id) +
                                    R"(,"name":"Taipei","enabled":false,"paired":false,"paired_at":0,"last_seen":0,)"
                                    R"("app_version":"","online":false,"online_since":0,"pair_code_valid_until":)" +
                                    std::to_string(fake_.now_unix_ms() / 1000 + 1800) + "}")
                            .dump());

  EXPECT_EQ(send("/api/branches/delete", ids)["msg"], "已刪除");
  EXPECT_EQ(send("/api/branches/unpair", ids, "400 Bad Request")["msg"], "找不到這家分店");
  // A failed action is audited too. The branch is already deleted, so its name is blank while the
  // id from the form remains.
  EXPECT_EQ(audit("branch_unpair"), "branch=" + std::to_string(id) + " name= failed");
  EXPECT_EQ(send("/api/branches/switch", "enabled=1", "400 Bad Request")["msg"], "尚未註冊雲端服務");
}

TEST_F(BranchRoutes, BranchHostPairsWithTheCodeUpperCasedAndStoresThePairingPrivately) {
  test::ScriptedPeer hq([](const test::PeerRequest&) {
    return test::PeerReply::http(
        200, R"({"ok":true,"branch_id":3,"name":"Taipei","token":")" + std::string(64, 'f') + R"(","proto":1})");
  });
  // The code is typed in lower case with a space in the middle; the peer must receive it as
  // ABCD-EFGH, without the address in front.
  const std::string text = "http://127.0.0.1:" + std::to_string(hq.port()) + "/abcd efgh";
  EXPECT_EQ(send("/api/branch-host/pair", "text=" + text)["msg"], "已和總公司配對為「Taipei」，正在連線");
  // Asserted rather than expected, since the next lines index the first request.
  ASSERT_EQ(hq.request_count(), 1u);
  EXPECT_EQ(hq.requests()[0].target, "/branch/v1/pair");
  EXPECT_EQ(hq.requests()[0].body, R"({"code":"ABCD-EFGH"})");
  const auto state = branch::load_host_state(server_.database_path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->hq, "http://127.0.0.1:" + std::to_string(hq.port()));
  EXPECT_EQ(state->branch_id, 3);
  struct stat st{};
  ASSERT_EQ(::stat(branch::host_state_path(server_.database_path()).c_str(), &st), 0);
  // The mask keeps just the permission bits: the owner may read and write the file, group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(send("/api/branch-host/pair", "text=" + text, "400 Bad Request")["msg"],
            "這台已經是分店主機；要換總公司請先解除配對");

  const json status = json::parse(admin_.get("/api/branch-host").body);
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["branch_name"], "Taipei");

  EXPECT_EQ(send("/api/branch-host/unpair", "")["msg"], "已解除配對，這台不再連到總公司");
  EXPECT_EQ(send("/api/branch-host/unpair", "", "400 Bad Request")["msg"], "這台沒有配對");
  // The newest row is the second, refused unpair. Its target is empty, hence the leading space.
  EXPECT_EQ(audit("branch_host_unpair"), " failed");
}

TEST_F(BranchRoutes, PairingRefusalsStoreNothing) {
  // The same answer as a good pairing except for proto 2, so the protocol number alone causes the
  // last refusal.
  test::ScriptedPeer hq([](const test::PeerRequest&) {
    return test::PeerReply::http(200, R"({"ok":true,"branch_id":3,"name":"T","token":")" + std::string(64, 'f') +
                                          R"(","proto":2})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(hq.port());
  const std::string hint = "請貼上總公司畫面上的整串配對碼，例如 hq.example.com/ABCD-EFGH";
  // A code without an address, codes of seven and nine characters, and plain http to a host that
  // isn't loopback are turned down before the peer is called. Only the last row gets through to
  // it.
  struct Case {
    std::string text, msg;
  } cases[] = {
      {"ABCD-EFGH", hint},
      {base + "/ABCD-EFG", hint},
      {base + "/ABCD-EFGHJ", hint},
      {"http://hq.example.com/ABCD-EFGH", "總公司網址必須是 https"},
      {base + "/ABCD-EFGH", "總公司的版本和這台不相容，請先把兩台更新到同一版"},
  };
  for (const auto& c : cases) EXPECT_EQ(send("/api/branch-host/pair", "text=" + c.text, "400 Bad Request")["msg"], c.msg);
  EXPECT_FALSE(std::filesystem::exists(branch::host_state_path(server_.database_path())));
  // One request for five attempts: the first four never left this host.
  EXPECT_EQ(hq.request_count(), 1u);

  // With a device configured, the form that just got the version message is refused for the device
  // instead, so this check comes ahead of the peer's answer.
  exec("INSERT INTO configured_devices(device_key,address,node,name) VALUES('10.0.0.5:1621@1','10.0.0.5:1621',1,'門')");
  EXPECT_EQ(send("/api/branch-host/pair", "text=" + base + "/ABCD-EFGH", "400 Bad Request")["msg"],
            "這台已經設定了卡機，不能當分店主機。分店主機只負責轉送，請用一台沒有設定卡機的電腦");
}

}  // namespace
}  // namespace veko::web
