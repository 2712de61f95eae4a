// Posting one encrypted message to a browser's push service (RFC 8030) and the
// subscriptions kept for an account. Every HTTP status is an answer; only a
// failure to get one is an error. Thread-safe: each call has its own client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::web_push {

struct PushSubscription {
  std::int64_t id = 0;
  std::string endpoint, p256dh, auth;
};

Result<long> send_web_push(const std::string& endpoint, const std::string& authorization, const std::string& body);
// check_push_endpoint first; a refused endpoint never reaches the network.
Result<long> send_web_push_checked(const std::string& endpoint, const std::string& authorization,
                                   const std::string& body);

bool push_subscriptions_table_exists(db::Connection& conn);
// Newest first; only while the account is enabled; one endpoint when the filter is set.
Result<std::vector<PushSubscription>> account_push_subscriptions(db::Connection& conn, std::int64_t account_id,
                                                                 std::string_view endpoint);

// Test seam: an extra trust anchor (PEM file) for push services; "" removes it.
void set_test_push_trust(std::string ca_file);

}  // namespace veko::web_push
