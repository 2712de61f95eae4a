/*
 * Performs one HTTP or HTTPS request through libcurl and returns the response or an Error with a
 * short code. http_request checks the scheme, pins the host name to addresses from the request's
 * own resolver if it has one, configures a fresh handle and runs it. The callbacks share one
 * Transfer, where they collect the response and note why they stopped; transfer_error reads those
 * notes before libcurl's code. The name table and connector are process-wide, guarded by
 * seam_mutex and copied out before use. resolve_host_name stands apart and is not called by
 * http_request.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace veko::platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to libcurl's allocator and must go back through curl_free.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Hold this mutex while touching name_table() or connector(), which return references to shared
// objects.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
NameResolver& name_table() {
  static NameResolver t;
  return t;
}
Connector& connector() {
  static Connector c;
  return c;
}
// Returns a copy so that the connector runs outside the lock and may itself install another one
// without deadlocking.
Connector current_connector() {
  std::lock_guard lock(seam_mutex());
  return connector();
}

bool is_ip_literal(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

std::optional<HostPort> url_host_port(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  // Takes ownership before the port is fetched, so the early return below does not leak the host
  // text.
  std::unique_ptr<char, CurlTextDeleter> host_owner(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> port_owner(port);
  HostPort out{host, port};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool allowed_scheme(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.size() > p.size() && ascii_iequal(url.substr(0, p.size()), p); };
  return starts("http://") || starts("https://");
}

// Lives on the stack of http_request for one transfer and borrows the request. The flags are
// needed because libcurl reports a stopped callback with a general code that does not say why.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool address_refused = false;
  bool sink_stopped = false;
  std::size_t received = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before the chunk is kept, and for sinks too. With a limit of 1000 and 600 bytes
  // received, a chunk of 500 is refused whole; a body of exactly 1000 passes.
  if (t->received + n > t->request->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (t->request->body_sink) {
    // Status and headers are already filled in, since libcurl delivers the head before the body.
    // With a sink, response.body stays empty.
    if (!t->request->body_sink(t->response.status, t->response.headers, std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // libcurl hands over one header line at a time without a terminating zero, hence the view with
  // an explicit length.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a 100 Continue head comes before the real one
    const auto sp = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200" both
    // give 200.
    t->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that closes the head ends up here.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::string address_text(const curl_sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (addr->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Tests lead a checked address elsewhere; the check above has already seen the original.
void apply_connector(curl_sockaddr* addr) {
  const Connector c = current_connector();
  if (!c) return;
  if (addr->family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr->addr);
    auto to = c(address_text(addr), ntohs(in->sin_port));
    // The replacement must be an address of the same family, because the socket address is
    // overwritten in place. Ports are in network byte order, hence ntohs and htons.
    if (to && inet_pton(AF_INET, to->first.c_str(), &in->sin_addr) == 1) in->sin_port = htons(to->second);
  } else if (addr->family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
    auto to = c(address_text(addr), ntohs(in6->sin6_port));
    if (to && inet_pton(AF_INET6, to->first.c_str(), &in6->sin6_addr) == 1) in6->sin6_port = htons(to->second);
  }
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // Judges the numeric address libcurl is about to connect to, after name resolution, so a
  // permitted name cannot lead to a refused address. libcurl may go on to another address of the
  // host, which is judged in turn.
  if (t->request->allow_address && !t->request->allow_address(address_text(addr))) {
    t->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  apply_connector(addr);
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The CURLOPT_RESOLVE entry that pins the URL's host name to the caller's addresses;
// none for an IP literal.
Result<std::optional<std::string>> pinned_addresses(const HttpRequest& request) {
  auto hp = url_host_port(request.url);
  if (!hp) return fail("網址格式無效", "connect");
  // A literal address needs no lookup; allow_address still sees it when the socket is opened.
  if (hp->host.empty() || is_ip_literal(hp->host)) return std::optional<std::string>{};
  auto addresses = request.resolver(hp->host, request.family);
  if (!addresses) return fail("io: " + addresses.error().message, "resolve");
  if (addresses->empty()) return fail(fmt::format("io: 無法解析主機名稱 {}", hp->host), "resolve");
  std::string entry = hp->host + ":" + hp->port + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& a = (*addresses)[i];
    if (i) entry += ",";
    entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
  }
  return std::optional<std::string>{entry};
}

void global_init_once() {
  static std::once_flag once;
  // Concurrent first requests wait here until libcurl is initialised, which must happen before a
  // handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// The flags come first because a stop by a callback would otherwise look like a plain connection
// failure. The detail buffer may be empty, and then libcurl's general text is used.
Error transfer_error(CURLcode rc, const Transfer& t, const char* detail) {
  const std::string why = detail && *detail ? detail : curl_easy_strerror(rc);
  if (t.too_large)
    return {fmt::format("回應內容超過上限（{} bytes）", t.request->max_body), "too_large"};
  if (t.address_refused) return {"目標位址不被允許", "address_refused"};
  if (t.sink_stopped) return {fmt::format("寫入失敗：{}", why), "sink"};
  if (rc == CURLE_OPERATION_TIMEDOUT) return {fmt::format("連線逾時：{}", why), "timeout"};
  if (is_tls_failure(rc)) return {fmt::format("安全連線失敗：{}", why), "tls"};
  return {fmt::format("連線失敗：{}", why), "connect"};
}

long ip_resolve(IpFamily f) {
  switch (f) {
    case IpFamily::v4: return CURL_IPRESOLVE_V4;
    case IpFamily::v6: return CURL_IPRESOLVE_V6;
    case IpFamily::any: break;
  }
  return CURL_IPRESOLVE_WHATEVER;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins, and names compare without regard to ASCII case. A missing header and an
  // empty one both give empty text.
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return {};
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  if (!allowed_scheme(request.url)) return fail("只支援 http 與 https 位址", "scheme");
  global_init_once();
  // Resolution counts against the one deadline of the request.
  const auto started = std::chrono::steady_clock::now();
  // libcurl keeps a pointer to this list without copying it, so it must live until the transfer
  // ends. The same holds for the header list below.
  List pinned;
  if (request.resolver) {
    VEKO_TRY_ASSIGN(auto entry, pinned_addresses(request));
    if (entry) pinned.reset(curl_slist_append(nullptr, entry->c_str()));
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto left = request.timeout - spent;
  // Of a 5000 ms limit with 1200 ms spent on names, 3800 ms remain. Zero must not reach libcurl,
  // which takes it as no limit.
  if (left <= std::chrono::milliseconds(0)) return fail("連線逾時：名稱解析用完時限", "timeout");
  Easy easy(curl_easy_init());
  if (!easy) return fail("無法建立連線", "connect");
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect could name a host that was not pinned above, so a 3xx answer goes back to the
  // caller as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(request.connect_timeout, left).count()));
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, ip_resolve(request.family));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  // The value 2 requires the certificate to name the requested host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  // Refuses a body whose announced length is over the limit before it is read; on_body catches
  // those that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds are needed, and 0 would switch the check off: 2500 ms becomes 2, and 500 ms is
    // raised to 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max<long>(1, static_cast<long>(request.stall_timeout.count() / 1000)));
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // Setting POSTFIELDS turns the request into a POST, so the method is named explicitly; a PUT,
    // or a GET with a body, keeps its verb.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The body is not copied and must stay alive during the transfer. Its size is given
    // separately, so zero bytes in it do not cut it short.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  List headers;
  // "Expect: 100-continue" would stall small posts to peers that never answer it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [k, v] : request.headers) {
    const std::string line = k + ": " + v;
    // The append returns the head of the same list. Without release(), reset would free the list
    // it has just been given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  // libcurl can stop on the announced length before on_body runs, so the flag is set here to
  // report the same too_large error.
  if (rc == CURLE_FILESIZE_EXCEEDED) t.too_large = true;
  if (rc != CURLE_OK) return fail(transfer_error(rc, t, detail));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Unless the caller asks for this, a 4xx or 5xx answer is a successful result with its body.
  if (request.reject_error_status && t.response.status >= 400 && t.response.status <= 599)
    return fail(fmt::format("http status: {}", t.response.status), "http_status");
  return std::move(t.response);
}

Result<std::vector<std::string>> resolve_host_name(const std::string& host, IpFamily family) {
  NameResolver table;
  {
    std::lock_guard lock(seam_mutex());
    table = name_table();
  }
  if (table) return table(host, family);
  addrinfo hints{};
  hints.ai_family = family == IpFamily::v4 ? AF_INET : family == IpFamily::v6 ? AF_INET6 : AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return fail(fmt::format("無法解析主機名稱 {}：{}", host, gai_strerror(rc)), "resolve");
  std::vector<std::string> out;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    // Duplicates are dropped and the system's order of preference is kept.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

// An empty function puts the system lookup back in use.
void set_test_name_table(NameResolver table) {
  std::lock_guard lock(seam_mutex());
  name_table() = std::move(table);
}

void set_test_connector(Connector c) {
  std::lock_guard lock(seam_mutex());
  connector() = std::move(c);
}

Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                              std::size_t max_body) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.max_body = max_body;
  return http_request(r);
}

}  // namespace veko::platform
