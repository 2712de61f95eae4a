// QR code pictures of texts (door passes, share addresses) as one-line SVG
// documents: one segment in the narrowest mode the text allows, the smallest
// version at level M, the level raised while that version still holds the data.
// Pure and thread-safe (libqrencode keeps no shared state for these calls).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veko::share {

// Empty text when the text does not fit a version 40 symbol at level M.
std::string qr_code_svg(std::string_view text);

// What the controllers' QR readers take as a card read: "QRCo55W", then the high
// and the low 16 bits of the card number as five digits each.
std::string share_card_qr_text(std::uint32_t card);

}  // namespace veko::share
