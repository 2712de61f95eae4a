/*
 * Keeps two tables that a test fills through the setters and answer() reads whenever the HTTP peer
 * calls back; one mutex covers both, so answers can change while requests arrive. The rest is a
 * TLS listener that runs on its own thread. Its constructor prepares the certificate and the
 * listening port before it starts serve(), and its destructor stops and joins that thread before
 * releasing what the thread uses.
 */
#include "support/http/catalogue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace veko::test {

// The callback captures this. Since peer_ is the last member declared, the mutex and both maps
// exist before it and are destroyed after it.
StandInCatalogue::StandInCatalogue() : peer_([this](const PeerRequest& r) { return answer(r); }) {}

void StandInCatalogue::set_dataset(const std::string& id, const std::vector<CatalogueResourceEntry>& resources) {
  // Starting from an explicit array makes an empty resource list come out as [] and not null.
  nlohmann::json dist = nlohmann::json::array();
  for (const auto& r : resources)
    dist.push_back({{"resourceDescription", r.description},
                    {"resourceFormat", r.format},
                    {"resourceDownloadUrl", r.url}});
  // No lock is taken here because set_dataset_body() takes it, and a std::mutex must not be locked
  // twice by one thread.
  set_dataset_body(id, nlohmann::json{{"success", true}, {"result", {{"distribution", dist}}}}.dump());
}

void StandInCatalogue::set_dataset_body(const std::string& id, std::string body) {
  std::lock_guard lock(mu_);
  // The key is the whole request target, compared verbatim in answer(), so a request with a query
  // string does not match. Setting the same id again replaces the body.
  datasets_["/api/v2/rest/dataset/" + id] = std::move(body);
}

void StandInCatalogue::set_file(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  files_[path] = {std::move(bytes), std::move(content_type)};
}

PeerReply StandInCatalogue::answer(const PeerRequest& request) {
  std::lock_guard lock(mu_);
  if (request.method != "GET") return PeerReply::http(405, "{}");
  // Datasets are looked up first, so they win over a file set under the same path.
  if (auto it = datasets_.find(request.target); it != datasets_.end()) return PeerReply::http(200, it->second);
  if (auto it = files_.find(request.target); it != files_.end())
    return PeerReply::http(200, it->second.first, it->second.second);
  return PeerReply::http(404, R"({"success":false})");
}

struct UntrustedTlsPeer::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0};
  SSL_CTX* ctx = nullptr;
  std::thread thread;
};

namespace {

// A self-signed certificate for 127.0.0.1, valid for a day.
void load_self_signed(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdating the start by a minute means the certificate is already in force at the first
  // handshake.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so it has to come after them.
  X509_sign(cert, key, EVP_sha256());
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("self-signed certificate");
  // The context holds its own references to both objects; these calls drop the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

UntrustedTlsPeer::UntrustedTlsPeer() : state_(new State) {
  state_->ctx = SSL_CTX_new(TLS_server_method());
  load_self_signed(state_->ctx);
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one, which getsockname() then reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 8) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tls peer listen");
  state_->port = ntohs(addr.sin_port);
  // Started last, because serve() reads the context and the descriptor without a lock.
  state_->thread = std::thread([this] { serve(); });
}

UntrustedTlsPeer::~UntrustedTlsPeer() {
  state_->stop = true;
  state_->thread.join();
  ::close(state_->listen_fd);
  SSL_CTX_free(state_->ctx);
  delete state_;
}

std::string UntrustedTlsPeer::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

int UntrustedTlsPeer::handshakes() const { return state_->handshakes.load(); }

void UntrustedTlsPeer::serve() {
  while (!state_->stop) {
    pollfd p{state_->listen_fd, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stop.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time, so a client that sends nothing may hold a read for
    // five seconds at most.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(state_->ctx);
    SSL_set_fd(ssl, fd);
    // Counted before SSL_accept(), so a client that rejects the certificate is counted too.
    ++state_->handshakes;
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace veko::test
