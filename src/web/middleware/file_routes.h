// The routes the router serves itself whose body or answer is a whole file, or
// that act on the database as a whole: backup import, switch and download, the
// attachment store import and download, leave attachments, the 701 export, the
// event snapshot photo, and the 701 collection hold. The same for all three
// router variants; their rights are checked here on top of the router's gate.
// Thread-safety: stateless; each request brings its own connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "web/http/stream.h"
#include "web/routes/api.h"

namespace veko::web {

// The 701 collection hold routes, answered before the request audit.
RouteAnswer collection_hold_routes(const ApiRequest& request);

// True when the request was one of the file routes and its answer was written.
bool serve_file_routes(Stream& out, const ApiRequest& request);

// "Content-Disposition: attachment; filename=\"{plain}\"; filename*=UTF-8''{encoded}".
std::string attachment_disposition(std::string_view plain_name, std::string_view utf8_name);

// A restore point or store copy, streamed in 8 KiB chunks; 404 when it cannot be opened.
Result<void> serve_backup_download(Stream& out, const std::string& path,
                                   const std::pair<std::string, std::string>& names);

}  // namespace veko::web
