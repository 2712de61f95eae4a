// `serve`: opens the database, publishes the local web address and serves HTTP on
// the calling thread; the long-running workers start on threads of their own.
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "branch/maintenance.h"
#include "db/open.h"
#include "event/launcher.h"
#include "host_net/host_net.h"
#include "main/commands.h"
#include "pending_user_deletes.h"
#include "people/upload_attempts.h"
#include "server/registry.h"
#include "tunnel/tunnel_loop.h"
#include "update_checker.h"
#include "web/http/lan_https.h"
#include "web/http/listener.h"
#include "web/http/local_http.h"
#include "web/http/serve_state.h"
#include "web/http/slots.h"
#include "web/middleware/router.h"
#include "web/routes/overview.h"

namespace veko::cli {
namespace {

// Both ends are tried, so the search covers 51 ports. 7010 is also the one port that a first start
// may take without leaving a notice.
constexpr std::uint16_t kFirstPort = 7010;
constexpr std::uint16_t kLastPort = 7060;

struct ServeArgs {
  std::string db;
  std::optional<std::string> listen;
  std::vector<std::pair<std::string, unsigned>> devices;
};

// "ip@node"; the address gets ":1621" without a port; malformed arguments are skipped.
std::optional<std::pair<std::string, unsigned>> parse_device_arg(std::string_view arg) {
  // The last '@' splits the argument, and nothing before it, as in "@3", is refused.
  const auto at = arg.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string address(arg.substr(0, at));
  const std::string_view node_text = arg.substr(at + 1);
  // from_chars leaves this value alone when it fails, so 256 keeps an unread node outside the
  // accepted 0 to 255.
  unsigned node = 256;
  const auto [end, ec] = std::from_chars(node_text.data(), node_text.data() + node_text.size(), node);
  // Comparing `end` with the end of the text refuses trailing characters: "3x" parses as 3 but
  // stops one short.
  if (node_text.empty() || ec != std::errc() || end != node_text.data() + node_text.size() || node > 255)
    return std::nullopt;
  if (address.find(':') == std::string::npos) address += ":1621";
  return std::pair{std::move(address), node};
}

ServeArgs parse_serve_args(Args args) {
  // args[0] is read without a check here; the minimum of one argument in the subcommand table
  // guarantees it.
  ServeArgs s{args[0], std::nullopt, {}};
  std::size_t next = 1;
  if (args.size() > 1 && args[1].find(':') != std::string::npos && args[1].find('@') == std::string::npos) {
    s.listen = args[1];
    next = 2;
  }
  for (; next < args.size(); ++next)
    if (auto d = parse_device_arg(args[next])) s.devices.push_back(std::move(*d));
  return s;
}

Result<web::Listener> bind_given_address(const std::string& listen) {
  VEKO_TRY_ASSIGN(auto addresses, web::resolve_host_port(listen));
  // Returned as it stands only when the resolver yields an empty list; otherwise the error of the
  // last failed bind replaces it.
  Error last{"沒有可用的位址", {}};
  for (const auto& a : addresses) {
    auto l = web::Listener::bind(a);
    if (l) return l;
    last = l.error();
  }
  return fail(last);
}

std::optional<web::Listener> bind_loopback(std::uint16_t port) {
  auto l = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", port));
  if (!l) return std::nullopt;
  return std::move(*l);
}

// The stored port, then 7010..7060, then up to five system ports; records the
// port and a notice for the settings page.
Result<web::Listener> choose_local_listener(db::Connection& conn) {
  const std::uint16_t lan_port = web::lan_https_settings(conn).port;
  const std::optional<std::uint16_t> stored = web::read_local_http_port(conn);
  // A successful bind here returns without writing any setting, so an earlier notice stays as it
  // was.
  if (stored) {
    if (auto l = bind_loopback(*stored)) return std::move(*l);
  }
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
    // The LAN HTTPS port is left free for that server, and the stored port has just failed. An
    // empty `stored` equals no port, so nothing extra is skipped on a first start.
    if (port == lan_port || port == stored) continue;
    auto l = bind_loopback(port);
    if (!l) continue;
    (void)web::save_local_http_setting(conn, "local_http_port", std::to_string(port));
    // With 7010 stored but taken, 7011 is saved and named in the notice, and the next start begins
    // at 7011. Without a stored port, a notice appears only if the result is not 7010.
    if (stored) {
      (void)web::save_local_http_setting(
          conn, "local_http_port_notice",
          fmt::format("原本的連接埠 {} 被其他程式佔用，啟動時已改用 {}。", *stored, port));
    } else if (port != kFirstPort) {
      (void)web::save_local_http_setting(
          conn, "local_http_port_notice",
          fmt::format("連接埠 {} 已被其他程式使用，安裝時已改用 {}。", kFirstPort, port));
    }
    return std::move(*l);
  }
  // Port 0 lets the system pick a free port; a pick equal to the LAN port is dropped and tried
  // again. The chosen number goes into the notice only, not into the port setting, so the next
  // start repeats the normal search.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto l = bind_loopback(0);
    if (!l || l->address().port() == lan_port) continue;
    // A stored port inside the range is already covered by the text: 7020 adds nothing, 7100 adds
    // " 與 7100".
    const std::string also =
        stored && (*stored < kFirstPort || *stored > kLastPort) ? fmt::format(" 與 {}", *stored) : std::string();
    (void)web::save_local_http_setting(
        conn, "local_http_port_notice",
        fmt::format("連接埠 {}～{}{} 都被 Windows 保留或其他程式佔用，這次暫時改用 {}；下次啟動會再試原本的連接埠。",
                    kFirstPort, kLastPort, also, l->address().port()));
    return std::move(*l);
  }
  return fail("找不到可用的連接埠，無法開啟管理頁");
}

void start_thread(const char* name, void (*body)(std::string), const std::string& db) {
  // The path is captured by copy because the detached thread can outlive the caller's string.
  // `name` is captured as a pointer, so pass a literal, and keep it within the 15 characters Linux
  // allows for a thread name.
  std::thread([name, body, db] {
    pthread_setname_np(pthread_self(), name);
    body(db);
  }).detach();
}

std::string device_list_text(const std::vector<std::pair<std::string, unsigned>>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i)
    out += fmt::format("{}(\"{}\", {})", i ? ", " : "", devices[i].first, devices[i].second);
  return out + "]";
}

// The database, hold flag, device seed and port come before any worker thread, so a failure in
// those steps returns with nothing running in the background.
Result<void> run_server(const ServeArgs& a) {
  web::set_server_database_path(a.db);
  VEKO_TRY_ASSIGN(db::Connection conn, db::open_database(a.db));
  VEKO_TRY_ASSIGN(bool held, event::collection_hold_active(conn));
  // Stored before the launcher thread starts, so the background services do not begin with an
  // unset flag.
  event::collection_held().store(held, std::memory_order_release);
  VEKO_TRY(server::seed_start_device(conn, a.devices));

  std::optional<web::Listener> listener;
  if (a.listen) {
    VEKO_TRY_ASSIGN(auto l, bind_given_address(*a.listen));
    listener.emplace(std::move(l));
    web::set_listen_address_fixed(true);
  } else {
    VEKO_TRY_ASSIGN(auto l, choose_local_listener(conn));
    listener.emplace(std::move(l));
  }
  // Read back from the listener, so a port picked by the system appears here as its real number.
  // The copy is also needed because the listener is moved away at the end.
  const web::SocketAddress bound = listener->address();
  web::write_runtime_file(a.db, bound);

  web::ensure_todo_sources();
  start_thread("launcher", event::run_background_services, a.db);
  // Must come before the maintenance thread, which could otherwise run ahead of the installation.
  branch::install_link_loops({tunnel::run_remote_tunnel});
  start_thread("maintenance", branch::run_maintenance_loop, a.db);
  if (host_net::running_as_service()) start_thread("update-check", update_check_loop, a.db);

  fmt::print("Web 介面啟動: http://{}\n", bound.text());
  // Output to a pipe or file is buffered, and this function normally does not return to flush it.
  std::fflush(stdout);
  web::set_server_started_now();

  // Workers are already running by now. An error returned from here reaches run_command_line,
  // which gives status 1, and the end of the process stops the detached threads.
  auto again = db::open_database(a.db);
  if (again) {
    if (auto seeded = server::seed_start_device(*again, a.devices); !seeded) again = std::unexpected(seeded.error());
  }
  if (!again) {
    // A service manager must see that the controllers could not be loaded.
    fmt::print(stderr, "設備設定載入失敗：{}\n", again.error().message);
    return fail(again.error());
  }

  // start_thread takes bodies with a path as their single parameter; this server also needs a
  // request handler, hence its own lambda.
  std::thread([db = a.db] {
    pthread_setname_np(pthread_self(), "lan-https");
    web::run_lan_https_server(db, web::handle_lan_request);
  }).detach();
  people::install_upload_states();
  start_thread("user-deletes", run_pending_user_deletes, a.db);

  auto context = std::make_shared<const web::StartupContext>(web::StartupContext{a.devices});
  // Takes over the listener. Should the call return, the sleep loop below keeps the process and
  // its detached threads alive.
  web::accept_connections(std::move(*listener), a.db, context,
                          web::listener_generation().load(std::memory_order_acquire), web::handle_local_request);
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

Result<void> cmd_serve(Args args) {
  const ServeArgs a = parse_serve_args(args);
  if (!a.devices.empty()) fmt::print("背景輪詢控制器: {}\n", device_list_text(a.devices));
  return run_server(a);
}

}  // namespace veko::cli
