// Test video: raw frames encoded by Debian's x264 into an H.264 Annex B stream,
// cut into NAL units. Written for the camera stand-ins; shares nothing with the server.
#pragma once

#include <string>
#include <vector>

namespace veko::test {

struct H264Clip {
  std::vector<std::string> nals;  // without start codes, in stream order
  int width = 0, height = 0;
};

// `frames` frames of a moving gradient, a key frame every `keyint` frames.
// Empty nals when x264 is missing or fails.
H264Clip encode_h264_clip(int width, int height, int frames, int keyint);

inline int nal_type(const std::string& nal) { return nal.empty() ? -1 : static_cast<unsigned char>(nal[0]) & 31; }

}  // namespace veko::test
