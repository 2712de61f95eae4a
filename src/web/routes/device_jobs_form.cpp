/*
 * Reads fields, numbers and user lists out of requests for the job routes and wraps their short
 * answers, reporting bad input as an empty optional so that each route words its own message.
 */
#include "web/routes/device_jobs_form.h"

#include <charconv>

namespace veko::web::jobs_form {

// The whole text must be used up: "12a", " 12" and values beyond 64 bits fail. "-5" passes, so
// callers check the range.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "3,,7" fails on its empty piece, but "3,7," gives 3 and 7. Duplicates are kept.
std::optional<std::vector<std::uint32_t>> user_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto n = whole_number(text.substr(0, comma));
    if (!n || *n < 0 || *n > 0xFFFFFFFFll) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(*n));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty() || out.size() > kMaxUsers) return std::nullopt;
  return out;
}

// A form field that is present but empty still hides the query parameter.
std::string param(const ApiRequest& r, std::string_view name) {
  const QueryMap form = parse_query(r.body);
  if (auto it = form.find(name); it != form.end()) return it->second;
  const QueryMap q = parse_query(r.query);
  if (auto it = q.find(name); it != q.end()) return it->second;
  return {};
}

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

}  // namespace veko::web::jobs_form
