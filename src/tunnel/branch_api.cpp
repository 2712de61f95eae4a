/*
 * Answers one HTTP request on a branch connection and, for a link, carries on as a WebSocket
 * server on the same stream. The header is read by hand, and bytes that arrive beyond it are
 * passed on as the start of the pairing body or of the first frame. Pairing trades a code for a
 * token; the link request presents that token as a bearer credential. An accepted link is
 * registered so that other threads can send through its shared writer, while this connection's
 * thread reads frames and hands replies to the pending requests.
 */
#include "tunnel/branch_api.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "auth/audit.h"
#include "auth/tokens.h"
#include "branch/links.h"
#include "branch/registry.h"
#include "branch/ws.h"
#include "clock/clock.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "web/http/text.h"
#include "web/http/version.h"

namespace veko::tunnel {
namespace {

using namespace std::chrono_literals;
using veko::OrderedJson;

struct Request {
  std::string method;
  std::string path;
  web::Headers headers;
  std::string rest;  // bytes after the header
};

// The body is sent with its exact length and `Connection: close`, as each connection serves one
// request.
Result<void> answer(web::Stream& s, std::string_view status, std::string_view body) {
  return s.write_all(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                                 status, body.size(), body));
}

void refuse(web::Stream& s, std::string_view status, std::string_view error) {
  (void)answer(s, status, dump_compact(OrderedJson{{"ok", false}, {"error", error}}));
}

// The header within 10 seconds, read in steps of 2048 bytes up to 16384.
std::optional<Request> read_head(web::Stream& s) {
  // One deadline covers the whole header, so a peer sending a byte at a time cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string data;
  char buf[2048];
  std::size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read: a buffer of exactly 16384 bytes still gets one more step, so it can
    // reach 18432 before it is given up.
    if (data.size() > 16384) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Waits are cut into slices of at most 500 ms; a timeout only leads back to the deadline
    // check.
    auto n = s.read_some(buf, std::min(left, std::chrono::milliseconds(500)));
    if (!n) {
      if (n.error().has_code(web::kTimeout)) continue;
      return std::nullopt;
    }
    if (*n == 0) return std::nullopt;
    data.append(buf, *n);
  }
  Request r;
  const std::string_view head(data.data(), end);
  const auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  // Without any space `sp1 + 1` wraps to 0 and the second search finds nothing either, so testing
  // both afterwards is enough.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(first.substr(0, sp1));
  r.path = std::string(web::path_of(first.substr(sp1 + 1, sp2 - sp1 - 1)));
  // `at` stands on the line break before the next header line. For "GET /x HTTP/1.1" it is 15, so
  // the first header starts at 17. A request without headers leaves it at npos and skips the loop.
  std::size_t at = line_end;
  while (at != std::string_view::npos && at + 2 <= head.size()) {
    const auto next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      r.headers.emplace(web::ascii_lower(web::trim(line.substr(0, colon))), std::string(web::trim(line.substr(colon + 1))));
    at = next;
  }
  r.rest = data.substr(end + 4);
  return r;
}

void serve_pair(web::Stream& s, const std::string& db_path, Request& req) {
  const std::string_view length_text = web::header_value(req.headers, "content-length");
  std::uint64_t length = 0;
  // Text that does not begin with a digit leaves `length` at 0, and then no further body is
  // awaited.
  std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (length > 4096) return refuse(s, "413 Payload Too Large", "too large");
  std::string body = std::move(req.rest);
  char buf[1024];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads no more than the missing bytes, counting those that came with the header. When the time
  // runs out, the shorter body simply goes on to the parser.
  while (body.size() < length && std::chrono::steady_clock::now() < deadline) {
    auto n = s.read_some(std::span<char>(buf, std::min<std::size_t>(sizeof buf, length - body.size())), 500ms);
    if (!n && n.error().has_code(web::kTimeout)) continue;
    if (!n || *n == 0) return;
    body.append(buf, *n);
  }
  auto conn = db::open_database(db_path);
  if (!conn) return refuse(s, "403 Forbidden", conn.error().message);
  const auto doc = parse_json_strict(body);
  // Bad JSON or a missing code becomes an empty code, which still goes through pair_branch and the
  // audit below.
  const std::string code = doc && doc->is_object() && doc->contains("code") && (*doc)["code"].is_string()
                               ? (*doc)["code"].get<std::string>()
                               : std::string();
  // Drawn before the transaction begins, so a failure here leaves nothing to undo.
  auto token = auth::random_token_hex();
  if (!token) return refuse(s, "403 Forbidden", token.error().message);
  std::optional<std::int64_t> tried;
  Result<branch::PairedBranch> paired = fail("配對碼錯誤或已過期");
  if (auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate); !tx) {
    paired = fail(tx.error());
  } else {
    // The commit below also runs when pairing fails, so the audit row of a failed attempt is kept.
    // `tried` names the branch in that row if pair_branch set it.
    paired = branch::pair_branch(*conn, code, *token, clock().now_unix_seconds(), tried);
    const std::string target = tried ? fmt::format("branch={}", *tried) : std::string();
    (void)auth::write_audit(*conn, std::nullopt, "branch_pair", target, paired ? "ok" : "failed");
    // A failed commit turns success into refusal, so no token is handed out for a pairing that was
    // not stored. An earlier pairing error is kept as it is.
    if (auto done = tx->commit(); !done && paired) paired = fail(done.error());
  }
  if (!paired) return refuse(s, "403 Forbidden", paired.error().message);
  (void)answer(s, "200 OK",
               dump_compact(OrderedJson{{"ok", true}, {"branch_id", paired->id}, {"name", paired->name},
                                        {"token", *token}, {"proto", 1}}));
}

// One link from its welcome to its end.
class HeadLink {
 public:
  // The stream and the connection are held by reference and must outlive the link. `buffered` may
  // already contain the hello frame.
  HeadLink(web::Stream& s, db::Connection& conn, branch::PairedBranch b, std::string buffered)
      : s_(s), conn_(conn), branch_(std::move(b)), buffer_(std::move(buffered)) {}

  // Runs hello, registration, welcome, loop and teardown in that order. A peer without a valid
  // hello is dropped before anything is registered; once registered, the link always passes
  // through the teardown, even if the welcome cannot be sent.
  void run() {
    auto hello = wait_hello();
    if (!hello) return;
    const std::int64_t now = clock().now_unix_seconds();
    const std::string app = hello->contains("app") && (*hello)["app"].is_string()
                                ? (*hello)["app"].get<std::string>().substr(0, 32)
                                : std::string();
    const auto proto = hello->find("proto");
    // A branch with another protocol is still recorded as seen, with its app version, before it is
    // told why it was rejected. 1008 is the WebSocket code for a policy violation.
    if (proto == hello->end() || !proto->is_number_integer() || proto->get<std::int64_t>() != 1) {
      branch::record_branch_seen(conn_, branch_.id, app, now);
      (void)s_.write_all(branch::encode_ws_frame(
          branch::kWsText,
          dump_compact(OrderedJson{{"t", "reject"}, {"reason", "分店主機版本不相容，請更新分店主機或總公司"}, {"proto", 1}})));
      (void)s_.write_all(branch::encode_ws_frame(branch::kWsClose, branch::ws_close_payload(1008)));
      return;
    }
    link_.writer = std::make_shared<branch::LinkWriter>();
    // The lambda captures `this`, although the shared writer may outlive this object; that is why
    // the teardown replaces it.
    link_.writer->write = [this](std::string_view f) { return s_.write_all(f); };
    link_.pending = std::make_shared<branch::PendingReplies>();
    link_.close = std::make_shared<std::atomic<bool>>(false);
    link_.number = branch::next_link_number();
    link_.online_since = now;
    link_.app_version = app;
    // Every field is set before this call, because other threads may use the link as soon as it is
    // registered.
    branch::insert_branch_link(branch_.id, link_);
    if (send(branch::kWsText, dump_compact(OrderedJson{{"t", "welcome"},
                                                      {"proto", 1},
                                                      {"branch_id", branch_.id},
                                                      {"name", branch_.name},
                                                      {"heartbeat_secs", 15}})))
      loop(app);
    // Unregistering comes first so that no new request finds the link; then the writer is
    // disabled, and last the replies still awaited are closed.
    branch::remove_branch_link(branch_.id, link_.number);
    {
      // Requests still holding the writer must not reach the closed stream.
      std::lock_guard lock(link_.writer->mutex);
      link_.writer->write = [](std::string_view) -> Result<void> { return fail("closed"); };
    }
    link_.pending->close_all();
  }

 private:
  bool send(std::uint8_t opcode, std::string_view payload) {
    // The lock keeps frames from this thread and from relayed requests from mixing on the stream.
    std::lock_guard lock(link_.writer->mutex);
    return link_.writer->write(branch::encode_ws_frame(opcode, payload)).has_value();
  }

  // The next frame within about 200 ms; nothing when none came; error at the end.
  Result<std::optional<branch::WsFrame>> next_frame() {
    // The first pass tries bytes already buffered, then reads once; the second parses again. Half
    // a frame stays in `buffer_`, so a frame split over two reads gives nothing on the first call
    // and is completed by a later one.
    for (int pass = 0; pass < 2; ++pass) {
      auto parsed = branch::parse_ws_frame(buffer_);
      if (auto* f = std::get_if<branch::WsFrame>(&parsed)) return std::optional<branch::WsFrame>(std::move(*f));
      if (std::holds_alternative<branch::WsProtocolError>(parsed)) return fail("protocol");
      if (pass == 1) break;
      char buf[8192];
      auto n = s_.read_some(buf, 200ms);
      if (!n) {
        if (n.error().has_code(web::kTimeout)) return std::optional<branch::WsFrame>();
        return fail("io");
      }
      if (*n == 0) return fail("eof");
      buffer_.append(buf, *n);
    }
    return std::optional<branch::WsFrame>();
  }

  std::optional<OrderedJson> wait_hello() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next_frame();
      if (!f) return std::nullopt;
      if (!*f) continue;
      // The first frame has to be the hello: even a ping in its place ends the link.
      if ((*f)->opcode != branch::kWsText) return std::nullopt;
      auto doc = parse_json_strict((*f)->payload);
      if (!doc || !doc->is_object() || doc->value("t", OrderedJson()) != "hello") return std::nullopt;
      return *doc;
    }
    return std::nullopt;
  }

  void loop(const std::string& app) {
    auto last_frame = std::chrono::steady_clock::now();
    // Set 61 seconds back so that the first pass meets the 60-second test and records the branch
    // at once.
    auto last_seen = std::chrono::steady_clock::now() - 61s;
    bool closing = false;
    for (;;) {
      // `link_.close` lets another thread end the link. As next_frame waits about 200 ms at most,
      // an idle link notices it about that quickly.
      if (link_.close->load() || closing) {
        (void)send(branch::kWsClose, branch::ws_close_payload(1000));
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_seen >= 60s) {
        branch::record_branch_seen(conn_, branch_.id, app, clock().now_unix_seconds());
        last_seen = now;
      }
      // 45 seconds is three of the 15-second heartbeats announced in the welcome. Any complete
      // frame resets the count, not just a ping.
      if (now - last_frame > 45s) {
        (void)send(branch::kWsClose, branch::ws_close_payload(1000));
        return;
      }
      auto f = next_frame();
      if (!f) {
        // Read errors and the peer's close frame both end through the top of the loop, which tries
        // to send a close frame first.
        closing = true;
        continue;
      }
      if (!*f) continue;
      last_frame = std::chrono::steady_clock::now();
      const branch::WsFrame& frame = **f;
      if (frame.opcode == branch::kWsText) {
        deliver(frame.payload);
      } else if (frame.opcode == branch::kWsPing) {
        if (!send(branch::kWsPong, frame.payload)) return;
      } else if (frame.opcode == branch::kWsClose) {
        closing = true;
      }
    }
  }

  // Passes on the raw text, not the parsed document, to the channel waiting under its id. Other
  // message types, and ids with no waiting channel, are dropped without ending the link.
  void deliver(const std::string& text) {
    auto doc = parse_json_strict(text);
    if (!doc || !doc->is_object() || doc->value("t", OrderedJson()) != "r") return;
    const auto id = doc->find("id");
    // An id such as -1, 5.0 or "5" is not an unsigned integer and is ignored.
    if (id == doc->end() || !id->is_number_unsigned()) return;
    if (auto channel = link_.pending->take(id->get<std::uint64_t>())) channel->deliver(text);
  }

  web::Stream& s_;
  db::Connection& conn_;
  branch::PairedBranch branch_;
  std::string buffer_;
  branch::BranchLink link_;
};

void serve_link(web::Stream& s, const std::string& db_path, Request& req, web::SlotGuard& place) {
  const std::string_view auth_header = web::header_value(req.headers, "authorization");
  auto conn = db::open_database(db_path);
  std::optional<branch::PairedBranch> b;
  // "Bearer " is 7 characters and the token 64, so only a value of 71 characters is looked up. A
  // database that does not open ends in the same 401.
  if (conn && auth_header.starts_with("Bearer ") && auth_header.size() == 7 + 64)
    b = branch::branch_of_token(*conn, auth_header.substr(7));
  if (!b) return refuse(s, "401 Unauthorized", "分店權杖無效，請重新配對");
  const std::string key(web::header_value(req.headers, "sec-websocket-key"));
  if (!web::iequals(web::header_value(req.headers, "upgrade"), "websocket") || key.empty())
    return refuse(s, "400 Bad Request", "需要 WebSocket");
  // Taken after the other refusals, so none of them has to give it back. From here on the function
  // must not return before the release at its end.
  if (!branch::take_branch_link_place()) return refuse(s, "503 Service Unavailable", "分店連線數已達上限");
  // Gives up the connection place now, since the link may last very long and is counted
  // separately.
  place.release();
  const std::string accept = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      branch::ws_accept_key(key));
  // If the 101 answer cannot be written the link never starts, but its place is still released
  // below.
  if (s.write_all(accept)) HeadLink(s, *conn, *b, std::move(req.rest)).run();
  branch::release_branch_link_place();
}

}  // namespace

void serve_branch_api(web::Stream& stream, const std::string& database_path, bool links_active,
                      web::SlotGuard& place) {
  (void)stream.set_timeouts(10s, 5s);
  auto req = read_head(stream);
  if (!req) return;
  // Tested after the header has been read, so a peer gets the same 404 as for an unknown path.
  if (!links_active) return refuse(stream, "404 Not Found", "Not found");
  if (req->path == "/branch/v1/pair" && req->method == "POST") return serve_pair(stream, database_path, *req);
  if (req->path == "/branch/v1/link" && req->method == "GET") return serve_link(stream, database_path, *req, place);
  refuse(stream, "404 Not Found", "Not found");
}

}  // namespace veko::tunnel
