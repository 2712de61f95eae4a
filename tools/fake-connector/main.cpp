// veko-fake-connector tunnel run
//
// Environment: TUNNEL_TOKEN "fake:{public port}:{listener port}", TUNNEL_METRICS
// "127.0.0.1:{port}". On the metrics port GET /ready answers 200 and GET /quit
// makes the program exit with status 3. Every connection to the public port is
// carried byte for byte to the listener port, both on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Binds to loopback only. Failure ends the whole program with status 2, so callers need not check
// the result.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted program bind the port while old connections are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return fd;
}

// Returns -1 on failure instead of exiting, so main can drop one client and go on accepting.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides have finished sending.
void carry(int client, int target) {
  // This function owns both sockets and closes them at the end. The pair is indexed so that 1 - i
  // is the opposite side of i.
  pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  while (open[0] || open[1]) {
    if (::poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll reports POLLHUP and POLLERR without being asked; reading then yields any remaining
      // data, end of file or the error.
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      const int other = p[1 - i].fd;
      if (n <= 0) {
        open[i] = false;
        p[i].fd = -1;
        ::shutdown(other, SHUT_WR);
        continue;
      }
      // A write may take only part of the buffer: if 10000 of 16384 bytes go out, the next round
      // sends the other 6384.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(other, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) {
          // The break leaves only the write loop; clearing both flags is what ends the outer one.
          open[0] = open[1] = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(client);
  ::close(target);
}

void answer(int fd, const char* status, const char* body) {
  std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(std::strlen(body)) +
                  "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, r.data(), r.size());
}

void serve_metrics(int listener) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(c, buf, sizeof buf - 1);
    // A failed or empty read gives an empty string, which falls through to the 404 answer.
    const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Only the start of the request is compared, so a path such as /quit?x matches too.
    if (head.starts_with("GET /quit")) {
      answer(c, "200 OK", "bye");
      ::close(c);
      // Ends the process at once from this thread, without static destructors or exit handlers,
      // even while carry threads run. The reply must therefore be sent before it.
      std::_Exit(3);
    }
    if (head.starts_with("GET /ready")) answer(c, "200 OK", "{\"status\":200}");
    else answer(c, "404 Not Found", "");
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "tunnel" || std::string(argv[2]) != "run") return 2;
  const char* token = std::getenv("TUNNEL_TOKEN");
  const char* metrics = std::getenv("TUNNEL_METRICS");
  int public_port = 0, target_port = 0, metrics_port = 0;
  // "fake:8080:9000" gives public port 8080 and target port 9000; fewer than two numbers ends with
  // status 2.
  if (!token || std::sscanf(token, "fake:%d:%d", &public_port, &target_port) != 2) return 2;
  if (!metrics || std::sscanf(metrics, "127.0.0.1:%d", &metrics_port) != 1) return 2;
  const int metrics_fd = listen_on(metrics_port);
  // Both ports listen before the metrics thread starts, so once /ready answers, the public port
  // already takes connections.
  const int public_fd = listen_on(public_port);
  std::thread(serve_metrics, metrics_fd).detach();
  for (;;) {
    const int c = ::accept4(public_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int t = connect_to(target_port);
    if (t < 0) {
      ::close(c);
      continue;
    }
    // Each client gets its own detached thread, which takes over both descriptors; they must not
    // be used here afterwards.
    std::thread(carry, c, t).detach();
  }
}
