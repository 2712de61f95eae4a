// Key-frame capture over RTSP (H.264), for rtsp:// camera URLs.
#pragma once

#include "core/error.h"

namespace veko::cameras {

struct CaptureRequest;
struct CapturedImage;

Result<CapturedImage> rtsp_capture_jpeg(const CaptureRequest& request);

}  // namespace veko::cameras
