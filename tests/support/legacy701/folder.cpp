/*
 * Builds the legacy files by filling zeroed buffers and writing each out whole. Most records sit
 * at fixed strides and are addressed by number, so a buffer is sized from the highest number or
 * from a fixed capacity, and unused slots stay zero. Text goes through utf16_window and place,
 * which keep a field's exact width, and 16-bit values go through put16, low byte first.
 */
#include "support/legacy701/folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/simulator/wire.h"

namespace veko::test {
namespace {

namespace fs = std::filesystem;

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The window replaces as many bytes as it holds, so the buffer keeps its length and later offsets
// stay right.
void place(std::string& b, std::size_t at, const std::string& window) { b.replace(at, window.size(), window); }

void write_client(const fs::path& dir, const Legacy701Table& t) {
  fs::create_directories(dir);
  if (!t.persons.empty()) {
    std::uint16_t top = 0;
    for (const auto& p : t.persons) top = std::max(top, p.user_no);
    // The user number is the record index: a highest number of 5 gives six records, 3456 bytes,
    // with record 0 included.
    std::string usr((top + 1u) * 576u, '\0');
    for (const auto& p : t.persons) {
      const std::size_t at = p.user_no * 576u;
      put16(usr, at + 0, p.pin);
      // The card number is split in two: 0x12345678 puts 0x5678 at offset 2 and 0x1234 at offset
      // 12.
      put16(usr, at + 2, static_cast<std::uint16_t>(p.card & 0xFFFF));
      put16(usr, at + 12, static_cast<std::uint16_t>(p.card >> 16));
      place(usr, at + 16, utf16_window(p.emp_id, 40));
      place(usr, at + 56, utf16_window(p.name, 64));
      place(usr, at + 204, utf16_window(p.alias, 40));
    }
    write_file(dir / "Default.usr", usr);
  }
  if (!t.zones.empty()) {
    // Room for 64 zones of 30 bytes, so idx must stay below 64. A zone is two leading bytes and
    // seven pairs of 16-bit values.
    std::string zon(1920, '\0');
    for (const auto& z : t.zones) {
      const std::size_t at = z.idx * 30;
      // Bit 7 carries the holiday flag, which leaves seven bits for the link: link 3 with the flag
      // gives 0x83.
      zon[at] = static_cast<char>((z.link & 0x7F) | (z.holiday ? 0x80 : 0));
      zon[at + 1] = static_cast<char>(z.level);
      for (std::size_t d = 0; d < 7; ++d) {
        put16(zon, at + 2 + d * 4, z.days[d].first);
        put16(zon, at + 4 + d * 4, z.days[d].second);
      }
    }
    write_file(dir / "Default.zon", zon);
  }
  auto holiday_file = [&](const std::vector<std::pair<unsigned, unsigned>>& days, const char* name) {
    if (days.empty()) return;
    std::string hol(240, '\0');
    // The file holds 120 two-byte days; further ones are dropped.
    for (std::size_t i = 0; i < days.size() && i < 120; ++i) {
      hol[i * 2] = static_cast<char>(days[i].first);
      hol[i * 2 + 1] = static_cast<char>(days[i].second);
    }
    write_file(dir / name, hol);
  };
  holiday_file(t.holidays, "Default.hol");
  holiday_file(t.special_holidays, "SpecialHoliday.hol");
  if (!t.door_names.empty()) {
    std::string dor(256 * 44, '\0');
    for (const auto& [door, name] : t.door_names) place(dor, door * 44, utf16_window(name, 44));
    write_file(dir / "Default.dor", dor);
  }
  if (!t.groups.empty()) {
    std::string grp(131584, '\0'), dgn(256 * 256, '\0');
    for (const auto& g : t.groups) {
      // A group takes 514 bytes with its door bits from offset 2 on: door 10 sets bit 2 of the
      // group's byte 3.
      for (unsigned door : g.doors) grp[g.number * 514 + 2 + door / 8] |= static_cast<char>(1 << (door % 8));
      place(dgn, g.number * 256, utf16_window(g.name, 256));
    }
    write_file(dir / "Default.grp", grp);
    write_file(dir / "Default.dgn", dgn);
  }
}

void write_server(const fs::path& dir, const Legacy701Table& t) {
  fs::create_directories(dir);
  if (!t.controllers.empty()) {
    unsigned areas = 0;
    for (const auto& c : t.controllers) areas = std::max(areas, c.area + 1);
    std::string polling, idname(areas * 18432u, '\0');
    // Areas without controllers still get a block of zeros, so a block's position matches its area
    // number.
    for (unsigned a = 0; a < areas; ++a) {
      std::string line(256, '0');
      for (const auto& c : t.controllers)
        if (c.area == a) line[c.station] = '1';
      polling += line + "\r\nType:\r\n\r\n";
    }
    for (const auto& c : t.controllers) place(idname, c.area * 18432u + c.station * 72u, utf16_window(c.name, 72));
    write_file(dir / "PollingNode.txt", polling);
    write_file(dir / "Default.IDName", idname);
  }
  for (const auto& [day, rows] : t.punches) {
    std::uint16_t top = 0;
    for (const auto& r : rows) top = std::max(top, r.first);
    std::string dut((top + 1u) * 48u, '\0');
    // Eight slots fit from offset 28 on: the second slot of user 5 lands at 5 * 48 + 28 + 2 = 270.
    for (const auto& [user, minutes] : rows)
      for (std::size_t i = 0; i < minutes.size() && i < 8; ++i) put16(dut, user * 48u + 28 + i * 2, minutes[i]);
    write_file(dir / (day + ".dut"), dut);
  }
  for (const auto& [day, events] : t.events) {
    std::string msg;
    for (const auto& e : events) msg += msg_record(e);
    write_file(dir / (day + ".msg"), msg);
  }
}

}  // namespace

std::string utf16_window(const std::string& text, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t u = c;
    std::size_t len = 1;
    // The lead byte gives the sequence length and the first payload bits: E5 93 A1 becomes U+54E1,
    // written as E1 54.
    if (c >= 0xE0) u = c & 0x0F, len = 3;
    else if (c >= 0xC0) u = c & 0x1F, len = 2;
    for (std::size_t k = 1; k < len; ++k) u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
    i += len;
  }
  // Longer text is cut here, so the result has exactly `bytes` bytes.
  out.resize(bytes, '\0');
  return out;
}

std::string msg_record(const Legacy701Event& e) {
  const sim::Bytes data = sim::event_data(e.record);
  // 7E, L, destination 0, code, data, XOR, SUM: the record keeps L and what follows the destination.
  const sim::Bytes frame = sim::wire::short_frame(0, e.record.code, data);
  std::string rec(100, '\0');
  rec[0] = static_cast<char>(frame[1]);
  // Leaving out index 2 moves the code to offset 1 and the data to offset 2 onwards.
  for (std::size_t i = 3; i < frame.size(); ++i) rec[i - 2] = static_cast<char>(frame[i]);
  rec[79] = static_cast<char>(e.received.second);
  rec[80] = static_cast<char>(e.received.minute);
  rec[81] = static_cast<char>(e.received.hour);
  rec[83] = static_cast<char>(e.received.day);
  rec[84] = static_cast<char>(e.received.month);
  rec[85] = static_cast<char>(e.received.year);
  rec[96] = static_cast<char>(e.record.node);
  rec[98] = 1;
  return rec;
}

Legacy701Root::Legacy701Root() {
  std::string pattern = "/srv/veko-701-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

Legacy701Root::~Legacy701Root() {
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Legacy701Folders write_701_folder(const std::string& root, const Legacy701Table& table) {
  const fs::path client = fs::path(root) / "701Vuzodo", server = fs::path(root) / "701Savelo";
  write_client(client, table);
  write_server(server, table);
  return {client.string(), server.string()};
}

}  // namespace veko::test
