// Web-push messages about one request for its applicant and approvers, called by
// the request routes after each commit; the work is web_push/request_push.h's.
// Thread-safety: any request thread may call it; it never fails to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veko {

void push_request_update(const std::string& database_path, std::string_view kind, std::int64_t request_id,
                         std::int64_t actor_account_id);

}  // namespace veko
