// A browser push service stand-in on 127.0.0.1 over TLS, written from RFC 8030,
// 8291 and 8292: it plays the browser too (its own P-256 subscription key and
// authentication secret), checks each message's VAPID token (ES256 over the
// token, audience, expiry, subject) and decrypts the aes128gcm body. Its
// certificate names push.example.test and is signed by a CA of its own whose
// PEM file only the tests trust. Answers follow a script of statuses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veko::test {

struct PushDelivery {
  std::string path;
  std::string ttl, content_encoding, content_type, urgency;
  std::string vapid_problem;  // "" when the token checks out
  std::string audience, subject;
  std::int64_t exp = 0;
  std::string public_key;     // the k= parameter
  std::string decrypt_problem;  // "" when the body opened
  std::string plaintext;
  std::size_t body_size = 0;
};

class PushServiceStandIn {
 public:
  static constexpr const char* kHost = "push.example.test";

  PushServiceStandIn();
  ~PushServiceStandIn();
  PushServiceStandIn(const PushServiceStandIn&) = delete;
  PushServiceStandIn& operator=(const PushServiceStandIn&) = delete;

  std::uint16_t port() const;
  const std::string& ca_file() const;
  std::string endpoint(const std::string& path) const;  // "https://push.example.test/<path>"
  // The browser's keys as a subscription stores them (Base64url, no padding).
  const std::string& p256dh() const;
  const std::string& auth() const;

  // Statuses for the next answers, in order; 201 once they run out.
  void script(std::vector<int> statuses);
  // While held, a message is received but not answered.
  void hold(bool on);
  std::vector<PushDelivery> deliveries() const;
  // Waits (on a condition, at most 20 s of real time) until n messages arrived.
  bool wait_for(std::size_t n) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veko::test
