// The attendance webhook: the URL rules, the one safe delivery (no redirects,
// public targets only, checked again after name resolution), the message
// document and the last-error setting. The queue of request notifications is
// webhook_queue.h; the daily digest and the settings test button post here
// directly.
// Thread-safety: plain functions; each delivery uses its own HTTP handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_policy {

// The trimmed URL, or why it may not be used.
Result<std::string> validate_webhook_url(std::string_view text);

// Resolves normally and refuses the name when any address is special-purpose.
Result<std::vector<std::string>> safe_webhook_resolve(const std::string& host);

// POSTs the JSON body; the answer's status code (below 300, or 600 and above).
Result<long> post_webhook(const std::string& url, const std::string& json_body);

// {"event","title","message","text","content","timestamp"} in this order.
std::string webhook_message(std::string_view event, std::string_view title, std::string_view message);

// Writes attendance_notify_last_error: "{time}「{title}」{error}", or "" without an error.
Result<void> record_notify_error(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& error);

// Sends one document at once (the daily digest, the test button) and records
// the outcome as the last error; the status code or the failure text.
Result<long> send_webhook_now(db::Connection& conn, const std::string& url, std::string_view event,
                              std::string_view title, std::string_view message);

}  // namespace veko::attendance_policy
