/*
 * Accepts connections on one thread and gives each its own worker, which reads a request, logs it,
 * asks the handler for a reply and sends the raw bytes. Handlers can therefore run at the same
 * time on several threads and must guard what they share. The mutex covers the handler, the log
 * and the adding of workers, and is not held while a handler runs. The stop flag is polled in the
 * waiting loops so that the destructor can join every thread.
 */
#include "support/http/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace veko::test {
namespace {

// The casts matter: std::tolower() is undefined for negative char values.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Other codes get a filler phrase: 418 becomes "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

// Appends what one recv() delivers. A timeout, an error and a closed connection all return false,
// and the timeout covers a single wait, not the whole request.
bool read_some(int fd, std::string& buf, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[16384];
  const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Takes the head without its closing blank line, so the last header has no line break and ends at
// npos.
bool parse_head(const std::string& head, PeerRequest& out) {
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  out.method = line.substr(0, sp1);
  // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4.
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = h.find(':');
    // Lines without a colon are skipped; repeated names are all kept in order, and header()
    // returns the first.
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(h.substr(0, colon), value);
  }
  return true;
}

}  // namespace

std::string PeerRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

PeerReply PeerReply::http(int status, std::string body, std::string content_type,
                          std::vector<std::pair<std::string, std::string>> extra) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  // An empty content type leaves the header out.
  if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : extra) raw += k + ": " + v + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  raw += body;
  return PeerReply{std::move(raw)};
}

// Binds to port 0, reads back the port the system chose, and starts the accept thread last, once
// the socket and handler are set.
ScriptedPeer::ScriptedPeer(Handler handler, Loopback on) : on_(on), handler_(std::move(handler)) {
  int one = 1;
  if (on == Loopback::v6) {
    listen_fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("scripted peer: cannot listen on ::1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  accept_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread goes first because it adds to workers_; after that the list can be walked
  // without the lock. A worker waiting for data may take up to 5 seconds to end.
  accept_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string ScriptedPeer::base_url() const {
  return (on_ == Loopback::v6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void ScriptedPeer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<PeerRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t ScriptedPeer::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

void ScriptedPeer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The worker owns fd and closes it whichever way serve_one() returns. Finished threads stay in
    // the list until the destructor joins them.
    workers_.emplace_back([this, fd] {
      serve_one(fd);
      ::close(fd);
    });
  }
}

void ScriptedPeer::serve_one(int fd) {
  std::string buf;
  std::size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (stop_ || !read_some(fd, buf, 5000)) return;
  }
  PeerRequest req;
  if (!parse_head(buf.substr(0, end), req)) return;
  const std::string length = req.header("Content-Length");
  const std::size_t want = length.empty() ? 0 : std::stoul(length);
  // Part of the body may have come with the head. If the client stops sending early, the shorter
  // body is still logged and answered.
  std::string body = buf.substr(end + 4);
  while (body.size() < want && !stop_ && read_some(fd, body, 5000)) {
  }
  req.body = body.substr(0, want);

  Handler handler;
  {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    // Copied so that it runs without the lock: it may call requests() or set_handler(), and a slow
    // one doesn't hold up other workers.
    handler = handler_;
  }
  const PeerReply reply = handler(req);
  if (reply.silent) {
    // Hold the connection open until the client gives up or the peer stops.
    std::string sink;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Incoming bytes are read and dropped; a failed read means the client has gone.
      if (::poll(&p, 1, 50) > 0 && !read_some(fd, sink, 0)) return;
    }
    return;
  }
  auto waited = std::chrono::milliseconds(0);
  // Waits in steps of 10 ms so that stopping cuts the delay short. It rounds up: 25 ms becomes 30.
  while (waited < reply.delay && !stop_) {
    ::poll(nullptr, 0, 10);
    waited += std::chrono::milliseconds(10);
  }
  std::size_t sent = 0;
  while (sent < reply.raw.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace veko::test
