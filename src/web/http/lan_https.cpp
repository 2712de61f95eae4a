/*
 * Keeps one TLS listener in step with the stored settings. `run_lan_https_server` repeats
 * `lan_server_pass`, which compares the settings with the shared `state` and calls `stop_listener`
 * or `start_listener`. An open listener has a detached accept thread that hands connections to the
 * workers, where `serve_lan_connection` either redirects plain HTTP or performs the handshake and
 * calls the handler. `state` is guarded by `state_mutex`, while the accept thread communicates
 * only through the atomics in its `ListenerHandle`.
 */
#include "web/http/lan_https.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "host_net/host_net.h"
#include "lan/certificates.h"
#include "lan/name_responder.h"
#include "lan/tls.h"
#include "web/http/slots.h"
#include "web/http/text.h"
#include "web/http/workers.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;

// Shared by `state` and the detached accept thread, so it stays valid whichever lets go first.
// `stop` is set by `stop_listener` and read by the thread; `accepting` is cleared by the thread as
// it ends and read by `lan_listener_status`.
struct ListenerHandle {
  std::atomic<bool> stop{false};
  std::atomic<bool> accepting{true};
};

struct LanListenerState {
  std::string last_error;
  std::shared_ptr<ListenerHandle> listener;
  std::uint16_t port = 8443;
};

std::mutex state_mutex;
LanListenerState state;

// One leading plus sign is allowed and removed by hand, since `from_chars` does not take it:
// "+8443" gives 8443, "++8443" nothing. The whole text must be digits, so "8443 " fails, and so do
// "80" and "70000", which lie outside 1024 to 65535.
std::optional<std::uint16_t> parse_lan_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1024 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The request line of a plain-HTTP client: up to the first line feed, at most
// 2048 bytes.
std::string read_request_line(int fd) {
  std::string line;
  char buf[8192];
  while (line.size() < 2048) {
    // Peeks first, so that the second `recv` can take exactly the bytes through the line feed and
    // leave later ones in the socket. The length shrinks with what is already held: after 2000
    // bytes at most 48 more are requested.
    const ssize_t n = ::recv(fd, buf, std::min<std::size_t>(sizeof(buf), 2048 - line.size()), MSG_PEEK);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto lf = got.find('\n');
    const std::size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
    const ssize_t consumed = ::recv(fd, buf, take, 0);
    if (consumed <= 0) break;
    line.append(buf, static_cast<std::size_t>(consumed));
    if (lf != std::string_view::npos) break;
  }
  return line;
}

timeval to_timeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

struct Served {
  LanRequestHandler handler;
  std::string database_path;
  LanServerOptions options;
};

void serve_lan_connection(Fd fd, std::shared_ptr<const lan::TlsConfig> config, const Served& served,
                          SlotGuard& place) {
  Result<std::unique_ptr<lan::TlsStream>> stream = fail("");
  // A peer that vanished mid-answer must not kill the process through SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Set before the first peek, which would otherwise wait without limit for a client that sends
  // nothing. The default of 5000 ms becomes 5 s and 0 µs.
  const timeval io = to_timeval(served.options.io_timeout);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &io, sizeof(io));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &io, sizeof(io));
  char first = 0;
  ssize_t peeked;
  do {
    peeked = ::recv(fd.get(), &first, 1, MSG_PEEK);
  } while (peeked < 0 && errno == EINTR);
  // A TLS client opens with a handshake record, whose first byte is 0x16; any other byte is
  // treated as plain HTTP. The byte was only peeked, so the handshake still finds it. If the peek
  // got nothing, control goes on to the TLS accept.
  if (peeked == 1 && static_cast<unsigned char>(first) != 0x16) {
    SocketAddress local;
    local.length = sizeof(local.storage);
    // The listener may be bound to every interface, so the socket is asked which local address
    // this client reached; the redirect points there.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) return;
    (void)send_all(fd.get(), lan_redirect_answer(read_request_line(fd.get()), local));
    return;
  }
  stream =
      lan::TlsStream::accept(std::move(fd), *config, std::chrono::steady_clock::now() + served.options.handshake_time);
  if (!stream) return;
  (void)(*stream)->set_timeouts(served.options.io_timeout, served.options.io_timeout);
  // The place is free again as the answer goes out, before the peer sees the close.
  AnsweringStream answering(**stream, place);
  served.handler(answering, served.database_path);
  place.release();
}

// The LAN listener's connections on the shared connection workers.
class LanService final : public ConnectionService {
 public:
  explicit LanService(std::shared_ptr<const Served> served) : served_(std::move(served)) {}
  void serve(Fd socket, const SocketAddress&, SlotGuard& place) override {
    // Fetched for each connection, so a newly loaded configuration applies from the next one on,
    // while the shared pointer keeps this one alive until the connection ends.
    auto config = lan::current_lan_tls_config();
    if (!config) return;
    serve_lan_connection(std::move(socket), std::move(config), *served_, place);
  }

 private:
  std::shared_ptr<const Served> served_;
};

void lan_accept_loop(Fd listening, std::shared_ptr<ListenerHandle> handle, std::shared_ptr<const Served> served) {
  pthread_setname_np(pthread_self(), "lan-accept");
  const auto service = std::make_shared<LanService>(std::move(served));
  while (true) {
    const int c = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // An interrupted call is retried at once. Other errors, such as running out of descriptors,
      // may persist, and the pause keeps the loop from spinning.
      if (errno != EINTR) clock().sleep_for(50ms);
      if (handle->stop.load(std::memory_order_acquire)) break;
      continue;
    }
    Fd conn(c);
    // Tested after the accept because the connection made by `stop_listener` arrives here; it is
    // dropped and closed.
    if (handle->stop.load(std::memory_order_acquire)) break;
    // Checked before a place is taken, so a connection that cannot be served uses none. From the
    // next line on the place is held, and `SlotGuard::adopt` passes it to the worker.
    if (!lan::current_lan_tls_config()) continue;
    if (!take_connection_slot()) continue;
    hand_to_worker(std::move(conn), SocketAddress{}, SlotGuard::adopt(), service);
  }
  handle->accepting.store(false, std::memory_order_release);
}

// Requires: state_mutex held.
void stop_listener() {
  // Moving the handle out leaves `state.listener` empty, which lets the same pass open a new
  // listener.
  auto handle = std::move(state.listener);
  if (!handle) return;
  // Must come before the wake-up connection; otherwise the thread could accept that connection,
  // see no stop and wait again.
  handle->stop.store(true, std::memory_order_release);
  // Wakes the accept thread, which then sees `stop` and closes the socket.
  auto addresses = resolve_host_port(fmt::format("127.0.0.1:{}", state.port));
  if (!addresses) return;
  for (const auto& a : *addresses) {
    Fd s(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.valid() && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) break;
  }
}

// Requires: state_mutex held.
void start_listener(const std::string& database_path, std::uint16_t port, LanRequestHandler handler,
                    const LanServerOptions& options) {
  const std::string folder = lan::lan_cert_folder(database_path);
  std::string cert_error;
  // Renewal is skipped only when the certificate file exists and its names could be read and are
  // current. A failure here does not end the start: the port is still opened and the message kept.
  bool renew = true;
  if (lan::file_exists(folder + "/server.der")) {
    auto status = lan::load_server_names(database_path);
    renew = !status || !status->current;
  }
  if (renew) {
    if (auto made = lan::ensure_lan_certificates(database_path); !made)
      cert_error = fmt::format("憑證產生失敗：{}", made.error().message);
  }
  if (!lan::current_lan_tls_config()) {
    if (auto loaded = lan::load_lan_tls_config(database_path); !loaded && cert_error.empty())
      cert_error = fmt::format("憑證無法載入：{}", loaded.error().message);
  }

  // Each refusal returns with `state.listener` still empty, so the next pass tries again.
  auto refused = [&](int err) { state.last_error = fmt::format("無法開啟連接埠 {}：{}", port, std::strerror(err)); };
  const SocketAddress address = SocketAddress::ipv4(options.bind_address, port);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return refused(errno);
  // Lets the port be bound again while old connections of an earlier listener are still in their
  // closing wait.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return refused(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return refused(errno);

  auto handle = std::make_shared<ListenerHandle>();
  try {
    // The detached thread outlives this call, so it gets its own copies of the path and options,
    // which the caller passed by reference.
    auto served = std::make_shared<const Served>(Served{handler, database_path, options});
    std::thread(lan_accept_loop, std::move(fd), handle, std::move(served)).detach();
  } catch (const std::system_error& e) {
    state.last_error = fmt::format("無法開啟連接埠 {}：{}", port, e.what());
    return;
  }
  state.listener = std::move(handle);
  state.port = port;
  // A certificate failure stays visible: connections are closed without TLS.
  state.last_error = cert_error;
}

// Does nothing when the folder does not exist yet. The folder is limited to its owner, as are the
// two private keys; the other files keep their modes.
void tighten_folder(const std::string& database_path) {
  const std::string folder = lan::lan_cert_folder(database_path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)::chmod(folder.c_str(), 0700);
  for (const char* key : {"/ca-key.der", "/server-key.der"}) {
    const std::string path = folder + key;
    if (lan::file_exists(path)) (void)::chmod(path.c_str(), 0600);
  }
}

std::once_flag responder_once;

}  // namespace

// A default stands wherever a setting is absent, cannot be read or, for the port, fails
// `parse_lan_port`. Only the exact text "1" switches the listener on.
LanHttpsSettings lan_https_settings(db::Connection& conn) {
  if (host_net::is_headless_host()) return LanHttpsSettings{true, 8443};
  LanHttpsSettings s;
  if (auto v = db::read_setting(conn, "lan_https_enabled"); v && *v) s.enabled = **v == "1";
  if (auto v = db::read_setting(conn, "lan_https_port"); v && *v) {
    if (auto port = parse_lan_port(**v)) s.port = *port;
  }
  return s;
}

LanListenerStatus lan_listener_status() {
  std::lock_guard lock(state_mutex);
  LanListenerStatus s;
  s.port = state.port;
  // An open port alone is not enough: without a TLS configuration this reports not running,
  // although the accept thread is alive.
  s.running = state.listener && state.listener->accepting.load(std::memory_order_acquire) &&
              lan::current_lan_tls_config() != nullptr;
  s.last_error = state.last_error;
  return s;
}

// "GET /a?b=1 HTTP/1.1" yields a Location ending in "/a?b=1". An empty line, invalid UTF-8 or an
// unusable target yields "/".
std::string lan_redirect_answer(std::string_view line, const SocketAddress& local) {
  if (!is_valid_utf8(line)) line = {};
  std::string_view target;
  {
    std::string_view rest = line;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    // The first word, the method, is skipped; the second is the target. With fewer words the
    // target stays empty.
    for (int word = 0; word < 2; ++word) {
      while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !blank(rest[end])) ++end;
      if (word == 1) target = rest.substr(0, end);
      rest.remove_prefix(end);
    }
  }
  // The character check below keeps control bytes and spaces out of the Location header; "//x" and
  // "*" also fall back to "/".
  bool usable = target.starts_with('/') && !target.starts_with("//") && target.size() <= 2048;
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) usable = false;
  const std::string_view path = usable ? target : std::string_view("/");
  return fmt::format(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: https://{}{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      local.text(), path);
}

void lan_server_pass(const std::string& database_path, LanRequestHandler handler, const LanServerOptions& options) {
  // Starts as switched off, so a database that cannot be opened closes a running listener. The
  // settings are read before the mutex is taken, so a slow database does not hold up
  // `lan_listener_status`.
  LanHttpsSettings wanted{false, 8443};
  if (auto conn = db::open_database(database_path)) wanted = lan_https_settings(*conn);
  std::lock_guard lock(state_mutex);
  const bool running = state.listener != nullptr;
  // A port change from 8443 to 9443 stops here and starts again on the next line, within one pass.
  if (running && (!wanted.enabled || state.port != wanted.port)) stop_listener();
  if (wanted.enabled && !state.listener) start_listener(database_path, wanted.port, handler, options);
}

void run_lan_https_server(std::string database_path, LanRequestHandler handler) {
  tighten_folder(database_path);
  if (host_net::is_headless_host()) {
    // The flag belongs to the process, so calling this function again starts no second responder.
    std::call_once(responder_once, [] {
      std::thread([] {
        pthread_setname_np(pthread_self(), "lan-name");
        lan::run_lan_name_responder();
      }).detach();
    });
  }
  while (true) {
    lan_server_pass(database_path, handler);
    clock().sleep_for(3s);
  }
}

}  // namespace veko::web
