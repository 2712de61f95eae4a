/*
 * Keeps the server's signing pair in app_settings and makes the Authorization value for a push
 * request. vapid_keys returns the stored pair if its halves belong together, and otherwise
 * generates, stores and reads back a new one. vapid_authorization then signs a short-lived token
 * for the endpoint's origin, with the subject chosen by vapid_jwt_subject. Browsers subscribe
 * against the public key, so replacing the pair cuts off existing subscriptions.
 */
#include "web_push/vapid.h"

#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "branch/tunnel_status.h"
#include "core/base64.h"
#include "core/outbound_url.h"
#include "core/text_units.h"
#include "share/share_link.h"

namespace veko::web_push {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A missing row and a failed query both read as "".
std::string read_text(db::Connection& conn, std::string_view key) {
  auto v = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", key);
  return v && *v ? **v : std::string();
}

// Recomputes the public point from the private key and compares it with the stored one, so two
// well-formed halves of different pairs are refused.
std::optional<VapidKeys> validate(const std::string& pkcs8_text, const std::string& public_text) {
  const std::string_view priv = trim_space(pkcs8_text), pub = trim_space(public_text);
  if (priv.empty() || pub.empty()) return std::nullopt;
  auto der = base64url_decode(priv);
  auto point = base64url_decode(pub);
  if (!der || !point || point->size() != 65 || (*point)[0] != 0x04) return std::nullopt;
  Pkey key = load_pkcs8_p256(as_text(*der));
  if (!key || public_point(key.get()) != as_text(*point)) return std::nullopt;
  return VapidKeys{std::move(key), pkcs8_text, public_text};
}

// Without overwrite, a row that already exists is left as it is; with it, the old value is
// replaced.
Result<void> store_pair(db::Connection& conn, bool overwrite, const std::string& pkcs8, const std::string& pub) {
  const std::string_view sql = overwrite ? "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO "
                                           "UPDATE SET value=excluded.value"
                                         : "INSERT OR IGNORE INTO app_settings(key,value) VALUES(?1,?2)";
  VEKO_TRY(conn.execute(sql, kVapidPrivateSetting, pkcs8));
  VEKO_TRY(conn.execute(sql, kVapidPublicSetting, pub));
  return {};
}

// Gives the origin for the "aud" claim: https with port 443 drops the port, with 8443 keeps it. A
// colon in the host means an IPv6 address, which needs brackets to stay apart from the port.
std::string audience_of(const OutboundUrl& url) {
  const bool default_port = url.port.empty() || (url.scheme == "https" && url.port == "443") ||
                            (url.scheme == "http" && url.port == "80");
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? fmt::format("{}://{}", url.scheme, host) : fmt::format("{}://{}:{}", url.scheme, host, url.port);
}

}  // namespace

Result<VapidKeys> vapid_keys(db::Connection& conn) {
  const std::string stored_priv = read_text(conn, kVapidPrivateSetting);
  const std::string stored_pub = read_text(conn, kVapidPublicSetting);
  if (auto pair = validate(stored_priv, stored_pub)) return std::move(*pair);
  Pkey fresh = generate_p256();
  if (!fresh) return fail("無法產生推播簽章金鑰");
  const std::string der = pkcs8_of(fresh.get());
  const std::string point = public_point(fresh.get());
  // Proves that the encoded key loads again before anything stored is touched.
  if (der.empty() || point.empty() || !load_pkcs8_p256(der)) return fail("無法載入產生的推播簽章金鑰");
  // Any leftover text means a pair that failed validation and must be overwritten. With both empty
  // the insert ignores existing rows, so a pair stored meanwhile by another caller survives.
  const bool damaged = !stored_priv.empty() || !stored_pub.empty();
  VEKO_TRY(store_pair(conn, damaged, base64url_encode(der), base64url_encode(point)));
  // Returns what the table now holds instead of the fresh pair, since the insert may have been
  // ignored in favour of an earlier one.
  if (auto pair = validate(read_text(conn, kVapidPrivateSetting), read_text(conn, kVapidPublicSetting)))
    return std::move(*pair);
  return fail("VAPID 金鑰讀寫失敗");
}

std::string vapid_jwt_subject(db::Connection&) {
  // Only the remote address counts, and its choice does not depend on LAN HTTPS.
  const branch::TunnelStatus tunnel = branch::tunnel_status();
  share::ShareInputs in;
  in.tunnel_phase = tunnel.phase;
  in.remote_active = tunnel.remote_active;
  in.remote_host = tunnel.remote_host;
  const share::ShareLinkState link = share::choose_share_link(in);
  if (link.kind == "remote" && link.url.starts_with("https://")) {
    const std::string_view rest = std::string_view(link.url).substr(8);
    const std::string_view host = trim_space(rest.substr(0, rest.find('/')));
    if (!host.empty()) return fmt::format("https://{}", host);
  }
  return std::string(kVapidContact);
}

Result<std::string> vapid_authorization(std::string_view endpoint, const VapidKeys& keys, std::string_view subject,
                                        std::int64_t now) {
  auto url = split_outbound_url(endpoint);
  if (!url || !url->authority) return fail("推播端點網址無效");
  if (url->host.empty()) return fail("推播端點缺少主機名稱");
  constexpr std::int64_t kLife = 43200;
  // Expiry is 12 hours ahead: 1700000000 becomes 1700043200. The comparison is made by
  // subtraction, because adding first could overflow; near the limit the maximum is used.
  const std::int64_t exp = now > std::numeric_limits<std::int64_t>::max() - kLife
                               ? std::numeric_limits<std::int64_t>::max()
                               : now + kLife;
  const nlohmann::ordered_json header = {{"alg", "ES256"}, {"typ", "JWT"}};
  const nlohmann::ordered_json claims = {{"aud", audience_of(*url)}, {"exp", exp}, {"sub", subject}};
  // The signature covers this exact text, and the same string goes into the token below;
  // serialising the claims again could change bytes and invalidate it.
  const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  auto der = base64url_decode(keys.pkcs8);
  // The signing key is loaded from the stored text on each call; keys.key is not used here.
  Pkey key = der ? load_pkcs8_p256(as_text(*der)) : nullptr;
  if (!key) return fail("VAPID 金鑰格式無效");
  const std::string signature = es256_sign(key.get(), input);
  // es256_sign reports failure as an empty string, which this length test catches.
  if (signature.size() != 64) return fail("VAPID 簽章失敗");
  return fmt::format("vapid t={}.{}, k={}", input, base64url_encode(signature), keys.public_key);
}

}  // namespace veko::web_push
