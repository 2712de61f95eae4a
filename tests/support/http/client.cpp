/*
 * Sends a request over a plain loopback socket, collects bytes until the connection ends, and
 * splits them into status, headers and body. exchange() chains these steps: connect_loopback(),
 * send, read_all(), parse_raw_response(). Since the end of the answer is the end of the
 * connection, the server has to close it for a call to return.
 */
#include "support/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "web/http/text.h"

namespace veko::test {

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (web::iequals(n, name)) return v;
  // An absent header and an empty one look the same here; header_count() tells them apart.
  return {};
}

int RawResponse::header_count(std::string_view name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += web::iequals(n, name) ? 1 : 0;
  return count;
}

RawResponse parse_raw_response(std::string raw) {
  RawResponse r;
  r.raw = std::move(raw);
  const auto end = r.raw.find("\r\n\r\n");
  // Without a complete header block or the expected version, only raw is filled in.
  if (end == std::string::npos || !r.raw.starts_with("HTTP/1.1 ")) return r;
  std::string_view head(r.raw.data(), end);
  auto line_end = head.find("\r\n");
  // Nine characters are skipped, so "HTTP/1.1 200 OK" leaves "200 OK".
  r.status = std::string(head.substr(9, line_end - 9));
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(web::trim(line.substr(colon + 1))));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  }
  // The body is everything after the blank line, as received: chunked framing stays in it and
  // Content-Length is not compared.
  r.body = r.raw.substr(end + 4);
  return r;
}

web::Fd connect_loopback(std::uint16_t port, const std::string& from) {
  web::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  // Binding before connecting fixes the source address the server sees; port 0 leaves the source
  // port to the kernel.
  const auto local = web::SocketAddress::ipv4(from, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
    throw std::runtime_error("bind failed");
  const auto remote = web::SocketAddress::ipv4("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // An orderly close gives 0 and an error gives -1; both end the loop and keep what has already
    // arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RawResponse exchange(std::uint16_t port, std::string_view request, const ExchangeOptions& options) {
  web::Fd fd = connect_loopback(port, options.from);
  // The server may answer and close before reading everything; a failed send is fine.
  (void)web::send_all(fd.get(), request);
  // Closing just the sending side shows the server the end of input while the answer can still be
  // read.
  if (options.close_write) ::shutdown(fd.get(), SHUT_WR);
  return parse_raw_response(read_all(fd.get()));
}

std::string simple_request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::string_view extra_lines, std::string_view body) {
  // The extra lines are pasted in unchanged, so each must bring its own CRLF.
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}", method, target, port, extra_lines);
  if (!body.empty()) r += fmt::format("Content-Length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}

std::uint16_t free_loopback_port() {
  auto l = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  if (!l) throw std::runtime_error("no free port");
  return l->address().port();
}

}  // namespace veko::test
