/*
 * Turns parsed controller frames into event records or a queue status, and formats records for
 * display. Both decoders check the data size before reading at fixed offsets and return nothing
 * when it does not fit. The sizes cannot overlap: a status has exactly 15 bytes, a record at least
 * 21.
 */
#include "protocol/events.h"

#include <algorithm>

#include <fmt/format.h>

namespace veko::protocol {
namespace {
std::uint32_t be24(const Bytes& d, std::size_t i) {
  return (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
}
}  // namespace

std::optional<EventRecord> decode_event_record(const ControllerFrame& f) {
  const auto& d = f.data;
  // Offset 20 is the highest one read below, so 21 bytes are the minimum.
  if (d.size() <= 20) return std::nullopt;
  EventRecord e;
  // The two halves of the card number are not adjacent: bytes 15 and 16 are the high half, 19 and
  // 20 the low half.
  e.card_tag = (std::uint32_t{d[15]} << 24) | (std::uint32_t{d[16]} << 16) | (std::uint32_t{d[19]} << 8) | d[20];
  e.user_addr = static_cast<std::uint16_t>((d[9] << 8) | d[10]);
  e.node = d[0];
  e.year = d[7];
  e.month = d[6];
  e.day = d[5];
  e.hour = d[3];
  e.minute = d[2];
  e.second = d[1];
  e.weekday = d[4];
  e.port = d[8];
  e.func_code = f.code;
  e.extra = d[12];
  return e;
}

std::optional<QueueStatus> decode_queue_status(const ControllerFrame& f) {
  // Three 24-bit numbers and 6 raw bytes make up the 15.
  if (f.dest != 0 || f.code != kReplyData || f.data.size() != 15) return std::nullopt;
  QueueStatus q;
  q.event_count = be24(f.data, 0);
  q.in_ptr = be24(f.data, 3);
  q.out_ptr = be24(f.data, 6);
  std::copy_n(f.data.begin() + 9, 6, q.rest.begin());
  return q;
}

std::string event_time_text(const EventRecord& e) {
  return fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}", e.year, e.month, e.day, e.hour, e.minute,
                     e.second);
}

std::string format_event_clock_text(const EventRecord& e) {
  return fmt::format("20{:02}-{:02}-{:02}", e.year, e.month, e.day);
}

std::string event_time_hhmm(const EventRecord& e) { return fmt::format("{:02}:{:02}", e.hour, e.minute); }

std::string card_site_code_text(std::uint32_t card) {
  // High and low 16 bits in decimal: 0x00010002 gives "1:00002".
  return fmt::format("{}:{:05}", card >> 16, card & 0xFFFF);
}

}  // namespace veko::protocol
