// A raw-socket HTTP client for tests: sends exact bytes to a loopback listener and
// returns everything the server wrote until it closed the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/stream.h"

namespace veko::test {

struct RawResponse {
  std::string raw;          // every byte received
  std::string status;       // "200 OK" (empty when nothing came back)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (ASCII case ignored), or "".
  std::string header(std::string_view name) const;
  int header_count(std::string_view name) const;
};

RawResponse parse_raw_response(std::string raw);

// A connected client socket; `from` picks the local loopback address.
web::Fd connect_loopback(std::uint16_t port, const std::string& from = "127.0.0.1");

// Reads until the server closes.
std::string read_all(int fd);

struct ExchangeOptions {
  std::string from = "127.0.0.1";
  bool close_write = false;  // shut down the sending side after the request
};

RawResponse exchange(std::uint16_t port, std::string_view request, const ExchangeOptions& options = {});

// "GET /path HTTP/1.1" with Host "127.0.0.1:{port}" and the given extra lines.
std::string simple_request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::string_view extra_lines = {}, std::string_view body = {});

// A loopback port that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace veko::test
