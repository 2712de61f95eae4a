// The cloud state file, the cloud client against a loopback cloud service, and
// the check of tickets signed by the central back office.
#include "cloud.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "branch/cloud_state.h"
#include "support/central_signer.h"
#include "support/http/cloud_peer.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using nlohmann::json;
using test::CloudPeer;

// Binary mode keeps the bytes as stored, so text comparisons see the real line breaks. A file that
// cannot be opened reads as "".
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next line runs.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(CloudState, ReaderDefaultsAndRefusals) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  EXPECT_FALSE(branch::load_cloud_state(db)) << "no file";

  // The state lives in cloud.json in the database's folder, so the tests write it there directly.
  // An empty object is valid and gives every member its default, unlike a missing file.
  write_text(dir.file("cloud.json"), "{}");
  auto empty = branch::load_cloud_state(db);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->site_id, "");
  EXPECT_FALSE(empty->remote_enabled);
  EXPECT_TRUE(empty->brand.is_null());
  EXPECT_EQ(empty->remote_login, (branch::RemoteLoginSettings{10, 5, 30, 5, 15}));

  // Unknown members are ignored, and a nested object may be partial: code_minutes becomes 3 and
  // the other four keep their defaults.
  write_text(dir.file("cloud.json"), R"({"remote_login":{"code_minutes":3},"extra":[1]})");
  auto partial = branch::load_cloud_state(db);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->remote_login, (branch::RemoteLoginSettings{3, 5, 30, 5, 15}));

  // One bad member makes the whole file unreadable; nothing falls back to a default. The cases
  // include a port above 65535, wrong types, a negative count, a repeated key, 4294967296 (one
  // more than 32 bits hold), cut-off text, and an array where an object belongs.
  const char* unreadable[] = {
      R"({"remote_port":70000})",
      R"({"site_id":7})",
      R"({"remote_enabled":"yes"})",
      R"({"heartbeat_hours":-1})",
      R"({"remote_login":{"code_minutes":3,"code_minutes":4}})",
      R"({"remote_login":{"remember_days":4294967296}})",
      R"({"site_id":"a")",
      R"([])",
  };
  for (const char* text : unreadable) {
    write_text(dir.file("cloud.json"), text);
    EXPECT_FALSE(branch::load_cloud_state(db)) << text;
  }
}

TEST(CloudState, SaveWritesEveryMemberInOrderOwnerOnly) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  branch::CloudState s;
  s.site_id = "site-1";
  s.remote_login.code_minutes = 3;
  s.brand = json{{"name", "經銷商"}};
  ASSERT_TRUE(branch::save_cloud_state(db, s));
  const std::string text = read_text(dir.file("cloud.json"));
  json doc = json::parse(text);
  // A new member of the state changes this count and must also be added to the order table in the
  // next test.
  EXPECT_EQ(doc.size(), 48u);
  // Compares raw text because a parsed json object sorts its keys and would hide the order in the
  // file.
  EXPECT_TRUE(text.starts_with("{\n  \"site_id\": \"site-1\",\n  \"secret\": \"\",\n  \"slug\""))
      << text.substr(0, 80);
  EXPECT_LT(text.find("\"restore_offer_dismissed\""), text.find("\"notify\""));
  EXPECT_LT(text.find("\"notify\""), text.find("\"brand\""));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("cloud.json").c_str(), &st), 0);
  // The file holds the site's secret, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = branch::load_cloud_state(db);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->remote_login.code_minutes, 3u);
  EXPECT_EQ(back->brand["name"], "經銷商");

  // A folder that cannot be written keeps the old file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  s.site_id = "site-2";
  // The folder is read-only at this point, so no new file can be made in it. The mode is put back
  // before the checks, because a failed ASSERT leaves the test at once and would skip it.
  auto failed = branch::save_cloud_state(db, s);
  ::chmod(dir.path().c_str(), 0700);
  // Root is not bound by the folder's mode and the save may succeed, so the failure is expected
  // only for other users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("無法寫入雲端服務設定：")) << failed.error().message;
    EXPECT_EQ(branch::load_cloud_state(db)->site_id, "site-1");
  }
}

TEST(CloudState, SavedMembersFollowTheTableOrder) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  ASSERT_TRUE(branch::save_cloud_state(db, branch::CloudState{}));
  // The expected order of the top-level members in the file. A member added to the state needs its
  // place here.
  const char* order[] = {
      "site_id", "secret", "slug", "name", "contact", "email", "email_verified", "phone", "tax_id", "region",
      "customer_note", "wanted_plans", "status", "heartbeat_hours", "remote_login", "last_ok", "last_try",
      "last_error", "remote_enabled", "remote_port", "remote_bound", "branch_enabled", "remote_blocked",
      "remote_host", "remote_custom", "tunnel_ready", "tunnel_port", "tunnel_token", "connector_manifest",
      "connector_sig", "backup_enabled", "backup_consent_at", "backup_consent_by", "backup_keep", "backup_day",
      "backup_ok_at", "backup_size", "backup_try_at", "backup_error", "backup_fails", "backup_purge",
      "backup_max_mb", "cloud_backups_seen", "cloud_backup_latest", "cloud_backup_checked_at",
      "restore_offer_dismissed", "notify", "brand"};
  const std::string text = read_text(dir.file("cloud.json"));
  std::size_t at = 0;
  for (const char* name : order) {
    // The line break and two-space indent match only top-level members, so a nested key of the
    // same name cannot be mistaken for one. Searching from the previous hit turns a member that
    // comes too early into npos.
    const std::size_t found = text.find(fmt::format("\n  \"{}\": ", name), at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
  // The loop alone would pass with extra members in the file; equal counts rule that out.
  EXPECT_EQ(json::parse(text).size(), std::size(order));
}

// Fault: the temporary file was opened for writing as found, so a stale
// cloud.json.tmp that was a link carried the secret into the file it named, and
// one made under a loose umask kept its mode until the (ignored) chmod.
TEST(CloudState, SaveNeverWritesThroughAStaleTemporaryFile) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  const std::string elsewhere = dir.file("elsewhere.txt");
  write_text(elsewhere, "untouched");
  // Plants a link under the temporary name, so a save that simply opened that name for writing
  // would overwrite elsewhere.txt.
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.file("cloud.json.tmp").c_str()), 0);
  // With an empty umask nothing is masked off new files, so the 0600 checked below must come from
  // the save itself. The old mask is restored before the first ASSERT, since it applies to the
  // whole process.
  const mode_t old_mask = ::umask(0);
  branch::CloudState s;
  s.secret = "s3cret";
  auto saved = branch::save_cloud_state(db, s);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_text(elsewhere), "untouched");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report the mode of its target.
  ASSERT_EQ(::lstat(dir.file("cloud.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(branch::load_cloud_state(db)->secret, "s3cret");
  // The temporary name must be gone after the save, so that no second copy of the secret remains.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cloud.json.tmp")));
}

TEST(CloudClient, BaseAddressTakesOnlyALoopbackPort) {
  // An empty want means the value is ignored and the built-in address is used. Outer blanks and
  // trailing slashes are removed; a missing or non-numeric port, another host or https is not
  // accepted.
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"  http://127.0.0.1:8787/ ", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787//", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:", ""},
      {"http://127.0.0.1:87a7", ""},
      {"http://10.0.0.1:8787", ""},
      {"https://127.0.0.1:8787", ""},
  };
  ::unsetenv("VEKO_ROVEVA_CLOUD_URL");
  // Read while the variable is unset, so it is the true default against which the ignored values
  // are compared.
  const std::string builtin = cloud_base_url();
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  for (const auto& c : cases) {
    ::setenv("VEKO_ROVEVA_CLOUD_URL", c.value, 1);
    EXPECT_EQ(cloud_base_url(), c.want.empty() ? builtin : c.want) << c.value;
  }
  ::unsetenv("VEKO_ROVEVA_CLOUD_URL");
}

TEST(CloudClient, AnswersAndFailures) {
  std::string reply;
  int status = 200;
  bool silent = false;
  // Captures by reference, so changing reply, status or silent between calls changes the next
  // answer. An empty PeerReply gives the client no HTTP response.
  test::ScriptedPeer peer([&](const test::PeerRequest&) {
    if (silent) return test::PeerReply{};
    return test::PeerReply::http(status, reply);
  });
  branch::CloudState state;
  state.site_id = "site-1";
  state.secret = "abc";

  // A 500 with a JSON object is still returned as an answer. Callers must look at its "ok" and
  // "msg" members, because success here only means that an object was read.
  status = 500;
  reply = R"({"ok":false,"msg":"x"})";
  auto refused = cloud_post(peer.base_url(), "/api/v1/heartbeat", state, json{{"a", 1}});
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ((*refused)["msg"], "x");
  auto sent = peer.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer site-1.abc");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"a":1})");

  status = 200;
  // The first body is valid JSON, since leading blanks are allowed, so only its size can fail it.
  // The second is not valid UTF-8. Both are read failures, whereas an array or plain text is read
  // but not recognised.
  struct Case {
    std::string body;
    std::string error;
  } failures[] = {
      {std::string(70000, ' ') + "{}", "雲端服務的回應讀取失敗"},
      {"{\"msg\":\"\xff\"}", "雲端服務的回應讀取失敗"},
      {"[]", "雲端服務的回應無法辨識"},
      {"not json", "雲端服務的回應無法辨識"},
  };
  for (const auto& c : failures) {
    reply = c.body;
    auto r = cloud_post(peer.base_url(), "/api/v1/x", std::nullopt, json::object());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Without a state there is no site to name, so the header is left out altogether.
  EXPECT_EQ(peer.requests().back().header("Authorization"), "");
  silent = true;
  auto gone = cloud_post(peer.base_url(), "/api/v1/x", std::nullopt, json::object());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "無法連線雲端服務，請確認這台電腦可以上網");
}

TEST(CloudClient, RequestsOnBehalfOfTheSite) {
  test::TempDir dir;
  const std::string db = dir.file("x.sqlite");
  CloudPeer cloud;
  EXPECT_EQ(request_remote_login_mail_code(db, "a@b.tw", "123456").error().message,
            "尚未註冊雲端服務，請從內網登入");
  EXPECT_EQ(send_reset_mail_code(db, "a@b.tw", "123456").error().message,
            "這台主機沒有註冊雲端服務，不能寄信。請找其他管理者重設密碼。");
  // Both calls fail from the missing state alone, before any connection is made.
  EXPECT_EQ(cloud.requests().size(), 0u);

  test::write_cloud_state(db, test::registered_cloud_state());
  ASSERT_TRUE(request_remote_login_mail_code(db, "a@b.tw", "123456"));
  // Compares the whole body: the login mail carries no "purpose", while the reset mail is marked
  // "reset".
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code").back(), (json{{"email", "a@b.tw"}, {"code", "123456"}}));
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer site-7.s3cret");

  cloud.set("/api/v1/mail-code", CloudPeer::Mode::email_verification_required);
  // This message is a marker for the calling code, not text for a user. It starts with a control
  // character, which counts as one of the 22 characters along with the 21 of the name.
  EXPECT_EQ(request_remote_login_mail_code(db, "a@b.tw", "1").error().message,
            std::string("\x01site_email_unverified"));
  EXPECT_EQ(std::string(kSiteEmailUnverified).size(), 22u);
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::refuse);
  // The service gave no text of its own, so each caller supplies its own fallback; the two differ
  // in the way out they offer.
  EXPECT_EQ(request_remote_login_mail_code(db, "a@b.tw", "1").error().message,
            "外網登入驗證信無法寄出，請從內網登入或聯絡管理者");
  EXPECT_EQ(send_reset_mail_code(db, "a@b.tw", "1").error().message,
            "重設密碼驗證信無法寄出，請找其他管理者重設密碼");
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code").back()["purpose"], "reset");
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::refuse, "信箱已停用");
  // When the service does send text, it replaces the fallback.
  EXPECT_EQ(send_reset_mail_code(db, "a@b.tw", "1").error().message, "信箱已停用");

  // The e-mail check sends only six ASCII digits; an accepted answer's contact
  // members are kept, and nothing else of it.
  const std::size_t before = cloud.requests().size();
  for (const char* bad : {"12345", "12345a", "１２３４５６"})
    EXPECT_EQ(verify_site_email(db, bad).error().message, "請輸入 6 碼驗證碼") << bad;
  EXPECT_EQ(cloud.requests().size(), before);
  cloud.set("/api/v1/verify-email", CloudPeer::Mode::accept, "Email 已驗證",
            json{{"email", "new@site.tw"}, {"email_verified", true}, {"secret", "stolen"},
                 {"remote_enabled", false}});
  // The blanks around the code are trimmed before the six-digit check, so this passes and the
  // service receives "654321".
  auto ok = verify_site_email(db, " 654321 ");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "Email 已驗證");
  EXPECT_EQ(cloud.bodies("/api/v1/verify-email").back(), (json{{"code", "654321"}}));
  auto kept = branch::load_cloud_state(db);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->email, "new@site.tw");
  EXPECT_TRUE(kept->email_verified);
  // The answer also carried a secret and remote_enabled. Storing them would replace the site's
  // credentials and switch off remote access, so both must keep their saved values.
  EXPECT_EQ(kept->secret, "s3cret");
  EXPECT_TRUE(kept->remote_enabled);

  cloud.set("/api/v1/resend-code", CloudPeer::Mode::server_error);
  // A server error gives an answer that cannot be used, while a refusal is a proper answer without
  // a text; the two messages keep them apart.
  EXPECT_EQ(cloud_resend_code(db).error().message, "雲端服務的回應無法辨識");
  cloud.set("/api/v1/resend-code", CloudPeer::Mode::refuse);
  EXPECT_EQ(cloud_resend_code(db).error().message, "雲端服務拒絕了這個要求");
  EXPECT_EQ(cloud.bodies("/api/v1/resend-code").back(), json::object());

  ContactForm form;
  form.contact = " 王 ";
  form.email = "c@d.tw";
  // Seven digits where eight are required. The number is optional, so an empty one passes and is
  // sent as "".
  form.tax_id = "1234567";
  EXPECT_EQ(send_contact_request(db, form).error().message, "統一編號請填 8 碼數字");
  form.tax_id = "";
  ASSERT_TRUE(send_contact_request(db, form));
  EXPECT_EQ(cloud.bodies("/api/v1/contact").back(),
            (json{{"contact", "王"}, {"email", "c@d.tw"}, {"phone", ""}, {"tax_id", ""}}));

  cloud.set("/api/v1/support/consume", CloudPeer::Mode::refuse);
  EXPECT_EQ(consume_support_ticket(db, "ab").error().message,
            "遠端協助通行證無法兌換，請從中央後台重新開啟");
  EXPECT_EQ(cloud.bodies("/api/v1/support/consume").back(), (json{{"nonce", "ab"}}));
  // A refusal gets the message specific to the ticket, but silence is reported as a connection
  // problem, because it says nothing about the ticket.
  cloud.set("/api/v1/support/consume", CloudPeer::Mode::silence);
  EXPECT_EQ(consume_support_ticket(db, "ab").error().message,
            "無法連線雲端服務，請確認這台電腦可以上網");
}

TEST(CentralToken, SignatureAndShape) {
  auto key = central_public_key();
  ASSERT_TRUE(key) << "the test build makes its own key pair";
  // The signature covers this context as well as the payload, so a token signed for another
  // purpose does not verify here. The line break is part of it.
  const std::string context = "Veko-Roveva-support-v1\n";
  const std::string good = test::sign_central_token("{\"v\":1}");
  auto payload = verify_central_token(*key, context, good, 4096);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "{\"v\":1}");

  // The part after the dot: a signature of 128 hexadecimal digits, reused below with other
  // payloads.
  const std::string sig = good.substr(good.find('.') + 1);
  // 1984 bytes become 3968 digits; with the dot and 128 signature digits that makes 4097, one
  // above the limit passed in. The token is correctly signed, so only its length can fail it.
  const std::string long_payload = test::sign_central_token(std::string(1984, 'x'));
  ASSERT_GT(long_payload.size(), 4096u);
  // Each entry spoils one thing, and all must give the same message, so a caller cannot tell from
  // it which check failed.
  const std::string errors[] = {
      long_payload,
      good.substr(0, good.find('.')) + sig,               // no dot
      good.substr(0, good.size() - 2),                    // 126 digits
      good + "00",                                        // 130 digits
      "7" + good,                                         // odd payload digits
      "zz" + good,                                        // not hexadecimal
      test::sign_central_token("{\"v\":1}", "Other-context\n"),
      "7b7d." + sig,                                      // another payload
  };
  for (const auto& token : errors) {
    auto r = verify_central_token(*key, context, token, 4096);
    ASSERT_FALSE(r) << token.substr(0, 40);
    EXPECT_EQ(r.error().message, "中央簽章無效");
  }
  EXPECT_EQ(parse_public_key("12").error().message, "中央伺服器公鑰設定錯誤");
  EXPECT_EQ(parse_public_key("").error().message, "中央伺服器公鑰設定錯誤");
}

}  // namespace
}  // namespace veko
