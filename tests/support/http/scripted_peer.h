// A scripted HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests (official
// data sources, the cloud service, webhooks, cameras). Each request is read whole
// (head and Content-Length body), logged, and answered with the bytes the test's
// handler returns; one request per connection. Plain POSIX sockets: it shares no
// code with the client it tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veko::test {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;  // ASCII case ignored; "" if absent
};

struct PeerReply {
  std::string raw;                       // the exact bytes sent back
  std::chrono::milliseconds delay{0};    // wait before answering
  bool silent = false;                   // read the request, never answer, hold the line

  // A complete answer with Content-Length and "Connection: close".
  static PeerReply http(int status, std::string body,
                        std::string content_type = "application/json",
                        std::vector<std::pair<std::string, std::string>> extra = {});
};

class ScriptedPeer {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;

  enum class Loopback { v4, v6 };  // listen on 127.0.0.1 or on ::1

  explicit ScriptedPeer(Handler handler, Loopback on = Loopback::v4);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" or "http://[::1]:<port>"
  void set_handler(Handler handler);
  std::vector<PeerRequest> requests() const;  // every request so far, in order
  std::size_t request_count() const;

 private:
  void serve();
  void serve_one(int fd);

  int listen_fd_ = -1;
  Loopback on_ = Loopback::v4;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<PeerRequest> log_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

}  // namespace veko::test
