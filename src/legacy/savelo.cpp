/*
 * Turns the legacy server's punch and message files into CSV rows and event records, and matches
 * imported events with stored ones. Punch files become CSV text, which a second function parses
 * back into rows, dropping invalid and repeated ones. Message records are rebuilt into wire frames
 * and go through the protocol's own parser and decoder. Events are identified by event_key, which
 * also links each event to its receive time and to the keys built from database rows.
 */
#include "legacy/savelo.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "protocol/frame.h"

namespace veko::legacy {
namespace {

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned days_in(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Accepts plain digits only, so a sign, a space or an empty text gives no value. A number too
// large for unsigned leaves v at 0, which the range check on user numbers then refuses.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool valid_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  const auto y = digits(d.substr(0, 4)), m = digits(d.substr(5, 2)), day = digits(d.substr(8, 2));
  // The order matters: the month is known to be in range before days_in uses it as an index.
  return y && m && day && *y >= 1900 && *y <= 2200 && *m >= 1 && *m <= 12 && *day >= 1 && *day <= days_in(*y, *m);
}

// The cast keeps bytes above 127 from turning negative. The index is not checked, so callers must
// stay inside the view.
std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

}  // namespace

EventKey event_key(const protocol::EventRecord& e) {
  // The order of fields must match the one existing_event_keys uses for its rows, or equal events
  // would not compare equal.
  return {protocol::event_time_text(e), e.card_tag, e.user_addr, e.node, e.port, e.func_code};
}

std::optional<std::string> legacy_file_date(std::string_view name, std::string_view ext) {
  // The exact length makes the indexing below valid: eight digits, a dot and the extension.
  if (name.size() != 9 + ext.size() || name[8] != '.') return std::nullopt;
  // Only the name is lowered, so ext must be given in lower case. "20240229.DUT" with "dut" gives
  // 2024-02-29, while "20230229.dut" gives nothing.
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[9 + i])) != ext[i]) return std::nullopt;
  const std::string stem(name.substr(0, 8));
  if (!digits(stem)) return std::nullopt;
  std::string date = fmt::format("{}-{}-{}", stem.substr(0, 4), stem.substr(4, 2), stem.substr(6, 2));
  if (!valid_date(date)) return std::nullopt;
  return date;
}

Result<std::string> convert_dut_file(std::string_view name, std::string_view bytes) {
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() != 8 || !digits(stem)) return fail(fmt::format("打卡檔 {} 名稱須為 YYYYMMDD.dut", name));
  const auto date = legacy_file_date(name, "dut");
  if (!date) return fail(fmt::format("打卡檔 {} 日期無效", name));
  // 3145728 is 65536 records of 48 bytes, so the highest record number is 65535, the largest user
  // number that parse_daily_punch_rows accepts.
  if (bytes.empty() || bytes.size() % 48 != 0 || bytes.size() > 3145728)
    return fail(fmt::format("打卡檔 {} 的記錄長度不符", name));
  std::string out;
  // The record's position is the user number; record 0 is passed over.
  for (std::size_t k = 1; k < bytes.size() / 48; ++k) {
    for (std::size_t slot = 0; slot < 8; ++slot) {
      const std::size_t at = k * 48 + 28 + slot * 2;
      // Low byte first, counted in minutes since midnight: bytes FE 01 are 510, written as 08:30.
      // A value of 0 is no punch, so 00:00 never comes out.
      const unsigned v = byte_at(bytes, at) | (byte_at(bytes, at + 1) << 8);
      if (v < 1 || v > 1439) continue;
      out += fmt::format("{},{},{:02}:{:02}\r\n", *date, k, v / 60, v % 60);
    }
  }
  return out;
}

// Blank text gives no rows and no message. A wrong header gives up the whole text, while a bad
// line costs only itself.
std::vector<PunchRow> parse_daily_punch_rows(std::string_view text, std::vector<std::string>& skipped) {
  std::vector<PunchRow> rows;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return rows;
  if (text.size() > kPunchTextLimit) {
    skipped.push_back("考勤資料超過 24 MB，每日打卡略過（可設日期範圍分次匯入）");
    return rows;
  }
  // The set spots repeats, while rows keeps the order of the text.
  std::set<PunchRow> taken;
  std::size_t invalid = 0;
  std::string first;
  unsigned line_no = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++line_no;
    if (line_no == 1) {
      const auto a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t");
      if (a == std::string_view::npos || line.substr(a, b - a + 1) != kPunchHeader) {
        skipped.push_back("考勤資料格式不符，每日打卡略過");
        return {};
      }
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // Only accepted rows count toward the limit; repeated and invalid lines do not.
    if (rows.size() >= kMaxLegacyRows) {
      skipped.push_back("打卡紀錄超過單次 1,000,000 筆上限，之後的略過（可設日期範圍分次匯入）");
      break;
    }
    std::vector<std::string_view> cells;
    // An empty cell is kept, so a trailing comma adds a fourth cell and the line is refused.
    for (std::size_t c = 0;;) {
      const std::size_t comma = line.find(',', c);
      cells.push_back(line.substr(c, comma == std::string_view::npos ? std::string_view::npos : comma - c));
      if (comma == std::string_view::npos) break;
      c = comma + 1;
    }
    std::string_view reason;
    std::optional<unsigned> user;
    if (cells.size() != 3) reason = "格式錯誤";
    else if (!valid_date(cells[0])) reason = "日期無效";
    else if (user = digits(cells[1]); !user || *user < 1 || *user > 65535 || cells[1].size() > 5) reason = "人員位置無效";
    else {
      // The colon must be the third character and the cell five long: "08:30" passes, "8:30" does
      // not.
      const auto colon = cells[2].find(':');
      const auto h = colon == 2 ? digits(cells[2].substr(0, 2)) : std::nullopt;
      const auto m = colon == 2 && cells[2].size() == 5 ? digits(cells[2].substr(3, 2)) : std::nullopt;
      if (!h || !m || *h >= 24 || *m >= 60) reason = "時間無效";
    }
    if (!reason.empty()) {
      // Only the first bad line is described; the rest are just counted for the one summary
      // message.
      if (invalid++ == 0) first = fmt::format("第 {} 列{}", line_no, reason);
      continue;
    }
    PunchRow row{std::string(cells[0]), *user, std::string(cells[2])};
    if (taken.insert(row).second) rows.push_back(std::move(row));
  }
  if (invalid > 0) skipped.push_back(fmt::format("每日打卡略過 {} 列不符合的資料（例如{}），其餘照常匯入", invalid, first));
  return rows;
}

std::vector<protocol::EventRecord> read_701_msg_file(std::string_view b, std::string_view label,
                                                     std::vector<std::string>& skipped,
                                                     std::map<EventKey, std::string>& received,
                                                     std::size_t already_held) {
  std::vector<protocol::EventRecord> out;
  if (b.size() % 100 != 0)
    skipped.push_back(fmt::format("{}：長度不是 100-byte 的整數倍，只讀完整的記錄，結尾不完整的部分略過", label));
  std::size_t bad = 0;
  std::string first;
  // Reads whole records only: 250 bytes give two, and the last 50 are left.
  for (std::size_t r = 0; (r + 1) * 100 <= b.size(); ++r) {
    if (already_held + out.size() >= kMaxLegacyRows) {
      skipped.push_back(fmt::format("{}：超過單次 1,000,000 筆上限，之後的事件略過", label));
      break;
    }
    const std::string_view rec = b.substr(r * 100, 100);
    // Unused slots are passed over silently and do not count as bad.
    if (rec.find_first_not_of('\0') == std::string_view::npos || byte_at(rec, 98) == 0) continue;
    std::string_view reason;
    std::optional<protocol::EventRecord> e;
    const unsigned len = byte_at(rec, 0);
    if (byte_at(rec, 98) != 1) reason = "訊息類型不支援";
    else if (len < 4 || len > 96) reason = "控制器訊息長度無效";
    else {
      // Puts back the start of the frame, which the record does not hold, so that the normal
      // parser can check it. Byte 0 is the length and goes into the header, so copying starts at
      // byte 1; a length of 10 makes a 12-byte frame. At most 96, the length keeps the copy clear
      // of byte 96, which is compared with the node.
      protocol::Bytes frame{0x7E, static_cast<std::uint8_t>(len), 0x00};
      for (std::size_t i = 1; i < len; ++i) frame.push_back(byte_at(rec, i));
      auto parsed = protocol::parse_short_frame(frame);
      if (!parsed) reason = "事件校驗失敗";
      else if (e = protocol::decode_event_record(*parsed); !e) reason = "事件欄位不足";
      else if (e->node < 1 || e->node > 254 || e->node != byte_at(rec, 96)) reason = "事件站號與記錄索引不符";
      else if (e->month < 1 || e->month > 12 || e->day < 1 ||
               e->day > (e->month == 2 ? (e->year % 4 == 0 ? 29u : 28u) : days_in(2001, e->month)) || e->hour > 23 ||
               e->minute > 59 || e->second > 59)
        reason = "事件時間無效";
    }
    if (!reason.empty()) {
      if (bad++ == 0) first = fmt::format("第 {} 筆{}", r + 1, reason);
      continue;
    }
    // The receive time is separate from the event's own time. If it is invalid the event is still
    // kept, only without an entry in received.
    const unsigned year = 2000 + byte_at(rec, 85), month = byte_at(rec, 84), day = byte_at(rec, 83);
    const unsigned hour = byte_at(rec, 81), minute = byte_at(rec, 80), second = byte_at(rec, 79);
    if (month >= 1 && month <= 12 && day >= 1 && day <= days_in(year, month) && hour < 24 && minute < 60 && second < 60)
      received.emplace(event_key(*e),
                       fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second));
    out.push_back(*e);
  }
  if (bad > 0) skipped.push_back(fmt::format("{}：略過 {} 筆無法辨識的訊息（例如{}），其餘照常匯入", label, bad, first));
  return out;
}

Result<std::set<EventKey>> existing_event_keys(db::Connection& conn, const std::vector<protocol::EventRecord>& events) {
  std::set<EventKey> keys;
  if (events.empty()) return keys;
  // Finds the earliest and latest event time, so the query reads just that span, both ends
  // included.
  std::string low = protocol::event_time_text(events.front()), high = low;
  for (const auto& e : events) {
    const std::string t = protocol::event_time_text(e);
    low = std::min(low, t);
    high = std::max(high, t);
  }
  std::vector<EventKey> rows;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT node, event_time, func_code, user_no, card_tag, COALESCE(port, -1) "
                                          "FROM roveva_events WHERE event_time BETWEEN ?1 AND ?2 AND node IS NOT NULL "
                                          "AND func_code IS NOT NULL AND user_no IS NOT NULL AND card_tag IS NOT NULL"));
    st.bind_all(low, high);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      // The query's column order differs from the key's, so the indexes are rearranged here. A
      // stored row without a port gets -1.
      rows.emplace_back(r.text(1), static_cast<std::uint32_t>(r.int64(4)), static_cast<std::uint32_t>(r.int64(3)),
                        static_cast<unsigned>(r.int64(0)), static_cast<int>(r.int64(5)),
                        static_cast<unsigned>(r.int64(2)));
    }));
  }
  keys.insert(rows.begin(), rows.end());
  return keys;
}

// Meant to run right after the event is stored: MAX(id) picks the newest row that matches, so an
// older row with the same values is left alone.
Result<void> fix_imported_event(db::Connection& conn, const protocol::EventRecord& e,
                                const std::map<unsigned, std::string>& aliases,
                                const std::map<EventKey, std::string>& received,
                                const std::map<unsigned, std::string>& door_names) {
  const std::string time = protocol::event_time_text(e);
  // User address 0 is never looked up among the aliases.
  if (e.user_addr != 0) {
    if (auto it = aliases.find(e.user_addr); it != aliases.end())
      VEKO_TRY(conn.execute("UPDATE roveva_events SET name_snapshot='',alias_snapshot=?6 WHERE id=(SELECT MAX(id) FROM "
                            "roveva_events WHERE node=?1 AND event_time=?2 AND func_code=?3 AND port=?4 AND user_no=?5)",
                            static_cast<std::int64_t>(e.node), time, static_cast<std::int64_t>(e.func_code),
                            static_cast<std::int64_t>(e.port), static_cast<std::int64_t>(e.user_addr), it->second));
  }
  std::optional<std::string> at, door;
  if (auto it = received.find(event_key(e)); it != received.end()) at = it->second;
  if (auto it = door_names.find(e.node); it != door_names.end()) door = it->second;
  // Without a receive time created_at keeps its value, and a door name is filled in only where the
  // row has none.
  VEKO_TRY(conn.execute(
      "UPDATE roveva_events SET created_at=COALESCE(?1,created_at), door_name_snapshot=CASE WHEN "
      "COALESCE(door_name_snapshot,'')='' THEN COALESCE(?6,door_name_snapshot) ELSE door_name_snapshot END WHERE "
      "id=(SELECT MAX(id) FROM roveva_events WHERE node=?2 AND event_time=?3 AND func_code=?4 AND port=?5)",
      at, static_cast<std::int64_t>(e.node), time, static_cast<std::int64_t>(e.func_code),
      static_cast<std::int64_t>(e.port), door));
  return {};
}

}  // namespace veko::legacy
