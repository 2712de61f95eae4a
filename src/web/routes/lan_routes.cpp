/*
 * Shows and changes how the management page is reached: the HTTPS port for the local network and
 * the plain HTTP port on 127.0.0.1. lan_routes picks a handler from kRoutes by method and path.
 * Saving the network settings only writes them to app_settings, while saving the local port opens
 * the new listener within the request, under a generation number taken from listener_generation().
 * Each of the two savers refuses the port the other side uses.
 */
#include "web/routes/lan_routes.h"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "host_net/host_net.h"
#include "lan/certificates.h"
#include "share/qr.h"
#include "web/http/lan_https.h"
#include "web/http/local_http.h"
#include "web/http/serve_state.h"
#include "web/http/slots.h"
#include "web/middleware/router.h"

namespace veko::web {
namespace {

using nlohmann::json;

constexpr std::uint16_t kDefaultLocalPort = 7010;
// Needs a unique key column in app_settings, or SQLite refuses ON CONFLICT(key).
constexpr std::string_view kUpsert =
    "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

std::string field(const QueryMap& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

ApiResponse json_200(const json& body) {
  // Invalid UTF-8, for instance in a host name, is replaced; the default handler would throw.
  return json_answer("200 OK", body.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::uint16_t current_local_port(db::Connection& conn) {
  // The port in use wins over the saved one, which may differ; 7010 is the last resort.
  if (auto bound = local_http_endpoint()) return bound->port();
  return read_local_http_port(conn).value_or(kDefaultLocalPort);
}

ApiResponse lan_state(const ApiRequest& r) {
  const LanHttpsSettings settings = lan_https_settings(r.connection);
  const host_net::HostAddresses host = host_net::host_names_and_addresses();
  const bool headless = host_net::is_headless_host();
  json urls = json::array();
  // Left out if the host already has this name in whatever case, so the same address is not listed
  // twice.
  if (headless && !iequals(host.name, "veko.local")) urls.push_back(fmt::format("https://veko.local:{}", settings.port));
  urls.push_back(fmt::format("https://{}:{}", host.name, settings.port));
  for (const auto& a : host.addresses) urls.push_back(fmt::format("https://{}:{}", host_net::ipv4_text(a), settings.port));
  json qr = json::array();
  for (const auto& u : urls) qr.push_back(share::qr_code_svg(u.get<std::string>()));
  const LanListenerStatus listener = lan_listener_status();
  auto cert = lan::load_server_names(r.database_path);
  json names = nullptr;
  if (cert && !cert->server_names.empty()) {
    names = json::array();
    std::string_view rest = cert->server_names;
    // Splits at the commas: "a,b" gives a, then b. Without a comma left the rest is emptied,
    // because npos + 1 wraps to 0 and would start the same text again without end.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      names.push_back(std::string(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // listening also compares the ports, so it stays false while a listener still runs on the port
  // from before a change.
  return json_200({{"ok", true},
                   {"enabled", settings.enabled},
                   {"port", settings.port},
                   {"host", host.name},
                   {"urls", urls},
                   {"qr", qr},
                   {"headless", headless},
                   {"listening", listener.running && listener.port == settings.port},
                   {"error", listener.last_error},
                   {"ca_sha256", cert ? json(cert->fingerprint) : json(nullptr)},
                   {"cert_names", names},
                   {"cert_current", cert && cert->current}});
}

ApiResponse lan_save(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const bool on = field(form, "enabled") == "1";
  const auto given = number(field(form, "port"));
  // A missing, unreadable or too large port becomes 8443, so 70000 turns into 8443; 80 is kept and
  // meets the checks below.
  const std::uint32_t port = given && *given <= 65535 ? *given : 8443;
  if (host_net::is_headless_host()) {
    if (!on || port != 8443)
      return json_bad_request("這台主機沒有螢幕，內網是唯一的管理入口，無法關閉或更改 8443 連接埠");
  } else if (port < 1024) {
    return json_bad_request("連接埠需介於 1024～65535");
  }
  if (port == current_local_port(r.connection))
    return json_bad_request(fmt::format("{} 已經是本機管理頁的連接埠，兩者不能相同", port));
  if (auto w = r.connection.execute(kUpsert, "lan_https_enabled", on ? "1" : "0"); !w)
    return json_bad_request(w.error().message);
  if (auto w = r.connection.execute(kUpsert, "lan_https_port", std::to_string(port)); !w)
    return json_bad_request(w.error().message);
  (void)auth::write_audit(r.connection, r.session.id, "lan_https_save",
                          fmt::format("enabled={};port={}", on, port), "ok");
  return json_ok(on ? "已開啟內網存取；幾秒內生效" : "已關閉內網存取；幾秒內生效");
}

ApiResponse lan_regenerate(const ApiRequest& r) {
  if (auto made = lan::ensure_lan_certificates(r.database_path); !made) return json_bad_request(made.error().message);
  (void)auth::write_audit(r.connection, r.session.id, "lan_https_regenerate", "server certificate", "ok");
  return json_ok("已依目前的主機名稱與 IP 重新產生伺服器憑證；已安裝的根憑證不必重裝");
}

ApiResponse local_port_state(const ApiRequest& r) {
  json out = {{"ok", true}, {"port", current_local_port(r.connection)}};
  if (auto bound = local_http_endpoint()) out["url"] = fmt::format("http://{}/", bound->text());
  out["fixed"] = listen_address_fixed();
  // The result has two layers: a failed query and a missing row both end as an empty notice.
  auto notice = r.connection.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1",
                                                          "local_http_port_notice");
  out["notice"] = notice && *notice ? **notice : "";
  out["default_port"] = kDefaultLocalPort;
  out["lan_port"] = lan_https_settings(r.connection).port;
  return json_200(out);
}

ApiResponse local_port_save(const ApiRequest& r) {
  const auto port = number(field(parse_query(r.body), "port"));
  if (!port) return json_bad_request("請輸入 1024～65535 的連接埠");
  if (listen_address_fixed()) return json_bad_request("這次啟動時以命令列指定了位址，連接埠不能在這裡修改");
  if (*port < 1024 || *port > 65535) return json_bad_request("連接埠需介於 1024～65535");
  if (*port == lan_https_settings(r.connection).port)
    return json_bad_request(fmt::format("{} 已經是內網 HTTPS 的連接埠，兩者不能相同", *port));
  // Taken before the switch, for the old half of the audit text.
  const std::uint16_t old_port = current_local_port(r.connection);
  auto bound = local_http_endpoint();
  // The port already in use is not bound again, since that would fail against our own listener.
  if (!bound || bound->port() != *port) {
    // Bound before the settings are saved and held until the thread takes it over, so a port that
    // is already taken leaves the settings unchanged.
    auto listener = Listener::bind(SocketAddress::ipv4("127.0.0.1", static_cast<std::uint16_t>(*port)));
    if (!listener) return json_bad_request(fmt::format("連接埠 {} 已被其他程式使用，請換一個", *port));
    if (auto w = save_local_http_setting(r.connection, "local_http_port", std::to_string(*port)); !w)
      return json_bad_request(w.error().message);
    if (auto w = save_local_http_setting(r.connection, "local_http_port_notice", ""); !w)
      return json_bad_request(w.error().message);
    // Read before the listener is moved into the thread; bound gets it below so that the answer's
    // url names the new port.
    const SocketAddress address = listener->address();
    write_runtime_file(r.database_path, address);
    // fetch_add gives the value before the increment, so + 1 is this listener's own number: 3
    // becomes 4 and it runs as 4.
    const std::uint64_t generation = listener_generation().fetch_add(1, std::memory_order_acq_rel) + 1;
    // Detached, because the listener has to outlive this request.
    std::thread(run_new_local_listener, std::move(*listener), generation).detach();
    bound = address;
  }
  (void)auth::write_audit(r.connection, r.session.id, "local_port_save", fmt::format("port={}->{}", old_port, *port),
                          "ok");
  return json_200({{"ok", true},
                   {"msg", fmt::format("管理頁已改到連接埠 {}", *port)},
                   {"port", *port},
                   {"url", fmt::format("http://{}/", bound->text())}});
}

struct LanRoute {
  std::string_view method, path;
  ApiResponse (*handle)(const ApiRequest&);
};

constexpr LanRoute kRoutes[] = {
    {"GET", "/api/lan", lan_state},
    {"POST", "/api/lan/save", lan_save},
    {"POST", "/api/lan/regenerate", lan_regenerate},
    {"GET", "/api/local-port", local_port_state},
    {"POST", "/api/local-port/save", local_port_save},
};

}  // namespace

RouteAnswer lan_routes(const ApiRequest& r) {
  for (const auto& route : kRoutes)
    if (route.method == r.method && route.path == r.path) return route.handle(r);
  return std::nullopt;
}

}  // namespace veko::web
