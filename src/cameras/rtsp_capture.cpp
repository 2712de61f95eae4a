#include "cameras/rtsp_capture.h"

#include "cameras/http_capture.h"

namespace veko::cameras {

// Until the RTSP client and the H.264 decoder exist, an rtsp:// camera says so
// instead of pretending to capture.
Result<CapturedImage> rtsp_capture_jpeg(const CaptureRequest&) {
  return fail("此版本尚未支援 RTSP 串流抓拍，請改用 HTTP 快照網址");
}

}  // namespace veko::cameras
