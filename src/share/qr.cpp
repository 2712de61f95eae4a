/*
 * Turns a text into a QR symbol through libqrencode and draws it as one SVG path; it also builds
 * the text of a card pass. qr_code_svg first lets the encoder choose the version at level M, then
 * encodes again with that version fixed and keeps the highest level that still fits.
 */
#include "share/qr.h"

#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace veko::share {
namespace {

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};
using InputPtr = std::unique_ptr<QRinput, InputFree>;
using CodePtr = std::unique_ptr<QRcode, CodeFree>;

constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// One mode covers the whole text: 123 is numeric, A1 alphanumeric, and a1 falls to 8-bit because
// lower case is not in kAlnum. An empty text is 8-bit too.
QRencodeMode mode_of(std::string_view text) {
  bool digits = true, alnum = true;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (kAlnum.find(c) == std::string_view::npos) alnum = false;
  }
  if (digits && !text.empty()) return QR_MODE_NUM;
  if (alnum && !text.empty()) return QR_MODE_AN;
  return QR_MODE_8;
}

// Version 0 lets the encoder take the smallest version that holds the segment.
CodePtr encode(std::string_view text, QRencodeMode mode, int version, QRecLevel level) {
  InputPtr input(QRinput_new2(version, level));
  if (!input) return nullptr;
  if (QRinput_append(input.get(), mode, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0)
    return nullptr;
  return CodePtr(QRcode_encodeInput(input.get()));
}

}  // namespace

std::string qr_code_svg(std::string_view text) {
  const QRencodeMode mode = mode_of(text);
  CodePtr code = encode(text, mode, 0, QR_ECLEVEL_M);
  if (!code || code->version < 1 || code->version > 40) return {};
  const int version = code->version;
  // An unchanged version keeps the width, so better error correction costs no space. H needs more
  // room than Q, so the loop stops at the first failure.
  for (QRecLevel level : {QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
    CodePtr higher = encode(text, mode, version, level);
    if (!higher || higher->version != version) break;
    code = std::move(higher);
  }
  const int n = code->width;
  // Leaves a light margin of 4 modules on each side: a symbol 21 modules wide gets a side of 29,
  // and the drawing starts at 4.
  const int side = n + 8;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\" "
      "role=\"img\" aria-label=\"QR code\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path d=\"",
      side);
  for (int row = 0; row < n; ++row)
    for (int col = 0; col < n; ++col)
      if (code->data[row * n + col] & 1) fmt::format_to(std::back_inserter(out), "M{},{}h1v1h-1z", col + 4, row + 4);
  out += "\" fill=\"#000\"/></svg>";
  return out;
}

std::string share_card_qr_text(std::uint32_t card) {
  // Card 65538 is 1 × 65536 + 2, so its digits are 0000100002.
  return fmt::format("QRCo55W{:05}{:05}", card >> 16, card & 0xFFFFu);
}

}  // namespace veko::share
