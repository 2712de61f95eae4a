/*
 * Draws artwork in memory and returns complete image files as strings: a square gradient icon with
 * a white mark as PNG, and flat scenes as lossless WebP. Shapes are tested on a unit square with y
 * growing downwards, sampled at pixel centres. The icon path turns signed distances into
 * soft-edged coverage, blends colours into a pixel buffer and has encode_png compress it with
 * zlib. The scene path picks a yes-or-no test by name, and two_colour_webp writes the bits itself.
 */
#include "pictures.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace veko::embed {
namespace {

// Channels run from 0 to 255 and stay unrounded until both blends are done.
struct Rgb {
  double r, g, b;
};

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Coverage of a shape at signed distance d (negative inside), one pixel soft edge.
double cover(double d, double px) { return clamp01(0.5 - d / px); }

// Projects the point onto the line and clamps t to the segment, so past an end the distance is to
// that endpoint, which rounds the stroke tips. The two ends must differ, as their squared distance
// is the divisor.
double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = clamp01(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy));
  return std::hypot(x - ax - t * dx, y - ay - t * dy);
}

// Folds the square into one quadrant and measures from an inner square shrunk by the radius. With
// radius 0.22, the edge point (1, 0.5) gives qx = 0.22 and distance 0, while the corner (1, 1)
// gives about 0.09 and lies outside.
double rounded_square_distance(double x, double y, double radius) {
  const double qx = std::abs(x - 0.5) - (0.5 - radius);
  const double qy = std::abs(y - 0.5) - (0.5 - radius);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
         radius;
}

// The mark (letter V inside an orbit) in a unit square: coverage of white.
double mark_cover(double x, double y, double px) {
  const double stroke = 0.065;
  const double v = std::min(segment_distance(x, y, 0.30, 0.28, 0.50, 0.72),
                            segment_distance(x, y, 0.70, 0.28, 0.50, 0.72)) -
                   stroke;
  const double angle = -0.35;
  const double cx = x - 0.5, cy = y - 0.52;
  const double rx = cx * std::cos(angle) - cy * std::sin(angle);
  const double ry = cx * std::sin(angle) + cy * std::cos(angle);
  const double a = 0.40, b = 0.15;
  // Only approximates the distance to the ellipse: it is exact on the short axis but too small
  // towards the long ends. The half width of 0.018 therefore grows to 0.018 * a / b = 0.048 there.
  const double orbit = std::abs(std::sqrt((rx / a) * (rx / a) + (ry / b) * (ry / b)) - 1.0) * b -
                       0.018;
  return std::max(cover(v, px), cover(orbit, px));
}

// Most significant byte first, as PNG stores its integers; RIFF sizes need put_le32 instead.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, but the checksum below covers the type and the data.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string encode_png(int size, bool alpha, const std::vector<std::uint8_t>& pixels) {
  const int channels = alpha ? 4 : 3;
  std::string raw;
  for (int y = 0; y < size; ++y) {
    // Each PNG row starts with a filter byte; 0 means the row is stored unfiltered.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * size * channels]),
               static_cast<std::size_t>(size) * channels);
  }
  // len goes in as the buffer's capacity and comes back as the compressed size, hence the resize
  // afterwards.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(len);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, size);
  put32(ihdr, size);
  ihdr += static_cast<char>(8);
  // Colour type 6 is RGB with alpha and 2 is plain RGB; it must agree with the channel count used
  // for the rows.
  ihdr += static_cast<char>(alpha ? 6 : 2);
  ihdr += std::string(3, '\0');
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

// Bits written least significant first, as lossless WebP reads them.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      // used_ is the number of bits taken in the last byte; 0 means the next bit needs a new one,
      // so the final byte is padded with zero bits.
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<char>(1 << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int used_ = 0;
};

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A simple prefix code of one or two 8-bit symbols; returns whether it costs a bit.
bool simple_code(BitWriter& w, int a, int b) {
  w.put(1, 1);  // simple code
  if (a == b) {
    w.put(0, 1);  // one symbol
    w.put(1, 1);  // eight-bit symbol
    w.put(static_cast<std::uint32_t>(a), 8);
    return false;
  }
  w.put(1, 1);  // two symbols
  w.put(1, 1);
  // The smaller symbol goes first and gets code 0, the larger gets 1. The pixel loop in
  // two_colour_webp relies on this order.
  w.put(static_cast<std::uint32_t>(std::min(a, b)), 8);
  w.put(static_cast<std::uint32_t>(std::max(a, b)), 8);
  return true;
}

// A two-colour lossless WebP: every pixel is `fg` where `inside` holds, else `bg`.
std::string two_colour_webp(int width, int height, const int bg[3], const int fg[3],
                            const std::function<bool(double, double)>& inside) {
  BitWriter w;
  w.put(0x2f, 8);
  // Sizes are stored minus one in 14 bits, so each side must be from 1 to 16384.
  w.put(static_cast<std::uint32_t>(width - 1), 14);
  w.put(static_cast<std::uint32_t>(height - 1), 14);
  w.put(0, 1);  // no alpha
  w.put(0, 3);  // version
  w.put(0, 1);  // no transform
  w.put(0, 1);  // no colour cache
  w.put(0, 1);  // one prefix code group
  // Channel order of the codes: green, red, blue, alpha, distance.
  const int order[3] = {1, 0, 2};
  bool costs[3];
  for (int i = 0; i < 3; ++i) costs[i] = simple_code(w, bg[order[i]], fg[order[i]]);
  // Alpha and distance need codes too, but a single symbol takes no bits per pixel.
  simple_code(w, 255, 255);
  simple_code(w, 0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool on = inside((x + 0.5) / width, (y + 0.5) / height);
      for (int i = 0; i < 3; ++i) {
        // A channel equal in both colours has a one-symbol code, so writing a bit for it would
        // shift everything after it.
        if (!costs[i]) continue;
        const int c = order[i];
        const int value = on ? fg[c] : bg[c];
        w.put(value == std::max(bg[c], fg[c]) ? 1 : 0, 1);
      }
    }
  }
  std::string data = w.bytes();
  std::string out = "RIFF";
  const std::size_t padded = data.size() + (data.size() & 1);
  // Counts "WEBP", the chunk header and the padded data, while the chunk's own size below leaves
  // out the pad byte. A 320×200 picture with three differing channels takes 122 + 192000 bits, so
  // 24016 bytes and no pad.
  put_le32(out, static_cast<std::uint32_t>(4 + 8 + padded));
  out += "WEBPVP8L";
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  if (data.size() & 1) out += '\0';
  return out;
}

bool in_rect(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}

// Scaling x by 320 / 200 = 1.6 keeps circles round; r is a fraction of the height, so 0.13 is 26
// pixels.
bool in_circle(double x, double y, double cx, double cy, double r, double aspect = 1.6) {
  return std::hypot((x - cx) * aspect, y - cy) <= r;
}

}  // namespace

std::string brand_icon_png(int size, IconStyle style) {
  const bool alpha = style == IconStyle::rounded_rgba;
  const int channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * channels);
  const double pixel = 1.0 / size;
  const Rgb top{0x25, 0x63, 0xeb}, bottom{0x0e, 0xa5, 0xe9};
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size; ++i) {
      const double x = (i + 0.5) / size, y = (j + 0.5) / size;
      // The gradient runs diagonally, from the top left corner to the bottom right.
      const double t = clamp01((x + y) / 2);
      Rgb c{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
            top.b + (bottom.b - top.b) * t};
      // The full-bleed styles keep the mark within the central safe zone.
      const double scale = alpha ? 1.0 : 0.72;
      // Dividing by 0.72 shrinks the mark about the centre: x = 0.86 maps to 1.0. A pixel then
      // spans more of the mark's space, so its width is divided too, keeping edges one pixel soft.
      const double mx = (x - 0.5) / scale + 0.5, my = (y - 0.5) / scale + 0.5;
      const double white = mark_cover(mx, my, pixel / scale);
      c = {c.r + (255 - c.r) * white, c.g + (255 - c.g) * white, c.b + (255 - c.b) * white};
      auto* p = &px[(static_cast<std::size_t>(j) * size + i) * channels];
      p[0] = static_cast<std::uint8_t>(std::lround(c.r));
      p[1] = static_cast<std::uint8_t>(std::lround(c.g));
      p[2] = static_cast<std::uint8_t>(std::lround(c.b));
      // Only alpha follows the rounded outline; colour is not multiplied by it, since PNG alpha is
      // unassociated.
      if (alpha)
        p[3] = static_cast<std::uint8_t>(
            std::lround(255 * cover(rounded_square_distance(x, y, 0.22), pixel)));
    }
  }
  return encode_png(size, alpha, px);
}

// A name that matches none of the three comparisons gets the last picture rather than an error.
std::string scenario_webp(std::string_view scenario) {
  const int sky[3] = {0xea, 0xf2, 0xfb};
  const int ink[3] = {0x25, 0x63, 0xeb};
  std::function<bool(double, double)> shape;
  if (scenario == "company") {  // an office tower with window rows
    shape = [](double x, double y) {
      if (!in_rect(x, y, 0.38, 0.18, 0.62, 0.92)) return y > 0.92;
      // fmod repeats one window every 0.06 across and 0.09 down. Left of 0.40 or above 0.22 the
      // remainder is negative, so those margins stay wall.
      const bool window = in_rect(std::fmod(x - 0.40, 0.06), std::fmod(y - 0.22, 0.09), 0.0,
                                  0.0, 0.035, 0.05) &&
                          x < 0.60 && y < 0.86;
      return !window;
    };
  } else if (scenario == "community") {  // two residential blocks
    shape = [](double x, double y) {
      return in_rect(x, y, 0.22, 0.34, 0.44, 0.92) || in_rect(x, y, 0.54, 0.24, 0.78, 0.92) ||
             y > 0.92;
    };
  } else if (scenario == "lodging") {  // a bed
    shape = [](double x, double y) {
      return in_rect(x, y, 0.20, 0.55, 0.80, 0.72) || in_rect(x, y, 0.20, 0.35, 0.26, 0.85) ||
             in_rect(x, y, 0.74, 0.60, 0.80, 0.85) || in_circle(x, y, 0.36, 0.48, 0.07);
    };
  } else {  // a member card holder
    shape = [](double x, double y) {
      // The second circle is cut at its centre line, leaving the upper half as shoulders and a
      // strip of sky above the ground.
      return in_circle(x, y, 0.5, 0.36, 0.13) ||
             (in_circle(x, y, 0.5, 0.88, 0.30) && y < 0.88) || y > 0.92;
    };
  }
  return two_colour_webp(320, 200, sky, ink, shape);
}

}  // namespace veko::embed
