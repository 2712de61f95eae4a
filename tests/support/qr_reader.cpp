/*
 * Renders the SVG to a PNG and decodes that with two child processes, passing files through a
 * temporary directory.
 */
#include "support/qr_reader.h"

#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace veko::test {

std::string read_qr_svg(const std::string& svg) {
  TempDir dir;
  {
    // The stream is a temporary, so the file is flushed and closed before rsvg-convert opens it.
    std::ofstream(dir.file("qr.svg"), std::ios::binary) << svg;
  }
  auto drawn =
      run_process({"/usr/bin/rsvg-convert", "-w", "600", "-h", "600", "-o", dir.file("qr.png"), dir.file("qr.svg")});
  if (drawn.status != 0) return "!rsvg-convert: " + drawn.err;
  auto read = run_process({"/usr/bin/zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", dir.file("qr.png")});
  if (read.status != 0) return "!zbarimg: " + read.err;
  if (!read.out.empty() && read.out.back() == '\n') read.out.pop_back();
  return read.out;
}

}  // namespace veko::test
