/*
 * Writes a synthetic I420 video to a temporary folder, runs the x264 program on it and cuts the
 * resulting byte stream into NAL units. The units are copied into memory, so the clip does not
 * depend on the scratch files. A non-zero exit from x264 gives a clip with the requested size and
 * no units.
 */
#include "support/camera/h264_clip.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/temp_dir.h"

namespace veko::test {

H264Clip encode_h264_clip(int width, int height, int frames, int keyint) {
  TempDir dir;
  const std::string yuv = dir.file("in.yuv"), out = dir.file("out.264");
  {
    // The enclosing block closes the file, so every frame is flushed before x264 opens it.
    std::ofstream f(yuv, std::ios::binary);
    std::string plane;
    for (int n = 0; n < frames; ++n) {
      plane.assign(static_cast<std::size_t>(width) * height, '\0');
      // Brightness shifts by 8 per frame and wraps at 256: x=250, y=4, n=1 gives 262 & 255 = 6.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) plane[static_cast<std::size_t>(y) * width + x] = static_cast<char>((x + y + n * 8) & 0xFF);
      f << plane;
      f << std::string(static_cast<std::size_t>(width / 2) * (height / 2), static_cast<char>(100));
      f << std::string(static_cast<std::size_t>(width / 2) * (height / 2), static_cast<char>(150));
    }
  }
  const std::string cmd = "x264 --quiet --demuxer raw --input-csp i420 --input-res " + std::to_string(width) + "x" +
                          std::to_string(height) + " --fps 10 --keyint " + std::to_string(keyint) +
                          " --min-keyint 1 --no-scenecut --bframes 0 --threads 1 --preset ultrafast -o " + out + " " +
                          yuv + " >/dev/null 2>&1";
  H264Clip clip{{}, width, height};
  if (std::system(cmd.c_str()) != 0) return clip;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Split at 00 00 01 (a leading 00 of a four-byte start code ends the previous unit).
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code can go without loss, because a NAL unit never ends in a zero
        // byte.
        std::size_t end = i;
        while (end > start && bytes[end - 1] == 0) --end;
        clip.nals.push_back(bytes.substr(start, end - start));
      }
      start = i + 3;
      i += 2;
    }
  }
  // The last unit has no start code after it, so the loop never pushes it.
  if (start != std::string::npos && start < bytes.size()) clip.nals.push_back(bytes.substr(start));
  return clip;
}

}  // namespace veko::test
