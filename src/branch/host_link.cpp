/*
 * Keeps this branch host connected to its head office and carries out the controller exchanges
 * requested over that link. run_branch_host loads the pairing, runs one Session and picks the next
 * wait from how it ended. A Session connects, upgrades to WebSocket, greets and then loops on a
 * single thread, the only one to touch the socket. Each relayed exchange runs on its own thread
 * and leaves its reply in a shared RelayQueue, which the loop empties. The stop flag ends a
 * running loop; the wake flag cuts a wait short.
 */
#include "branch/host_link.h"

#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "branch/link_socket.h"
#include "branch/wire.h"
#include "branch/ws.h"
#include "clock/clock.h"
#include "core/base64.h"
#include "core/text_units.h"
#include "server/transport.h"
#include "web/http/version.h"

namespace veko::branch {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAppVersion = web::kProgramVersion;

// WebSocket requires a client to mask each frame with a new unpredictable key, so this is called
// per frame and never cached.
std::array<std::uint8_t, 4> fresh_mask() {
  std::array<std::uint8_t, 4> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return key;
}

struct Endpoint {
  bool tls = true;
  std::string host;  // as written, for Host and the server name
  std::string name;  // without the port
  std::uint16_t port = 443;
};

std::optional<Endpoint> parse_hq(std::string_view hq) {
  const auto sep = hq.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Endpoint e;
  const std::string_view scheme = hq.substr(0, sep);
  if (scheme == "http") {
    e.tls = false;
    e.port = 80;
  } else if (scheme != "https") {
    return std::nullopt;
  }
  std::string_view host = hq.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  if (host.empty()) return std::nullopt;
  e.host = std::string(host);
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // A colon inside brackets belongs to an IPv6 literal. Only one behind the closing bracket starts
  // a port, as in "[a:b]:8443".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    unsigned p = 0;
    const std::string_view digits = host.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    // Refuses an empty port, trailing characters and values outside 1 to 65535, so the cast below
    // cannot lose bits.
    if (ec != std::errc{} || end != digits.data() + digits.size() || p == 0 || p > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(p);
    host = host.substr(0, colon);
  }
  e.name = std::string(host);
  return e;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for the negative values a plain char can hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Searching from the first line break skips the status line. Names match in either case, the first
// match wins, and an absent header gives an empty string, the same as an empty one.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && same_letters(trim_space(line.substr(0, colon)), name))
      return std::string(trim_space(line.substr(colon + 1)));
    at = next;
  }
  return {};
}

// The response header through its empty line; extra bytes stay in `rest`.
Result<std::string> read_header(LinkSocket& s, std::string& rest) {
  // One limit for the whole header, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string head;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = s.read_some(100ms);
    if (!got) return fail(head.empty() ? "總公司沒有回應（TLS 或網路問題）" : "連線在標頭結束前中斷");
    head += *got;
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // One read may already hold the first frame behind the header. These bytes must reach the
      // frame buffer or the stream would lose its place.
      rest = head.substr(end + 4);
      // Keeps the last header line's own line break and drops the empty line.
      head.resize(end + 2);
      return head;
    }
    if (head.size() > 16384) return fail("標頭過長");
  }
  return fail("總公司沒有回應（TLS 或網路問題）");
}

Result<void> check_upgrade(const std::string& head, const std::string& key) {
  // The three characters after the first space: "HTTP/1.1 101 Switching" gives "101". Without a
  // space the status is empty and ends in the general error.
  const auto sp = head.find(' ');
  const std::string status = sp == std::string::npos ? std::string() : head.substr(sp + 1, 3);
  if (status == "101") {
    // The expected value is computed from the key sent in this request, so a stored or rewritten
    // reply does not match.
    if (header_value(head, "Sec-WebSocket-Accept") != ws_accept_key(key))
      return fail("總公司的回應不正確（中間可能有其他設備改寫連線）");
    return {};
  }
  if (status == "401")
    return fail("總公司不接受這台：可能已在總公司解除配對、停用或刪除這家分店。請到總公司確認，必要時重新配對");
  if (status == "404") return fail("總公司沒有開啟分店連線（或網址不是總公司）");
  if (status == "503") return fail("總公司的分店連線已滿");
  return fail(fmt::format("總公司回應異常（{}）", status));
}

// One connection from opening to its end, used by a single thread. The steps in run() depend on
// each other: upgrade needs the open socket, greet needs the bytes upgrade left in buffer_, and
// loop assumes a welcomed link.
class Session {
 public:
  Session(const std::string& db, const HostState& state) : db_(db), state_(state) {}

  SessionEnd run() {
    std::string shown = state_.hq.starts_with("https://") ? state_.hq.substr(8) : state_.hq;
    set_branch_host_phase("connecting", fmt::format("正在連到總公司 {}", shown));
    const auto ep = parse_hq(state_.hq);
    if (!ep) return SessionFailed{"總公司網址格式不對"};
    auto opened = LinkSocket::open(ep->name, ep->port, ep->tls, 10s);
    if (!opened) {
      if (opened.error().has_code("resolve"))
        return SessionFailed{opened.error().message.empty()
                                 ? std::string("找不到總公司")
                                 : fmt::format("找不到總公司（{}），請確認這台可以上網", opened.error().message)};
      return SessionFailed{opened.error().message};
    }
    socket_ = std::move(*opened);
    if (auto up = upgrade(*ep); !up) return SessionFailed{up.error().message};
    // A value here is a final outcome; nothing means the greeting succeeded.
    if (auto end = greet()) return *end;
    return loop();
  }

 private:
  Result<void> send(std::uint8_t opcode, std::string_view payload) {
    if (!socket_->write_all(encode_ws_frame(opcode, payload, fresh_mask()))) return fail("連線中斷");
    return {};
  }

  Result<void> upgrade(const Endpoint& ep) {
    // The handshake calls for a 16-byte random nonce in base64, new for each connection.
    std::array<std::uint8_t, 16> raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const std::string request = fmt::format(
        "GET /branch/v1/link HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer {}\r\n"
        "User-Agent: veko-access-branch/{}\r\n\r\n",
        ep.host, key, state_.token, kAppVersion);
    if (!socket_->write_all(request)) return fail("連線中斷");
    VEKO_TRY_ASSIGN(const std::string head, read_header(*socket_, buffer_));
    return check_upgrade(head, key);
  }

  // The next frame within `wait`, or nothing.
  Result<std::optional<WsFrame>> next_frame(std::chrono::milliseconds wait) {
    // Looks in the buffer before the socket, since one read can bring several frames and the later
    // ones must not wait for new data. Nothing here shortens buffer_, so this relies on
    // parse_ws_frame taking out the bytes of a frame it returns.
    auto parsed = parse_ws_frame(buffer_);
    if (auto* f = std::get_if<WsFrame>(&parsed)) return std::optional<WsFrame>(std::move(*f));
    if (std::holds_alternative<WsProtocolError>(parsed)) return fail("總公司送來無法辨識的資料", "protocol");
    auto got = socket_->read_some(wait);
    if (!got) return fail("連線中斷", "eof");
    buffer_ += *got;
    parsed = parse_ws_frame(buffer_);
    if (auto* f = std::get_if<WsFrame>(&parsed)) return std::optional<WsFrame>(std::move(*f));
    if (std::holds_alternative<WsProtocolError>(parsed)) return fail("總公司送來無法辨識的資料", "protocol");
    // No complete frame yet, which is not an error: a partial one stays in buffer_ for the next
    // call.
    return std::optional<WsFrame>();
  }

  std::optional<SessionEnd> greet() {
    if (!send(kWsText, dump_compact(OrderedJson{{"t", "hello"}, {"proto", 1}, {"app", kAppVersion}})))
      return SessionFailed{"連線中斷"};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next_frame(20ms);
      if (!frame) return SessionFailed{frame.error().has_code("protocol") ? frame.error().message : "總公司沒有回應招呼"};
      // Only text can answer the greeting; other frames are passed over until the ten seconds are
      // up.
      if (!*frame || (*frame)->opcode != kWsText) continue;
      auto doc = parse_json_strict((*frame)->payload);
      // Stays empty unless the payload is an object with a string "t". The uses of `doc` below
      // rely on that: a matching "t" proves it holds an object.
      const std::string t = doc && doc->is_object() && doc->contains("t") && (*doc)["t"].is_string()
                                ? (*doc)["t"].get<std::string>()
                                : std::string();
      if (t == "reject") {
        const auto reason = doc->find("reason");
        return SessionRefused{reason != doc->end() && reason->is_string() ? reason->get<std::string>()
                                                                          : std::string("總公司拒絕連線")};
      }
      if (t != "welcome") return SessionFailed{"總公司的回應無法辨識"};
      if (const auto name = doc->find("name"); name != doc->end() && name->is_string() &&
                                               name->get<std::string>() != state_.branch_name) {
        // Head office decides the name. A failed save is ignored because the next session loads
        // the old name, sees the difference and tries again.
        state_.branch_name = name->get<std::string>();
        (void)save_host_state(db_, state_);
      }
      set_branch_host_phase("connected", "");
      return std::nullopt;
    }
    return SessionFailed{"總公司沒有回應招呼"};
  }

  SessionEnd loop() {
    // Shared with the workers, which may outlive this session. Their late replies then go into a
    // queue nobody sends from, and the last owner frees it.
    auto queue = std::make_shared<RelayQueue>();
    // The first heartbeat is due 15 seconds after the greeting.
    auto due = clock().steady_now() + 15s;
    // When the heartbeat in flight was sent; the flag says whether one is (a
    // plain pair: GCC 12 at -O3 mistakes an optional time point for uninitialised).
    bool pinging = false;
    std::chrono::steady_clock::time_point ping_at{};
    for (;;) {
      if (branch_host_stop().load()) {
        (void)send(kWsClose, ws_close_payload(1000));
        return SessionStopped{};
      }
      std::deque<std::string> ready;
      {
        std::lock_guard lock(queue->mutex);
        // Swapped out under the lock and sent outside it, so a slow socket does not hold up
        // workers that want to queue replies.
        ready.swap(queue->replies);
      }
      for (const auto& reply : ready)
        if (!send(kWsText, reply)) return SessionFailed{"連線中斷"};
      const auto now = clock().steady_now();
      // At most one heartbeat is out at a time. One sent at second 15 and still unanswered just
      // after second 25 ends the session.
      if (!pinging && now >= due) {
        if (!send(kWsPing, "hb")) return SessionFailed{"連線中斷"};
        ping_at = now;
        pinging = true;
      } else if (pinging && now - ping_at > 10s) {
        return SessionFailed{fmt::format("總公司 {} 秒沒有回應心跳", 10)};
      }
      // A finished relay's reply waits for the next turn of this loop, so turn
      // quickly while any is out. A worker queues its reply before it stops
      // counting, so one of the two checks sees it.
      bool replies_waiting = false;
      {
        std::lock_guard lock(queue->mutex);
        replies_waiting = !queue->replies.empty();
      }
      // This read is also the loop's pause: 20 ms when idle, 1 ms while a relay is running or its
      // reply is queued.
      auto frame = next_frame(replies_waiting || queue->in_flight.load() > 0 ? 1ms : 20ms);
      if (!frame) return SessionFailed{frame.error().message};
      if (!*frame) continue;
      WsFrame& f = **frame;
      if (f.opcode == kWsText) {
        auto doc = parse_json_strict(f.payload);
        // Only messages of type "x" start an exchange; other text is ignored. A value from
        // start_relayed_exchange is a refusal to send at once, while accepted requests answer
        // through the queue.
        if (doc && doc->is_object() && doc->value("t", OrderedJson()) == "x")
          if (auto refusal = start_relayed_exchange(*doc, queue))
            if (!send(kWsText, *refusal)) return SessionFailed{"連線中斷"};
      } else if (f.opcode == kWsPing) {
        if (!send(kWsPong, f.payload)) return SessionFailed{"連線中斷"};
      } else if (f.opcode == kWsPong && pinging) {
        set_branch_host_rtt(std::chrono::duration<double, std::milli>(clock().steady_now() - ping_at).count());
        pinging = false;
        // Counted from the answer, not from the ping, so a slow round trip pushes the next
        // heartbeat back.
        due = clock().steady_now() + 15s;
      } else if (f.opcode == kWsClose) {
        // Treated as a failure, so the caller reconnects after a backoff instead of at once.
        return SessionFailed{"總公司關閉了連線"};
      }
    }
  }

  // A reference, so the path has to outlive the session.
  const std::string& db_;
  // A copy, because greet() may change the branch name.
  HostState state_;
  std::unique_ptr<LinkSocket> socket_;
  std::string buffer_;
};

}  // namespace

// Returns the refusal text when the request is invalid or there are too many, and nothing once a
// worker has started. It does not wait for the controller, so the loop can go on serving
// heartbeats.
std::optional<std::string> start_relayed_exchange(const OrderedJson& message, std::shared_ptr<RelayQueue> queue) {
  auto job = check_relay_request(message);
  if (!job) return job.error();
  // Counts first and checks the earlier value, so two callers cannot both take the last place; a
  // refused one gives its place back.
  if (queue->in_flight.fetch_add(1) >= kMaxRelays) {
    queue->in_flight.fetch_sub(1);
    return dump_compact(OrderedJson{{"t", "r"}, {"id", job->id}, {"sent", false}, {"kind", "other"},
                                    {"msg", "分店主機同時處理的請求太多"}});
  }
  // The worker owns the job and a share of the queue and uses nothing of the session, which is
  // what lets it run detached.
  std::thread([job = std::move(*job), queue] {
    auto result = server::link_exchange(job.address, job.frame, job.timeout, job.mode, job.node);
    std::string reply = relay_reply_json(job.id, result);
    {
      std::lock_guard lock(queue->mutex);
      queue->replies.push_back(std::move(reply));
    }
    queue->in_flight.fetch_sub(1);
  }).detach();
  return std::nullopt;
}

SessionEnd branch_host_session(const std::string& database_path, const HostState& state) {
  return Session(database_path, state).run();
}

// Doubles the wait up to a minute: 0, 1, 2, 4, 8, 16, 32, 60, 60. A session that lasted 60 seconds
// or more starts again at 1.
std::int64_t next_backoff(std::int64_t previous, std::chrono::seconds lasted) {
  const std::int64_t b = lasted < 60s ? previous : 0;
  return b == 0 ? 1 : std::min<std::int64_t>(2 * b, 60);
}

void wait_or_wake(std::int64_t seconds) {
  for (std::int64_t waited = 0; waited < seconds * 1000; waited += 200) {
    // Reading also clears the flag, so one wake ends one wait. A wake raised before the wait began
    // ends it at once; otherwise it is noticed within about 200 ms.
    if (branch_host_wake().exchange(false)) return;
    clock().sleep_for(200ms);
  }
}

// Never returns, so it needs a thread of its own. The pairing is loaded anew on each round, which
// is how a changed or removed pairing takes effect.
void run_branch_host(std::string database_path) {
  std::int64_t backoff = 0;
  for (;;) {
    const auto state = load_host_state(database_path);
    if (!state) {
      set_branch_host_phase("off", "");
      backoff = 0;
      // Unpaired, it looks for a pairing every five seconds, or sooner when woken.
      wait_or_wake(5);
      continue;
    }
    // Clears a stop left over from before, which would otherwise end the new session on the first
    // turn of its loop.
    branch_host_stop().store(false);
    const auto started = clock().steady_now();
    const SessionEnd end = branch_host_session(database_path, *state);
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(clock().steady_now() - started);
    if (const auto* failed = std::get_if<SessionFailed>(&end)) {
      backoff = next_backoff(backoff, lasted);
      set_branch_host_phase("retry", fmt::format("{}；{} 秒後重新連線", failed->text, backoff));
      wait_or_wake(backoff);
    } else if (const auto* refused = std::get_if<SessionRefused>(&end)) {
      // Remembered as well as waited: if the next attempt fails quickly, next_backoff keeps the
      // wait at 60.
      backoff = 60;
      set_branch_host_phase("refused", fmt::format("{}（{} 秒後再試）", refused->text, 60));
      wait_or_wake(60);
    } else {
      // A requested stop skips the wait and goes straight back to loading the pairing.
      backoff = 0;
    }
  }
}

}  // namespace veko::branch
