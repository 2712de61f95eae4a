// The link to the maker's cloud service: its base address, one request with the
// site's credentials, the small requests made on behalf of the site (e-mail
// check, mailed codes, contact, support tickets), the check of tickets signed by
// the central back office, and the automatic registration mark.
// Every request goes through the one outgoing HTTP client (platform/http_client.h).
// Thread-safety: requests keep no state; calls that change cloud.json hold
// branch::cloud_state_lock() from the load to the save, never across anything
// but their own cloud request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "branch/cloud_state.h"
#include "branch/cloud_url.h"
#include "core/error.h"
#include "core/signed_text.h"
#include "db/sqlite.h"

namespace veko {

using branch::cloud_base_url;

// One POST (any method but "DELETE" is sent as POST) with a JSON body; with a
// state, the site's bearer credential. Answers of any status are read; the
// result is the answer object or a fixed failure text.
Result<nlohmann::json> cloud_http_request(std::string_view method, const std::string& base,
                                          std::string_view path,
                                          const std::optional<branch::CloudState>& state,
                                          const nlohmann::json& body);
Result<nlohmann::json> cloud_post(const std::string& base, std::string_view path,
                                  const std::optional<branch::CloudState>& state,
                                  const nlohmann::json& body);

// The answer's "ok" is the boolean true.
bool cloud_accepted(const nlohmann::json& answer);
// Exactly six ASCII digits (a mailed code).
bool six_digit_code(std::string_view s);

// The answer's `msg` when it is a non-empty string, else the default.
std::string json_text_or(const nlohmann::json& answer, std::string_view fallback);

// The marker error of a mail request refused until the site's e-mail is confirmed.
inline constexpr std::string_view kSiteEmailUnverified = "\x01site_email_unverified";

Result<void> request_remote_login_mail_code(const std::string& database_path,
                                            std::string_view email, std::string_view code);
Result<void> send_reset_mail_code(const std::string& database_path, std::string_view email,
                                  std::string_view code);
Result<std::string> verify_site_email(const std::string& database_path, std::string_view code);
Result<std::string> cloud_resend_code(const std::string& database_path);

struct ContactForm {
  std::string contact, email, phone, name, installer_code;
  std::optional<std::string> tax_id, region, customer_note, wanted_plans;
  bool upgrade = false;
};
Result<std::string> send_contact_request(const std::string& database_path,
                                         const ContactForm& form);

// Has the cloud service consume a support ticket once; the service's refusal
// text (or the fallback) when it will not.
Result<void> consume_support_ticket(const std::string& database_path, std::string_view jti);

// The back office's Ed25519 key, a build setting; "中央伺服器公鑰設定錯誤" when
// it is missing or not 64 hexadecimal digits.
Result<PublicKey> central_public_key();
Result<PublicKey> parse_public_key(std::string_view hex);

// Token: hex payload, ".", 128 hex digits of the signature over the context line
// followed by the payload. Returns the payload bytes, or "中央簽章無效".
Result<std::string> verify_central_token(const PublicKey& key, std::string_view context,
                                         std::string_view token, std::size_t max_bytes);

}  // namespace veko
