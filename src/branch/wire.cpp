/*
 * Translates relayed controller exchanges to and from the JSON text of the branch link. The head
 * office builds a request with relay_request_json; the branch host turns it into a RelayJob
 * through check_relay_request or gets back a finished refusal text. After the exchange
 * relay_reply_json packs the outcome, and read_relay_reply unpacks it at the head office. The
 * "sent" flag runs through all of this: false means the frame did not go out, while true covers
 * even a failed read. Both directions share the same error and ending names, so a new name has to
 * be added on the writing and the reading side together.
 */
#include "branch/wire.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/address_policy.h"
#include "core/base64.h"
#include "core/text_units.h"

namespace veko::branch {
namespace {

using server::LinkEnd;
using server::LinkReply;
using server::ReplyMode;

// The category names that may travel as "kind". wire_error_name and wire_error_kind both check
// against this table, so a code added elsewhere but not here arrives as "other".
constexpr std::array<std::string_view, 10> kWireNames = {
    "timed_out", "would_block", "refused", "reset", "aborted", "not_connected", "eof", "invalid_data",
    "invalid_input", "addr_not_available"};

// The transport's texts end in "(os error N)" or mention "timed out".
std::string name_from_text(std::string_view text) {
  // Tested before the number, so a text that mentions a timeout gives "timed_out" whatever error
  // number follows it.
  if (text.find("timed out") != std::string_view::npos || text.find("逾時") != std::string_view::npos)
    return "timed_out";
  const auto at = text.rfind("(os error ");
  if (at == std::string_view::npos) return "other";
  int err = 0;
  // The marker "(os error " is 10 characters long, so parsing starts at the first digit: "(os
  // error 111)" gives 111 and "refused". If no digits follow, err stays 0 and falls to "other".
  const char* first = text.data() + at + 10;
  std::from_chars(first, text.data() + text.size(), err);
  // These are Linux errno values written as numbers, because they come out of message text and not
  // from a local call.
  switch (err) {
    case 110: return "timed_out";
    case 11: return "would_block";
    case 111: return "refused";
    case 104: return "reset";
    case 103: return "aborted";
    case 107: return "not_connected";
    case 99: return "addr_not_available";
    case 22: return "invalid_input";
    default: return "other";
  }
}

// read_relay_reply compares against these exact words, so both places must change together.
std::string_view end_name(LinkEnd end) {
  switch (end) {
    case LinkEnd::Complete: return "done";
    case LinkEnd::Closed: return "eof";
    case LinkEnd::TimedOut: return "timeout";
    case LinkEnd::TooLarge: return "overflow";
    case LinkEnd::IoError: return "failed";
  }
  return "failed";
}

std::string as_text(const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Leaves "sent" false, which read_relay_reply turns into an error with code kNotSent. Use it only
// when nothing has gone to the controller.
std::string refusal(std::uint64_t id, std::string_view kind, std::string_view msg) {
  return dump_compact(OrderedJson{{"t", "r"}, {"id", id}, {"sent", false}, {"kind", kind}, {"msg", msg}});
}

bool private_v4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// Reads the environment on each call. An unset variable, or a value other than "1" after trimming,
// keeps loopback refused.
bool loopback_admitted() {
  const char* v = std::getenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES");
  return v && trim_space(v) == "1";
}

// "IP:port" or "[IPv6]:port" with a port of 1..65535.
std::optional<std::string> split_ip_port(std::string_view text) {
  // The last colon separates the port, so "[fd00::1]:5000" splits after the bracket.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be digits: "80x" leaves characters over, and a number too large for
  // unsigned sets ec.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p == 0 || p > 65535)
    return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
  }
  // Gives back the host alone, without brackets or port, ready for the address checks.
  return std::string(host);
}

// The inverse of read_until_wire. "h_open:7" becomes StatusScan with node 7; a node above 255 is
// refused because it would not fit the byte, and the other two modes carry node 0.
std::optional<std::pair<ReplyMode, std::uint8_t>> parse_until(std::string_view text) {
  if (text == "std") return std::pair{ReplyMode::Frame, std::uint8_t{0}};
  if (text == "short") return std::pair{ReplyMode::LengthByte, std::uint8_t{0}};
  if (!text.starts_with("h_open:")) return std::nullopt;
  const std::string_view digits = text.substr(7);
  unsigned node = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), node);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || node > 255) return std::nullopt;
  return std::pair{ReplyMode::StatusScan, static_cast<std::uint8_t>(node)};
}

}  // namespace

// A code from the table wins; the message is searched only when the code is not a wire name.
std::string wire_error_name(const Error& error) {
  for (std::string_view n : kWireNames)
    if (error.code == n) return std::string(n);
  return name_from_text(error.message);
}

std::string wire_error_kind(std::string_view name) {
  for (std::string_view n : kWireNames)
    if (name == n) return std::string(n);
  return "other";
}

std::string read_until_wire(ReplyMode mode, std::uint8_t node) {
  switch (mode) {
    case ReplyMode::Frame: return "std";
    case ReplyMode::LengthByte: return "short";
    case ReplyMode::StatusScan: return fmt::format("h_open:{}", node);
  }
  return "std";
}

std::chrono::milliseconds capped_relay_timeout(std::chrono::milliseconds timeout) {
  return std::min(timeout, std::chrono::milliseconds(30'000));
}

// The frame travels as base64 because JSON strings cannot hold arbitrary bytes.
// check_relay_request refuses an "ms" that is zero or negative, so the timeout must be positive.
std::string relay_request_json(std::uint64_t id, std::string_view controller_address, server::ByteView frame,
                               std::chrono::milliseconds timeout, ReplyMode mode, std::uint8_t node) {
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  return dump_compact(OrderedJson{{"t", "x"},
                                  {"id", id},
                                  {"addr", controller_address},
                                  {"pkt", base64_encode(bytes)},
                                  {"ms", capped_relay_timeout(timeout).count()},
                                  {"until", read_until_wire(mode, node)}});
}

std::string relay_reply_json(std::uint64_t id, const Result<LinkReply>& result) {
  // An error result means the exchange was not carried out, so it goes out as a refusal.
  if (!result) return refusal(id, wire_error_name(result.error()), result.error().message);
  const std::string_view bytes(reinterpret_cast<const char*>(result->bytes.data()), result->bytes.size());
  OrderedJson reply{{"t", "r"}, {"id", id}, {"sent", true}, {"bytes", base64_encode(bytes)},
                    {"end", end_name(result->end)}};
  // "sent" stays true here, since the exchange had begun; the bytes received so far travel along
  // with the error.
  if (result->end == LinkEnd::IoError) {
    const Error e = result->error.value_or(Error{});
    reply["kind"] = wire_error_name(e);
    reply["msg"] = e.message;
  }
  return dump_compact(reply);
}

Result<LinkReply> read_relay_reply(const OrderedJson& reply) {
  const auto sent = reply.find("sent");
  if (sent == reply.end() || !sent->is_boolean() || !sent->get<bool>()) {
    // The reply is const, and indexing a const JSON object by an absent key is undefined, hence
    // the contains() check first.
    const std::string msg = reply.contains("msg") ? as_text(reply["msg"]) : std::string();
    return fail(fmt::format("分店主機：{}", msg), std::string(server::kNotSent));
  }
  // From here on the frame may have reached the controller. These failures therefore carry
  // "invalid_data" and not kNotSent, and the text says the result is unknown and must not be
  // resent automatically.
  constexpr std::string_view kUnreadable = "分店主機的回覆無法辨識；結果不明，不可自動重送";
  LinkReply out;
  if (auto b = reply.find("bytes"); b != reply.end()) {
    if (!b->is_string()) return fail(std::string(kUnreadable), "invalid_data");
    auto decoded = decode_base64(b->get<std::string>());
    if (!decoded) return fail(std::string(kUnreadable), "invalid_data");
    out.bytes.assign(decoded->begin(), decoded->end());
  }
  const auto end = reply.find("end");
  const std::string end_text = end != reply.end() && end->is_string() ? end->get<std::string>() : std::string();
  if (end_text == "done") out.end = LinkEnd::Complete;
  else if (end_text == "eof") out.end = LinkEnd::Closed;
  else if (end_text == "timeout") out.end = LinkEnd::TimedOut;
  else if (end_text == "overflow") out.end = LinkEnd::TooLarge;
  else if (end_text == "failed") {
    out.end = LinkEnd::IoError;
    const std::string kind = reply.contains("kind") ? as_text(reply["kind"]) : std::string();
    // wire_error_kind folds an unknown name into "other", so the code handed on is a table name or
    // "other".
    out.error = Error{reply.contains("msg") ? as_text(reply["msg"]) : std::string(), wire_error_kind(kind)};
  } else {
    return fail(std::string(kUnreadable), "invalid_data");
  }
  return out;
}

bool relay_address_allowed(std::string_view ip) {
  const std::string text(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    // inet_pton stores network byte order, while private_v4 and the shift below need host order.
    const std::uint32_t a = ntohl(a4.s_addr);
    return private_v4(a) || ((a >> 24) == 127 && loopback_admitted());
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  const std::uint8_t* b = a6.s6_addr;
  // The mask drops the lowest bit of the first byte, so both fc and fd prefixes match fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    const std::uint32_t a = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return private_v4(a);
  }
  return IN6_IS_ADDR_LOOPBACK(&a6) && loopback_admitted();
}

// Checks run in order and the first failure ends them with a reply text ready to send.
std::expected<RelayJob, std::string> check_relay_request(const OrderedJson& m) {
  RelayJob job;
  // Captures job by reference, so a refusal carries the request's id once it has been read, and id
  // 0 before that.
  const auto refuse = [&](std::string_view msg) { return std::unexpected(refusal(job.id, "invalid_input", msg)); };
  const auto id = m.find("id");
  if (id == m.end() || !id->is_number_unsigned()) return refuse("缺少編號");
  job.id = id->get<std::uint64_t>();
  const auto addr = m.find("addr");
  if (addr == m.end() || !addr->is_string()) return refuse("缺少卡機位址");
  job.address = addr->get<std::string>();
  const auto ip = split_ip_port(job.address);
  if (!ip) return refuse("卡機位址不是 IP:Port");
  if (auto ok = check_device_address(*ip); !ok) return refuse(ok.error().message);
  // A second, narrower test after the general device policy: the branch host relays only to the
  // ranges relay_address_allowed accepts.
  if (!relay_address_allowed(*ip)) return refuse("分店只轉送到內網卡機位址");
  const auto pkt = m.find("pkt");
  auto frame = pkt != m.end() && pkt->is_string() ? decode_base64(pkt->get<std::string>())
                                                   : Result<std::vector<std::uint8_t>>(fail("missing"));
  if (!frame) return refuse("封包格式錯誤");
  // Must come before f[0] is read below.
  if (frame->empty()) return refuse("封包是空的");
  const auto& f = *frame;
  // A frame must start with 0x7E or with the four bytes FF 00 5A A5; the size test keeps shorter
  // frames from being read past their end.
  const bool extended = f.size() >= 4 && f[0] == 0xFF && f[1] == 0x00 && f[2] == 0x5A && f[3] == 0xA5;
  if (f[0] != 0x7E && !extended) return refuse("不是卡機協定封包");
  job.frame.assign(f.begin(), f.end());
  const auto ms = m.find("ms");
  if (ms == m.end() || !ms->is_number_unsigned() || ms->get<std::uint64_t>() == 0) return refuse("缺少逾時");
  // Capped while still unsigned, so a huge value cannot turn negative in the signed milliseconds:
  // 90000 becomes 30000.
  job.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(ms->get<std::uint64_t>(), 30'000));
  const auto until = m.find("until");
  const auto mode = until != m.end() && until->is_string() ? parse_until(until->get<std::string>()) : std::nullopt;
  if (!mode) return refuse("不認得的收取方式");
  job.mode = mode->first;
  job.node = mode->second;
  return job;
}

}  // namespace veko::branch
