/*
 * Sends one request frame to a controller over TCP and collects the reply until the chosen mode
 * calls it complete. link_exchange looks the address up in a registry: a registered one goes
 * through kept_exchange, which reuses, checks or replaces a stored socket, while others get a
 * connection for that exchange alone. Both paths share connect_to, set_timeouts, write_all_frame
 * and read_reply, and a reply that stays away is reported through LinkReply::end, not as a failed
 * Result. device_request puts strict frame checks on top of exchange, which goes through
 * branch::branch_request.
 */
#include "server/transport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "branch/exchange.h"
#include "clock/clock.h"
#include "protocol/events.h"

namespace veko::server {
namespace {

using namespace std::chrono;
using protocol::frame_length_from_header;
using protocol::parse_frame;

constexpr std::size_t kReadPiece = 512;
// Reading stops with TooLarge once a reply is longer than its cap; StatusScan uses this smaller
// one.
constexpr std::size_t kCapStatus = 4096;
constexpr std::size_t kCapFrame = 70000;

// Atomic, so that exchanges on other threads can read the values while set_link_timeouts stores
// new ones.
std::atomic<std::int64_t> standard_timeout_ms{3000};
std::atomic<std::int64_t> probe_timeout_ms{1500};

// Sole owner of a descriptor, -1 meaning none. A moved-from Socket holds -1, so a descriptor is
// closed only once.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error os_error(std::string_view what, int err, std::string code = {}) {
  return Error{fmt::format("{}：{} (os error {})", what, std::strerror(err), err), std::move(code)};
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, or behind the bracket of an IPv6 literal: host:1621 gives host and
// 1621, [a::b]:1621 gives a::b and 1621. Without a colon the port is empty.
HostPort split_address(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close != std::string::npos) {
      std::string port = close + 1 < address.size() && address[close + 1] == ':' ? address.substr(close + 2) : "";
      return {address.substr(1, close - 1), port};
    }
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Resolves and connects within `timeout`; every failure is marked not sent.
Result<Socket> connect_to(const std::string& address, milliseconds timeout) {
  auto [host, port] = split_address(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return fail(fmt::format("無法解析位址 {}：{}", address, rc ? ::gai_strerror(rc) : "沒有可用的位址"),
                std::string(kNotSent));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // Non-blocking, so that connect returns at once and poll can limit the wait. Only the first
  // resolved address is tried.
  Socket s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return fail(os_error(fmt::format("無法連線 {}", address), errno, std::string(kNotSent)));
  if (::connect(s.fd(), res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(os_error(fmt::format("無法連線 {}", address), errno, std::string(kNotSent)));
    pollfd p{s.fd(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    if (n == 0)
      return fail(fmt::format("無法連線 {}：連線逾時 (timed out)", address), std::string(kNotSent));
    // A writable socket only means that the attempt has ended; SO_ERROR tells how, with 0 for
    // connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0) err = errno;
    if (err) return fail(os_error(fmt::format("無法連線 {}", address), err, std::string(kNotSent)));
  }
  // Back to blocking mode, because the socket timeouts set by set_timeouts have an effect only on
  // calls that block.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

bool set_timeouts(int fd, milliseconds t) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A value of zero would
  // mean no time limit to the socket.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

struct WriteFailure {
  Error error;
  // True when send had accepted no byte of the request; kept_exchange may then send it again on a
  // new connection.
  bool nothing_written;
};

// Returns nothing on success. send may take only part of the frame, so done moves on until all of
// it is out. MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
// SIGPIPE, which would end the process by default.
std::optional<WriteFailure> write_all_frame(int fd, ByteView req) {
  std::size_t done = 0;
  while (done < req.size()) {
    const ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK)
        return WriteFailure{Error{"送出逾時 (timed out)", {}}, done == 0};
      return WriteFailure{os_error("送出失敗", e), done == 0};
    }
    if (n == 0) return WriteFailure{Error{"連線送出 0 位元組", {}}, done == 0};
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Adds pieces to the buffer and tests the whole of it after each one, since a frame may arrive
// split. Bytes received so far are returned with every ending, so a caller has to look at end
// before using them. The socket's receive timeout applies to each recv, not to the reply as a
// whole.
LinkReply read_reply(int fd, ReplyMode mode, std::uint8_t node) {
  LinkReply r;
  const std::size_t cap = mode == ReplyMode::StatusScan ? kCapStatus : kCapFrame;
  // Replies may carry fingerprint blocks: room for one block reply up front, so the
  // buffer is not reallocated (leaving a copy behind), and the read piece is wiped.
  r.bytes.reserve(2 * kReadPiece);
  std::uint8_t buf[kReadPiece];
  struct WipeOnExit {
    std::uint8_t* p;
    std::size_t n;
    ~WipeOnExit() { OPENSSL_cleanse(p, n); }
  } wipe_piece{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.end = LinkEnd::TimedOut;
      } else {
        r.end = LinkEnd::IoError;
        r.error = os_error("讀取失敗", errno);
      }
      return r;
    }
    if (n == 0) {
      r.end = LinkEnd::Closed;
      return r;
    }
    r.bytes.insert(r.bytes.end(), buf, buf + n);
    // Tested before completeness: a reply over the cap ends as TooLarge even if a whole frame is
    // in it.
    if (r.bytes.size() > cap) {
      r.end = LinkEnd::TooLarge;
      return r;
    }
    if (reply_complete(mode, node, r.bytes)) {
      r.end = LinkEnd::Complete;
      return r;
    }
  }
}

// ---- kept links ----

struct KeptLink {
  // Held through a whole kept_exchange, so requests over one kept link run one after another.
  std::mutex mu;
  // Empty until an exchange has ended with an exact reply, and again while an exchange has taken
  // the socket out.
  std::optional<Socket> stream;
  steady_clock::time_point last_use{};
};

// Guards the map only; what is inside a KeptLink is guarded by its own mutex.
std::mutex registry_mu;
std::map<std::string, std::shared_ptr<KeptLink>>& registry() {
  static std::map<std::string, std::shared_ptr<KeptLink>> m;
  return m;
}

// The shared pointer keeps the link alive for an exchange under way, even if unregister_kept_link
// removes the entry meanwhile.
std::shared_ptr<KeptLink> find_kept(const std::string& address) {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(address);
  return it == registry().end() ? nullptr : it->second;
}

// Discards bytes left on a kept stream; false when the stream is dead.
bool drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  std::size_t dropped = 0;
  bool alive = true;
  std::uint8_t buf[kReadPiece];
  // Late bytes of an earlier exchange would otherwise be taken for the start of the next reply.
  // The stream is alive if recv ends with nothing more to read for now; a return of 0 (closed by
  // the peer) or another error means it is dead.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    alive = false;
    break;
  }
  if (dropped) fmt::print(stderr, "卡機長連線送出前丟棄 {} 個殘留位元組\n", dropped);
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) alive = false;
  return alive;
}

// Tells which requests may go out on an idle kept stream without a probe. The command code is byte
// 3 of a short frame; any other start byte, or fewer than 4 bytes, counts as not a read.
bool is_read_command(ByteView req) {
  if (req.size() < 4 || req[0] != protocol::kShortStart) return false;
  const auto c = req[3];
  return c == 0x12 || c == 0x18 || c == 0x24 || c == 0x25 || c == 0x87;
}

// The node is byte 2 of a short frame and byte 6 of a frame that starts with 0xFF. Without a node
// kept_exchange cannot probe, and it replaces the idle stream instead.
std::optional<std::uint8_t> request_node(ByteView req) {
  if (!req.empty() && req[0] == protocol::kShortStart) {
    if (req.size() >= 3) return req[2];
    return std::nullopt;
  }
  if (req.size() >= 7 && req[0] == 0xFF) return req[6];
  return std::nullopt;
}

// Stricter than reply_complete, which also accepts bytes after the frame: here the reply must end
// exactly where its length says. With a length byte of 5 it must have 7 bytes. StatusScan gives
// false in every case, so such an exchange does not leave its stream behind for reuse.
bool exact_length(const LinkReply& r, ReplyMode mode) {
  if (r.end != LinkEnd::Complete) return false;
  if (mode == ReplyMode::Frame) {
    auto len = frame_length_from_header(r.bytes);
    return len && *len == r.bytes.size();
  }
  if (mode == ReplyMode::LengthByte) return r.bytes.size() >= 2 && std::size_t{r.bytes[1]} + 2 == r.bytes.size();
  return false;
}

// Asks the node for a reply to code 0x18 and accepts the stream only if one exact frame that
// parses comes back. The probe timeout stays on the socket until kept_exchange sets the caller's
// timeout before the real request.
bool probe_ok(int fd, std::uint8_t node) {
  if (!set_timeouts(fd, milliseconds(probe_timeout_ms.load()))) return false;
  auto probe = protocol::build_frame(node, 0x18);
  if (write_all_frame(fd, probe)) return false;
  auto r = read_reply(fd, ReplyMode::Frame, node);
  return exact_length(r, ReplyMode::Frame) && parse_frame(r.bytes).has_value();
}

void tune_kept(int fd) {
  // After 10 s of silence the kernel sends up to 3 keepalive probes 3 s apart, so a vanished peer
  // is noticed after about 19 s. A setting that fails is ignored.
  int one = 1, idle = 10, interval = 3, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Result<LinkReply> kept_exchange(KeptLink& link, const std::string& address, ByteView req, milliseconds timeout,
                                ReplyMode mode, std::uint8_t node) {
  std::lock_guard lock(link.mu);
  // The stream leaves the link for the length of the exchange and is put back only after an exact
  // reply, so every other way out closes it.
  std::optional<Socket> stream = std::move(link.stream);
  // A moved-from optional still counts as holding a value, so it has to be emptied here.
  link.stream.reset();
  if (stream && !drain(stream->fd())) stream.reset();
  if (stream) {
    // A stream used less than 2 seconds ago, or a read command, goes ahead without a probe. Other
    // requests have the stream checked first, because a request of which some bytes went out is
    // not sent again.
    const bool recent = clock().steady_now() - link.last_use < seconds(2);
    bool usable = recent || is_read_command(req);
    if (!usable) {
      auto n = request_node(req);
      usable = n && probe_ok(stream->fd(), *n);
    }
    if (!usable) stream.reset();
  }
  bool reused = stream.has_value();
  for (;;) {
    if (!stream) {
      VEKO_TRY_ASSIGN(Socket s, connect_to(address, timeout));
      tune_kept(s.fd());
      stream.emplace(std::move(s));
    }
    if (!set_timeouts(stream->fd(), timeout)) return fail(os_error("無法設定連線逾時", errno));
    if (auto wf = write_all_frame(stream->fd(), req)) {
      stream.reset();
      // Only a reused stream gets a second try, and only if no byte was sent, so the controller
      // cannot receive the request twice. Clearing reused makes the new connection the last
      // attempt.
      if (reused && wf->nothing_written) {
        reused = false;
        continue;
      }
      return fail(wf->error);
    }
    break;
  }
  LinkReply r = read_reply(stream->fd(), mode, node);
  // After a timeout, or with surplus bytes, the rest of this reply could mix with the next one, so
  // such a stream is closed instead of stored.
  if (exact_length(r, mode)) {
    link.stream = std::move(stream);
    link.last_use = clock().steady_now();
  }
  return r;
}

Result<LinkReply> one_shot_exchange(const std::string& address, ByteView req, milliseconds timeout, ReplyMode mode,
                                    std::uint8_t node) {
  VEKO_TRY_ASSIGN(Socket s, connect_to(address, timeout));
  if (!set_timeouts(s.fd(), timeout)) return fail(os_error("無法設定連線逾時", errno));
  if (auto wf = write_all_frame(s.fd(), req)) return fail(wf->error);
  return read_reply(s.fd(), mode, node);
}

}  // namespace

// Connects directly, without a look at the registry, so it does not wait for a kept link to the
// same address.
Result<LinkReply> fresh_exchange(const std::string& address, ByteView request, milliseconds connect_timeout,
                                 milliseconds read_timeout) {
  VEKO_TRY_ASSIGN(Socket s, connect_to(address, connect_timeout));
  if (!set_timeouts(s.fd(), read_timeout)) return fail(os_error("無法設定連線逾時", errno));
  if (auto wf = write_all_frame(s.fd(), request)) return fail(wf->error);
  return read_reply(s.fd(), ReplyMode::Frame, 0);
}

LinkTimeouts link_timeouts() {
  return LinkTimeouts{milliseconds(standard_timeout_ms.load()), milliseconds(probe_timeout_ms.load())};
}

void set_link_timeouts(LinkTimeouts t) {
  standard_timeout_ms = t.standard.count();
  probe_timeout_ms = t.probe.count();
}

// Judges the whole buffer from its start on each call and keeps no state between calls. Surplus
// bytes do not make a reply incomplete.
bool reply_complete(ReplyMode mode, std::uint8_t node, ByteView b) {
  switch (mode) {
    case ReplyMode::Frame: {
      if (b.size() < 6) return false;
      auto len = frame_length_from_header(b);
      return len && b.size() >= *len;
    }
    case ReplyMode::LengthByte:
      // The length byte does not count the first two bytes: a value of 5 means 7 bytes in all.
      return b.size() >= 2 && b.size() >= std::size_t{b[1]} + 2;
    case ReplyMode::StatusScan:
      // Each start byte is tried as the beginning of a frame, because the status may come after
      // other bytes. A candidate that is cut short or does not parse is passed over, and gets
      // another chance when read_reply calls again with more bytes.
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != protocol::kShortStart) continue;
        if (b.size() - i < 2) return false;
        const std::size_t l = b[i + 1];
        // A frame takes l + 2 bytes: with i = 3 and l = 6 the buffer must hold at least 11.
        if (l < 4 || i + l + 2 > b.size()) continue;
        auto f = parse_frame(b.subspan(i, l + 2));
        if (!f || f->dest != 0 || f->code != protocol::kReplyData || f->data.empty()) continue;
        // A queue status carries no node byte; it is accepted as it stands.
        if (f->data[0] == node || protocol::decode_queue_status(*f)) return true;
      }
      return false;
  }
  return false;
}

Result<LinkReply> link_exchange(const std::string& address, ByteView request, milliseconds timeout, ReplyMode mode,
                                std::uint8_t node) {
  if (auto link = find_kept(address)) return kept_exchange(*link, address, request, timeout, mode, node);
  return one_shot_exchange(address, request, timeout, mode, node);
}

Result<Bytes> exchange(const std::string& address, ByteView request) {
  VEKO_TRY_ASSIGN(LinkReply r, branch::branch_request(address, request, link_timeouts().standard, ReplyMode::Frame, 0));
  // After a timeout or a close, or an I/O error with some bytes read, the caller gets what
  // arrived, which may be nothing.
  if (r.end == LinkEnd::IoError && r.bytes.empty()) return fail(r.error.value_or(Error{"連線錯誤", {}}));
  return std::move(r.bytes);
}

// The checks go from coarse to fine: a readable header, the exact length, then the parse. Only an
// empty reply gets the code no_reply, so callers can tell silence from a damaged answer.
Result<Bytes> device_request(const std::string& address, ByteView request) {
  VEKO_TRY_ASSIGN(Bytes bytes, exchange(address, request));
  auto expected = frame_length_from_header(bytes);
  if (!expected) {
    if (bytes.empty()) return fail(std::string(kNoReplyMessage), "no_reply");
    return fail("控制器回應標頭無效");
  }
  if (bytes.size() != *expected) return fail(fmt::format("控制器回應不完整（{} bytes）", bytes.size()));
  if (auto f = parse_frame(bytes); !f) return fail(protocol::frame_error_text(f.error()));
  return bytes;
}

// Opens no connection; the first exchange does that. Registering an address again leaves its link
// and stream as they are.
void register_kept_link(const std::string& address) {
  std::lock_guard lock(registry_mu);
  registry().try_emplace(address, std::make_shared<KeptLink>());
}

void unregister_kept_link(const std::string& address) {
  // The entry leaves the map first, so that later calls use one-shot connections. Taking the
  // link's mutex then waits for an exchange under way, and the stream it stored is closed. The
  // registry mutex is released before that wait, so other addresses are not held up.
  std::shared_ptr<KeptLink> link;
  {
    std::lock_guard lock(registry_mu);
    auto it = registry().find(address);
    if (it == registry().end()) return;
    link = std::move(it->second);
    registry().erase(it);
  }
  std::lock_guard lock(link->mu);
  link->stream.reset();
}

// True for as long as the address is registered, even if no stream is open and no exchange is
// running.
bool device_busy(const std::string& address) { return find_kept(address) != nullptr; }

bool link_mode_short() {
  static const bool value = [] {
    const char* v = std::getenv("VEKO_ROVEVA_LINK_MODE");
    if (!v) return false;
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "short";
  }();
  return value;
}

Result<void> probe_connect(const std::string& address, milliseconds timeout) {
  VEKO_TRY(connect_to(address, timeout));
  return {};
}

// Entries are not erased, and each mutex has its own heap allocation, so the returned reference
// stays valid while the table grows. The inner mutex guards only the table and is released on
// return, before the caller locks the result.
std::mutex& device_lock(const std::string& address) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[address];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace veko::server
