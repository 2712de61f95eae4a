// The branch host's outgoing connection to its head office: TCP with a connect
// limit, optionally TLS with the system's certificate authorities, the host name
// as server name and checked against the certificate.
// Thread-safety: one owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::branch {

class LinkSocket {
 public:
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Resolve errors carry code "resolve", connect errors code "connect".
  static Result<std::unique_ptr<LinkSocket>> open(const std::string& host, std::uint16_t port, bool tls,
                                                  std::chrono::milliseconds connect_timeout);
  Result<void> write_all(std::string_view bytes);
  // Bytes read within `wait`; empty when nothing came; code "eof" at the end of the stream.
  Result<std::string> read_some(std::chrono::milliseconds wait);

 private:
  LinkSocket() = default;
  int fd_ = -1;
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

}  // namespace veko::branch
