// The router's checks that need no database: the trusted reverse proxy, the Host
// and origin rules, the tunnel-only refusals, the request lock and the first-setup
// window.
// Thread-safety: pure functions; the request lock is a process-wide shared mutex
// (lock order: taken after the request was read and the session admitted; no other
// lock of this module is held with it).
#pragma once

#include <condition_variable>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "web/http/stream.h"
#include "web/http/text.h"

namespace veko::web {

struct TrustedProxy {
  std::string proxy_ip;
  std::string public_host;  // lower case, host with optional port
};

// Read from the environment on every call; invalid values mean no proxy.
std::optional<TrustedProxy> trusted_proxy_config();
bool valid_public_host(std::string_view lower);

bool forwarded_client(const SocketAddress& peer, const Headers& headers, const std::optional<TrustedProxy>& proxy);
// A header named "forwarded" or beginning with "x-forwarded-".
bool has_forwarded_headers(const Headers& headers);

// Host names the local listener accepts for a connection on `local`.
bool local_host_matches(std::string_view host, const SocketAddress& local);

bool origin_mismatch(std::optional<std::string_view> origin, std::string_view expected);

// The tunnel-only refusal message for a path and method, if any.
std::optional<std::string_view> tunnel_refusal(std::string_view path, std::string_view method);

bool is_exclusive_request_path(std::string_view path);

// A shared lock that lets a waiting exclusive holder in: once one waits, new shared
// holders queue behind it, so a steady stream of POSTs cannot keep a backup or
// restore waiting forever. Thread-safe.
class RequestLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  // Exclusive holders waiting right now.
  int exclusive_waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shared_ = 0;
  int waiting_ = 0;
  bool exclusive_ = false;
};

RequestLock& request_lock();

// Held from admission until the answer is written: shared for every POST,
// exclusive for the nine backup, restore, import and switch-over POSTs.
using RequestLockGuard =
    std::variant<std::monostate, std::shared_lock<RequestLock>, std::unique_lock<RequestLock>>;
RequestLockGuard acquire_request_lock(std::string_view method, std::string_view target);

// The first-run setup stays open for 3600 s after the start announcement.
bool setup_window_open();

}  // namespace veko::web
