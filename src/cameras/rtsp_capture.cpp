/*
 * Fetches one H.264 key frame from an RTSP camera over a single TCP socket and returns it as a
 * JPEG with the elapsed time. The conversation runs in a fixed order, DESCRIBE, SETUP, PLAY, then
 * TEARDOWN, since the SDP from DESCRIBE names the track for SETUP and the session from SETUP is
 * needed by PLAY. One connection object carries the buffer, the deadline, the sequence number and
 * the login state through these steps, so replies and video packets are cut from the same byte
 * stream. Once PLAY succeeds, interleaved packets go to an assembler until it yields a picture or
 * a limit is reached.
 */
#include "cameras/rtsp_capture.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cameras/camera_registry.h"
#include "cameras/h264_frame.h"
#include "cameras/http_auth.h"
#include "cameras/http_capture.h"
#include "core/base64.h"
#include "core/text_units.h"

namespace veko::cameras {
namespace {

using Clock = std::chrono::steady_clock;
// Caps on what a camera can make us buffer: a header block, the body of a reply, and the body of a
// message met between video packets.
constexpr std::size_t kMaxHeader = 16'384, kMaxBody = 262'144, kMaxStreamBody = 65'536;
constexpr std::string_view kNoKeyFrame =
    "未在 RTSP 串流中取得有效的 H.264 關鍵幀（IDR），請確認攝影機編碼為 H.264";

// Changes ASCII letters only, so the length stays the same and an offset found in the lowered copy
// also fits the original text; the header and SDP parsing below rely on that.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole view must be a number from 0 to 255: "96" gives 96, while "", "256" and "9x" give
// nothing.
std::optional<int> byte_number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > 255) return std::nullopt;
  return v;
}

// Splits on runs of blanks and tabs without making empty words. The results are views into the
// argument, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const auto start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct Response {
  std::uint16_t status = 0;
  std::string session, content_base, transport, body;
  // Kept as a list because a camera may offer Basic and Digest in separate headers, and the choice
  // needs to see them together.
  std::vector<std::string> www_authenticate;
};

// Tells the overall deadline apart from other failures, so that callers can word their messages; a
// socket timeout before the deadline counts as error.
enum class ReadEnd { ok, deadline, eof, error };

// Owns the socket and closes it on destruction, hence no copies. Received bytes wait in buf_, with
// those before consumed_ already used; whatever one reader leaves over is there for the next, such
// as video packets that arrive right behind the PLAY reply.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Clock::time_point deadline() const { return deadline_; }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  Result<void> send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may accept only part of the bytes, so the loop drops what went out and goes on.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
      // the process.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return fail(fmt::format("傳送 RTSP 指令失敗：{}", std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Makes at least one more byte available.
  ReadEnd fill() {
    if (Clock::now() >= deadline_) return ReadEnd::deadline;
    // Used bytes are dropped only when nothing is pending or more than 4096 have piled up, which
    // avoids moving the buffer for every small read.
    if (consumed_ > 0 && (consumed_ == buf_.size() || consumed_ > 4096)) {
      buf_.erase(0, consumed_);
      consumed_ = 0;
    }
    char block[4096];
    const auto n = ::recv(fd_, block, sizeof block, 0);
    if (n == 0) return ReadEnd::eof;
    if (n < 0) {
      error_ = std::strerror(errno);
      // recv also fails when its socket timeout runs out, so the clock decides whether this is
      // reported as the deadline or as an error.
      return Clock::now() >= deadline_ ? ReadEnd::deadline : ReadEnd::error;
    }
    buf_.append(block, static_cast<std::size_t>(n));
    return ReadEnd::ok;
  }
  // The view points into buf_ and is invalid after fill(), which may erase or reallocate; fetch it
  // again after each fill.
  std::string_view pending() const { return std::string_view(buf_).substr(consumed_); }
  void consume(std::size_t n) { consumed_ += n; }
  // Exactly n bytes, or how the reading ended.
  ReadEnd take(std::size_t n, std::string& out) {
    // If reading ends early, the bytes gathered so far stay pending and out is left untouched.
    while (pending().size() < n)
      if (auto e = fill(); e != ReadEnd::ok) return e;
    out.assign(pending().substr(0, n));
    consume(n);
    return ReadEnd::ok;
  }
  const std::string& error() const { return error_; }

  std::uint32_t cseq = 0;
  // Login state for the whole connection: none until the camera sends a challenge, then reused so
  // that later requests carry credentials at once.
  AuthChoice::Kind auth = AuthChoice::Kind::none;
  std::string basic, challenge;
  // Digest request counter for the current challenge; it restarts at 0 with a new challenge, so
  // the first request under it uses 1.
  std::uint32_t nc = 0;
  // Set once an Authorization header has gone out and never cleared. After that, a 401 means the
  // login was refused unless the camera calls the challenge stale.
  bool sent_auth = false;

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  std::size_t consumed_ = 0;
  std::string error_;
};

// Opens a blocking socket with timeouts and hands the descriptor to the caller, who must close it.
// The connect itself is done non-blocking, because a blocking one could wait far longer than the
// test shot may take.
Result<int> connect_to(const CameraUrl& url) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, url.ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET, a4->sin_port = htons(url.port), len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, url.ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6, a6->sin6_port = htons(url.port), len = sizeof(sockaddr_in6), family = AF_INET6;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("無法連線 RTSP 攝影機：{}", std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    // Waits at most 1.5 seconds. Becoming writable only means the attempt has ended, so SO_ERROR
    // is read to learn whether it succeeded.
    if (::poll(&p, 1, 1500) != 1) err = ETIMEDOUT;
    else (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    rc = err == 0 ? 0 : -1;
    // Puts the result into errno so that immediate and delayed failures share the error path
    // below.
    errno = err;
  }
  if (rc != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail(fmt::format("無法連線 RTSP 攝影機：{}", why));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // 2.5 seconds for each receive or send. These limits act on blocking calls, which is why
  // O_NONBLOCK was cleared above; a receive begun just before the deadline can overrun it by about
  // this much.
  timeval tv{2, 500'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Writes one request with the next CSeq and the current login. A digest depends on method and URL,
// so the header is computed anew for each request, and the URL hashed is the same one sent in the
// request line.
Result<void> send_request(Connection& c, std::string_view method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& extra, const CaptureRequest& r) {
  std::string text = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: ReriZedodo/1.0\r\n", method, url, ++c.cseq);
  if (c.auth == AuthChoice::Kind::basic) {
    text += fmt::format("Authorization: {}\r\n", c.basic);
    c.sent_auth = true;
  } else if (c.auth == AuthChoice::Kind::digest) {
    // Stops at the maximum instead of wrapping round to 0.
    if (c.nc < UINT32_MAX) ++c.nc;
    if (auto h = digest_authorization(c.challenge, method, url, r.username, r.password, c.nc)) {
      text += fmt::format("Authorization: {}\r\n", *h);
      c.sent_auth = true;
    }
  }
  for (const auto& [k, v] : extra) text += fmt::format("{}: {}\r\n", k, v);
  text += "\r\n";
  return c.send(text);
}

// Reads one reply, header block first and then the body announced by Content-Length. Bytes after
// it stay pending for the next reader.
Result<Response> read_response(Connection& c) {
  std::size_t end;
  while ((end = c.pending().find("\r\n\r\n")) == std::string_view::npos) {
    if (c.pending().size() > kMaxHeader) return fail("RTSP 回應標頭過大");
    switch (c.fill()) {
      case ReadEnd::ok: break;
      case ReadEnd::deadline: return fail("RTSP 回應逾時");
      case ReadEnd::eof: return fail("RTSP 攝影機在回應完成前關閉連線");
      case ReadEnd::error: return fail(fmt::format("讀取 RTSP 資料逾時或失敗：{}", c.error()));
    }
  }
  // An own copy: the views parsed below point into it, and reading the body later may move the
  // connection's buffer.
  const std::string head = utf8_lossy(c.pending().substr(0, end));
  c.consume(end + 4);
  std::string_view rest = head;
  const auto nl = rest.find("\r\n");
  // "RTSP/1.0 200 OK" splits into three words, and the second gives status 200.
  const auto first = words(rest.substr(0, nl));
  if (first.empty()) return fail("RTSP 回應格式無效");
  if (!first[0].starts_with("RTSP/")) return fail("攝影機未回傳有效的 RTSP 回應");
  Response resp;
  unsigned status = 0;
  if (first.size() < 2 || std::from_chars(first[1].data(), first[1].data() + first[1].size(), status).ptr !=
                              first[1].data() + first[1].size() || status > 65535)
    return fail("RTSP 狀態碼無效");
  resp.status = static_cast<std::uint16_t>(status);
  std::size_t content_length = 0;
  // pos stands on the line break before each header, so the text starts at pos + 2. The blank line
  // was cut off with the terminator, so the last header is the one with no further break.
  for (auto pos = nl; pos != std::string_view::npos;) {
    const auto next = rest.find("\r\n", pos + 2);
    const auto line = rest.substr(pos + 2, next == std::string_view::npos ? rest.npos : next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = lower(trim_space(line.substr(0, colon)));
    const std::string value(trim_space(line.substr(colon + 1)));
    if (name == "content-length") {
      // An unreadable length counts as no body.
      if (std::from_chars(value.data(), value.data() + value.size(), content_length).ptr != value.data() + value.size())
        content_length = 0;
    } else if (name == "content-base") {
      resp.content_base = value;
    } else if (name == "session") {
      // Only the identifier is sent back later: "1234;timeout=60" is stored as "1234".
      resp.session = std::string(trim_space(std::string_view(value).substr(0, value.find(';'))));
    } else if (name == "transport") {
      resp.transport = value;
    } else if (name == "www-authenticate") {
      resp.www_authenticate.push_back(value);
    }
  }
  if (content_length > 0) {
    std::string body;
    switch (c.take(std::min(content_length, kMaxBody), body)) {
      case ReadEnd::ok: break;
      case ReadEnd::deadline: return fail("等待 RTSP 串流關鍵幀逾時");
      case ReadEnd::eof: return fail("RTSP 串流資料未完成即斷線");
      case ReadEnd::error: return fail(fmt::format("讀取 RTSP 資料逾時或失敗：{}", c.error()));
    }
    resp.body = utf8_lossy(body);
  }
  return resp;
}

// Blanks are removed first, so "stale = TRUE" matches as well. Stale means the nonce has expired,
// not that the password is wrong.
bool stale(const Response& r) {
  for (const auto& v : r.www_authenticate) {
    std::string s = lower(v);
    std::erase_if(s, [](char ch) { return ch == ' ' || ch == '\t'; });
    if (s.find("stale=true") != std::string::npos) return true;
  }
  return false;
}

// Sends a request and answers a 401 at most once. Credentials first go out after a challenge; a
// repeated 401 is handed back unless it is stale, so wrong passwords are not tried over and over.
// The second reply is returned whatever its status, and callers must check it.
Result<Response> exchange(Connection& c, std::string_view method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& extra, const CaptureRequest& r) {
  VEKO_TRY(send_request(c, method, url, extra, r));
  VEKO_TRY_ASSIGN(auto resp, read_response(c));
  if (resp.status != 401 || r.username.empty() || (c.sent_auth && !stale(resp))) return resp;
  const auto choice = choose_auth_challenge(resp.www_authenticate);
  if (choice.kind == AuthChoice::Kind::none) return resp;
  c.auth = choice.kind;
  if (choice.kind == AuthChoice::Kind::basic) c.basic = basic_authorization(r.username, r.password);
  else c.challenge = choice.challenge, c.nc = 0;
  VEKO_TRY(send_request(c, method, url, extra, r));
  return read_response(c);
}

std::string auth_failure(std::uint16_t status) { return fmt::format("攝影機帳號或密碼錯誤（RTSP {}）", status); }

// Decodes one base64 parameter set and returns empty for anything malformed. Missing padding is
// added: 6 characters get two "=", while a remainder of 1 cannot be valid base64.
std::string decode_sprop(std::string_view piece) {
  std::string s;
  for (char ch : piece)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') s += ch;
  if (s.empty() || s.size() % 4 == 1) return {};
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=')) return {};
  while (s.size() % 4) s += '=';
  auto bytes = decode_base64(s);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The path part of a URL after its authority.
std::string path_of(std::string_view url) {
  auto rest = url.substr(url.find("://") + 3);
  const auto cut = rest.find_first_of("/?");
  const std::string_view tail = cut == std::string_view::npos ? std::string_view("/") : rest.substr(cut);
  return fmt::format("{}{}", tail.front() == '?' ? "/" : "", tail);
}

std::string scheme_and_authority(std::string_view url) {
  const auto start = url.find("://") + 3;
  const auto cut = url.find_first_of("/?", start);
  return std::string(url.substr(0, cut));
}

Result<CapturedImage> read_key_frame(Connection& c, int channel, int payload, const SdpVideo& sdp,
                                     Clock::time_point start);

// Runs the whole conversation on a fresh connection. Failures before SETUP succeeds return
// directly, as there is no session to end yet.
Result<CapturedImage> capture(Connection& c, const CameraUrl& camera, const CaptureRequest& r, Clock::time_point start) {
  VEKO_TRY_ASSIGN(auto described, exchange(c, "DESCRIBE", camera.url, {{"Accept", "application/sdp"}}, r));
  if (described.status == 401 || described.status == 403) return fail(auth_failure(described.status));
  if (described.status != 200) return fail(fmt::format("RTSP DESCRIBE 失敗（狀態碼 {}）", described.status));
  const auto sdp = parse_sdp(described.body);
  if (!sdp.h264_payload)
    return fail(sdp.h265 ? "此 RTSP 串流為 H.265 編碼，目前僅支援 H.264（請改用副碼流或在攝影機設定切換為 H.264）"
                         : "RTSP 串流未提供可識別的 H.264 視訊軌道");
  const auto base = rtsp_base_url(described.content_base, camera);
  const auto control = rtsp_control_url(base, sdp.control, camera.ip);
  // Asks for RTP inside this TCP connection, so no UDP ports have to be opened or reachable.
  VEKO_TRY_ASSIGN(auto setup, exchange(c, "SETUP", control, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}}, r));
  if (setup.status == 401 || setup.status == 403) return fail(auth_failure(setup.status));
  if (setup.status != 200) return fail(fmt::format("RTSP SETUP 失敗（狀態碼 {}）", setup.status));
  if (setup.session.empty()) return fail("RTSP 攝影機未回傳 Session 識別碼");
  // The camera may assign another channel than the one requested. "interleaved=2-3" gives 2, the
  // first of the pair; without a readable value, channel 0 from our request stands.
  int channel = 0;
  for (std::string_view t = setup.transport;;) {
    const auto semi = t.find(';');
    const auto part = trim_space(t.substr(0, semi));
    if (part.starts_with("interleaved=")) {
      const auto num = part.substr(12, part.find('-') == std::string_view::npos ? std::string_view::npos : part.find('-') - 12);
      if (auto n = byte_number(num)) {
        channel = *n;
        break;
      }
    }
    if (semi == std::string_view::npos) break;
    t.remove_prefix(semi + 1);
  }
  auto play = exchange(c, "PLAY", camera.url, {{"Session", setup.session}, {"Range", "npt=0.000-"}}, r);
  // The outcome is held rather than returned, so that TEARDOWN goes out after success and failure
  // alike. Its reply is not awaited.
  Result<CapturedImage> result = !play ? Result<CapturedImage>(std::unexpected(play.error()))
                                 : play->status != 200
                                     ? Result<CapturedImage>(fail(fmt::format("RTSP PLAY 失敗（狀態碼 {}）", play->status)))
                                     : read_key_frame(c, channel, *sdp.h264_payload, sdp, start);
  (void)send_request(c, "TEARDOWN", camera.url, {{"Session", setup.session}}, r);
  c.shutdown_send();
  return result;
}

// Reads the mixed stream after PLAY: "$" starts a video or control packet, a capital letter starts
// an RTSP text message, anything else is noise. Leaving the loop still gives the assembler a last
// chance in finish(), whereas a packet cut off midway returns an error.
Result<CapturedImage> read_key_frame(Connection& c, int channel, int payload, const SdpVideo& sdp,
                                     Clock::time_point start) {
  KeyFrameAssembler assembler(payload, sdp.sps, sdp.pps);
  // The time counts from before the connect, so it covers login and the wait for a key frame.
  auto done = [&](std::string jpeg) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return CapturedImage{std::move(jpeg), static_cast<std::uint64_t>(ms.count())};
  };
  auto frame_error = [&](ReadEnd e, bool at_channel) -> Result<CapturedImage> {
    if (e == ReadEnd::deadline) return fail("等待 RTSP 串流關鍵幀逾時");
    if (e == ReadEnd::eof) return fail(at_channel ? "RTSP 攝影機已關閉連線" : "RTSP 串流資料未完成即斷線");
    return fail(fmt::format("讀取 RTSP 資料逾時或失敗：{}", c.error()));
  };
  int packets = 0, stray = 0;
  std::string one;
  while (packets < 6000 && Clock::now() < c.deadline()) {
    if (c.take(1, one) != ReadEnd::ok) break;
    const char b = one[0];
    if (b == '$') {
      std::string ch, len, body;
      if (auto e = c.take(1, ch); e != ReadEnd::ok) return frame_error(e, true);
      if (auto e = c.take(2, len); e != ReadEnd::ok) return frame_error(e, false);
      // The length is two bytes, high byte first: 0x05 0x78 gives 5 * 256 + 120 = 1400.
      const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(len[0])) << 8) | static_cast<unsigned char>(len[1]);
      if (auto e = c.take(n, body); e != ReadEnd::ok) return frame_error(e, false);
      // A complete packet shows that we are in step with the stream, so the noise count restarts.
      stray = 0;
      // Packets of other channels must still be read in full to reach the next "$", but they do
      // not count towards the 6000.
      if (static_cast<unsigned char>(ch[0]) != channel) continue;
      ++packets;
      VEKO_TRY_ASSIGN(auto jpeg, assembler.add_packet(body));
      if (jpeg) return done(std::move(*jpeg));
    } else if (b >= 'A' && b <= 'Z') {
      // A message from the camera in the stream: read past it.
      std::string msg(1, b);
      bool ok = true;
      // Read one byte at a time because the length is unknown until the blank line; the terminator
      // test then stops exactly where a body or the next packet begins.
      while (!msg.ends_with("\r\n\r\n")) {
        if (msg.size() > kMaxHeader || c.take(1, one) != ReadEnd::ok) {
          ok = false;
          break;
        }
        msg += one;
      }
      if (!ok) break;
      const auto low = lower(msg);
      std::size_t length = 0;
      if (auto at = low.find("content-length:"); at != std::string::npos) {
        const auto line_end = low.find("\r\n", at);
        const auto v = trim_space(std::string_view(msg).substr(at + 15, line_end - at - 15));
        std::from_chars(v.data(), v.data() + v.size(), length);
      }
      std::string skipped;
      // The body has to be skipped, or its bytes would be taken for packets or noise. One above
      // the cap ends the loop.
      if (length > kMaxStreamBody || (length > 0 && c.take(length, skipped) != ReadEnd::ok)) break;
    } else if (b != '\r' && b != '\n') {
      if (++stray > 128) break;
    }
  }
  VEKO_TRY_ASSIGN(auto last, assembler.finish());
  if (last) return done(std::move(*last));
  return fail(std::string(kNoKeyFrame));
}

}  // namespace

// Collects what the capture needs from the SDP: the H.264 payload number, the parameter sets and
// the control URL. Attributes belong to the last "m=" line before them, so the video flag decides
// how each line is read.
SdpVideo parse_sdp(std::string_view sdp) {
  SdpVideo v;
  bool video = false;
  std::vector<int> payloads;
  std::optional<std::string> fallback, video_control;
  for (std::size_t pos = 0; pos < sdp.size();) {
    const auto nl = sdp.find('\n', pos);
    const auto line = trim_space(sdp.substr(pos, nl == std::string_view::npos ? sdp.npos : nl - pos));
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (line.starts_with("m=")) {
      video = line.starts_with("m=video ");
      if (video) {
        const auto w = words(line);
        // In "m=video 0 RTP/AVP 96" the payload numbers start at the fourth word, so this adds 96.
        for (std::size_t i = 3; i < w.size(); ++i)
          if (auto n = byte_number(w[i])) payloads.push_back(*n);
      }
      continue;
    }
    if (!video) {
      // The first control line outside a video section is kept for streams whose video section has
      // none of its own.
      if (line.starts_with("a=control:") && !fallback) fallback = std::string(line.substr(10));
      continue;
    }
    if (line.starts_with("a=control:")) {
      video_control = std::string(line.substr(10));
    } else if (line.starts_with("a=rtpmap:")) {
      const auto w = words(line.substr(9));
      if (w.size() < 2) continue;
      auto n = byte_number(w[0]);
      std::string enc = lower(w[1].substr(0, w[1].find('/')));
      if (n && enc == "h264") v.h264_payload = *n;
      else if (enc == "h265" || enc == "hevc") v.h265 = true;
    } else if (line.starts_with("a=fmtp:")) {
      const auto rest = line.substr(7);
      const auto sp = rest.find_first_of(" \t");
      auto n = byte_number(rest.substr(0, sp));
      // Once the H.264 payload is known, only its fmtp line counts. If fmtp comes before rtpmap,
      // any payload listed for video is accepted.
      if (!n || (v.h264_payload ? *n != *v.h264_payload : std::find(payloads.begin(), payloads.end(), *n) == payloads.end()))
        continue;
      const std::string params(sp == std::string_view::npos ? "" : rest.substr(sp + 1));
      const auto low = lower(params);
      const auto at = low.find("sprop-parameter-sets=");
      if (at == std::string::npos) continue;
      const auto start = at + 21;
      // The name was found in the lowered copy, but the value is cut from the original, since
      // base64 depends on letter case.
      const auto end = params.find_first_of("; \t", start);
      std::string_view sets = std::string_view(params).substr(start, end == std::string::npos ? std::string::npos : end - start);
      for (;;) {
        const auto comma = sets.find(',');
        const auto unit = decode_sprop(sets.substr(0, comma));
        if (!unit.empty()) {
          // The low five bits of the first byte are the H.264 NAL unit type: 0x67 gives 7, a
          // sequence parameter set, and 0x68 gives 8, a picture parameter set.
          const int type = static_cast<unsigned char>(unit[0]) & 31;
          if (type == 7) v.sps = unit;
          else if (type == 8) v.pps = unit;
        }
        if (comma == std::string_view::npos) break;
        sets.remove_prefix(comma + 1);
      }
    }
  }
  v.control = video_control ? *video_control : fallback.value_or("");
  return v;
}

// Content-Base is used only if it passes the URL check and has the camera's own IP; otherwise the
// configured URL is the base.
std::string rtsp_base_url(std::string_view content_base, const CameraUrl& camera) {
  const auto cb = trim_space(content_base);
  if (cb.starts_with("rtsp://"))
    if (auto u = check_camera_url(cb); u && u->ip == camera.ip) return u->url;
  return camera.url;
}

std::string rtsp_control_url(const std::string& base, const std::string& control, const std::string& camera_ip) {
  const std::string c(trim_space(control));
  if (c.empty() || c == "*") return base;
  if (c.starts_with("rtsp://")) {
    if (auto u = check_camera_url(c); u && u->ip == camera_ip) return u->url;
    return scheme_and_authority(base) + path_of(c);
  }
  if (c.starts_with('/')) return scheme_and_authority(base) + c;
  return base.ends_with('/') ? base + c : base + "/" + c;
}

Result<CapturedImage> rtsp_capture_jpeg(const CaptureRequest& r) {
  VEKO_TRY_ASSIGN(auto url, check_camera_url(r.url));
  if (url.scheme != "rtsp") return fail("內部呼叫錯誤：RTSP 模組僅處理 rtsp:// 網址");
  const auto start = Clock::now();
  // The limit is held between 2.5 and 6 seconds, so a request for 1000 ms gets 2500 and one for
  // 10000 gets 6000. It runs from before the connect, which uses up part of it.
  const auto deadline = start + std::chrono::milliseconds(std::clamp<std::uint32_t>(r.timeout_ms, 2500, 6000));
  VEKO_TRY_ASSIGN(int fd, connect_to(url));
  // Takes over the descriptor at once, so it is closed on every way out of the capture.
  Connection c(fd, deadline);
  return capture(c, url, r, start);
}

}  // namespace veko::cameras
