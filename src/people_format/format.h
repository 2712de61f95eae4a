// The people text and spreadsheet layout: which of the 23 column letters A..W a
// line carries and in which order, the separator, the export encoding, custom
// header texts and the controller positions a file covers. One record stored as
// JSON under the setting "people_io_format_v1"; loading never fails (the default
// stands in). Pure apart from the load; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace veko::people_format {

inline constexpr std::size_t kOrderCells = 18;
inline constexpr std::string_view kFormatSettingKey = "people_io_format_v1";

struct PeopleIoFormat {
  std::vector<std::string> order;  // 18 cells, each empty or one letter
  std::string separator = "tab";   // "tab", "comma", "semicolon" or "space"
  std::string encoding = "big5";   // "big5" or "utf8"
  std::map<std::string, std::string> headers;  // letter -> custom header
  std::uint32_t from = 1;
  std::uint32_t to = 65535;
  bool operator==(const PeopleIoFormat&) const = default;
};

struct PeopleColumn {
  char letter;
  std::string_view label_company;
  std::string_view label_residential;
  std::string_view english;
  unsigned data_width;
  unsigned header_width;
};

PeopleIoFormat default_people_io_format();
PeopleIoFormat load_people_io_format(db::Connection& conn);
// Empty when valid, else the first failed check's message.
std::optional<std::string> validate_people_io_format(const PeopleIoFormat& f);
// The stored JSON text of a record (keys in a fixed order).
std::string people_io_format_json(const PeopleIoFormat& f);
// The record of a stored text, or nothing when the text is unreadable.
std::optional<PeopleIoFormat> parse_people_io_format(std::string_view json);

char separator_char(std::string_view name);
std::vector<char> column_letters(const std::vector<std::string>& order);
std::vector<char> data_column_letters(const std::vector<std::string>& order);
const PeopleColumn* column_spec(char letter);
std::string header_for_column(const std::map<std::string, std::string>& headers, char letter);
std::string normalise_header_cell(std::string_view cell);

}  // namespace veko::people_format
