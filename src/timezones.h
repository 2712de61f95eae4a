// Time zones: the shared table of up to 63 numbered zones (one interval per day,
// chained through links), the rules an administrator writes on top of it (a
// Document spread over a chain of slots and remembered as an Editor), saved plans,
// the .ZON table file, and the one operation that changes the set.
// The readers the apply runners use (load_time_zones, load_zone_records, the
// fingerprint, the H limit, the release of retired numbers) live in
// event/apply_config and are shared from there.
// Plain functions over the caller's connection; no state of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/apply_config.h"

namespace veko::timezones {

using event::Zone;
using protocol::TimeZone;

struct Period {
  std::uint16_t start = 0;  // 0..1439
  std::uint16_t end = 0;    // 0..1440
  bool next = false;        // ends on the following day
  bool operator==(const Period&) const = default;
};

struct Document {
  std::uint8_t root = 0;
  std::string name;
  bool holiday_pass = false;
  std::uint8_t level = 0;
  std::uint8_t end = 0;                   // link after the last slot: 0 FREE, 1..63, 127 END
  std::vector<std::vector<Period>> days;  // Sunday first
  bool operator==(const Document&) const = default;
};

struct Editor {
  Document doc;
  std::vector<std::uint8_t> slots;
  std::string signature;
};

struct Snapshot {
  std::vector<Zone> zones;
  std::vector<Editor> editors;
};

struct ZoneMember {
  std::uint16_t user_no = 0;
  std::string name;
  std::uint8_t zone = 0;
  std::uint8_t zone2 = 0;
};

struct TimeZoneWorkspace {
  std::vector<Zone> zones;  // without retired numbers
  std::vector<Editor> editors;
  std::map<unsigned, bool> retired;  // number -> reusable
};

// ---- the table ----
Result<void> save_time_zone_rows(db::Connection& conn, unsigned idx, std::string_view name,
                                 const TimeZone& tz);
// The rows as one JSON array, days as the stored text.
Result<std::string> load_time_zone_rows(db::Connection& conn);
// The access page's catalogue: [{"idx","name","retired"}] over every row.
Result<std::string> zone_catalogue_json(db::Connection& conn);
Result<void> validate_zone_rows(const std::vector<Zone>& zones);
Result<std::vector<std::uint8_t>> resolve_zone_chain(const std::vector<Zone>& zones,
                                                     unsigned start);
// The same walk, stopping where resolve_zone_chain would fail.
std::vector<std::uint8_t> zone_chain(const std::vector<Zone>& zones, unsigned start);
// Holidays and today are day numbers (days since 1970-01-01); never fails.
bool time_zone_open_now(const std::vector<Zone>& zones, const std::vector<std::int32_t>& holidays,
                        unsigned zone, bool h_series, std::uint32_t second_of_day,
                        std::int32_t today);
TimeZone to_time_zone(const Zone& z);

// ---- the workspace ----
Result<std::vector<ZoneMember>> time_zone_usage(db::Connection& conn);
Result<TimeZoneWorkspace> load_timezone_editors(db::Connection& conn);
Result<std::vector<Zone>> compile_zone_document(const Document& doc,
                                                std::span<const std::uint8_t> slots);
bool document_fits_slots(const Document& doc, std::span<const std::uint8_t> slots, std::size_t n);
std::string editor_signature(const std::vector<Zone>& zones, std::span<const std::uint8_t> slots);
// The read-before-write token of the whole workspace.
Result<std::string> timezone_workspace_json(db::Connection& conn);
Result<std::uint8_t> allocate_zone_number(std::set<unsigned>& occupied);

// Compact JSON forms.
std::string zone_json(const Zone& z);
std::string editor_json(const Editor& e);
std::string snapshot_json(const Snapshot& s);
Result<Document> parse_document(std::string_view json);
Result<Snapshot> parse_snapshot(std::string_view json);

// ---- the .ZON file ----
// Lowercase hex of the 1,920 bytes; "big" gives big-endian minutes, anything else little.
Result<std::string> encode_zon_file(const std::vector<Zone>& zones, std::string_view byte_order);
Result<std::vector<Zone>> decode_zon_file(std::span<const std::uint8_t> bytes, bool big_endian);
// The file route's import of hex text: length and record 0 checked, then "little",
// "big" or (any other text) both ways, refusing an ambiguous order.
Result<std::vector<Zone>> import_zon_hex(std::string_view hex, std::string_view byte_order);

// ---- editing ----
// Runs one editing operation of the time-zones screen inside an immediate
// transaction of its own and answers its JSON value, or the refusal text.
// Requires: `conn` is in autocommit mode.
Result<std::string> timezone_plan_operation(db::Connection& conn, std::string_view payload);

}  // namespace veko::timezones
