// H.264 key frames to JPEG: the RTP packets of one stream assembled into a
// complete IDR access unit (single units, FU-A, STAP-A), decoded with
// OpenH264, halved until at most 1,920 wide and encoded at quality 82 (65
// when 82 is too large). Bounded in time and memory; one decoder per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::cameras {

using NalUnit = std::string;

// nullopt: the decoder gave no picture.
Result<std::optional<std::string>> decode_key_frame(const NalUnit& sps, const NalUnit& pps,
                                                    const std::vector<NalUnit>& units);

struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // RGB, row after row
};
// Halves both sides while wider than 1,920 (and taller than 1), averaging 2x2 blocks.
RgbImage shrink_for_snapshot(RgbImage image);
Result<std::string> encode_snapshot_jpeg(const RgbImage& image);

// Collects RTP packets of the stream's H.264 payload type into access units.
class KeyFrameAssembler {
 public:
  KeyFrameAssembler(int payload_type, NalUnit sps, NalUnit pps) : payload_type_(payload_type), sps_(std::move(sps)), pps_(std::move(pps)) {}
  // A JPEG when this packet completed a decodable key frame; nullopt otherwise.
  Result<std::optional<std::string>> add_packet(std::string_view packet);
  // At the end of the stream: the unit held so far, if it is a key frame.
  Result<std::optional<std::string>> finish();

 private:
  void add_unit(NalUnit unit);
  bool ready() const { return idr_ && !sps_.empty() && !pps_.empty() && !unit_.empty(); }
  Result<std::optional<std::string>> decode_and_clear();

  int payload_type_;
  NalUnit sps_, pps_;
  std::vector<NalUnit> unit_;
  bool idr_ = false;
  std::optional<std::uint32_t> last_timestamp_;
  std::string fu_;
  bool in_fu_ = false;
};

}  // namespace veko::cameras
