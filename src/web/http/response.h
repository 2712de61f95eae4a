// Writing answers. The server speaks HTTP/1.1 with one request per connection:
// every answer carries the same header block ("Connection: close", an exact
// Content-Length, the security headers and the version) and the connection is
// closed after it. Also the JSON answer builders every route handler uses.
// Thread-safety: pure functions over the caller's own stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::web {

class Stream;

// What a handler hands back to the router.
struct ApiResponse {
  std::string status;        // the text after "HTTP/1.1 ", e.g. "200 OK"
  std::string content_type;
  std::string body;
  std::string extra_headers;  // header lines, each ended by "\r\n" (or "\n")
};

// The checked extra header lines, each ended by "\r\n"; lines holding control
// characters are dropped.
std::string clean_extra_headers(std::string_view extra);
bool has_csp_header(std::string_view extra);
std::string default_csp_header(std::string_view extra_script_sources);
std::string inline_script_hashes(std::string_view html);

// The header block followed by the body, as one byte string.
std::string render_response(std::string_view status, std::string_view content_type,
                            std::string_view cache_control, std::string_view body,
                            std::string_view extra_headers);

Result<void> write_response_head(Stream& out, std::string_view status, std::string_view content_type,
                                 std::string_view cache_control, std::string_view body,
                                 std::string_view extra_headers);
Result<void> write_asset_response(Stream& out, std::string_view status, std::string_view content_type,
                                  std::string_view body, std::string_view extra_headers, bool gzip_allowed);
Result<void> write_response(Stream& out, std::string_view status, std::string_view content_type,
                            std::string_view body, std::string_view extra_headers = {});
inline Result<void> write_response(Stream& out, const ApiResponse& r) {
  return write_response(out, r.status, r.content_type, r.body, r.extra_headers);
}

// gzip at the fastest level; nullopt when compression fails.
std::optional<std::string> gzip_fast(std::string_view data);

// JSON answers.
std::string json_message(bool ok, std::string_view message);
std::optional<std::string_view> error_code_for_message(std::string_view message);
std::string json_error(std::string_view message);
ApiResponse json_ok(std::string_view message);
ApiResponse json_bad_request(std::string_view message);
ApiResponse json_forbidden(std::string_view message);
ApiResponse json_response_from_result(const Result<std::string>& result);
ApiResponse db_error_response(const Result<std::string>& result);
ApiResponse json_answer(std::string_view status, std::string body);  // "application/json"
ApiResponse text_answer(std::string_view status, std::string body);  // "text/plain"

}  // namespace veko::web
