// A JSON reader for documents whose meaning must not depend on which of two equal
// keys a parser keeps: a key repeated inside one object refuses the document, as
// does nesting deeper than the given limit or anything after the value.
// Thread-safe (pure).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veko {

// The error message is the reader's own short text (English, as parsers give it).
Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth = 128);

}  // namespace veko
