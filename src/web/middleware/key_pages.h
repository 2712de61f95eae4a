// The pages that need no account, served by all three router variants before any
// session check: the member share page under /q/, the mobile-key page of a key
// under /d/ with its manifest and page script, the one-POST shortcut opening and
// the JSON opening that the page script calls. Every key and share route counts
// per client in the process-wide rate tables.
// Thread-safety: stateless apart from the rate tables (key_services.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "web/http/request.h"

namespace veko::web {

struct KeyPageAnswer {
  ApiResponse response;
  bool gzip = false;  // may be compressed when the client accepts it
};

// None when the path is not one of these routes. `client` is the router's client
// address text.
std::optional<KeyPageAnswer> key_and_share_answer(const HttpRequest& request, std::string_view path,
                                                  const std::string& client, db::Connection& conn);

// The script of the mobile-key page ("/d/app.js").
std::string_view mobile_key_page_script();

}  // namespace veko::web
