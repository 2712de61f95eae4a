// Readers of the legacy 701 server folder's dated files: daily punch files
// (YYYYMMDD.dut, 48-byte records of eight minute slots) into punch CSV rows, the
// punch CSV back into rows, and history event files (YYYYMMDD.msg, 100-byte
// records holding the controller's reply as it came on the wire) into events.
// Readers never fail as a whole: they keep what they could read and put their
// messages into the skipped list. Also the event key that tells an imported
// event from one already stored. Pure except the two database helpers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/events.h"

namespace veko::legacy {

inline constexpr std::size_t kMaxLegacyRows = 1000000;
inline constexpr std::size_t kPunchTextLimit = 25165824;
inline constexpr std::string_view kPunchHeader = "date,user_no,time";

struct PunchRow {
  std::string date;  // YYYY-MM-DD
  std::uint32_t user_no = 0;
  std::string time;  // HH:MM
  bool operator<(const PunchRow& o) const {
    return std::tie(date, user_no, time) < std::tie(o.date, o.user_no, o.time);
  }
  bool operator==(const PunchRow&) const = default;
};

// (event time text, card tag, user address, node, port, function code).
using EventKey = std::tuple<std::string, std::uint32_t, std::uint32_t, unsigned, int, unsigned>;
EventKey event_key(const protocol::EventRecord& e);

// The date of a name "YYYYMMDD.{ext}" (extension in any case, year 1900..2200).
std::optional<std::string> legacy_file_date(std::string_view name, std::string_view ext);

// Lines "date,user_no,HH:MM\r\n", or the message (without "；這個檔略過").
Result<std::string> convert_dut_file(std::string_view name, std::string_view bytes);

std::vector<PunchRow> parse_daily_punch_rows(std::string_view text, std::vector<std::string>& skipped);

// Events of the records; receive times join `received` under their key (first wins).
std::vector<protocol::EventRecord> read_701_msg_file(std::string_view bytes, std::string_view label,
                                                     std::vector<std::string>& skipped,
                                                     std::map<EventKey, std::string>& received,
                                                     std::size_t already_held = 0);

// The keys of stored events in the time span of `events` (user number in place
// of the user address).
Result<std::set<EventKey>> existing_event_keys(db::Connection& conn, const std::vector<protocol::EventRecord>& events);

// The legacy system's snapshots on a newly stored imported event: the alias of
// a person known only by alias, the receive time, the door name.
Result<void> fix_imported_event(db::Connection& conn, const protocol::EventRecord& e,
                                const std::map<unsigned, std::string>& aliases,
                                const std::map<EventKey, std::string>& received,
                                const std::map<unsigned, std::string>& door_names);

}  // namespace veko::legacy
