/*
 * Judges a request by its addresses, headers, path and method, by two environment variables and by
 * the steady clock, and makes POSTs wait for each other where needed. trusted_proxy_config yields
 * a checked proxy setting, and forwarded_client then tests a connection against it. The request
 * lock is the one piece of state shared between threads: acquire_request_lock picks the shared or
 * exclusive side from method and path, and the returned guard holds it until destroyed.
 */
#include "web/middleware/checks.h"

#include <charconv>
#include <cstdlib>

#include "clock/clock.h"
#include "web/http/serve_state.h"

namespace veko::web {
namespace {

RequestLock the_request_lock;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The number must fill the whole text: "8443" passes, while "", "0", "65536" and "80a" fail.
bool valid_port(std::string_view p) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && n >= 1 && n <= 65535;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Walks the name label by label. A trailing dot, as in "a.", leaves an empty last label and is
// refused.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  while (true) {
    const auto dot = h.find('.');
    const std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

// The colon test keeps a plain IPv4 address from being accepted inside brackets.
bool is_ipv6(std::string_view s) { return s.find(':') != std::string_view::npos && parse_ip(s); }

}  // namespace

bool valid_public_host(std::string_view v) {
  if (v.empty() || trim(v).size() != v.size()) return false;
  for (char c : v)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (v.starts_with('[')) {
    const auto close = v.find(']');
    if (close == std::string_view::npos || !is_ipv6(v.substr(1, close - 1))) return false;
    const std::string_view rest = v.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && valid_port(rest.substr(1)));
  }
  // A second colon means an IPv6 address without brackets, where address and port could not be
  // told apart.
  const auto colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos) return false;
  const std::string_view host = v.substr(0, colon);
  if (!parse_ip(host) && !valid_host_name(host)) return false;
  return colon == std::string_view::npos || valid_port(v.substr(colon + 1));
}

// Both variables must be present and valid; one alone gives no proxy. The address is kept as
// written, so forwarded_client compares the peer with that exact spelling.
std::optional<TrustedProxy> trusted_proxy_config() {
  auto ip = env("VEKO_ROVEVA_TRUSTED_PROXY");
  auto host = env("VEKO_ROVEVA_PUBLIC_HOST");
  if (!ip || !parse_ip(*ip) || !host) return std::nullopt;
  std::string lower = ascii_lower(*host);
  if (!valid_public_host(lower)) return std::nullopt;
  return TrustedProxy{*ip, std::move(lower)};
}

bool has_forwarded_headers(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name == "forwarded" || name.starts_with("x-forwarded-")) return true;
  return false;
}

bool forwarded_client(const SocketAddress& peer, const Headers& headers, const std::optional<TrustedProxy>& proxy) {
  if (!proxy || peer.ip() != proxy->proxy_ip) return false;
  if (!iequals(header_value(headers, "x-forwarded-proto"), "https")) return false;
  if (!iequals(header_value(headers, "x-forwarded-host"), proxy->public_host)) return false;
  // The client address may be absent, but one that is present must parse.
  auto it = headers.find("x-forwarded-for");
  return it == headers.end() || parse_ip(it->second);
}

// The port is part of the comparison: on local port 8080, "localhost:8080" matches and "localhost"
// does not.
bool local_host_matches(std::string_view host, const SocketAddress& local) {
  const std::string port = std::to_string(local.port());
  return host == "localhost:" + port || host == "127.0.0.1:" + port || host == "[::1]:" + port ||
         host == local.text();
}

// A missing origin counts as a mismatch.
bool origin_mismatch(std::optional<std::string_view> origin, std::string_view expected) {
  return !origin || *origin != expected;
}

// Nothing returned means no objection from this check. Entries tested together with `post` refuse
// only that method, so a GET of "/api/backups/schedule" passes.
std::optional<std::string_view> tunnel_refusal(std::string_view p, std::string_view method) {
  auto is = [&](std::initializer_list<std::string_view> list) {
    for (std::string_view x : list)
      if (p == x) return true;
    return false;
  };
  const bool post = method == "POST";
  if (p == "/api/auth/setup" || p.starts_with("/api/tray/")) return "這項功能只能在安裝這套軟體的電腦上使用";
  if (is({"/api/cloud/remote", "/api/cloud/support", "/api/cloud/custom-host"})) return "遠端網址的開關只能在內網操作";
  if (p == "/api/branches/switch" || p.starts_with("/api/branch-host/")) return "分店連線的開關只能在內網操作";
  if (p == "/api/backups/cloud/settings") return "雲端備份的開關只能在內網操作";
  constexpr std::string_view kFolders = "設定或測試這台主機上的資料夾只能在內網操作";
  if (is({"/api/system/browse-dirs", "/api/system/create-dir"})) return kFolders;
  if (post && is({"/api/setup-wizard/backup-test", "/api/backups/schedule", "/api/punch-export/test-path",
                  "/api/legacy/install/preview", "/api/legacy/install/apply"}))
    return kFolders;
  if (is({"/api/legacy/export/preview", "/api/legacy/export/download"})) return "這項設定只能在內網操作";
  if (post && is({"/api/legacy/backups/reset", "/api/cloud/register", "/api/cloud/verify", "/api/cloud/resend"}))
    return "這項設定只能在內網操作";
  return std::nullopt;
}

bool is_exclusive_request_path(std::string_view path) {
  for (std::string_view p : {"/api/legacy/backups/create", "/api/legacy/backups/import", "/api/legacy/backups/restore",
                             "/api/legacy/backups/reset", "/api/legacy/backups/switch",
                             "/api/legacy/backups/confirm-collection", "/api/people/import/apply",
                             "/api/legacy/folder/apply", "/api/legacy/install/apply"})
    if (path == p) return true;
  return false;
}

// waiting_ rises before the wait so that new shared holders stop entering. With two shared holders
// inside, the next lock_shared blocks, shared_ falls 2, 1, 0, and then this caller gets in.
void RequestLock::lock() {
  std::unique_lock l(mu_);
  ++waiting_;
  cv_.wait(l, [&] { return !exclusive_ && shared_ == 0; });
  --waiting_;
  exclusive_ = true;
}

void RequestLock::unlock() {
  {
    std::lock_guard l(mu_);
    exclusive_ = false;
  }
  // Shared and exclusive waiters sleep on the same condition variable, so all are woken and each
  // tests its own condition again.
  cv_.notify_all();
}

void RequestLock::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !exclusive_ && waiting_ == 0; });
  ++shared_;
}

// Also refuses while an exclusive holder is merely waiting, the same rule as lock_shared but
// without blocking.
bool RequestLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (exclusive_ || waiting_ != 0) return false;
  ++shared_;
  return true;
}

void RequestLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard l(mu_);
    last = --shared_ == 0;
  }
  // Earlier releases cannot let an exclusive waiter in, since it needs shared_ at 0.
  if (last) cv_.notify_all();
}

int RequestLock::exclusive_waiting() {
  std::lock_guard l(mu_);
  return waiting_;
}

RequestLock& request_lock() { return the_request_lock; }

// Blocks until the lock is granted; other methods get an empty guard. A thread that already holds
// a guard must not ask for the exclusive one, because it would wait for itself.
RequestLockGuard acquire_request_lock(std::string_view method, std::string_view target) {
  if (method != "POST") return std::monostate{};
  if (is_exclusive_request_path(path_of(target))) return std::unique_lock(the_request_lock);
  return std::shared_lock(the_request_lock);
}

// Closed while no start time is known, and again from exactly 3,600,000 ms on. The start time must
// come from the same steady clock for the difference to mean anything.
bool setup_window_open() {
  const auto started = server_started_at_ms();
  if (!started) return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       clock().steady_now().time_since_epoch()).count();
  return now - *started < 3600 * 1000;
}

}  // namespace veko::web
