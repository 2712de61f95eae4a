// Official public data (the national open-data catalogue's payroll tables, the
// national holiday calendar): one HTTP GET with a time limit and a 2 MiB body cap.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace veko {

inline constexpr std::size_t kOfficialSourceMaxBytes = 2'097'152;

// The body of the answer, whatever its status. A failure to get an answer is
// "官方來源連線失敗：{}"; one while reading the body (over the cap included) is
// "讀取官方來源失敗：{}".
Result<std::string> fetch_official_source(const std::string& url, int timeout_seconds);

}  // namespace veko
