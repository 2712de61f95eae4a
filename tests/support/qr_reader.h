// Reads a QR code SVG back the way a phone camera would see it: drawn by
// rsvg-convert, decoded by zbarimg, both outside the test process.
#pragma once

#include <string>

namespace veko::test {

// The decoded text, or a text starting "!" that says what failed.
std::string read_qr_svg(const std::string& svg);

}  // namespace veko::test
