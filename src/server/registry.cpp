/*
 * Reads the configured controllers from the database, seeds that table once from start parameters,
 * and probes single controllers over the network. A ping runs from an address check through the
 * external program to a parser that picks the time out of its text. Series detection holds the
 * controller's lock, tries an E read first and an H read only when the first reply does not fit. A
 * failed exchange counts there as a reply that does not match, not as an error.
 */
#include "server/registry.h"

#include <arpa/inet.h>

#include <cmath>

#include <fmt/format.h>

#include "core/device_key.h"
#include "platform/ping.h"
#include "protocol/commands.h"
#include "server/operations.h"
#include "branch/exchange.h"

namespace veko::server {

// One bad row fails the whole list instead of being skipped, so a caller never works with a list
// that is silently short.
Result<std::vector<ActiveDevice>> list_active_devices(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT address,node FROM configured_devices WHERE retired_at IS NULL ORDER BY device_key"));
  std::vector<ActiveDevice> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) -> Result<void> {
    // SQLite can store a type other than the declared one, and its own conversion would turn a
    // text like "abc" into node 0. The stored type is therefore checked before the value is read.
    if (sqlite3_column_type(row.raw(), 0) != SQLITE_TEXT || sqlite3_column_type(row.raw(), 1) != SQLITE_INTEGER)
      return fail("卡機清單資料型別不符");
    const auto node = row.int64(1);
    // Must come before the cast: 256 narrowed to eight bits would become node 0.
    if (node < 0 || node > 255) return fail(fmt::format("卡機站號超出 0~255：{}", node));
    out.push_back({row.text(0), static_cast<std::uint8_t>(node)});
    return {};
  }));
  return out;
}

// Retired controllers are found too, as the query has no retired_at filter. The caller cannot tell
// a stored "E" from the fallback.
std::string device_model(db::Connection& conn, const std::string& key) {
  auto st = conn.prepare("SELECT model FROM configured_devices WHERE device_key=?1");
  if (!st) return "E";
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row || sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return "E";
  return st->text(0);
}

Result<void> seed_start_device(db::Connection& conn, const std::vector<std::pair<std::string, unsigned>>& devices) {
  // An immediate transaction takes the write lock before the marker is read, so two processes
  // starting together cannot both find it missing.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(bool seeded, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM device_config_meta WHERE id=1)"));
  // Once the marker exists the start parameters are ignored, so a controller removed later does
  // not come back at the next start.
  if (seeded) return tx.commit();
  for (const auto& [address, node] : devices) {
    // Stricter than list_active_devices, which also accepts 0 and 255. It also keeps the cast
    // below from narrowing a larger number.
    if (node == 0 || node > 254) return fail("啟動參數站號須為 1~254");
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO configured_devices(device_key,address,node,name) VALUES(?1,?2,?3,?4)",
        device_key(address, static_cast<std::uint8_t>(node)), address, node, fmt::format("站號 {}", node)));
  }
  // Written even when the device list is empty, and in the same transaction as the rows, so marker
  // and rows are committed together.
  VEKO_TRY(conn.execute("INSERT INTO device_config_meta(id) VALUES(1)"));
  return tx.commit();
}

std::optional<std::int64_t> parse_ping_output(const std::string& output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // After the last line, start is set past the end of the text, which ends the loop.
    start = end == std::string::npos ? output.size() + 1 : end + 1;
    std::string upper = line, lower = line;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips header and summary lines, whose "ms" values are not the time of a single reply.
    if (upper.find("TTL=") == std::string::npos) continue;
    const auto ms = lower.find("ms");
    if (ms == std::string::npos) return std::nullopt;
    std::string head = line.substr(0, ms);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
    std::size_t run = head.size();
    while (run > 0 && (std::isdigit(static_cast<unsigned char>(head[run - 1])) || head[run - 1] == '.')) --run;
    if (run == head.size()) return std::nullopt;
    if (run > 0 && head[run - 1] == '<') return 0;
    char* endp = nullptr;
    const std::string number = head.substr(run);
    const double v = std::strtod(number.c_str(), &endp);
    // A run such as "1.2.3" stops the conversion early and is refused instead of being read as
    // 1.2.
    if (endp != number.c_str() + number.size()) return std::nullopt;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround(v)));
  }
  return std::nullopt;
}

Result<std::optional<std::int64_t>> ping_device(const std::string& ip) {
  // Large enough for either address family. Only the success of the conversion matters, and the
  // converted address is not used.
  in6_addr buf{};
  if (ip.empty() || ip.front() == '-' ||
      (inet_pton(AF_INET, ip.c_str(), &buf) != 1 && inet_pton(AF_INET6, ip.c_str(), &buf) != 1))
    return fail("卡機位址不是有效的 IP");
  VEKO_TRY_ASSIGN(std::string out, platform::run_ping(ip, std::chrono::milliseconds(1000)));
  // An empty optional inside a successful Result means that ping ran but gave no readable reply
  // time. An error means the address was invalid or the program failed.
  return parse_ping_output(out);
}

// Starts no thread itself. Pairing the result with its address lets a caller that runs several
// pings match the answers in any order.
std::pair<std::string, Result<std::optional<std::int64_t>>> ping_device_thread(const std::string& ip) {
  return {ip, ping_device(ip)};
}

namespace {
// Turns every failure into empty bytes, which framed_by_length then rejects.
protocol::Bytes series_exchange(const std::string& address, protocol::ByteView frame,
                                std::chrono::milliseconds timeout) {
  auto r = branch::branch_request(address, frame, timeout, ReplyMode::LengthByte, 0);
  return r ? std::move(r->bytes) : protocol::Bytes{};
}

// The second byte counts what follows the first two, so a 4-byte reply must carry 2 there. min
// must be at least 2, because b[1] is read after the size test.
bool framed_by_length(const protocol::Bytes& b, std::size_t min) {
  return b.size() >= min && b[0] == protocol::kShortStart && b.size() == std::size_t{b[1]} + 2;
}

// The default stands for 0xC3 alone, as detect_series lets only 0xC0 to 0xC3 through. Widening
// that range needs new cases here.
std::string_view e_model(std::uint8_t type) {
  switch (type) {
    case 0xC0: return "AR-881E";
    case 0xC1: return "AR-725Ev2";
    case 0xC2: return "AR-829Ev5/837E";
    default: return "AR-837-EF/821EFv5";
  }
}
}  // namespace

// The timeout applies to each exchange, so a silent controller can cost two of them, plus any wait
// for the lock. An empty result covers both no answer and an answer of neither series.
std::optional<SeriesInfo> detect_series(const std::string& address, std::uint8_t node,
                                        std::chrono::milliseconds timeout) {
  std::lock_guard lock(device_lock(address));
  const auto e = series_exchange(address, protocol::build_param_read_frame(node, 0), timeout);
  if (framed_by_length(e, 4)) {
    auto f = parse_settings_reply(e);
    // The size test stands before the indexing of data. A reply that fails any part falls through
    // to the H probe.
    if (f && protocol::parse_options_block(f->data) && f->data.size() > 50 && f->data[0] == node &&
        f->data[1] >= 0xC0 && f->data[1] <= 0xC3)
      return SeriesInfo{"E", fmt::format("{}（型別 0x{:02X}）", e_model(f->data[1]), f->data[1])};
  }
  const auto h = series_exchange(address, protocol::build_eeprom_read_frame(node, 0, 8), timeout);
  if (framed_by_length(h, 4)) {
    auto f = protocol::parse_short_frame(h);
    if (f && !f->data.empty() && f->data[0] == node && protocol::eeprom_reply_data(*f, node, 8))
      return SeriesInfo{"H", "AR-721H／727H（H 系列）"};
  }
  return std::nullopt;
}

// Passes its arguments on unchanged and returns the same structure, not a text.
std::optional<SeriesInfo> detect_series_text(const std::string& address, std::uint8_t node,
                                             std::chrono::milliseconds timeout) {
  return detect_series(address, node, timeout);
}

}  // namespace veko::server
