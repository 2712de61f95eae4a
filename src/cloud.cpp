/*
 * Carries the site's requests to the cloud service and checks tokens signed by the central back
 * office. Mail and ticket requests load the saved state for its credentials, post through
 * cloud_http_request, and turn the answer's "ok" into success or its `msg` into the error. Code
 * confirmation, resending and the contact form go through send_cloud_heartbeat instead, which
 * hands back a message. Token checking uses no network: verify_central_token needs a key the
 * caller has already obtained, for example from central_public_key.
 */
#include "cloud.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "cloud_sync.h"
#include "core/signed_text.h"
#include "core/text_units.h"
#include "core/trusted_keys.h"
#include "platform/http_client.h"

namespace veko {
namespace {

using nlohmann::json;

constexpr std::string_view kUnreachable = "無法連線雲端服務，請確認這台電腦可以上網";
constexpr std::string_view kUnreadable = "雲端服務的回應讀取失敗";
constexpr std::string_view kUnrecognised = "雲端服務的回應無法辨識";
constexpr std::string_view kBadSignature = "中央簽章無效";
constexpr std::size_t kMaxAnswerBytes = 65536;

}  // namespace

// A missing member, the string "true" and the number 1 all count as refused.
bool cloud_accepted(const json& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

bool six_digit_code(std::string_view s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<json> cloud_http_request(std::string_view method, const std::string& base,
                                std::string_view path,
                                const std::optional<branch::CloudState>& state, const json& body) {
  platform::HttpRequest req;
  req.url = base + std::string(path);
  req.timeout = std::chrono::seconds(20);
  req.connect_timeout = std::chrono::seconds(20);
  req.max_body = kMaxAnswerBytes;
  if (state)
    req.headers.emplace_back("Authorization",
                             fmt::format("Bearer {}.{}", state->site_id, state->secret));
  if (method == "DELETE") {
    req.method = "DELETE";
  } else {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a typed field is replaced, since the default handler would throw on it.
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto answer = platform::http_request(req);
  if (!answer) {
    // An answer over kMaxAnswerBytes came from a service that was reached, so it is reported as
    // unreadable, not as a missing connection.
    if (answer.error().has_code("too_large")) return fail(std::string(kUnreadable));
    return fail(std::string(kUnreachable));
  }
  // A body that the lossy conversion alters held invalid UTF-8; it is refused before parsing.
  if (utf8_lossy(answer->body) != answer->body) return fail(std::string(kUnreadable));
  // With exceptions off, a syntax error yields a discarded value; arrays and bare values are
  // refused too, because callers look up members by name.
  json doc = json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string(kUnrecognised));
  return doc;
}

Result<json> cloud_post(const std::string& base, std::string_view path,
                        const std::optional<branch::CloudState>& state, const json& body) {
  return cloud_http_request("POST", base, path, state, body);
}

std::string json_text_or(const json& answer, std::string_view fallback) {
  if (auto it = answer.find("msg");
      it != answer.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return std::string(fallback);
}

Result<void> request_remote_login_mail_code(const std::string& database_path,
                                            std::string_view email, std::string_view code) {
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("尚未註冊雲端服務，請從內網登入");
  VEKO_TRY_ASSIGN(json answer, cloud_post(cloud_base_url(), "/api/v1/mail-code", state,
                                          json{{"email", email}, {"code", code}}));
  if (cloud_accepted(answer)) return {};
  // Tested before the general text, so the caller gets the fixed marker to compare against,
  // whatever `msg` the answer holds.
  if (auto it = answer.find("email_verification_required");
      it != answer.end() && it->is_boolean() && it->get<bool>())
    return fail(std::string(kSiteEmailUnverified));
  return fail(json_text_or(answer, "外網登入驗證信無法寄出，請從內網登入或聯絡管理者"));
}

Result<void> send_reset_mail_code(const std::string& database_path, std::string_view email,
                                  std::string_view code) {
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("這台主機沒有註冊雲端服務，不能寄信。請找其他管理者重設密碼。");
  VEKO_TRY_ASSIGN(json answer,
                  cloud_post(cloud_base_url(), "/api/v1/mail-code", state,
                             json{{"email", email}, {"code", code}, {"purpose", "reset"}}));
  if (cloud_accepted(answer)) return {};
  return fail(json_text_or(answer, "重設密碼驗證信無法寄出，請找其他管理者重設密碼"));
}

Result<std::string> verify_site_email(const std::string& database_path, std::string_view code) {
  const std::string_view trimmed = trim_space(code);
  // A malformed code is refused here and costs no request; " 123456 " passes and goes out trimmed.
  if (!six_digit_code(trimmed)) return fail("請輸入 6 碼驗證碼");
  return send_cloud_heartbeat(database_path, cloud_base_url(), "/api/v1/verify-email",
                              json{{"code", trimmed}});
}

Result<std::string> cloud_resend_code(const std::string& database_path) {
  return send_cloud_heartbeat(database_path, cloud_base_url(), "/api/v1/resend-code",
                              json::object());
}

Result<std::string> send_contact_request(const std::string& database_path,
                                         const ContactForm& form) {
  if (form.tax_id) {
    const std::string_view tax = trim_space(*form.tax_id);
    // A blank number passes; "1234567" fails on its length and "1234567a" on its last character.
    if (!tax.empty() &&
        (tax.size() != 8 || tax.find_first_not_of("0123456789") != std::string_view::npos))
      return fail("統一編號請填 8 碼數字");
  }
  json body = {{"contact", trim_space(form.contact)},
               {"email", trim_space(form.email)},
               {"phone", trim_space(form.phone)}};
  const std::string_view name = trim_space(form.name);
  if (!name.empty()) body["name"] = name;
  if (form.upgrade) body["upgrade_request"] = true;
  if (!trim_space(form.installer_code).empty())
    body["installer_code"] = trim_space(form.installer_code);
  // An absent value leaves the member out, while a present but blank one is sent as "", so the
  // service can tell the two apart.
  auto optional_member = [&](const char* key, const std::optional<std::string>& v) {
    if (v) body[key] = trim_space(*v);
  };
  optional_member("tax_id", form.tax_id);
  optional_member("region", form.region);
  optional_member("customer_note", form.customer_note);
  optional_member("wanted_plans", form.wanted_plans);
  VEKO_TRY_ASSIGN(std::string msg,
                  send_cloud_heartbeat(database_path, cloud_base_url(), "/api/v1/contact", body));
  if (!name.empty()) {
    // The state is loaded again after the heartbeat. If the stored name still differs from the
    // requested one, the change did not take, and the message tells the user to pass the name and
    // installer code on directly.
    auto saved = branch::load_cloud_state(database_path);
    if (!saved || saved->name != name)
      return fmt::format(
          "{}。案場名稱與經銷商代碼目前還不能從這裡送出，請直接告訴安裝廠商或客服", msg);
  }
  return msg;
}

Result<void> consume_support_ticket(const std::string& database_path, std::string_view jti) {
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("尚未註冊雲端服務");
  VEKO_TRY_ASSIGN(json answer, cloud_post(cloud_base_url(), "/api/v1/support/consume", state,
                                          json{{"nonce", jti}}));
  if (cloud_accepted(answer)) return {};
  return fail(json_text_or(answer, "遠端協助通行證無法兌換，請從中央後台重新開啟"));
}

Result<PublicKey> parse_public_key(std::string_view hex) {
  auto key = parse_public_key_hex(hex);
  if (!key) return fail("中央伺服器公鑰設定錯誤");
  return *key;
}

Result<PublicKey> central_public_key() { return parse_public_key(central_key_hex()); }

Result<std::string> verify_central_token(const PublicKey& key, std::string_view context,
                                         std::string_view token, std::size_t max_bytes) {
  auto refused = [] { return fail(std::string(kBadSignature)); };
  // The limit covers the whole token and is tested before any decoding. A 10-byte payload makes 20
  // + 1 + 128 = 149 characters.
  if (token.size() > max_bytes) return refused();
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return refused();
  const std::string_view sig_hex = token.substr(dot + 1);
  // 128 digits are the 64 bytes of an Ed25519 signature. A second dot would fall into this half,
  // where it is no hex digit.
  if (sig_hex.size() != 128) return refused();
  auto signature = hex_decode(sig_hex);
  auto payload = hex_decode(token.substr(0, dot));
  if (!signature || !payload) return refused();
  // The signature covers the context as well as the decoded payload, so a token signed for one
  // context does not pass for another.
  if (!ed25519_verifies(key, *signature, signed_message(context, *payload))) return refused();
  return std::move(*payload);
}

}  // namespace veko
