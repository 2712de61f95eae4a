#include "request_push.h"

namespace veko {

void push_request_update(const std::string&, std::string_view, std::int64_t, std::int64_t) {}

}  // namespace veko
