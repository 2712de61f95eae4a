/*
 * Turns the bytes of a stream into one request, a ready refusal or a silent drop. read_request
 * passes each read to RequestParser::feed, which collects lines, and finish_line hands them to
 * request_line or header_line until head_complete chooses what follows the head. A body above the
 * threshold stops the parser in Admission until the callback agrees and its bytes are reserved
 * from the shared upload budget; only then does admit() let feed go on. The reservation travels
 * with the outcome and is given back when that is destroyed.
 */
#include "web/http/request.h"

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <memory>

#include "clock/clock.h"

namespace veko::web {

// Exact names match only without a query: "/api/jobs/create?x=1" falls through to 64 KiB. With the
// default threshold of 1 MiB, only targets whose limit is above that can reach Admission; for the
// others a longer body is already refused in head_complete.
std::uint64_t body_limit_for(std::string_view t) {
  if (t == "/api/legacy/backups/import" || t == "/api/legacy/backups/switch" ||
      t.starts_with("/api/legacy/folder/") || t.starts_with("/api/legacy/install/"))
    return 128 * kMiB;
  if (t == "/api/attendance/attachments") return 2 * kMiB;
  if (t == "/api/backups/attachments/import") return 512 * kMiB;
  if (t.starts_with("/api/attendance/workbench/")) return 16 * kMiB;
  if (t.starts_with("/api/people/import/")) return 32 * kMiB;
  for (std::string_view p : {"/api/users/batch-roveva", "/api/jobs/create", "/api/apply/person",
                             "/api/enroll/cards/preview", "/api/enroll/cards/apply", "/api/cameras/batch-import"})
    if (t == p) return kMiB;
  return 64 * 1024;
}

bool is_binary_upload_path(std::string_view t) {
  return t == "/api/legacy/backups/import" || t == "/api/legacy/backups/switch" ||
         t == "/api/attendance/attachments" || t == "/api/backups/attachments/import";
}

// Loops because one read may hold several header lines and the start of the body. Each pass
// handles one line or one piece of body, and a state that takes no bytes ends the loop.
std::size_t RequestParser::feed(std::string_view data) {
  std::size_t used = 0;
  while (used < data.size()) {
    if (state_ == State::RequestLine || state_ == State::HeaderLine) {
      const std::size_t limit = state_ == State::RequestLine ? limits_.max_request_line : limits_.max_header_line;
      const std::string_view rest = data.substr(used);
      const auto nl = rest.find('\n');
      std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
      // Takes at most one byte more than the limit, enough for finish_line to see that the line is
      // too long. line_ never holds more than the limit here, so the subtraction cannot wrap and
      // at least one byte is taken.
      take = std::min(take, limit + 1 - line_.size());
      line_.append(rest.substr(0, take));
      used += take;
      if (line_.size() > limit || line_.back() == '\n') finish_line();
    } else if (state_ == State::Body) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(body_missing(), data.size() - used));
      request_.body_bytes.append(data.substr(used, take));
      used += take;
      if (body_missing() == 0) state_ = State::Done;
    } else {
      break;
    }
  }
  // The text copy is made once the whole body is there, so a character split across two reads is
  // decoded in one piece.
  if (state_ == State::Done && !is_binary_upload_path(request_.target) && request_.body.empty())
    request_.body = utf8_lossy(request_.body_bytes);
  return used;
}

void RequestParser::end_of_input() {
  switch (state_) {
    case State::RequestLine:
    case State::HeaderLine:
      // Input that ends right after a complete header line counts as the end of the head, as if
      // the blank line had come. No input at all goes to finish_line and is refused as an invalid
      // request.
      if (state_ == State::HeaderLine && line_.empty()) {
        head_complete();
      } else {
        finish_line();  // a line without its line feed
      }
      break;
    case State::Body:
    case State::Admission:
      state_ = State::Dropped;
      break;
    default:
      break;
  }
}

void RequestParser::admit() {
  if (state_ != State::Admission) return;
  request_.large_body = true;
  state_ = State::Body;
}

HttpRequest RequestParser::take_request() { return std::move(request_); }

void RequestParser::reject(std::string_view status, std::string_view body) {
  rejection_ = text_answer(status, std::string(body));
  state_ = State::Rejected;
}

// Empties line_ for the next line before anything else. Text that is not valid UTF-8 drops the
// connection without an answer, while an overlong or unfinished line gets a refusal.
void RequestParser::finish_line() {
  std::string line = std::move(line_);
  line_.clear();
  if (!is_valid_utf8(line)) {
    state_ = State::Dropped;
    return;
  }
  const bool is_request_line = state_ == State::RequestLine;
  const std::size_t limit = is_request_line ? limits_.max_request_line : limits_.max_header_line;
  if (line.size() > limit || !line.ends_with('\n')) {
    if (is_request_line) {
      reject("400 Bad Request", "Invalid request");
    } else {
      reject("431 Request Header Fields Too Large", "Headers too large");
    }
    return;
  }
  if (is_request_line) {
    request_line(line);
  } else {
    header_line(line);
  }
}

// Keeps the first two words and ignores the rest, the protocol version included. A missing word
// leaves the default, so a blank line reads as GET of "/".
void RequestParser::request_line(std::string_view line) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  std::string_view words[2];
  for (auto& w : words) {
    const auto b = line.find_first_not_of(blanks);
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    const auto e = line.find_first_of(blanks);
    w = line.substr(0, e);
    line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  }
  if (!words[0].empty()) request_.method = std::string(words[0]);
  if (!words[1].empty()) request_.target = std::string(words[1]);
  state_ = State::HeaderLine;
}

void RequestParser::header_line(std::string_view line) {
  if (line == "\r\n" || line == "\n") {
    head_complete();
    return;
  }
  // Counts line ends too, but neither the request line nor the closing blank line.
  header_total_ += line.size();
  if (header_total_ > limits_.max_header_total) {
    reject("431 Request Header Fields Too Large", "Headers too large");
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    reject("400 Bad Request", "Invalid header");
    return;
  }
  std::string name = ascii_lower(trim(line.substr(0, colon)));
  // Names are stored in lower case, which head_complete relies on for its lookups. "Host" and
  // "host" are therefore the same name, and the second one is refused.
  if (!request_.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1)))).second)
    reject("400 Bad Request", "Duplicate header");
}

// A decimal number with an optional leading "+".
static std::optional<std::uint64_t> parse_length(std::string_view v) {
  // from_chars accepts no plus sign itself. After one is removed, "+5" gives 5, while "++5", "-5"
  // and "5x" give nothing.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Chooses the state after the head from the headers alone. A body is measured by Content-Length
// only, so any Transfer-Encoding is refused. A length that cannot be parsed gets the same 413 as
// one over the limit.
void RequestParser::head_complete() {
  if (request_.headers.contains("transfer-encoding")) {
    reject("400 Bad Request", "Unsupported transfer encoding");
    return;
  }
  auto it = request_.headers.find("content-length");
  if (it == request_.headers.end()) {
    state_ = State::Done;
    return;
  }
  const auto length = parse_length(it->second);
  if (!length || *length > limits_.body_limit(request_.target)) {
    reject("413 Content Too Large", "Body too large");
    return;
  }
  content_length_ = *length;
  // The cap keeps a large declared length from claiming that much memory before the bytes arrive.
  request_.body_bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits_.body_reserve_cap)));
  // A length equal to the threshold still goes straight to Body; one byte more needs admission.
  if (*length > limits_.large_body_threshold) {
    state_ = State::Admission;
  } else {
    // Length 0 is finished at once, since in Body the reader would wait for bytes that never come.
    state_ = *length == 0 ? State::Done : State::Body;
  }
}

namespace {

std::atomic<std::uint64_t> upload_budget{0};

// One read that honours both the overall deadline and the longest single wait.
Result<std::size_t> deadline_read(Stream& s, std::span<char> buf, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds max_wait) {
  const auto now = clock().steady_now();
  if (now >= deadline) return fail("request deadline", std::string(kTimeout));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  // With 3 s left and a longest wait of 5 s the read waits 3 s; with 8 s left, 5 s. The cast turns
  // a rest below one millisecond into 0, which is raised to 1.
  return s.read_some(buf, std::max(std::chrono::milliseconds(1), std::min(left, max_wait)));
}

ReadOutcome answer(ApiResponse r) {
  ReadOutcome out;
  out.kind = ReadOutcome::Kind::Answer;
  out.answer = std::move(r);
  return out;
}

}  // namespace

bool reserve_upload_budget(std::uint64_t bytes) {
  std::uint64_t cur = upload_budget.load();
  while (true) {
    // Compares by subtraction so that no sum can overflow; the first test keeps the subtraction
    // from wrapping. With 512 MiB held, 128 MiB still fits exactly and one byte more does not.
    if (bytes > kUploadBudget || cur > kUploadBudget - bytes) return false;
    // A failed exchange loads the current total into cur, so the next pass tests the limit again.
    if (upload_budget.compare_exchange_weak(cur, cur + bytes)) return true;
  }
}

void release_upload_budget(std::uint64_t bytes) { upload_budget.fetch_sub(bytes); }

UploadReservation& UploadReservation::operator=(UploadReservation&& o) noexcept {
  // Without this test a self-assignment would give the bytes back here and again in the
  // destructor.
  if (this != &o) {
    if (bytes_) release_upload_budget(bytes_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

UploadReservation::~UploadReservation() {
  if (bytes_) release_upload_budget(bytes_);
}

ReadOutcome read_request(Stream& stream, const AdmitLargeBody& admit, const RequestLimits& limits) {
  using State = RequestParser::State;
  ReadOutcome out;
  if (!stream.set_timeouts(limits.io_timeout, limits.io_timeout)) return out;
  RequestParser parser(limits);
  parser.request().peer = stream.peer();
  parser.request().local = stream.local();

  // Left uninitialised: only what a read filled is looked at.
  std::array<char, 8192> head;
  std::string_view pending;
  auto deadline = clock().steady_now() + limits.head_time;
  while (parser.state() == State::RequestLine || parser.state() == State::HeaderLine) {
    auto n = deadline_read(stream, std::span(head.data(), head.size()), deadline, limits.head_wait);
    if (!n) return out;
    if (*n == 0) {
      parser.end_of_input();
      break;
    }
    const std::string_view got(head.data(), *n);
    // pending points into head, which must stay unchanged until the bytes are fed below. Bytes of
    // the body are left over only when feed stopped at Admission; a small body is consumed in the
    // same call as its head.
    pending = got.substr(parser.feed(got));
  }
  if (parser.state() == State::Rejected) return answer(parser.rejection());
  if (parser.state() == State::Dropped) return out;

  if (parser.state() == State::Admission) {
    const HttpRequest& r = parser.request();
    // Asked before the budget is touched, so a refused caller takes no share of it. Without a
    // callback every large body is refused.
    if (!admit || !admit(r.method, r.target, r.headers)) {
      auto a = json_answer("401 Unauthorized", json_message(false, "請先登入，並確認帳號有這項功能的權限"));
      a.extra_headers = "Connection: close\r\n";
      return answer(std::move(a));
    }
    if (!reserve_upload_budget(parser.content_length())) {
      auto a = json_answer("503 Service Unavailable", json_message(false, "目前有其他大型檔案正在上傳，請稍後再試"));
      a.extra_headers = "Connection: close\r\n";
      return answer(std::move(a));
    }
    // The constructor only records the amount, so it must follow a successful reserve. Later
    // failures return a fresh outcome, and destroying this one gives the bytes back.
    out.reserved = UploadReservation(parser.content_length());
    parser.admit();
  }

  const bool large = parser.request().large_body;
  // The body gets its own deadline, counted from here and not from the start of the head.
  deadline = clock().steady_now() + (large ? limits.large_body_time : limits.body_time);
  const auto wait = large ? limits.large_body_wait : limits.body_wait;
  if (parser.state() == State::Body && !pending.empty()) parser.feed(pending);
  std::unique_ptr<char[]> chunk;
  if (parser.state() == State::Body)
    chunk = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(parser.body_missing(), limits.body_chunk)));
  while (parser.state() == State::Body) {
    // Never asks for more than is missing, so nothing past the body is read. The missing count
    // only falls, so this also never exceeds the size chunk was given.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(parser.body_missing(), limits.body_chunk));
    auto n = deadline_read(stream, std::span(chunk.get(), want), deadline, wait);
    // An error, a timeout or a close in mid-body drops the request without an answer.
    if (!n || *n == 0) return ReadOutcome{};
    parser.feed(std::string_view(chunk.get(), *n));
  }
  if (parser.state() != State::Done) return ReadOutcome{};

  out.kind = ReadOutcome::Kind::Request;
  out.request = parser.take_request();
  if (out.request.target.starts_with("/api/legacy/backups/"))
    (void)stream.set_timeouts(std::chrono::seconds(120), std::chrono::seconds(120));
  return out;
}

}  // namespace veko::web
