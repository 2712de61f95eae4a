/*
 * Rebuilds H.264 units from RTP packets, groups those that share a timestamp into one picture and
 * turns a picture with an IDR slice into a JPEG. add_packet strips the RTP framing and passes
 * whole units to add_unit, which sorts parameter sets from picture data; once ready() holds,
 * decode_and_clear runs decoding, colour conversion, halving and JPEG encoding. The parameter sets
 * outlive a picture, while unit_ and idr_ belong to the current one. finish() must follow the last
 * packet, or a picture whose end was not marked stays undecoded.
 */
#include "cameras/h264_frame.h"

#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include "cameras/http_capture.h"

namespace veko::cameras {
namespace {

constexpr std::size_t kMaxFragmentedUnit = 2'097'152;

struct DecoderFree {
  void operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    WelsDestroyDecoder(d);
  }
};
struct JpegFree {
  void operator()(void* h) const { tjDestroy(h); }
};
// tjCompress2 allocates the buffer because data starts null, so tjFree must release it, on the
// error path too.
struct TjBuffer {
  unsigned char* data = nullptr;
  ~TjBuffer() { tjFree(data); }
};

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Chroma has half the resolution both ways, so one U and V pair serves a 2x2 block, and both
// chroma planes use stride 1. The factors are for limited-range video, scaled by 256: luma 235
// with neutral chroma gives (298 * 219 + 128) >> 8 = 255, and luma 16 gives 0.
RgbImage to_rgb(const SBufferInfo& info, unsigned char* const* planes) {
  const auto& b = info.UsrData.sSystemBuffer;
  RgbImage img{b.iWidth, b.iHeight, {}};
  img.pixels.resize(static_cast<std::size_t>(b.iWidth) * static_cast<std::size_t>(b.iHeight) * 3);
  for (int y = 0; y < b.iHeight; ++y) {
    for (int x = 0; x < b.iWidth; ++x) {
      const int Y = planes[0][y * b.iStride[0] + x] - 16;
      const int U = planes[1][(y / 2) * b.iStride[1] + x / 2] - 128;
      const int V = planes[2][(y / 2) * b.iStride[1] + x / 2] - 128;
      auto* px = &img.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(b.iWidth) + static_cast<std::size_t>(x)) * 3];
      px[0] = clamp8((298 * Y + 409 * V + 128) >> 8);
      px[1] = clamp8((298 * Y - 100 * U - 208 * V + 128) >> 8);
      px[2] = clamp8((298 * Y + 516 * U + 128) >> 8);
    }
  }
  return img;
}

Result<std::string> jpeg_at(const RgbImage& img, int quality) {
  std::unique_ptr<void, JpegFree> tj(tjInitCompress());
  if (!tj) return fail(fmt::format("JPEG 編碼失敗：{}", tjGetErrorStr()));
  TjBuffer out;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), img.pixels.data(), img.width, 0, img.height, TJPF_RGB, &out.data, &size, TJSAMP_420,
                  quality, TJFLAG_FASTDCT) != 0)
    return fail(fmt::format("JPEG 編碼失敗：{}", tjGetErrorStr2(tj.get())));
  return std::string(reinterpret_cast<const char*>(out.data), size);
}

}  // namespace

// 3840x2160 becomes 1920x1080 in one round, 2560x1440 becomes 1280x720. The height test keeps the
// halved height at 1 or more.
RgbImage shrink_for_snapshot(RgbImage img) {
  while (img.width > 1920 && img.height > 1) {
    RgbImage half{img.width / 2, img.height / 2, {}};
    half.pixels.resize(static_cast<std::size_t>(half.width) * static_cast<std::size_t>(half.height) * 3);
    const auto src = [&](int x, int y, int c) {
      return img.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)];
    };
    // Integer halving drops an odd last row or column, so 2x + 1 and 2y + 1 stay inside the
    // source. Adding 2 rounds to nearest: 10, 10, 11, 11 gives 44 / 4 = 11.
    for (int y = 0; y < half.height; ++y)
      for (int x = 0; x < half.width; ++x)
        for (int c = 0; c < 3; ++c)
          half.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(half.width) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] =
              static_cast<std::uint8_t>((src(2 * x, 2 * y, c) + src(2 * x + 1, 2 * y, c) + src(2 * x, 2 * y + 1, c) +
                                         src(2 * x + 1, 2 * y + 1, c) + 2) / 4);
    img = std::move(half);
  }
  return img;
}

Result<std::string> encode_snapshot_jpeg(const RgbImage& img) {
  VEKO_TRY_ASSIGN(auto jpeg, jpeg_at(img, 82));
  if (jpeg.size() > kMaxCameraPictureBytes) {
    VEKO_TRY_ASSIGN(jpeg, jpeg_at(img, 65));
    if (jpeg.size() > kMaxCameraPictureBytes) return fail("攝影機關鍵幀轉檔後仍超過 1.5 MB 上限（請改用子碼流 stream2）");
  }
  if (!is_jpeg(jpeg)) return fail("產生的 JPEG 圖片格式無效");
  return jpeg;
}

Result<std::optional<std::string>> decode_key_frame(const NalUnit& sps, const NalUnit& pps,
                                                    const std::vector<NalUnit>& units) {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || !raw) return fail("初始化 H.264 解碼器失敗：無法建立解碼器");
  std::unique_ptr<ISVCDecoder, DecoderFree> decoder(raw);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (decoder->Initialize(&param) != 0) return fail("初始化 H.264 解碼器失敗：初始化錯誤");
  int trace = WELS_LOG_QUIET;
  decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);

  std::optional<RgbImage> picture;
  // The planes point into decoder memory that a later call may reuse, so the picture is converted
  // at once; a later picture replaces an earlier one.
  auto take = [&](const SBufferInfo& info, unsigned char** planes) {
    if (info.iBufferStatus == 1 && planes[0]) picture = to_rgb(info, planes);
  };
  auto feed = [&](const NalUnit& nal) {
    if (nal.empty()) return;
    // RTP units carry no start code, but the decoder expects one. The explicit length keeps the
    // leading zero bytes, at which a plain C string would end.
    std::string buf("\0\0\0\1", 4);
    buf += nal;
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<int>(buf.size()),
                                planes, &info);
    take(info, planes);
  };
  feed(sps);
  feed(pps);
  for (const auto& u : units) feed(u);
  // A lone key frame may still sit in the decoder.
  for (int i = 0; i < 4; ++i) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->FlushFrame(planes, &info);
    if (info.iBufferStatus != 1) break;
    take(info, planes);
  }
  if (!picture) return std::optional<std::string>{};
  if (picture->width > 65'535 || picture->height > 65'535) return fail("攝影機影像尺寸過大");
  if (picture->width == 0 || picture->height == 0) return std::optional<std::string>{};
  VEKO_TRY_ASSIGN(auto jpeg, encode_snapshot_jpeg(shrink_for_snapshot(std::move(*picture))));
  return std::optional<std::string>{std::move(jpeg)};
}

// The low five bits of the first byte are the unit type: 0x65 gives 5, an IDR slice, and 0x67
// gives 7, an SPS. Newer parameter sets replace the ones held.
void KeyFrameAssembler::add_unit(NalUnit unit) {
  if (unit.empty()) return;
  const int type = static_cast<unsigned char>(unit[0]) & 31;
  if (type == 7) sps_ = std::move(unit);
  else if (type == 8) pps_ = std::move(unit);
  else {
    if (type == 5) idr_ = true;
    unit_.push_back(std::move(unit));
  }
}

Result<std::optional<std::string>> KeyFrameAssembler::decode_and_clear() {
  VEKO_TRY_ASSIGN(auto jpeg, decode_key_frame(sps_, pps_, unit_));
  unit_.clear();
  idr_ = false;
  return jpeg;
}

Result<std::optional<std::string>> KeyFrameAssembler::add_packet(std::string_view p) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  if (p.size() < 12 || byte(0) < 0x80 || byte(0) > 0xBF || (byte(1) & 127) != payload_type_) return std::optional<std::string>{};
  // Four bytes follow the fixed header for each CSRC; an extension adds 4 bytes plus its length in
  // 32-bit words. First byte 0x91 with a length of 2 gives 12 + 4 + 4 + 8 = 28.
  std::size_t header = 12 + 4 * (byte(0) & 0x0F);
  if (byte(0) & 0x10) {
    if (p.size() < header + 4) return std::optional<std::string>{};
    header += 4 + 4 * ((static_cast<std::size_t>(byte(header + 2)) << 8) | byte(header + 3));
  }
  if (p.size() < header) return std::optional<std::string>{};
  std::size_t end = p.size();
  if (byte(0) & 0x20) {
    // The last byte counts the padding including itself, so 0 is invalid.
    const std::size_t pad = byte(p.size() - 1);
    if (pad == 0 || pad > p.size() - header) return std::optional<std::string>{};
    end -= pad;
  }
  const auto payload = p.substr(header, end - header);
  if (payload.empty()) return std::optional<std::string>{};

  const std::uint32_t ts = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) | (std::uint32_t{byte(6)} << 8) | byte(7);
  // A new timestamp ends the held picture even if its marker packet was lost; without an IDR slice
  // and both parameter sets it is dropped.
  if (last_timestamp_ && *last_timestamp_ != ts && !unit_.empty()) {
    if (ready()) {
      VEKO_TRY_ASSIGN(auto jpeg, decode_and_clear());
      if (jpeg) return jpeg;
    }
    unit_.clear();
    idr_ = false;
  }
  const int type = static_cast<unsigned char>(payload[0]) & 31;
  if (type >= 1 && type <= 23) {
    in_fu_ = false, fu_.clear();
    add_unit(NalUnit(payload));
  } else if (type == 28 && payload.size() >= 3) {
    const auto fu_header = static_cast<unsigned char>(payload[1]);
    if (fu_header & 0x80) {
      // Rebuilds the unit header that the fragments left out: top three bits from the indicator,
      // type from the FU header, so 0x7C and 0x85 give 0x65.
      fu_.assign(1, static_cast<char>((static_cast<unsigned char>(payload[0]) & 0xE0) | (fu_header & 0x1F)));
      fu_.append(payload.substr(2));
      in_fu_ = true;
    } else if (in_fu_) {
      if (fu_.size() + payload.size() - 2 > kMaxFragmentedUnit) {
        // Later fragments are then ignored until a new start fragment.
        in_fu_ = false, fu_.clear();
      } else {
        fu_.append(payload.substr(2));
      }
    }
    if ((fu_header & 0x40) && in_fu_) {
      in_fu_ = false;
      add_unit(std::move(fu_));
      fu_.clear();
    }
  } else if (type == 24) {
    in_fu_ = false, fu_.clear();
    // Each aggregated unit has a two-byte length before it; a bad length ends the loop but keeps
    // the units already added.
    for (std::size_t i = 1; i + 2 <= payload.size();) {
      const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(payload[i])) << 8) | static_cast<unsigned char>(payload[i + 1]);
      if (n == 0 || i + 2 + n > payload.size()) break;
      add_unit(NalUnit(payload.substr(i + 2, n)));
      i += 2 + n;
    }
  }
  last_timestamp_ = ts;
  // The marker bit flags a picture's last packet, so decoding need not wait for the next
  // timestamp.
  if ((byte(1) & 0x80) && ready()) return decode_and_clear();
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> KeyFrameAssembler::finish() {
  if (ready()) return decode_and_clear();
  return std::optional<std::string>{};
}

}  // namespace veko::cameras
