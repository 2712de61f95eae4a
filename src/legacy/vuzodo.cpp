/*
 * Turns the bytes and text of the legacy 701 settings into checked values, and builds names and
 * socket addresses for its controllers. load_701_settings_file supplies the bytes, from a
 * hexadecimal override or from the folder. Zones and holidays are accepted whole or refused whole
 * with a message, so a caller gets no partial table. Names are fixed-size UTF-16 records found by
 * offset. Both connection checks end in validate_legacy_controller_row, which formats the address.
 */
#include "legacy/vuzodo.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "core/address_policy.h"
#include "people_import/csv.h"
#include "people_import/default_usr.h"

namespace veko::legacy {
namespace {

namespace fs = std::filesystem;

// 64 records of 30 bytes: one byte for link and holiday flag, one for the level, then two 16-bit
// minute values for each of 7 days (2 + 7 * 4 = 30).
constexpr std::size_t kZoneBytes = 1920;
constexpr std::size_t kZoneRecord = 30;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Records 1..63 with the minutes in one byte order; nothing when a value is out of range.
std::optional<std::vector<LegacyZone>> parse_701_zone_table(std::string_view b, bool little) {
  std::vector<LegacyZone> zones;
  // Record 0 is left to read_701_zones, which also checks the full length that substr and the
  // indexing below rely on.
  for (unsigned k = 1; k < 64; ++k) {
    const std::string_view rec = b.substr(k * kZoneRecord, kZoneRecord);
    if (rec.find_first_not_of('\0') == std::string_view::npos) continue;
    LegacyZone z;
    z.idx = k;
    const auto first = static_cast<unsigned char>(rec[0]);
    // The first byte carries two values: 0x83 gives link 3 with the holiday flag set.
    z.link = first & 0x7F;
    z.holiday = (first & 0x80) != 0;
    z.level = static_cast<unsigned char>(rec[1]);
    if (z.level >= 64) return std::nullopt;
    for (std::size_t d = 0; d < 7; ++d) {
      std::uint16_t v[2];
      for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t at = 2 + d * 4 + i * 2;
        const auto lo = static_cast<unsigned char>(rec[little ? at : at + 1]);
        const auto hi = static_cast<unsigned char>(rec[little ? at + 1 : at]);
        v[i] = static_cast<std::uint16_t>(lo | (hi << 8));
        // The last minute of a day is 1439. The bound also tells the byte orders apart: F0 00 is
        // 240 (04:00) in little-endian but 61440 in big-endian, which rejects that reading.
        if (v[i] >= 1440) return std::nullopt;
      }
      z.days[d] = {v[0], v[1]};
    }
    zones.push_back(z);
  }
  return zones;
}

unsigned month_length(unsigned month) {
  // February has 29 days because the stored dates carry no year. The month must be 1 to 12, which
  // read_701_holidays checks before the call.
  static constexpr unsigned days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[month - 1];
}

std::optional<unsigned> number_in(std::string_view text, unsigned low, unsigned high) {
  text = people_import::trim_unicode_space(text);
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole trimmed text, so "80a" is refused; overflow arrives through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
    return std::nullopt;
  return v;
}

// Only text is upper-cased, so the prefix must be given in capitals.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) {
    if (error) *error = "讀取失敗";
    return std::nullopt;
  }
  return bytes;
}

std::uint16_t read_le_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

Result<std::string> decode_hex_setting(std::string_view text, std::optional<std::size_t> limit) {
  // The limit counts characters, not bytes: the default 4096 allows 2048 bytes, enough for the
  // 1920-byte zone table. The even length keeps text[i + 1] inside the text.
  if (text.size() % 2 != 0 || (limit && text.size() > *limit)) return fail("Default.zon 資料長度無效");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("Default.zon 十六進位資料無效");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> load_701_settings_file(const fs::path& folder, std::string_view label,
                                                  const std::optional<std::string>& hex, std::string_view file_name,
                                                  std::vector<std::string>& skipped) {
  // An override that is present decides alone: when it does not decode, the folder's file is not
  // tried.
  if (hex) {
    auto bytes = decode_hex_setting(*hex);
    if (!bytes) {
      skipped.push_back(fmt::format("{}資料無效，略過", label));
      return std::nullopt;
    }
    return std::move(*bytes);
  }
  std::error_code ec;
  const fs::path file = folder / std::string(file_name);
  // A missing folder or file adds no message; only a file that exists but cannot be read does.
  if (folder.empty() || !fs::is_directory(folder, ec) || !fs::exists(file, ec)) return std::nullopt;
  std::string error;
  auto bytes = read_whole_file(file, &error);
  if (!bytes) skipped.push_back(fmt::format("{}無法讀取：{}，略過", label, error));
  return bytes;
}

Result<std::vector<LegacyZone>> read_701_zones(std::string_view b) {
  if (b.empty()) return std::vector<LegacyZone>{};
  if (b.size() != kZoneBytes) return fail(fmt::format("Default.zon 長度應為 {} 位元組，實際為 {}；沒有套用時段", kZoneBytes, b.size()));
  if (b.substr(0, kZoneRecord).find_first_not_of('\0') != std::string_view::npos)
    return fail("Default.zon 的 00 號時段含有設定；新系統將 00 保留為不限制時段，故已停止匯入以免改變通行規則");
  // Both byte orders are tried. A single valid reading wins, and two must agree, as with 01 01,
  // which is 257 either way. Bytes 01 02 give 513 or 258, both valid minutes, so such a table is
  // refused instead of guessed.
  auto little = parse_701_zone_table(b, true);
  auto big = parse_701_zone_table(b, false);
  if (!little && !big) return fail("Default.zon 含有無效連結、等級或時間；未套用時段");
  if (little && big && *little != *big)
    return fail("Default.zon 時間欄位可能有不同位元組順序，無法無歧義解讀；未套用時段");
  return little ? std::move(*little) : std::move(*big);
}

Result<std::set<MonthDay>> read_701_holidays(std::string_view b, std::string_view label) {
  std::set<MonthDay> out;
  if (b.empty()) return out;
  std::string_view name = label;
  while (name.ends_with(' ')) name.remove_suffix(1);
  if (b.size() != 240)
    return fail(fmt::format("{} 長度應為 240 位元組（120 個月／日欄位），實際為 {}；沒有套用假日", name, b.size()));
  for (std::size_t i = 0; i < 240; i += 2) {
    const unsigned m = static_cast<unsigned char>(b[i]), d = static_cast<unsigned char>(b[i + 1]);
    // 0/0 is an empty slot. Another invalid pair discards the entire list, while a repeated date
    // merges in the set.
    if (m == 0 && d == 0) continue;
    if (m < 1 || m > 12 || d < 1 || d > month_length(m))
      return fail(fmt::format("{} 含有無效日期 {:02}/{:02}；未套用假日", name, m, d));
    out.emplace(m, d);
  }
  return out;
}

std::string door_name(std::string_view dor, unsigned door) {
  // Records are 44 bytes with door 0 first, so door 2 covers bytes 88 to 131.
  const std::size_t at = static_cast<std::size_t>(door) * 44;
  if (at + 44 > dor.size()) return "";
  return people_import::utf16le_field(dor.substr(at, 44));
}

std::vector<std::pair<unsigned, std::string>> door_bits_with_names(std::string_view bitmap, std::string_view dor) {
  std::vector<std::pair<unsigned, std::string>> out;
  // Bits count from the lowest of each byte: door 10 is bit 2 of byte 1.
  for (std::size_t i = 0; i < bitmap.size() * 8; ++i)
    if ((static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1)
      out.emplace_back(static_cast<unsigned>(i), door_name(dor, static_cast<unsigned>(i)));
  return out;
}

std::vector<std::pair<unsigned, unsigned>> read_701_polling_list(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  std::vector<std::pair<unsigned, unsigned>> out;
  for (unsigned area = 0; area < 16; ++area) {
    const std::size_t first = area * 3;
    // An area takes three lines: station flags, "Type:", and one that is not examined. A different
    // second line ends the list, so unrelated text is not read as flags; a second line missing at
    // the end of the text is tolerated.
    if (first + 1 < lines.size() && lines[first + 1] != "Type:") break;
    if (first >= lines.size()) break;
    const std::string_view line = lines[first].substr(0, 256);
    // The index is the station number, so "0110" gives stations 1 and 2. Positions 0 and 255 are
    // passed over, the numbers validate_legacy_controller_row refuses as broadcast.
    for (unsigned s = 1; s < 255 && s < line.size(); ++s)
      if (line[s] == '1') out.emplace_back(area, s);
  }
  return out;
}

std::string legacy_controller_name(const std::optional<std::string>& idname, unsigned area, unsigned station) {
  std::string name;
  // An area spans 256 records of 72 bytes (18432), so area 1, station 2 starts at 18432 + 144 =
  // 18576.
  const std::size_t at = static_cast<std::size_t>(area) * 18432 + static_cast<std::size_t>(station) * 72;
  if (idname && at + 72 <= idname->size()) name = people_import::utf16le_field(std::string_view(*idname).substr(at, 72));
  // Text shaped like "12.345" is taken for a firmware version and replaced by the generic name.
  const bool firmware = name.size() == 6 && name[2] == '.' &&
                        std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
                        std::count(name.begin(), name.end(), '.') == 1;
  if (name.empty() || firmware) name = "701 卡機";
  std::string full = fmt::format("{}-{}", station, name);
  // At most 60 characters, cut on a character boundary.
  std::size_t chars = 0, i = 0;
  while (i < full.size() && chars < 60) {
    const auto c = static_cast<unsigned char>(full[i]);
    // The lead byte gives the length of the UTF-8 sequence. The limit of 60 includes the station
    // prefix, and substr clamps i if a truncated sequence carries it past the end.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
  return full.substr(0, i);
}

Result<std::pair<std::string, unsigned>> validate_legacy_controller_row(std::string_view address, std::string_view port,
                                                                        std::string_view station) {
  const std::string ip(people_import::trim_unicode_space(address));
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  if (!is_v4 && ::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return fail("請填寫有效 IPv4 或 IPv6 位址");
  VEKO_TRY(check_device_address(ip));
  const auto p = number_in(port, 1, 65535);
  if (!p) return fail("連接埠須為 1~65535");
  // 0 and 255 pass here so that they get the broadcast message below, while 300 gets the range
  // message.
  const auto node = number_in(station, 0, 255);
  if (!node) return fail("站號須為 1~254");
  if (*node == 0 || *node == 255) return fail("站號須為 1~254，不使用廣播站號");
  return std::pair{is_v4 ? fmt::format("{}:{}", ip, *p) : fmt::format("[{}]:{}", ip, *p), *node};
}

Result<std::pair<std::string, unsigned>> check_legacy_connection(std::string_view text, unsigned station) {
  text = people_import::trim_unicode_space(text);
  if (text.size() > 3 && iequals_prefix(text, "COM")) return fail("此平台只支援網路連線（USB 卡機只支援 Windows 主機）");
  std::string_view address = text, port = "1621";
  // A port is split off only at a lone colon. An IPv6 address has at least two, so it stays whole
  // and gets port 1621.
  if (const auto colon = text.find(':'); colon != std::string_view::npos &&
                                         text.find(':', colon + 1) == std::string_view::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return validate_legacy_controller_row(address, port, std::to_string(station));
}

}  // namespace veko::legacy
