// The e-mail shape rule used everywhere, and an account's contact address.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::auth {

// Shape of an address after trimming: under 255 bytes of printable ASCII without
// space, one at sign with text before it, a dotted domain without empty labels.
bool has_email_shape(std::string_view text);

// The trimmed text; empty stays empty; otherwise the text must have the shape.
Result<std::string> normalize_email(std::string_view text);

// The account's e-mail when it has the shape, else the login name when that has it.
std::optional<std::string> account_contact_email(std::string_view username, std::string_view email);

}  // namespace veko::auth
