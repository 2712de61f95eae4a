// Big5 as the WHATWG Encoding Standard defines it (its index, not the C
// library's table): the encoder for names written to controllers and the
// decoder for names read back. Thread-safe (the reverse table is built once).
#pragma once

#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace veko::protocol {

// UTF-8 text to Big5; a character Big5 lacks becomes "&#N;" with N in decimal.
Bytes encode_big5(std::string_view utf8);

// UTF-8 text to Big5 for export files: a character Big5 lacks becomes one "?"
// byte and is counted in `replaced`.
Bytes encode_big5_replacing(std::string_view utf8, std::size_t& replaced);

// Big5 bytes to UTF-8 with byte-order-mark sniffing (EF BB BF UTF-8, FF FE
// UTF-16LE, FE FF UTF-16BE; the mark is dropped); malformed input gives U+FFFD.
std::string decode_big5(ByteView bytes);

}  // namespace veko::protocol
