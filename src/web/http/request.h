// Reading one HTTP/1.1 request under fixed limits. RequestParser is a push state
// machine (request line → header lines → admission → body → done) with every limit
// passed in; read_request() drives it over a Stream with the head and body
// deadlines, asks the router's admission check before a large body and reserves
// the process-wide upload budget.
// Thread-safety: one parser per connection; the upload budget is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/response.h"
#include "web/http/stream.h"
#include "web/http/text.h"

namespace veko::web {

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;        // UTF-8 text (lossy); empty for the binary upload paths
  std::string body_bytes;  // the body unchanged
  bool large_body = false;
  SocketAddress peer;
  SocketAddress local;
};

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The body limit of a target (query included in the comparison).
std::uint64_t body_limit_for(std::string_view target);
bool is_binary_upload_path(std::string_view target);

struct RequestLimits {
  std::size_t max_request_line = 8192;  // line end included
  std::size_t max_header_line = 8192;
  std::size_t max_header_total = 16384;
  std::uint64_t large_body_threshold = kMiB;
  std::size_t body_chunk = 65536;
  std::size_t body_reserve_cap = kMiB;
  std::uint64_t (*body_limit)(std::string_view target) = body_limit_for;
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds head_time{10000};
  std::chrono::milliseconds head_wait{5000};
  std::chrono::milliseconds body_time{30000};
  std::chrono::milliseconds body_wait{5000};
  std::chrono::milliseconds large_body_time{600000};
  std::chrono::milliseconds large_body_wait{120000};
};

class RequestParser {
 public:
  enum class State { RequestLine, HeaderLine, Admission, Body, Done, Rejected, Dropped };

  explicit RequestParser(const RequestLimits& limits) : limits_(limits) {}

  // Consumes bytes until the state leaves RequestLine/HeaderLine/Body; returns how
  // many were used. Bytes after a finished request are not consumed.
  std::size_t feed(std::string_view data);
  // The peer closed the connection.
  void end_of_input();
  // The large body was admitted (state Admission → Body).
  void admit();

  State state() const { return state_; }
  bool head_done() const { return state_ >= State::Admission && state_ != State::Dropped; }
  std::uint64_t content_length() const { return content_length_; }
  std::uint64_t body_missing() const { return content_length_ - request_.body_bytes.size(); }
  // The refusal answer when state() is Rejected.
  const ApiResponse& rejection() const { return rejection_; }
  // Takes the request when state() is Done.
  HttpRequest take_request();
  HttpRequest& request() { return request_; }

 private:
  void finish_line();
  void request_line(std::string_view line);
  void header_line(std::string_view line);
  void head_complete();
  void reject(std::string_view status, std::string_view body);

  RequestLimits limits_;
  State state_ = State::RequestLine;
  std::string line_;
  std::size_t header_total_ = 0;
  std::uint64_t content_length_ = 0;
  HttpRequest request_;
  ApiResponse rejection_;
};

// Process-wide budget of large bodies in flight (640 MiB).
inline constexpr std::uint64_t kUploadBudget = 640 * kMiB;
bool reserve_upload_budget(std::uint64_t bytes);
void release_upload_budget(std::uint64_t bytes);

// Gives reserved upload bytes back when the request ends.
class UploadReservation {
 public:
  UploadReservation() = default;
  explicit UploadReservation(std::uint64_t bytes) : bytes_(bytes) {}
  UploadReservation(UploadReservation&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  UploadReservation& operator=(UploadReservation&& o) noexcept;
  ~UploadReservation();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// The router's check for a declared body above the large-body threshold.
using AdmitLargeBody =
    std::function<bool(std::string_view method, std::string_view target, const Headers& headers)>;

struct ReadOutcome {
  enum class Kind { Request, Answer, Dropped } kind = Kind::Dropped;
  HttpRequest request;        // Kind::Request
  ApiResponse answer;         // Kind::Answer: write it, then close
  UploadReservation reserved;  // held until the request has been answered
};

ReadOutcome read_request(Stream& stream, const AdmitLargeBody& admit, const RequestLimits& limits = {});

}  // namespace veko::web
