// Small text helpers shared by the request reader, the router and every route
// handler: UTF-8 checks, JSON string escaping, query and form parsing, the safe
// redirect target and the conditional/encoding header tests.
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace veko::web {

// Header names are kept lower-cased; each name occurs once.
using Headers = std::map<std::string, std::string, std::less<>>;
// The value of a header, or "" when it is missing.
std::string_view header_value(const Headers& headers, std::string_view lower_name);

using QueryMap = std::map<std::string, std::string, std::less<>>;

std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
// U+0000..U+001F or U+007F..U+009F anywhere in the (UTF-8) text.
bool has_control_character(std::string_view s);

// Escapes for use inside a JSON string literal (no quotes added).
std::string json_escape(std::string_view s);
using veko::json_string;

std::string percent_decode(std::string_view s);
QueryMap parse_query(std::string_view s);
// A text member of a JSON object body, else the form field, else "".
std::string request_param(std::string_view body, std::string_view name);
std::string safe_return_path(std::string_view query);
bool if_none_match_hits(std::string_view header, std::string_view etag);
bool accepts_gzip(const Headers& headers);

// The target up to its first "?", and what follows it.
std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);

}  // namespace veko::web
