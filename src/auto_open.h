// Controller timetables that live only in an E controller: the auto-open table
// (block 0x01) with its six switches in the options block, the bell table (block
// 0x02) and the duty periods (table 0x03, one record per weekday). Nothing is kept
// in the database: a read hands out a token (hex of the bytes read) and a write is
// refused when the controller no longer holds what the token says.
// Every write holds the controller's lock from the token check through the
// read-back and is sent once. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/commands.h"
#include "server/operations.h"

namespace veko::tables {

using protocol::Bytes;
using server::WriteOutcome;

std::string hex_of(const Bytes& b);

// ---- auto-open (block 0x01, 96 content bytes) ----
struct AutoOpenRow {
  unsigned start = 0, stop = 0, ports = 0, days = 0;
};
std::array<AutoOpenRow, 16> auto_open_rows(const Bytes& table);
// The six switches from options content bytes 31..34.
std::array<bool, 6> auto_open_flags(const Bytes& options_content);
// Requires: the caller holds device_lock(address).
Result<Bytes> read_auto_open_block(const std::string& address, std::uint8_t node);
Result<Bytes> read_options_content(const std::string& address, std::uint8_t node);

struct AutoOpenRowEdit {
  unsigned row = 0, start = 0, stop = 0, ports = 0, days = 0;
};
// Refusals as texts; the outcome of the one write otherwise.
Result<WriteOutcome> write_auto_open_row(const std::string& address, std::uint8_t node,
                                         const AutoOpenRowEdit& edit, std::string_view token);
Result<WriteOutcome> write_auto_open_flags(const std::string& address, std::uint8_t node,
                                           const std::array<bool, 6>& flags,
                                           std::string_view token);

// ---- bell (block 0x02, 80 content bytes) ----
struct BellRow {
  unsigned start = 0, active = 0, days = 0;
};
std::array<BellRow, 16> bell_rows(const Bytes& table);
Result<Bytes> read_bell_block(const std::string& address, std::uint8_t node);
Result<WriteOutcome> write_bell_row(const std::string& address, std::uint8_t node, unsigned row,
                                    const BellRow& value, std::string_view token);

// ---- duty periods (table 0x03, 40 bytes per weekday) ----
Result<Bytes> read_duty_day_locked(const std::string& address, std::uint8_t node, unsigned weekday);
Result<WriteOutcome> write_duty_day(const std::string& address, std::uint8_t node, unsigned weekday,
                                    const Bytes& day, std::string_view token);

}  // namespace veko::tables
