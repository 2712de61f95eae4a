/*
 * Encrypts one message for one browser subscription, sends it to the subscription's endpoint and
 * records the outcome on its row. Key decoding, encryption and authorization come before the send,
 * and a failure in any of them ends the call without contacting the endpoint. The row updates
 * ignore their own errors, so the returned outcome describes the delivery and not the bookkeeping.
 */
#include "web_push/deliver.h"

#include <fmt/format.h>

#include "clock/clock.h"
#include "core/base64.h"
#include "web_push/payload.h"

namespace veko::web_push {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The first test guards the other two, which read a status that exists only when an answer came.
bool worth_repeating(const Result<long>& sent) { return !sent || *sent == 429 || *sent >= 500; }

}  // namespace

PushOutcome push_to_subscription(db::Connection& conn, const PushSubscription& s, const std::string& payload,
                                 const VapidKeys& keys, const std::string& subject, std::chrono::milliseconds pause) {
  constexpr std::string_view kRemove = "DELETE FROM auth_push_subscriptions WHERE id=?1";
  constexpr std::string_view kError = "UPDATE auth_push_subscriptions SET last_error=?2 WHERE id=?1";
  auto p256dh = base64url_decode(s.p256dh);
  auto auth = base64url_decode(s.auth);
  if (!p256dh || !auth) {
    (void)conn.execute(kRemove, s.id);
    return PushOutcome::removed;
  }
  auto body = encrypt_push_payload(text_of(*p256dh), text_of(*auth), payload);
  if (!body) {
    (void)conn.execute(kError, s.id, body.error().message);
    return PushOutcome::failed;
  }
  auto authorization = vapid_authorization(s.endpoint, keys, subject, clock().now_unix_seconds());
  if (!authorization) {
    (void)conn.execute(kError, s.id, authorization.error().message);
    return PushOutcome::failed;
  }
  auto sent = send_web_push_checked(s.endpoint, *authorization, *body);
  // The second attempt reuses the same body and authorization, and its result alone decides the
  // outcome: 503 then 201 counts as sent, 429 twice as failed.
  if (worth_repeating(sent)) {
    clock().sleep_for(pause);
    sent = send_web_push_checked(s.endpoint, *authorization, *body);
  }
  if (!sent) {
    (void)conn.execute(kError, s.id, sent.error().message);
    return PushOutcome::failed;
  }
  if (*sent >= 200 && *sent <= 299) {
    (void)conn.execute(
        "UPDATE auth_push_subscriptions SET last_used_at=datetime('now','+8 hours'),last_error='' WHERE id=?1", s.id);
    return PushOutcome::sent;
  }
  if (*sent == 404 || *sent == 410) {
    (void)conn.execute(kRemove, s.id);
    return PushOutcome::removed;
  }
  (void)conn.execute(kError, s.id, fmt::format("推播服務回應 HTTP {}", *sent));
  return PushOutcome::failed;
}

}  // namespace veko::web_push
