/*
 * Forwards each request update with its arguments unchanged to web_push::queue_request_push, which
 * takes over the delivery.
 */
#include "request_push.h"

#include "web_push/request_push.h"

namespace veko {

void push_request_update(const std::string& database_path, std::string_view kind, std::int64_t request_id,
                         std::int64_t actor_account_id) {
  web_push::queue_request_push(database_path, kind, request_id, actor_account_id);
}

}  // namespace veko
