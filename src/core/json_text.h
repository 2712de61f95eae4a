// JSON string literals for answers built as text (without a JSON library).
#pragma once

#include <string>
#include <string_view>

namespace veko {

// A complete JSON string literal with standard escaping.
std::string json_string(std::string_view s);
// The same literal appended to `out`.
void append_json_string(std::string& out, std::string_view s);

}  // namespace veko
