// GET /api/health over LAN HTTPS against the local HTTP listener of the same
// server (one process, one database): 64 concurrent clients, one request per
// connection, every TLS connection a full handshake. Then full handshakes alone,
// one after another, against this listener and against `openssl s_server` on the
// same certificate. Prints requests/s, p99 and the ratios.
// Usage: lan_https [requests] [clients] [handshakes]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "lan/certificates.h"
#include "support/http/background.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "load.h"
#include "web/http/lan_https.h"
#include "web/middleware/router.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

using bench::LoadResult;
using bench::run_load;

// TLS client that trusts the one given CA. Threads may share an instance: exchange makes its own
// socket and SSL object on each call, and only the context, which OpenSSL lets threads share, is
// common to them.
struct TlsClient {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  explicit TlsClient(const std::string& ca_der) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this local one.
    const auto* p = reinterpret_cast<const unsigned char*>(ca_der.data());
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    // The store takes its own reference to the certificate, which is why the local one is released
    // straight after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    X509_free(ca);
    // With peer verification on, a chain that does not lead to the given CA makes SSL_connect
    // fail, so a wrong certificate shows up as a failure and not as a fast handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Every connection does the full handshake.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  // Handshake, then the request (if any) and the whole answer.
  bool exchange(std::uint16_t port, const std::string& request, std::string_view expect) const {
    // The socket is declared before the SSL object and so outlives it. SSL_set_fd does not take
    // ownership; closing stays with fd.
    web::Fd fd = test::connect_loopback(port);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    // The certificate is checked for this name although the connection goes to the loopback
    // address, so the server certificate must carry "localhost".
    SSL_set1_host(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
      // OpenSSL keeps its error queue per thread, and one thread runs many exchanges, so entries
      // are dropped before the next one.
      ERR_clear_error();
      return false;
    }
    // An empty request means a handshake-only measurement: expect is not looked at, and
    // SSL_shutdown sends the closing alert without waiting for the peer's.
    if (request.empty()) {
      SSL_shutdown(ssl.get());
      return true;
    }
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buf[16384];
    // The loop ends on a closed connection and on a read error alike. The verdict therefore rests
    // on how the collected text starts, and the server has to close after its answer for the loop
    // to finish.
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ERR_clear_error();
    return reply.starts_with(expect);
  }
};

bool wait_listening(std::uint16_t port) {
  // Up to 500 attempts, 10 ms apart, so about five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    try {
      web::Fd fd = test::connect_loopback(port);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

// The unit is a parameter because requests and handshakes share this layout; callers pad it to
// five characters to keep the columns aligned.
void print(const char* name, const LoadResult& r, const char* unit) {
  fmt::print("{:<26} {:>9.0f} {}   p50 {:>7.2f} ms   p99 {:>7.2f} ms   failures {}\n", name, r.per_second, unit,
             r.p50_ms, r.p99_ms, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  const int handshakes = argc > 3 ? std::atoi(argv[3]) : 500;
  ::setenv("VEKO_ROVEVA_HEADLESS", "0", 1);
  ::signal(SIGPIPE, SIG_IGN);

  // The listeners run in this process, so SIGPIPE is ignored before they start: a write to a
  // connection the other side has closed would otherwise end the whole benchmark.
  test::TestServer local;
  const std::string db = local.database_path();
  const std::uint16_t lan_port = test::free_loopback_port();
  {
    // The settings are stored and this connection is closed at the end of the block, before the
    // pass below is given the database path.
    auto c = db::open_database(db);
    if (!c || !db::write_setting(*c, "lan_https_enabled", "1") ||
        !db::write_setting(*c, "lan_https_port", std::to_string(lan_port))) {
      fmt::print(stderr, "database setup failed\n");
      return 1;
    }
  }
  // The status is checked right after this pass, so the listener has to be up by the time it
  // returns.
  web::lan_server_pass(db, web::handle_lan_request, web::LanServerOptions{"127.0.0.1"});
  if (!web::lan_listener_status().running) {
    fmt::print(stderr, "LAN listener did not start: {}\n", web::lan_listener_status().last_error);
    return 1;
  }
  const std::string folder = lan::lan_cert_folder(db);
  // Read only after the listener is known to be running; this CA is what every client connection
  // below is verified against.
  const std::string ca = lan::read_lan_cert_file(folder, "ca.der").value_or("");
  const TlsClient tls(ca);

  const std::string local_request =
      fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", local.port());
  const std::string lan_request = fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", lan_port);

  fmt::print("GET /api/health, {} requests, {} concurrent clients, one request per connection\n", requests, clients);
  (void)run_load(requests / 10, clients, [&] { return bench::plain_get_ok(local.port(), local_request); });
  (void)run_load(requests / 10, clients, [&] { return tls.exchange(lan_port, lan_request, "HTTP/1.1 200"); });
  // The two loads run one after the other, so they do not compete for the processor. Both had a
  // warm-up of a tenth of the requests, 400 for the default 4000.
  const LoadResult plain = run_load(requests, clients, [&] { return bench::plain_get_ok(local.port(), local_request); });
  const LoadResult https =
      run_load(requests, clients, [&] { return tls.exchange(lan_port, lan_request, "HTTP/1.1 200"); });
  print("local HTTP", plain, "req/s");
  print("LAN HTTPS", https, "req/s");
  fmt::print("ratio                      throughput {:.2f}x of local HTTP, p99 {:.2f}x of local HTTP\n\n",
             https.per_second / plain.per_second, plain.p99_ms > 0 ? https.p99_ms / plain.p99_ms : 0.0);

  // The same certificate, key and chain for openssl s_server.
  const std::string cmd = fmt::format(
      "cd '{0}' && openssl x509 -inform der -in server.der -out b-server.pem && "
      "openssl x509 -inform der -in ca.der -out b-ca.pem && openssl pkey -inform der -in server-key.der -out b-key.pem",
      folder);
  // The commands are chained with &&, so the first failure gives a nonzero status. The PEM copies
  // have names of their own beside the DER files, which stay as they are.
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "could not convert the certificate files\n");
    return 1;
  }
  const std::uint16_t s_port = test::free_loopback_port();
  // s_server exits after -naccept connections, so the limit must exceed the probe, the warm-up and
  // the measured run: with 500 handshakes that is 1 + 50 + 500 = 551 against a limit of 1100.
  test::BackgroundProcess s_server({"/usr/bin/openssl", "s_server", "-quiet", "-naccept", std::to_string(handshakes * 2 + 100),
                                    "-accept", fmt::format("127.0.0.1:{}", s_port), "-cert", folder + "/b-server.pem",
                                    "-key", folder + "/b-key.pem", "-cert_chain", folder + "/b-ca.pem",
                                    "-no_ticket"});
  if (!wait_listening(s_port)) {
    fmt::print(stderr, "openssl s_server did not start\n");
    return 1;
  }
  fmt::print("full TLS handshakes, {} one after another\n", handshakes);
  (void)run_load(handshakes / 10, 1, [&] { return tls.exchange(s_port, "", ""); });
  // This listener needs no second warm-up, having just served the HTTPS load. With a single client
  // thread the rate reflects the time of one handshake, not parallel capacity.
  const LoadResult ours = run_load(handshakes, 1, [&] { return tls.exchange(lan_port, "", ""); });
  const LoadResult theirs = run_load(handshakes, 1, [&] { return tls.exchange(s_port, "", ""); });
  print("LAN HTTPS listener", ours, "hs/s ");
  print("openssl s_server", theirs, "hs/s ");
  fmt::print("ratio                      handshakes {:.2f}x of openssl s_server, p99 {:.2f}x\n",
             ours.per_second / theirs.per_second, theirs.p99_ms > 0 ? ours.p99_ms / theirs.p99_ms : 0.0);

  // The setting is turned off and the pass run again, so the LAN listener is dealt with while the
  // test server and its database still exist.
  auto c = db::open_database(db);
  if (c) (void)db::write_setting(*c, "lan_https_enabled", "0");
  web::lan_server_pass(db, web::handle_lan_request, web::LanServerOptions{"127.0.0.1"});
  return plain.failures + https.failures + ours.failures + theirs.failures == 0 ? 0 : 1;
}
