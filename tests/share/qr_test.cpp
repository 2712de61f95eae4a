/*
 * Checks the text encoded for a shared card and the SVG drawn for a QR code. The drawing is tested
 * from three sides: exact markup for a tiny input, the side length as a measure of the chosen
 * version, and a decoder that must return the original text.
 */
#include "share/qr.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/qr_reader.h"

namespace veko::share {
namespace {

// Gives the side of a square view box, -1 when there is none to read and -2 when width and height
// differ, so a failed comparison tells the cases apart.
int view_side(const std::string& svg) {
  const std::string key = "viewBox=\"0 0 ";
  const auto at = svg.find(key);
  if (at == std::string::npos) return -1;
  int a = 0, b = 0;
  if (std::sscanf(svg.c_str() + at + key.size(), "%d %d", &a, &b) != 2) return -1;
  return a == b ? a : -2;
}

// The high and low 16 bits are printed separately and zero-padded: 65001 * 65536 + 256 gives 65001
// and 00256.
TEST(ShareCardQrText, SiteAndNumberAsFiveDigitsEach) {
  struct Case {
    std::uint32_t card;
    const char* text;
  } cases[] = {
      {65001u * 65536u + 256u, "QRCo55W6500100256"},
      {65535u * 65536u + 65534u, "QRCo55W6553565534"},
      {1u, "QRCo55W0000000001"},
      {0u, "QRCo55W0000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_card_qr_text(c.card), c.text) << c.card;
}

TEST(QrCodeSvg, ExactDocumentShape) {
  const std::string svg = qr_code_svg("A");
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"QR code\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4,4h1v1h-1zM5,4h1v1h-1z";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  EXPECT_TRUE(svg.ends_with("h1v1h-1z\" fill=\"#000\"/></svg>")) << svg;
  // The first white space after the path starts must be the one that separates d from fill.
  EXPECT_EQ(svg.find_first_of(" \n", svg.find("d=\"")), svg.find("\" fill=\"#000\"") + 1) << "no white space in d";
  // The finder pattern: seven dark modules from (4,4) with a light one after, and
  // its second row dark only at both ends.
  EXPECT_NE(svg.find("M10,4h1v1h-1zM14,4"), std::string::npos) << svg.substr(0, 400);
  EXPECT_NE(svg.find("M4,5h1v1h-1zM10,5h1v1h-1z"), std::string::npos) << svg.substr(0, 400);
}

// Version v has 17 + 4v modules and the margin adds 4 on each side: version 1 gives 21 + 8 = 29,
// version 40 gives 177 + 8 = 185.
TEST(QrCodeSvg, SmallestVersionOfTheNarrowestMode) {
  struct Case {
    std::string text;
    int side;  // modules + 8
  } cases[] = {
      {"A", 29},
      {std::string(34, '7'), 29},                   // numeric: 34 digits fit version 1 at M
      {std::string(35, '7'), 33},
      {"HTTPS://EXAMPLE.COM/Q/ABCDEF", 33},          // alphanumeric: version 2, bytes would need 3
      {"QRCo55W6500100256", 33},                     // the lower-case o makes it bytes: version 2
      {std::string(2331, 'x'), 185},                 // the most bytes version 40 holds at M
  };
  for (const auto& c : cases) EXPECT_EQ(view_side(qr_code_svg(c.text)), c.side) << c.text.substr(0, 40);
}

// 2332 bytes would fit version 40 at the lower level L, so the empty result shows that error
// correction is not reduced to make room.
TEST(QrCodeSvg, TooLongForVersion40GivesEmptyText) {
  EXPECT_EQ(qr_code_svg(std::string(2332, 'x')), "");
  EXPECT_EQ(qr_code_svg(std::string(7090, '1')), "");
  EXPECT_NE(qr_code_svg(std::string(5596, '1')), "");
}

TEST(QrCodeSvg, DecodesToExactlyTheText) {
  const std::string texts[] = {
      "QRCo55W6500100256",
      "https://door.example.test/q/0123456789abcdef0123456789abcdef",
      std::string(300, 'k') + "-end",
      "https://lan.example.test:8443/" + std::string(900, 'z'),
  };
  for (const auto& t : texts) EXPECT_EQ(test::read_qr_svg(qr_code_svg(t)), t) << t.substr(0, 40);
}

}  // namespace
}  // namespace veko::share
