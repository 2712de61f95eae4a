#include "cloud.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "platform/http_client.h"

#ifndef VEKO_CENTRAL_PUBLIC_KEY
#define VEKO_CENTRAL_PUBLIC_KEY ""
#endif
#ifndef VEKO_CLOUD_BUILTIN_URL
#define VEKO_CLOUD_BUILTIN_URL "https://cloud.veko-roveva.com"
#endif

namespace veko {
namespace {

using nlohmann::json;

constexpr std::string_view kUnreachable = "無法連線雲端服務，請確認這台電腦可以上網";
constexpr std::string_view kUnreadable = "雲端服務的回應讀取失敗";
constexpr std::string_view kUnrecognised = "雲端服務的回應無法辨識";
constexpr std::string_view kBadSignature = "中央簽章無效";
constexpr std::size_t kMaxAnswerBytes = 65536;

std::string_view trim_blank(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

bool six_ascii_digits(std::string_view s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool accepted(const json& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The contact members that an accepted answer may carry.
void keep_contact_members(branch::CloudState& s, const json& a) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = a.find(key); it != a.end() && it->is_string()) out = it->get<std::string>();
  };
  text("slug", s.slug);
  text("name", s.name);
  text("contact", s.contact);
  text("email", s.email);
  text("phone", s.phone);
  text("tax_id", s.tax_id);
  text("region", s.region);
  text("customer_note", s.customer_note);
  text("wanted_plans", s.wanted_plans);
  text("status", s.status);
  if (auto it = a.find("email_verified"); it != a.end() && it->is_boolean())
    s.email_verified = it->get<bool>();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<void> spawn_cloud_auto_register(db::Connection& conn) {
  VEKO_TRY(
      conn.execute("INSERT INTO app_settings(key,value) VALUES('cloud_auto_register','pending') "
                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  return {};
}

std::string cloud_base_url() {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (const char* env = std::getenv("VEKO_ROVEVA_CLOUD_URL")) {
    std::string_view v = trim_blank(env);
    if (v.starts_with(kLoopback)) {
      std::string_view rest = v.substr(kLoopback.size());
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
        return std::string(kLoopback) + std::string(rest);
    }
  }
  return VEKO_CLOUD_BUILTIN_URL;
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
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto answer = platform::http_request(req);
  if (!answer) {
    if (answer.error().has_code("too_large")) return fail(std::string(kUnreadable));
    return fail(std::string(kUnreachable));
  }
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

Result<std::string> send_cloud_heartbeat(const std::string& database_path, const std::string& base,
                                         std::string_view path, const json& body) {
  std::lock_guard lock(branch::cloud_state_lock());
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("尚未註冊雲端服務");
  VEKO_TRY_ASSIGN(json answer, cloud_post(base, path, state, body));
  if (!accepted(answer)) return fail(json_text_or(answer, "雲端服務拒絕了這個要求"));
  keep_contact_members(*state, answer);
  VEKO_TRY(branch::save_cloud_state(database_path, *state));
  return json_text_or(answer, "完成");
}

Result<void> request_remote_login_mail_code(const std::string& database_path,
                                            std::string_view email, std::string_view code) {
  auto state = branch::load_cloud_state(database_path);
  if (!state) return fail("尚未註冊雲端服務，請從內網登入");
  VEKO_TRY_ASSIGN(json answer, cloud_post(cloud_base_url(), "/api/v1/mail-code", state,
                                          json{{"email", email}, {"code", code}}));
  if (accepted(answer)) return {};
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
  if (accepted(answer)) return {};
  return fail(json_text_or(answer, "重設密碼驗證信無法寄出，請找其他管理者重設密碼"));
}

Result<std::string> verify_site_email(const std::string& database_path, std::string_view code) {
  const std::string_view trimmed = trim_blank(code);
  if (!six_ascii_digits(trimmed)) return fail("請輸入 6 碼驗證碼");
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
    const std::string_view tax = trim_blank(*form.tax_id);
    if (!tax.empty() &&
        (tax.size() != 8 || tax.find_first_not_of("0123456789") != std::string_view::npos))
      return fail("統一編號請填 8 碼數字");
  }
  json body = {{"contact", trim_blank(form.contact)},
               {"email", trim_blank(form.email)},
               {"phone", trim_blank(form.phone)}};
  const std::string_view name = trim_blank(form.name);
  if (!name.empty()) body["name"] = name;
  if (form.upgrade) body["upgrade_request"] = true;
  if (!trim_blank(form.installer_code).empty())
    body["installer_code"] = trim_blank(form.installer_code);
  auto optional_member = [&](const char* key, const std::optional<std::string>& v) {
    if (v) body[key] = trim_blank(*v);
  };
  optional_member("tax_id", form.tax_id);
  optional_member("region", form.region);
  optional_member("customer_note", form.customer_note);
  optional_member("wanted_plans", form.wanted_plans);
  VEKO_TRY_ASSIGN(std::string msg,
                  send_cloud_heartbeat(database_path, cloud_base_url(), "/api/v1/contact", body));
  if (!name.empty()) {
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
  if (accepted(answer)) return {};
  return fail(json_text_or(answer, "遠端協助通行證無法兌換，請從中央後台重新開啟"));
}

Result<PublicKey> parse_public_key(std::string_view hex) {
  auto bytes = hex.size() == 64 ? hex_decode(hex) : std::nullopt;
  if (!bytes) return fail("中央伺服器公鑰設定錯誤");
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<PublicKey> central_public_key() { return parse_public_key(VEKO_CENTRAL_PUBLIC_KEY); }

Result<std::string> verify_central_token(const PublicKey& key, std::string_view context,
                                         std::string_view token, std::size_t max_bytes) {
  auto refused = [] { return fail(std::string(kBadSignature)); };
  if (token.size() > max_bytes) return refused();
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return refused();
  const std::string_view sig_hex = token.substr(dot + 1);
  if (sig_hex.size() != 128) return refused();
  auto signature = hex_decode(sig_hex);
  auto payload = hex_decode(token.substr(0, dot));
  if (!signature || !payload) return refused();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return refused();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return refused();
  std::string message(context);
  message += *payload;
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return refused();
  return std::move(*payload);
}

}  // namespace veko
