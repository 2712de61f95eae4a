/*
 * Serves one request per connection by driving a single Frame through an ordered chain of steps,
 * where a step either ends the request or lets the next one run. The local, LAN and tunnel entry
 * points differ in how they build the Frame; the tunnel one also wraps the stream so that a header
 * is added to the answer. The steps fill the Frame's members as they go, and later steps depend on
 * them: the client address and remote flag first, then the database connection, the session, the
 * module set and the request lock. Only a request that passes the whole chain reaches the API
 * dispatch, so moving a step changes what an unauthenticated caller can touch.
 */
#include "web/middleware/router.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "auth/audit.h"
#include "auth/rights.h"
#include "auth/session.h"
#include "db/feature_modules.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/settings.h"
#include "host_net/host_net.h"
#include "web/http/asset_hook.h"
#include "web/http/serve_state.h"
#include "web/http/workers.h"
#include "web/middleware/checks.h"
#include "web/middleware/companion.h"
#include "web/middleware/file_routes.h"
#include "web/middleware/health.h"
#include "web/middleware/key_pages.h"
#include "web/middleware/lan_pages.h"
#include "web/routes/auth.h"
#include "web/routes/dispatch.h"
#include "web/routes/remote_auth.h"
#include "web/routes/rooms.h"
#include "web/routes/site_settings.h"
#include "web/routes/wizard_routes.h"

namespace veko::web {
namespace {

// Through the tunnel every answer carries HSTS right after the status line.
class HstsStream final : public Stream {
 public:
  explicit HstsStream(Stream& inner) : inner_(inner) {}
  Result<void> set_timeouts(std::chrono::milliseconds r, std::chrono::milliseconds w) override {
    return inner_.set_timeouts(r, w);
  }
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override {
    return inner_.read_some(buf, wait);
  }
  Result<void> write_all(std::string_view bytes) override {
    // Only the first write is examined. The flag is set before the search, so a first chunk
    // without a line end goes out unchanged and later chunks, which may be body bytes, are never
    // altered.
    if (inserted_) return inner_.write_all(bytes);
    inserted_ = true;
    const auto eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return inner_.write_all(bytes);
    // For "HTTP/1.1 200 OK\r\n..." the line end is at 15, so 17 bytes are copied, the header line
    // follows, and the remaining headers and body come after it.
    std::string out(bytes.substr(0, eol + 2));
    out += "Strict-Transport-Security: max-age=31536000\r\n";
    out.append(bytes.substr(eol + 2));
    return inner_.write_all(out);
  }
  const SocketAddress& peer() const override { return inner_.peer(); }
  const SocketAddress& local() const override { return inner_.local(); }

 private:
  // Not owned; the wrapped stream must outlive this object.
  Stream& inner_;
  bool inserted_ = false;
};

// The request's database connection: pooled, or opened anew for an exclusive POST.
struct RequestConnection {
  std::optional<db::PooledConnection> pooled;
  std::optional<db::Connection> own;
  // An own connection takes precedence over the pooled one. With neither set this would
  // dereference an empty optional, so it may be called only after pre_session_checks() has stored
  // the pooled connection.
  db::Connection& get() { return own ? *own : pooled->get(); }
  // Hands the pooled connection back when the Frame ends, on whichever path that happens. After an
  // exclusive POST has reset it there is nothing to hand back, and the own connection closes by
  // itself.
  ~RequestConnection() {
    if (pooled) finish_request_connection(std::move(*pooled));
  }
};

constexpr std::string_view kDbUnavailable = "資料庫暫時無法使用";

std::string_view cookie_of(const Headers& h) { return header_value(h, "cookie"); }

bool loopback_ip_text(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

// Judges the result by exact text, so it relies on JSON written without spaces after the colon.
// The unconfirmed test comes first because a body may hold both marks:
// {"ok":true,"confirmed":false} must be logged as sent_unconfirmed, not ok. A body with neither
// mark counts as not_completed.
std::string_view audit_outcome(std::string_view body) {
  if (body.find("\"confirmed\":false") != std::string_view::npos) return "sent_unconfirmed";
  if (body.find("\"ok\":true") != std::string_view::npos) return "ok";
  return "not_completed";
}

// Audit rows keep at most 512 characters of a request target, marked when cut, so
// long refused paths cannot grow the log without bound.
constexpr std::size_t kAuditTargetChars = 512;
constexpr std::string_view kAuditTargetCut = "…（已截斷）";

// Steps over whole UTF-8 characters by their lead byte, so the cut never splits a well-formed one.
// A target of 600 ASCII letters keeps 512 bytes plus the mark, while 512 three-byte characters,
// 1536 bytes, stay whole.
std::string audit_target(std::string_view target) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < target.size() && chars < kAuditTargetChars; ++chars) {
    const auto c = static_cast<unsigned char>(target[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A sequence broken off at the end can push the position past the size; this test catches that
  // too and keeps substr within range.
  if (at >= target.size()) return std::string(target);
  return std::string(target.substr(0, at)) + std::string(kAuditTargetCut);
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// State of one request. It keeps references to the stream and the database path and a pointer to
// the tunnel hosts, so it must not outlive the handler call that creates it.
class Frame {
 public:
  Frame(Stream& stream, const std::string& db_path, const TunnelHosts* tunnel, bool lan = false)
      : out_(stream), db_path_(db_path), tunnel_(tunnel), lan_(lan) {}

  void run();

 private:
  // Every step returns an answer to end the request, Dropped to close silently,
  // or nothing to go on.
  struct Dropped {};
  using Step = std::variant<std::monostate, ApiResponse, Dropped>;

  Step pre_session_checks();
  Step open_routes();
  Step signed_in_checks();
  Step admitted();
  ApiResponse dispatch();
  ApiRequest api_request();
  // Binds the sign-in to the host name the browser really used: the second tunnel host when the
  // Host header matches it, otherwise the main one. Outside the tunnel there is no binding, and an
  // unknown client address is passed as an empty string.
  OpenAuthRequest open_auth_request() const {
    std::optional<std::string> binding;
    if (tunnel_) {
      const bool second = !tunnel_->second_host.empty() && iequals(tunnel_->second_host, header_value(req_.headers, "host"));
      binding = second ? tunnel_->second_host : *tunnel_->host;
    }
    return OpenAuthRequest{db_path_, req_.method, path_, req_.headers, req_.body, binding, client_.value_or("")};
  }
  // Cookies go out with "; Secure" behind the trusted proxy (the answer reaches
  // the browser over TLS); the tunnel uses its own cookie.
  // The LAN listener always answers over TLS.
  AuthListener auth_listener() const {
    return AuthListener{.secure_cookie = via_proxy_ || lan_,
                        .tunnel_with_host = tunnel_ != nullptr,
                        .lan = lan_,
                        .headless = lan_ && host_net::is_headless_host(),
                        .setup_window_open = setup_window_open()};
  }
  void answer(const ApiResponse& r, bool gzip) {
    (void)write_asset_response(out_, r.status, r.content_type, r.body, r.extra_headers, gzip);
  }

  Stream& out_;
  const std::string& db_path_;
  const TunnelHosts* tunnel_;  // set for tunnel requests with a tunnel host
  bool lan_;                   // the LAN HTTPS variant
  HttpRequest req_;
  // A view, not a copy. It is set once the request has been moved into req_, so req_ must not be
  // replaced or its target changed afterwards.
  std::string_view path_;
  // Stays empty when a tunnel or proxy request brings no usable address; it does not fall back to
  // the connector's or proxy's own address.
  std::optional<std::string> client_;
  bool via_proxy_ = false;
  bool remote_ = false;
  std::string expected_origin_;
  RequestConnection conn_;
  bool needs_first_admin_ = false;
  std::optional<auth::Session> session_;
  db::FeatureModules modules_;
  // Declared last and therefore destroyed first: the request lock is released before conn_ gives
  // its connection back.
  RequestLockGuard lock_;
};

// Settles who is calling and under which host name, refuses untrusted hosts and foreign origins,
// and only then takes a database connection, so a refused request does not occupy one.
Frame::Step Frame::pre_session_checks() {
  const std::string_view host = header_value(req_.headers, "host");
  std::optional<TrustedProxy> proxy;
  if (tunnel_) {
    const std::string_view cf = header_value(req_.headers, "cf-connecting-ip");
    // A loopback address in this header is ignored, because a tunnel caller must not pass for a
    // local one in later address checks.
    if (parse_ip(cf) && !loopback_ip_text(cf)) client_ = std::string(cf);
    const std::string& expected = !tunnel_->second_host.empty() && iequals(tunnel_->second_host, host)
                                      ? tunnel_->second_host
                                      : *tunnel_->host;
    if (expected.empty() || !iequals(host, expected))
      return ApiResponse{"404 Not Found", "text/plain; charset=utf-8", "Not found", {}};
    if (auto refusal = tunnel_refusal(path_, req_.method)) return json_forbidden(*refusal);
  } else {
    proxy = trusted_proxy_config();
    via_proxy_ = forwarded_client(req_.peer, req_.headers, proxy);
    if (via_proxy_) {
      const std::string_view xff = header_value(req_.headers, "x-forwarded-for");
      if (parse_ip(xff)) client_ = std::string(xff);
    } else {
      client_ = req_.peer.ip();
    }
    // A local or LAN host name is accepted if the request has no forwarding headers or came
    // through the trusted proxy. Another name is accepted only through that proxy and only if it
    // equals the public host. The short circuit also keeps proxy from being read for direct
    // requests.
    bool trusted;
    if (local_host_matches(host, req_.local) || (lan_ && lan_host_matches(host, req_.local.port()))) {
      trusted = !has_forwarded_headers(req_.headers) || via_proxy_;
    } else {
      trusted = via_proxy_ && iequals(host, proxy->public_host);
    }
    if (!trusted) return json_forbidden("Host 不受信任");
  }

  remote_ = tunnel_ != nullptr || via_proxy_;
  if (tunnel_) {
    expected_origin_ = "https://" + *tunnel_->host;
  } else if (via_proxy_) {
    expected_origin_ = "https://" + proxy->public_host;
  } else {
    // Host can be echoed into the expected origin because the check above has already accepted it.
    // It keeps the port, so a page on another port of the same machine counts as a different
    // origin.
    expected_origin_ = (lan_ ? "https://" : "http://") + std::string(host);
  }

  if (req_.method == "POST") {
    auto it = req_.headers.find("origin");
    // The exemption holds only while the Origin header is absent; the same path sent with an
    // Origin goes through the normal comparison.
    const bool mobile_key_open = path_.starts_with("/d/") && path_.ends_with("/open") && it == req_.headers.end();
    // Vendor support signs in from the cloud service's pages.
    const bool support_ticket = tunnel_ && path_ == "/api/auth/support" && it != req_.headers.end() &&
                                it->second == support_ticket_origin();
    if (!mobile_key_open && !support_ticket) {
      // A missing Origin is passed on as empty instead of being refused here. The sec-fetch-site
      // test is separate and refuses a cross-site request whatever the origin comparison says.
      std::optional<std::string_view> origin;
      if (it != req_.headers.end()) origin = it->second;
      if (origin_mismatch(origin, expected_origin_) || header_value(req_.headers, "sec-fetch-site") == "cross-site")
        return json_forbidden("請從本機管理頁面重新操作");
    }
  }

  auto pooled = request_connection(db_path_);
  if (!pooled) return json_answer("503 Service Unavailable", json_message(false, kDbUnavailable));
  conn_.pooled.emplace(std::move(*pooled));
  auto first = auth::needs_first_admin(conn_.get());
  // If the first-administrator state cannot be read, the connection closes without an answer
  // instead of guessing whether setup is still open.
  if (!first) return Dropped{};
  needs_first_admin_ = *first;
  return {};
}

// Offers the request to the handlers that work without a session. An empty step means none of them
// took it.
Frame::Step Frame::open_routes() {
  // Compares the full target, so a health request with a query string does not match.
  if (req_.method == "GET" && req_.target == "/api/health")
    return health_answer(db_path_, needs_first_admin_, remote_);
  const AssetRequest asset{req_.method, req_.target, req_.headers, nullptr, remote_, db_path_};
  // For handlers that write to the stream themselves, Dropped means the answer has already gone
  // out; returning a response as well would send a second one.
  if (serve_open_asset(out_, asset)) return Dropped{};
  if (serve_lan_pages(out_, req_.method, path_, db_path_)) return Dropped{};
  if (auto key = key_and_share_answer(req_, path_, client_.value_or(""), conn_.get())) {
    (void)write_asset_response(out_, key->response.status, key->response.content_type, key->response.body,
                               key->response.extra_headers, key->gzip && accepts_gzip(req_.headers));
    return Dropped{};
  }
  if (auto companion = serve_companion_request(req_, conn_.get())) return *companion;
  if (auto open = open_auth_answer(conn_.get(), open_auth_request())) return std::move(*open);
  // A tunnel request skips this handler and falls through to the session step, which answers 401
  // if it is not signed in.
  if (req_.method == "POST" && path_ == "/api/auth/login" && !tunnel_)
    return login_answer(conn_.get(), req_.body, client_.value_or(""), auth_listener());
  if (req_.method == "POST" && path_ == "/api/auth/setup")
    return setup_answer(conn_.get(), db_path_, req_.body, req_.headers, client_, auth_listener());
  return {};
}

// Loads the session, then applies the tunnel limits, the CSRF check, the module switches and the
// rights, in that order. Past this step session_ is set and modules_ is filled.
Frame::Step Frame::signed_in_checks() {
  auto session = auth::load_session(conn_.get(), cookie_of(req_.headers), tunnel_ != nullptr);
  // This is a failed lookup, not a missing session; a visitor without one continues with session_
  // empty.
  if (!session) return Dropped{};
  session_ = std::move(*session);

  const AssetRequest asset{req_.method, req_.target, req_.headers, session_ ? &*session_ : nullptr, remote_,
                           db_path_};
  // Runs before the sign-in test with a null session pointer for visitors, so the asset code
  // decides what they may fetch.
  if (serve_embedded_asset(out_, asset)) return Dropped{};

  if (!session_) {
    if (req_.method == "GET" && path_ == "/self")
      return ApiResponse{"302 Found", "text/plain", "",
                         "Location: /login?return=%2Fself\r\nCache-Control: no-store\r\n"};
    return json_answer("401 Unauthorized", json_message(false, "請先登入"));
  }

  if (tunnel_) {
    // Exact paths, not prefixes: a new setting that must stay off the tunnel has to be added to
    // this list.
    for (std::string_view p : {"/api/notify/settings", "/api/lan", "/api/lan/save", "/api/lan/regenerate",
                               "/api/local-port", "/api/local-port/save"}) {
      if (path_ != p) continue;
      // Only a support session with the stored switch at "1" passes. A missing setting or a failed
      // read counts as off.
      const bool support_lan = session_->kind == auth::TokenKind::support &&
                               db::read_setting(conn_.get(), "support_lan").value_or(std::nullopt) == "1";
      if (!support_lan)
        return json_forbidden(p == "/api/notify/settings" ? "通知設定只能在內網操作" : "這項設定只能在內網操作");
    }
  }

  // Every request of vendor support through the tunnel is on record first.
  if (tunnel_ && session_->kind == auth::TokenKind::support && path_ != "/api/auth/me" &&
      !auth::write_audit(conn_.get(), session_->id, "support_request", audit_target(path_), "started"))
    return json_answer("503 Service Unavailable", json_message(false, "無法保存協助操作紀錄"));

  // Only POST is checked, so a route that changes state has to be a POST to get this protection.
  if (req_.method == "POST" && !auth::verify_csrf(*session_, header_value(req_.headers, "x-csrf-token")))
    return json_forbidden("驗證已失效，請重新整理頁面");

  // A module set carried by the session wins over the one stored in the database.
  if (session_->modules) {
    modules_ = *session_->modules;
  } else {
    auto loaded = db::load_feature_modules(conn_.get());
    if (!loaded) return db_error_response(std::unexpected(loaded.error()));
    modules_ = *loaded;
  }

  // A switched-off module drops its permission from the session, so for an
  // administrator its own message must come before the permission refusal it
  // would otherwise meet; an account left restricted keeps the plain refusal.
  if (session_->role != "restricted")
    if (auto off = module_off_message(modules_, req_.target)) return json_forbidden(*off);

  // Refused only when both tests fail: the legacy import rule can admit a request that the
  // session's rights alone would not. The refusal is sent even if its audit row cannot be written.
  if (!auth::restricted_path_allowed(*session_, req_.method, req_.target) &&
      !legacy_import_allowed(modules_.attendance, holds(session_->permissions, "people"), req_.method,
                             req_.target)) {
    (void)auth::write_audit(conn_.get(), session_->id, "permission_denied", audit_target(path_), "denied");
    return json_forbidden(session_->must_change_password ? "請先修改初始密碼後再繼續操作（首次登入需先變更密碼）"
                                                         : "需要管理者權限");
  }
  return {};
}

// After the session and rights admitted the request: only now may it wait for the
// request lock or make every other request re-open the database.
Frame::Step Frame::admitted() {
  lock_ = acquire_request_lock(req_.method, req_.target);
  if (req_.method == "POST" && is_exclusive_request_path(path_)) {
    // The order matters: give up this request's pooled connection, make the pool forget the path,
    // then open a private one. If opening fails neither connection is left, so the step must
    // return without touching conn_.get().
    conn_.pooled.reset();
    db::forget_pool_path(db_path_);
    auto fresh = db::open_database(db_path_);
    if (!fresh) return json_answer("503 Service Unavailable", json_message(false, kDbUnavailable));
    conn_.own.emplace(std::move(*fresh));
  }

  // Catches restricted accounts, which the earlier module check passes over so that they meet the
  // rights refusal first.
  if (auto off = module_off_message(modules_, req_.target)) return json_forbidden(*off);

  // The sign-in, account and audit routes write their own audit rows.
  if (path_.starts_with("/api/auth/")) {
    if (auto own = handle_auth_routes(api_request(), auth_listener())) return std::move(*own);
  }

  // The wizard routes are asked only if the site settings routes declined. An answer with an empty
  // status means there is nothing to write here.
  if (auto own = site_settings_routes(api_request()); own || (own = wizard_routes(api_request()))) {
    if (!own->status.empty()) answer(*own, accepts_gzip(req_.headers));
    return Dropped{};
  }

  if (auto hold = collection_hold_routes(api_request())) return std::move(*hold);

  // The row is stored before the file routes or the dispatch do any work, and a failed write ends
  // the request, so nothing from here on runs unrecorded. GET /api/params is included although it
  // is not a POST.
  if (req_.method == "POST" || path_ == "/api/params") {
    if (!auth::write_audit(conn_.get(), session_->id, "request", audit_target(req_.target), "started"))
      return json_answer("503 Service Unavailable", json_message(false, "無法保存操作紀錄，未執行操作"));
  }

  if (serve_file_routes(out_, api_request())) return Dropped{};

  if (session_->person_user_no) {
    if (auto gate = auth::self_service_feature_gate(conn_.get(), *session_, req_.method, path_))
      return json_answer("403 Forbidden", json_error(*gate));
  }
  return {};
}

// Built anew for each use, so it picks up the private connection once an exclusive POST has
// swapped it in. Needs a loaded session.
ApiRequest Frame::api_request() {
  return ApiRequest{db_path_,  req_.method,     path_,        query_of(req_.target), req_.target,
                    req_.body, req_.body_bytes, req_.headers, conn_.get(),           *session_,
                    modules_,  remote_,         client_};
}

ApiResponse Frame::dispatch() {
  // This read receives the pooled holder itself instead of a plain connection, hence the test that
  // one is held.
  if (req_.method == "GET" && path_ == "/api/rooms" && conn_.pooled && !conn_.own)
    return read_rooms_layout(db_path_, query_of(req_.target), conn_.pooled);
  auto answer = dispatch_api(api_request());
  ApiResponse r = answer ? std::move(*answer) : ApiResponse{"404 Not Found", "text/plain; charset=utf-8", "not found", {}};
  // The work is already done at this point, so a failed result row does not change the answer.
  if (req_.method == "POST")
    (void)auth::write_audit(conn_.get(), session_->id, "result", audit_target(req_.target),
                            audit_outcome(r.body));
  return r;
}

void Frame::run() {
  // Called while the request is still being read, before req_ and path_ are set, so it may use
  // only its arguments and the constructor's values.
  auto admit = [&](std::string_view method, std::string_view target, const Headers& headers) {
    return admit_large_body(db_path_, tunnel_ != nullptr, method, target, headers);
  };
  ReadOutcome read = read_request(out_, admit);
  if (read.kind == ReadOutcome::Kind::Dropped) return;
  if (read.kind == ReadOutcome::Kind::Answer) {
    (void)write_response(out_, read.answer);
    return;
  }
  req_ = std::move(read.request);
  path_ = path_of(req_.target);

  // The array order is the order of the checks. A step's own response is written as it is; only
  // the dispatched answer below may be compressed.
  for (auto step : {&Frame::pre_session_checks, &Frame::open_routes, &Frame::signed_in_checks, &Frame::admitted}) {
    Step s = (this->*step)();
    if (std::holds_alternative<Dropped>(s)) return;
    if (auto* r = std::get_if<ApiResponse>(&s)) {
      (void)write_response(out_, *r);
      return;
    }
  }
  answer(dispatch(), accepts_gzip(req_.headers));
}

}  // namespace

bool admit_large_body(const std::string& database_path, bool tunnel_with_host, std::string_view method,
                      std::string_view target, const Headers& headers) {
  // Uses a connection of its own that ends with this call, since the Frame has none yet. A failed
  // checkout, a failed lookup and a missing session all refuse the large body.
  auto conn = db::checkout_connection(database_path);
  if (!conn) return false;
  auto session = auth::session_lookup(conn->get(), cookie_of(headers), tunnel_with_host);
  return session && *session && auth::restricted_path_allowed(**session, method, target);
}

void handle_local_request(Stream& stream, const std::string& database_path, const StartupContext&) {
  Frame(stream, database_path, nullptr).run();
}

void handle_lan_request(Stream& stream, const std::string& database_path) {
  Frame(stream, database_path, nullptr, true).run();
}

void handle_tunnel_request(Stream& stream, const TunnelHosts& hosts, const std::string& database_path) {
  // Frame dereferences the host without testing it, so this guard has to stay ahead of the
  // constructor.
  if (!hosts.host || hosts.host->empty()) return;
  HstsStream hsts(stream);
  Frame(hsts, database_path, &hosts).run();
}

void run_new_local_listener(Listener listener, std::uint64_t generation) {
  // Linux limits a thread name to 15 characters plus the terminator; this one has 11.
  pthread_setname_np(pthread_self(), "http-accept");
  accept_connections(std::move(listener), server_database_path().value_or(std::string()), nullptr, generation,
                     handle_local_request);
}

}  // namespace veko::web
