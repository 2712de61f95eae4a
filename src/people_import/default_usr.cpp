/*
 * Turns fixed-size binary person records into CSV text with a header line. The three name tables
 * are loaded first, and a missing one only leaves its name column blank, while an unreadable or
 * badly sized one stops the conversion. Each used record then becomes one line whose user number
 * is the record's position in the file. Numbers are read as little-endian bytes at fixed offsets,
 * texts go through utf16le_field, and csv_cell quotes what parse_csv_text would otherwise split.
 */
#include "people_import/default_usr.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "core/text_units.h"
#include "people_import/csv.h"

namespace veko::people_import {
namespace {

// Goes from the highest byte down, so bytes 34 12 give 0x1234. The caller must keep at + n within
// the record, as nothing is checked here.
std::uint32_t le(std::string_view r, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(r[at + i]);
  return v;
}

// An out-of-range part, such as the zeros of an unset date, gives an empty cell instead of an
// error.
std::string date_cell(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
  if (y < 1900 || y > 2200 || m < 1 || m > 12 || d < 1 || d > 31) return {};
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Doubles inner quotes, the form parse_csv_text reads back: A"B is written as "A""B".
std::string csv_cell(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string name_of(const std::optional<std::vector<std::string>>& table, std::uint32_t code) {
  return table && code < table->size() ? (*table)[code] : std::string();
}

}  // namespace

std::string utf16le_field(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t u = le(b, i, 2);
    if (u == 0) break;
    // Joins a surrogate pair only if the whole second unit is present: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600. The extra step of 2 skips the low unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      const std::uint32_t low = le(b, i + 2, 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return std::string(trim_unicode_space(out));
}

Result<std::optional<std::vector<std::string>>> read_701_name_table(const std::filesystem::path& path) {
  std::error_code ec;
  // exists() leaves ec clear for a file that is simply absent, so only a real access error reaches
  // the failure below.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::vector<std::string>>();
  if (ec) return fail(fmt::format("無法讀取 {}：{}", path.string(), ec.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return fail(fmt::format("無法讀取 {}：{}", path.string(), std::strerror(errno)));
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return fail(fmt::format("無法讀取 {}：{}", path.string(), std::strerror(errno)));
  // A partial entry would mean the layout is not the expected one, and wrong names could be
  // attached to codes. The upper limit is 500 entries, 32,000 bytes; an empty file gives an empty
  // table.
  if (bytes.size() % kNameEntryBytes != 0 || bytes.size() / kNameEntryBytes > kNameTableEntries)
    return fail(fmt::format("{} 的 701 代碼名稱表長度不符；未套用不明對照", path.string()));
  std::vector<std::string> names;
  for (std::size_t at = 0; at < bytes.size(); at += kNameEntryBytes)
    names.push_back(utf16le_field(std::string_view(bytes).substr(at, kNameEntryBytes)));
  return std::optional<std::vector<std::string>>(std::move(names));
}

Result<std::string> default_usr_to_csv(const std::filesystem::path& folder, std::string_view usr) {
  VEKO_TRY_ASSIGN(const auto dep1, read_701_name_table(folder / "Default.usrdep"));
  VEKO_TRY_ASSIGN(const auto dep2, read_701_name_table(folder / "Default.usrdep2"));
  VEKO_TRY_ASSIGN(const auto groups, read_701_name_table(folder / "Default.wrk"));
  if (usr.size() < kUsrRecordBytes || usr.size() % kUsrRecordBytes != 0)
    return fail("Default.usr 格式不符（檔案長度不是 576 位元組紀錄的整數倍）");
  if (usr.size() > 33554432) return fail("Default.usr 超過 32 MB，無法匯入");
  // 50,001 records take 28,800,576 bytes, so this refuses them while 50,000 records, 28,800,000
  // bytes, still pass.
  if (usr.size() > 28800575) return fail("Default.usr 超過 50,000 個位置，無法匯入");

  std::string out =
      "user_no,name,emp_id,alias,card,pin,gender,birthday,national_id,phone,email,address,car_no,department1,"
      "department2,attendance_group,time_zone,door_group,roveva_level,roveva_mode,valid_from,valid_to,"
      "expiry_enabled,department1_name,department2_name,attendance_group_name\r\n";
  bool any = false;
  // Record 0 is not read as a person, so a file holding just that record ends in the failure
  // below.
  for (std::size_t n = 1; n < usr.size() / kUsrRecordBytes; ++n) {
    const std::string_view r = usr.substr(n * kUsrRecordBytes, kUsrRecordBytes);
    const std::uint32_t pin = le(r, 0, 2);
    // The card number is stored in two halves: bytes 12 and 13 are the high one, bytes 2 and 3 the
    // low one.
    const std::uint32_t tag = le(r, 12, 2) << 16 | le(r, 2, 2);
    const std::uint32_t flags = le(r, 5, 1);
    const std::string name = utf16le_field(r.substr(56, 64));
    // A record counts as unused without card and name, unless it has a nonzero pin and flag bit
    // 0x80 is set.
    if (tag == 0 && name.empty() && !(pin != 0 && (flags & 0x80) != 0)) continue;
    any = true;
    // Halves 7 and 42 give "7:00042"; a tag with all bits clear or all bits set gives an empty
    // cell.
    const std::string card = tag == 0 || tag == 0xFFFFFFFFu ? "" : fmt::format("{}:{:05}", tag >> 16, tag & 0xFFFF);
    const std::uint32_t g = le(r, 121, 1), d1 = le(r, 129, 1), d2 = le(r, 130, 1);
    // The cells must stay in the order of the header line above. A person without a name gets the
    // user number as name.
    const std::string cells[] = {
        std::to_string(n),
        name.empty() ? std::to_string(n) : name,
        utf16le_field(r.substr(16, 40)),
        utf16le_field(r.substr(204, 40)),
        card,
        std::to_string(pin),
        std::to_string(le(r, 131, 1)),
        date_cell(le(r, 144, 2), le(r, 146, 1), le(r, 147, 1)),
        utf16le_field(r.substr(164, 40)),
        utf16le_field(r.substr(244, 80)),
        utf16le_field(r.substr(324, 80)),
        utf16le_field(r.substr(404, 140)),
        utf16le_field(r.substr(544, 32)),
        std::to_string(d1),
        std::to_string(d2),
        std::to_string(g),
        std::to_string(le(r, 10, 1)),
        std::to_string(le(r, 6, 1)),
        std::to_string(le(r, 11, 1)),
        std::to_string(flags >> 6),
        date_cell(le(r, 140, 2), le(r, 142, 1), le(r, 143, 1)),
        date_cell(le(r, 14, 2), le(r, 8, 1), le(r, 9, 1)),
        (flags & 0x04) != 0 ? "1" : "0",
        name_of(dep1, d1),
        name_of(dep2, d2),
        name_of(groups, g),
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i > 0) out += ',';
      out += csv_cell(cells[i]);
    }
    out += "\r\n";
  }
  if (!any) return fail("Default.usr 沒有找到可匯入的人員");
  return out;
}

}  // namespace veko::people_import
