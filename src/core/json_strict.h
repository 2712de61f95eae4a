// Strict JSON reading for stored documents and request bodies: nlohmann-json
// keeps the last of two equal keys, which would let a crafted document hide a
// value, so this reader refuses a key repeated in one object. Object members keep
// their order. Also the id-list reading used by the group and people records.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veko {

using OrderedJson = nlohmann::ordered_json;

// The text as one JSON value; only white space may follow it, and objects and
// arrays nest at most `max_depth` deep. Errors name the repeated key ("duplicate
// field `{}`") or the syntax fault with its position.
Result<OrderedJson> parse_json_strict(std::string_view text, std::size_t max_depth = 128);

// Compact text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const OrderedJson& value);
// The same text for a sorted-key value, appended to `out`: several times faster
// than the library's writer for the integers and valid UTF-8 that large stored
// documents hold; fractions and invalid text are still written by the library.
void append_compact(std::string& out, const nlohmann::json& value);

// Stored text that is a JSON array of 64-bit integers: the elements greater
// than 0, ascending, repeats removed; any other text gives nothing.
std::vector<std::int64_t> parse_id_list_text(std::string_view text);
// A sent value: the integer elements of an array greater than 0, ascending,
// repeats removed, other elements dropped; anything but an array gives nothing.
std::vector<std::int64_t> read_id_list(const OrderedJson& value);

}  // namespace veko
