// One message to one browser subscription, with its bookkeeping on the row: a
// success marks it used, 404 or 410 and undecodable keys remove it, anything
// else records the error. A failure to get an answer, 429 and 5xx are tried
// once more after the pause (on the injectable clock).
#pragma once

#include <chrono>
#include <string>

#include "db/sqlite.h"
#include "web_push/send.h"
#include "web_push/vapid.h"

namespace veko::web_push {

enum class PushOutcome { sent, removed, failed };

PushOutcome push_to_subscription(db::Connection& conn, const PushSubscription& s, const std::string& payload,
                                 const VapidKeys& keys, const std::string& subject, std::chrono::milliseconds pause);

}  // namespace veko::web_push
