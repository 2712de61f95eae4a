/*
 * Reads the connector's key=value list into a ConnectorManifest and checks its signature. The two
 * functions are independent: parsing does not verify, so code that acts on the list must call
 * verify_connector_manifest on the same text first.
 */
#include "cloud_connector.h"


#include <fmt/format.h>

#include "backup/update_download.h"
#include "backup/update_manifest.h"
#include "core/signed_text.h"
#include "core/text_units.h"
#include "core/trusted_keys.h"

namespace veko {

Result<ConnectorManifest> parse_connector_manifest(std::string_view text) {
  // A missing key is an error that names it, while a present but blank value comes back as "" and
  // is left to the checks below.
  auto required = [&](std::string_view key) -> Result<std::string> {
    auto v = backup::manifest_value(text, key);
    if (!v) return fail(fmt::format("連線程式清單缺少 {}", key));
    return std::string(trim_space(*v));
  };
  VEKO_TRY_ASSIGN(const std::string format, required("format"));
  if (format != "1") return fail("連線程式清單格式不支援");
  VEKO_TRY_ASSIGN(const std::string product, required("product"));
  if (product != kConnectorProduct) return fail("連線程式清單格式不支援");
  ConnectorManifest m;
  VEKO_TRY_ASSIGN(m.version, required("version"));
  // "2024.10.0" passes; "1.2-beta" fails on the hyphen.
  if (m.version.empty() || m.version.size() > 20 || m.version.find_first_not_of("0123456789.") != std::string::npos)
    return fail("連線程式版本格式錯誤");
  VEKO_TRY_ASSIGN(m.url, required("url"));
  VEKO_TRY(backup::check_update_url(m.url));
  VEKO_TRY_ASSIGN(m.sha256, required("sha256"));
  VEKO_TRY(backup::check_download_digest(m.sha256));
  VEKO_TRY_ASSIGN(const std::string size, required("size"));
  VEKO_TRY_ASSIGN(m.size, backup::parse_download_size(size));
  return m;
}

Result<void> verify_connector_manifest(std::string_view text, std::string_view signature) {
  return check_signature(signature, text, kConnectorContext, connector_key_hex(), "連線程式清單簽章格式錯誤",
                         "連線程式清單簽章無效，已拒絕");
}

}  // namespace veko
