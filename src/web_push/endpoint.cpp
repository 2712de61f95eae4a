/*
 * Decides whether a push endpoint may be used, first by its text and then by the addresses its
 * host resolves to. The text check calls no resolver, so a host name that passes it can still be
 * refused by the second step.
 */
#include "web_push/endpoint.h"

#include <fmt/format.h>

#include "core/address_policy.h"
#include "core/outbound_url.h"
#include "core/text_units.h"
#include "platform/http_client.h"

namespace veko::web_push {

Result<std::string> check_push_endpoint(std::string_view text) {
  const std::string_view url = trim_space(text);
  if (url.empty() || url.size() > 1024) return fail("推播端點格式無效或超過長度上限");
  // The bytes are compared as unsigned, so those from 128 up are not mistaken for control
  // characters where char is signed.
  for (unsigned char c : url)
    if (c <= 32 || c == 127) return fail("推播端點格式無效或超過長度上限");
  auto parts = split_outbound_url(url);
  if (!parts || !parts->authority) return fail("推播端點網址格式無效");
  if (parts->scheme != "https") return fail("推播端點必須使用 https://");
  if (parts->authority->empty()) return fail("推播端點缺少主機名稱");
  if (parts->authority->find('@') != std::string::npos) return fail("推播端點不可包含帳號密碼欄位");
  const std::string& host = parts->host;
  if (host.empty()) return fail("推播端點缺少主機名稱");
  if (is_internal_host_name(host)) return fail("推播端點不可指向本機或內部網域名稱");
  if (is_ip_literal(host)) {
    if (!is_public_address(host)) return fail("推播端點不可指向本機、私有或保留 IP 位址");
  } else if (is_non_standard_numeric_host(host)) {
    return fail("推播端點主機名稱不可為非標準數字 IP 格式");
  }
  return std::string(url);
}

Result<std::vector<std::string>> safe_push_resolve(const std::string& host, std::uint16_t) {
  VEKO_TRY_ASSIGN(auto addresses, platform::resolve_host_name(host, platform::IpFamily::any));
  // One address that is not public refuses the whole host, even if the others are public.
  for (const auto& a : addresses)
    if (!is_public_address(a)) return fail(fmt::format("推播端點目標位址不允許（{}）", a), "permission_denied");
  return addresses;
}

}  // namespace veko::web_push
