/*
 * Fetches one address and words a failure in one of two ways, depending on whether the body went
 * over the size cap.
 */
#include "official_source.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/http_client.h"

namespace veko {

Result<std::string> fetch_official_source(const std::string& url, int timeout_seconds) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(timeout_seconds);
  // Connecting may use up the whole time limit; it gets no shorter one.
  request.connect_timeout = request.timeout;
  request.max_body = kOfficialSourceMaxBytes;
  auto answer = platform::http_request(request);
  if (!answer) {
    if (answer.error().has_code("too_large"))
      return fail(fmt::format("讀取官方來源失敗：{}", answer.error().message));
    return fail(fmt::format("官方來源連線失敗：{}", answer.error().message));
  }
  return std::move(answer->body);
}

}  // namespace veko
