// The download of a file named by a verified manifest (a new program, the tunnel
// connector): resumed across attempts through a partial file tied to the
// digest, accepted only when its size and SHA-256 equal the manifest's. The body
// streams through the file, never whole in memory.
// Thread-safety: one download per target at a time (the callers run one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::backup {

// https://, or plain http to 127.0.0.1 or localhost (local tests).
Result<void> check_update_url(std::string_view url);

struct DownloadTarget {
  std::string url;
  std::string sha256;  // 64 hexadecimal digits
  std::uint64_t size = 0;
};

// Size and lowercase digest equal the target's.
Result<void> verify_update_file(const std::string& path, const DownloadTarget& want);

// "{stem}.{first 12 digest characters}.part" beside the target.
std::string partial_file_path(const std::string& target_path, std::string_view sha256);

// Fetches to target_path unless a valid file is already there. `authorization`
// is sent as the Authorization header when given; `progress` hears 0..80.
Result<void> download_update(const DownloadTarget& want, const std::string& target_path,
                             const std::optional<std::string>& authorization = std::nullopt,
                             const std::function<void(unsigned)>& progress = {});

}  // namespace veko::backup
