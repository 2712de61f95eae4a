// The signed update manifest: its key=value text, the checks of each member, and
// the Ed25519 signature over "Veko-Roveva-update-v1\n" and the text byte for byte.
// Every reader parses and verifies again at the moment of use.
// Thread-safety: pure functions; stored_manifest uses the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/update_settings.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

inline constexpr std::uint64_t kMaxDownloadBytes = 268'435'456;  // 256 MiB

struct UpdateManifest {
  std::string format, product, platform, version_text;
  Version version;
  std::string url, sha256;
  std::uint64_t size = 0;
  std::uint8_t rollout = 100;
  std::string notes;
};

// 64 hexadecimal digits (either case), else "雜湊值格式錯誤".
Result<void> check_download_digest(std::string_view sha256);
// A whole number of 1 to 256 MiB: "檔案大小格式錯誤" or "檔案大小超出允許範圍".
Result<std::uint64_t> parse_download_size(std::string_view text);

// The first line that begins with key and "=", its value as written (a carriage
// return before the line feed is not part of it); none when absent.
std::optional<std::string> manifest_value(std::string_view text, std::string_view key);

// The first failed check's text, in the order of the members.
Result<UpdateManifest> parse_update_manifest(std::string_view text);

Result<void> verify_manifest_signature(std::string_view text, std::string_view signature);

struct StoredManifest {
  UpdateManifest manifest;
  std::string text, signature;
};
// The settings update_manifest and update_signature, parsed and verified; none
// when either is missing.
Result<std::optional<StoredManifest>> stored_manifest(db::Connection& conn);

}  // namespace veko::backup
