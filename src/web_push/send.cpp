/*
 * Sends an already encrypted body to a push endpoint and reads the subscriptions of an account.
 * send_web_push_checked applies the endpoint rules and passes the trimmed text on to
 * send_web_push, which builds the request and installs the address checks for resolving and
 * connecting. The one piece of shared state is the test trust file, guarded by a mutex.
 */
#include "web_push/send.h"

#include <mutex>

#include <fmt/format.h>

#include "auth/sign_in.h"
#include "core/address_policy.h"
#include "platform/http_client.h"
#include "web_push/endpoint.h"

namespace veko::web_push {
namespace {

std::mutex g_trust_mu;
std::string g_trust;

// Returns a copy made under the lock, so a request under way is not affected by a later change of
// the setting.
std::string test_trust() {
  std::lock_guard lock(g_trust_mu);
  return g_trust;
}

}  // namespace

void set_test_push_trust(std::string ca_file) {
  std::lock_guard lock(g_trust_mu);
  g_trust = std::move(ca_file);
}

// Does not apply the text rules to the endpoint; a caller whose endpoint has not passed
// check_push_endpoint needs the checked variant.
Result<long> send_web_push(const std::string& endpoint, const std::string& authorization, const std::string& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Authorization", authorization},
                 {"Content-Type", "application/octet-stream"},
                 {"Content-Encoding", "aes128gcm"},
                 {"TTL", "86400"},
                 {"Urgency", "normal"}};
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  req.ca_file = test_trust();
  req.resolver = [](const std::string& host, platform::IpFamily) { return safe_push_resolve(host, 443); };
  // The socket is refused too, whatever the resolution gave.
  req.allow_address = [](const std::string& ip) { return is_public_address(ip); };
  // The answer's body means nothing to us.
  req.body_sink = [](long, const platform::HttpHeaders&, std::string_view) { return true; };
  auto answer = platform::http_request(req);
  if (!answer) return fail(fmt::format("Web Push 連線失敗：{}", answer.error().message));
  // Statuses such as 404 or 410 come back as values too, so callers must look at the number and
  // not just test for an error.
  return answer->status;
}

Result<long> send_web_push_checked(const std::string& endpoint, const std::string& authorization,
                                   const std::string& body) {
  VEKO_TRY_ASSIGN(const std::string checked, check_push_endpoint(endpoint));
  return send_web_push(checked, authorization, body);
}

// A failed check counts as a missing table.
bool push_subscriptions_table_exists(db::Connection& conn) {
  auto exists = auth::push_subscriptions_table_exists(conn);
  return exists && *exists;
}

Result<std::vector<PushSubscription>> account_push_subscriptions(db::Connection& conn, std::int64_t account_id,
                                                                 std::string_view endpoint) {
  std::vector<PushSubscription> out;
  // Without the table the answer is an empty list, not an error.
  if (!push_subscriptions_table_exists(conn)) return out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT s.id,s.endpoint,s.p256dh,s.auth FROM auth_push_subscriptions s "
                                        "JOIN auth_accounts a ON a.id=s.account_id WHERE s.account_id=?1 AND "
                                        "a.enabled=1 AND (?2='' OR s.endpoint=?2) ORDER BY s.id DESC"));
  st.bind_all(account_id, endpoint);
  VEKO_TRY(st.each_row([&](const db::Statement& row) {
    // Filled by position: the column order of the SELECT has to match the field order of
    // PushSubscription.
    out.push_back({row.int64(0), row.text(1), row.text(2), row.text(3)});
  }));
  return out;
}

}  // namespace veko::web_push
