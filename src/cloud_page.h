// The cloud page's data in one JSON document: registration and its automatic
// attempt, the site's data at the service, the remote address and its live
// tunnel state, the custom host and the vendor-support settings.
// Thread-safety: reads only (cloud.json, settings, the published tunnel status).
#pragma once

#include <string>

namespace veko {

std::string cloud_page_json(const std::string& database_path);

}  // namespace veko
