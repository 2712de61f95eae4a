// Readers of the legacy 701 client folder's settings files (time zones,
// holidays, door groups and names) and of the server folder's controller lists.
// Each takes the whole file and gives the decoded content or the message the
// import puts into its skipped list; nothing is written anywhere.
// Pure functions (the settings loader reads one file); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace veko::legacy {

struct LegacyZone {
  unsigned idx = 0;
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};  // Sunday first
  unsigned link = 0;
  unsigned level = 0;
  bool holiday = false;
  bool operator==(const LegacyZone&) const = default;
};

using MonthDay = std::pair<unsigned, unsigned>;

// Pairs of hexadecimal digits; at most `limit` characters when a limit is given.
Result<std::string> decode_hex_setting(std::string_view text, std::optional<std::size_t> limit = 4096);

// The override's bytes, else the folder's file; nothing (and a message when it
// failed) otherwise. Labels end with a blank ("Default.zon ").
std::optional<std::string> load_701_settings_file(const std::filesystem::path& folder, std::string_view label,
                                                  const std::optional<std::string>& hex, std::string_view file_name,
                                                  std::vector<std::string>& skipped);

Result<std::vector<LegacyZone>> read_701_zones(std::string_view bytes);
Result<std::set<MonthDay>> read_701_holidays(std::string_view bytes, std::string_view label);

// (door number, name from Default.dor or "") for every set bit, ascending.
std::vector<std::pair<unsigned, std::string>> door_bits_with_names(std::string_view bitmap, std::string_view dor);
// Door i's name from Default.dor, "" when the record is outside the file.
std::string door_name(std::string_view dor, unsigned door);

// (area, station) pairs in file order.
std::vector<std::pair<unsigned, unsigned>> read_701_polling_list(std::string_view text);

std::string legacy_controller_name(const std::optional<std::string>& idname, unsigned area, unsigned station);

// (socket address text, node) or the refusal.
Result<std::pair<std::string, unsigned>> check_legacy_connection(std::string_view text, unsigned station);
Result<std::pair<std::string, unsigned>> validate_legacy_controller_row(std::string_view address, std::string_view port,
                                                                        std::string_view station);

// The 16-bit little-endian value at `offset`. Requires: both bytes inside `bytes`.
std::uint16_t read_le_u16(std::string_view bytes, std::size_t offset);

// Whole file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace veko::legacy
