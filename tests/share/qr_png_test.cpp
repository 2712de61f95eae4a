// One QR symbol drawn module by module from its SVG path into a PNG (libpng)
// and read back by zbarimg, outside the SVG renderer.
#include <png.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "share/qr.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace veko::share {
namespace {

// Pixels per module side: a symbol 29 modules wide becomes 29 * 8 = 232 pixels.
constexpr int kScale = 8;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Grey pixels, 8 per module, black for every "M{x},{y}h1v1h-1z" of the path.
bool write_png(const std::string& svg, int side, const std::string& path) {
  const int px = side * kScale;
  // All pixels start white, so the margin around the symbol needs no drawing.
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(px), std::vector<png_byte>(static_cast<std::size_t>(px), 255));
  for (auto at = svg.find("M"); at != std::string::npos; at = svg.find("M", at + 1)) {
    int x = 0, y = 0;
    // sscanf() counts only the numbers it has stored, so 2 means that x and y were read. Any other
    // "M" in the text is skipped, as are modules beyond the right or lower edge.
    if (std::sscanf(svg.c_str() + at, "M%d,%dh1v1h-1z", &x, &y) != 2 || x >= side || y >= side) continue;
    for (int dy = 0; dy < kScale; ++dy)
      for (int dx = 0; dx < kScale; ++dx) rows[static_cast<std::size_t>(y * kScale + dy)][static_cast<std::size_t>(x * kScale + dx)] = 0;
  }
  std::unique_ptr<FILE, FileClose> out(std::fopen(path.c_str(), "wb"));
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp(), which then returns nonzero. Null
  // pointers are tested first because png_jmpbuf() needs a valid png. The file was opened earlier,
  // so its owner closes it on this path too.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(px), static_cast<png_uint_32>(px), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

TEST(QrCodeSvg, OneCharacterIsVersionOneAndReadsBackFromAPng) {
  const std::string svg = qr_code_svg("7");
  // A version 1 symbol is 21 modules wide; 4 light modules on each side make 29.
  ASSERT_NE(svg.find("viewBox=\"0 0 29 29\""), std::string::npos) << svg.substr(0, 120);
  test::TempDir dir;
  ASSERT_TRUE(write_png(svg, 29, dir.file("qr.png")));
  // All symbologies are switched off before QR is switched on, so the order of the two -S options
  // matters. With --raw the output is just the data and a newline.
  auto read = test::run_process({"/usr/bin/zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", dir.file("qr.png")});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "7\n");
}

}  // namespace
}  // namespace veko::share
