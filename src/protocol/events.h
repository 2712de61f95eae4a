// Event records and the event-queue status of a controller, decoded from 0x25
// replies, and their short texts. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/frame.h"

namespace veko::protocol {

// Values are kept as received, without range checks, so a month of 0 or 13 can occur. The year is
// two digits, which the text functions prefix with "20". node comes from the first data byte, not
// from the frame's dest, and func_code is the frame's code.
struct EventRecord {
  std::uint32_t card_tag = 0;
  std::uint16_t user_addr = 0;
  std::uint8_t node = 0;
  std::uint8_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t weekday = 0;
  std::uint8_t port = 0;
  std::uint8_t func_code = 0;
  std::uint8_t extra = 0;
  bool operator==(const EventRecord&) const = default;
};

// The three numbers come from 24-bit fields, so none exceeds 0xFFFFFF.
struct QueueStatus {
  std::uint32_t event_count = 0;
  std::uint32_t in_ptr = 0;
  std::uint32_t out_ptr = 0;
  std::array<std::uint8_t, 6> rest{};
  bool operator==(const QueueStatus&) const = default;
};

std::optional<EventRecord> decode_event_record(const ControllerFrame& f);
std::optional<QueueStatus> decode_queue_status(const ControllerFrame& f);
std::string event_time_text(const EventRecord& e);
// Gives the date alone, without a time of day.
std::string format_event_clock_text(const EventRecord& e);
std::string event_time_hhmm(const EventRecord& e);
std::string card_site_code_text(std::uint32_t card);

}  // namespace veko::protocol
