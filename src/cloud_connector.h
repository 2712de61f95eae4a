// The tunnel connector's download list, handed down signed by the cloud service:
// key=value lines naming the program's version, address, digest and size, and
// its Ed25519 signature over "Veko-Roveva-connector-v1\n" and the text.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

inline constexpr std::string_view kConnectorProduct = "cloudflared-darwin-arm64";

struct ConnectorManifest {
  std::string version, url, sha256;
  std::uint64_t size = 0;
};

// The first failed check's text.
Result<ConnectorManifest> parse_connector_manifest(std::string_view text);

// "連線程式清單簽章格式錯誤" or "連線程式清單簽章無效，已拒絕" unless a built-in
// connector key verifies the signature.
Result<void> verify_connector_manifest(std::string_view text, std::string_view signature);

}  // namespace veko
