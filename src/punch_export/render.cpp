/*
 * Reads punches from the database and renders them as configurable text files or as a CSV for
 * Excel. query_export_punches puts device events first, then appends mobile punches and approved
 * corrections when the attendance module is on, so its result is not in time order throughout.
 * Both renderers pass the rows through the same filter; the text renderer groups them by day and
 * the CSV renderer sorts them. Between filtering and output they hold pointers into the caller's
 * rows, which must not change meanwhile.
 */
#include "punch_export/render.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "clock/datetime_text.h"
#include "db/feature_modules.h"
#include "db/person_link.h"
#include "protocol/big5.h"

namespace veko::punch_export {
namespace {

// Column positions are fixed by read_events, so the two change together. The upper bound is
// exclusive: event times are texts, and comparing with the day after the last one keeps every time
// of the last day. A user number whose former holder retired at or after the event's receipt joins
// no user or profile, so the present holder's details are not put on the old event; snapshots
// still apply. Rows come by day, then by id, not by time of day.
constexpr std::string_view kEventSql =
    "SELECT e.event_time, COALESCE(e.created_at,e.event_time), COALESCE(e.device_node_snapshot,e.node,0), "
    "COALESCE(NULLIF(e.door_name_snapshot,''),NULLIF(e.device_name_snapshot,''),''), "
    "COALESCE(e.source_device,''), COALESCE(e.user_no,0), e.card_tag, "
    "COALESCE(NULLIF(e.emp_id_snapshot,''),u.emp_id,''), COALESCE(e.name_snapshot,''), "
    "COALESCE(e.alias_snapshot,''), COALESCE(lp.national_id,''), "
    "COALESCE(NULLIF(e.dept_name_snapshot,''),lp.department1_name,''), COALESCE(lp.department2_name,''), "
    "COALESCE(lp.address,''), COALESCE(lp.car_no,''), COALESCE(lp.attendance_group_name,''), e.func_code, "
    "COALESCE(e.event_name,''), COALESCE(e.device_direction_snapshot,'') "
    "FROM roveva_events e "
    "LEFT JOIN users u ON u.user_no=e.user_no AND e.user_no>0 AND e.user_no<65535 AND NOT EXISTS("
    "SELECT 1 FROM person_identity r WHERE r.user_no=e.user_no AND r.retired_at IS NOT NULL "
    "AND datetime(r.retired_at,'+8 hours')>=COALESCE(e.created_at,e.event_time)) "
    "LEFT JOIN legacy_user_profiles lp ON lp.user_no=u.user_no "
    "WHERE e.event_time>=?1 AND e.event_time<?2 AND e.func_code IN (10,11,19,23,28,39,49,59) "
    "AND NOT EXISTS(SELECT 1 FROM users m WHERE m.user_no=e.user_no AND m.person_kind='member') "
    "ORDER BY substr(e.event_time,1,10), e.id";

// These ten columns are in the order read_person_columns reads them. A missing card becomes 0,
// which set_card treats as no card, and the department assigned in the hr tables wins over the
// legacy profile's.
constexpr std::string_view kPersonColumns =
    "COALESCE(u.card_tag,0), COALESCE(u.emp_id,''), COALESCE(u.name,''), COALESCE(u.alias,''), "
    "COALESCE(lp.national_id,''), COALESCE(NULLIF(hd.name,''),lp.department1_name,''), "
    "COALESCE(lp.department2_name,''), COALESCE(lp.address,''), COALESCE(lp.car_no,''), "
    "COALESCE(lp.attendance_group_name,'')";
// Only an identity that is not retired leads to a department assignment; for the others the legacy
// profile's department is used.
constexpr std::string_view kPersonJoins =
    "LEFT JOIN legacy_user_profiles lp ON lp.user_no=u.user_no "
    "LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS NULL "
    "LEFT JOIN hr_person_assignments pa ON pa.person_id=pi.id "
    "LEFT JOIN hr_departments hd ON hd.id=pa.department_id ";

// Unlike the event query, the upper date is inclusive, since date and time are separate columns.
// The retirement check builds a full local time from them: "2024-05-01" and "08:30" compare as
// "2024-05-01 08:30:00", against retired_at shifted by eight hours.
std::string mobile_sql() {
  return fmt::format(
      "SELECT p.user_no, p.date, p.time, COALESCE(p.direction,''), {} FROM punches p "
      "LEFT JOIN users u ON u.user_no=p.user_no AND NOT EXISTS(SELECT 1 FROM person_identity r "
      "WHERE r.user_no=p.user_no AND r.retired_at IS NOT NULL "
      "AND datetime(r.retired_at,'+8 hours')>=p.date||' '||p.time||':00') {}"
      "WHERE p.source IN ('mobile_gps','mobile_ip') AND p.date>=?1 AND p.date<=?2",
      kPersonColumns, kPersonJoins);
}

std::string corrections_sql() {
  return fmt::format(
      "SELECT c.user_no, c.punch_date, c.punch_time, c.punch_kind, {} FROM attendance_corrections c "
      "LEFT JOIN users u ON u.user_no=c.user_no AND {} {}"
      "WHERE c.status='approved' AND c.punch_date>=?1 AND c.punch_date<=?2",
      kPersonColumns, db::active_person_row_filter("c"), kPersonJoins);
}

std::string punch_read_error(const Error& e) { return fmt::format("無法讀取刷卡紀錄：{}", e.message); }
std::string row_limit_error() {
  return fmt::format("這段期間的刷卡紀錄超過 {} 筆，請縮小日期範圍分批匯出", kExportRowLimit);
}

// Stored times may lack seconds, so the longer form is tried first and the shorter one second.
std::optional<NaiveDateTime> parse_event_datetime(std::string_view text) {
  if (auto dt = parse_datetime_with(text, "%Y-%m-%d %H:%M:%S")) return *dt;
  if (auto dt = parse_datetime_with(text, "%Y-%m-%d %H:%M")) return *dt;
  return std::nullopt;
}

// Zero, negative numbers, 4294967295 and anything larger count as no card; card is then 0, so
// has_card must be checked before card is used.
void set_card(ExportPunch& p, std::optional<std::int64_t> card) {
  p.has_card = card && *card != 0 && *card > 0 && *card < 4294967295LL;
  p.card = p.has_card ? static_cast<std::uint32_t>(*card) : 0;
}

// Clamping first keeps the cast to 16 bits from wrapping: 70000 becomes 9999 instead of 4464.
std::uint16_t clamp_node(std::int64_t n) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(n, 0, 9999)); }

void read_person_columns(const db::Statement& st, int first, ExportPunch& p) {
  set_card(p, st.opt_int64(first));
  p.emp_id = st.text(first + 1);
  p.name = st.text(first + 2);
  p.alias = st.text(first + 3);
  p.national_id = st.text(first + 4);
  p.department1 = st.text(first + 5);
  p.department2 = st.text(first + 6);
  p.address = st.text(first + 7);
  p.car_no = st.text(first + 8);
  p.attendance_group = st.text(first + 9);
}

// Appends the events from `from` up to but not including `after`. Rows whose time cannot be read
// are skipped. Exactly kExportRowLimit rows pass; one more stops the read, and too_many lets that
// message through without the read-error prefix.
Result<void> read_events(db::Connection& conn, NaiveDate from, NaiveDate after, std::vector<ExportPunch>& out) {
  auto st = conn.prepare(kEventSql);
  if (!st) return fail(punch_read_error(st.error()));
  st->bind_all(write_date(from), write_date(after));
  bool too_many = false;
  auto r = st->each_row([&](db::Statement& row) -> Result<void> {
    const auto when = parse_event_datetime(row.text(0));
    if (!when) return {};
    ExportPunch p;
    p.date = when->date;
    p.time = when->time;
    const auto created = parse_event_datetime(row.text(1));
    // A receipt date that is missing, unreadable or earlier than the punch date gives way to the
    // punch date.
    p.received_date = created && created->date >= p.date ? created->date : p.date;
    p.node = clamp_node(row.int64(2));
    p.door_name = row.text(3);
    p.device_key = row.text(4);
    const std::int64_t user_no = row.int64(5);
    // Numbers outside 1 to 65534 become 0, meaning no user; the row itself is kept.
    p.user_no = user_no >= 1 && user_no <= 65534 ? static_cast<std::uint32_t>(user_no) : 0;
    set_card(p, row.opt_int64(6));
    p.emp_id = row.text(7);
    p.name = row.text(8);
    p.alias = row.text(9);
    p.national_id = row.text(10);
    p.department1 = row.text(11);
    p.department2 = row.text(12);
    p.address = row.text(13);
    p.car_no = row.text(14);
    p.attendance_group = row.text(15);
    const auto func = row.opt_int64(16);
    p.has_func_code = func && *func >= 0 && *func <= 255;
    p.func_code = p.has_func_code ? static_cast<std::uint8_t>(*func) : 0;
    const std::string direction = row.text(18);
    p.direction_known = direction == "in" || direction == "out";
    // Code 49 splits into kind 2 when the event name is exactly this text and 3 otherwise. For the
    // rest, a direction other than "out" gives kind 0, so direction_known is what tells a real
    // "in" from an unknown one.
    if (p.has_func_code && p.func_code == 49) p.kind = row.text(17) == "節電器｜啟動" ? 2 : 3;
    else p.kind = direction == "out" ? 1 : 0;
    out.push_back(std::move(p));
    if (out.size() > kExportRowLimit) {
      too_many = true;
      return fail(row_limit_error());
    }
    return {};
  });
  if (!r) return fail(too_many ? r.error().message : punch_read_error(r.error()));
  return {};
}

// Reads mobile punches or corrections; both queries return the same column layout, and `to` is
// inclusive. event_rows and the rows already in `out` count towards the one limit, so the total
// over all sources stays bounded.
Result<void> read_extra(db::Connection& conn, const std::string& sql, NaiveDate from, NaiveDate to,
                        std::string_view door, std::uint16_t node, std::size_t event_rows,
                        std::vector<ExportPunch>& out) {
  auto st = conn.prepare(sql);
  if (!st) return fail(punch_read_error(st.error()));
  st->bind_all(write_date(from), write_date(to));
  bool too_many = false;
  auto r = st->each_row([&](db::Statement& row) -> Result<void> {
    const auto when = parse_event_datetime(row.text(1) + " " + row.text(2));
    if (!when) return {};
    ExportPunch p;
    const auto user_no = row.opt_int64(0).value_or(0);
    p.user_no = user_no > 0 && user_no <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(user_no) : 0;
    p.date = when->date;
    p.time = when->time;
    p.received_date = p.date;
    // These rows have no device function code, which is how the filter and the CSV renderer tell
    // them from device events.
    const std::string direction = row.text(3);
    p.direction_known = direction == "in" || direction == "out";
    p.kind = direction == "out" ? 1 : 0;
    read_person_columns(row, 4, p);
    p.door_name = std::string(door);
    p.node = node;
    out.push_back(std::move(p));
    if (event_rows + out.size() > kExportRowLimit) {
      too_many = true;
      return fail(row_limit_error());
    }
    return {};
  });
  if (!r) return fail(too_many ? r.error().message : punch_read_error(r.error()));
  return {};
}

Result<bool> has_corrections_table(db::Connection& conn) {
  auto n = conn.query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name='attendance_corrections'");
  if (!n) return fail(punch_read_error(n.error()));
  return n->has_value();
}

std::string zero_pad(std::uint64_t value, int width) { return fmt::format("{:0{}}", value, width); }

// Pads by characters, not bytes, so a department of three Chinese characters gets three spaces.
// Longer texts are not cut.
std::string pad_department_text(const std::string& text) {
  std::string out = text;
  for (std::size_t n = char_count(text); n < 6; ++n) out += ' ';
  return out;
}

// Both ends are inclusive and seconds are dropped: a zone from 480 to 540 covers 08:00:00 through
// 09:00:59. The first matching zone wins where zones overlap. One whose start is not before its
// end is passed over, and -1 means no zone matched.
int zone_index(const ExportSettings& s, TimeOfDay t) {
  const unsigned minute = t.hour() * 60 + t.minute();
  for (int i = 0; i < 6; ++i) {
    const auto& z = s.zones[i];
    if (z.start < z.end && z.start <= minute && minute <= z.end) return i;
  }
  return -1;
}

std::string weekday_cell(const ExportSettings& s, NaiveDate d) {
  // weekday_of gives Monday 0; the table starts on Sunday.
  const std::size_t index = (weekday_of(d) + 1) % 7;
  std::size_t i = 0, n = 0;
  const std::string& w = s.week_table;
  while (i < w.size()) {
    const auto c = static_cast<unsigned char>(w[i]);
    // The lead byte gives the length of a UTF-8 character, and a stray byte counts as one. With
    // the table "日一二三四五六" a Wednesday has index 3, so three characters of 3 bytes are passed and
    // "三" at byte 9 is returned. A table that is too short gives an empty cell.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == index) return w.substr(i, std::min(len, w.size() - i));
    i += len;
    ++n;
  }
  return {};
}

std::string time_cell(std::uint8_t format, TimeOfDay t) {
  const auto h = t.hour(), m = t.minute(), sec = t.second();
  switch (format) {
    case 0: return fmt::format("{:02}{:02}", h, m);
    case 2: return fmt::format("{:02}:{:02}", h, m);
    case 3: return fmt::format("{:02}:{:02}:{:02}", h, m, sec);
    case 4: return fmt::format("{:02},{:02},{:02}", h, m, sec);
    default: return fmt::format("{:02}{:02}{:02}", h, m, sec);
  }
}

// The field numbers come from the saved column order, so renumbering a case would change existing
// exports. A number without a case gives an empty cell, which still takes its place in the line.
std::string cell_of(const ExportSettings& s, const ExportPunch& p, std::uint8_t field, char zone) {
  switch (field) {
    case 0: return render_date_cell(s, p.date, p.time);
    case 1: return time_cell(s.time_format, p.time);
    case 2:
      switch (p.kind) {
        case 0: return s.shift.duty_on;
        case 1: return s.shift.duty_off;
        case 2: return "ON ";
        default: return "OFF";
      }
    case 3: return zero_pad(p.node, s.node_digits);
    case 4: return p.has_card ? format_card_number(s.card_format, p.card) : std::string();
    case 5: return p.emp_id;
    case 7: return zero_pad(p.user_no, 6);
    case 8: return p.national_id;
    case 9: return p.alias;
    case 10: return p.name;
    case 11: case 12: case 13: case 14: case 15: return s.user_strings[field - 11];
    case 16: return weekday_cell(s, p.date);
    case 17: return pad_department_text(p.department1);
    case 18: return pad_department_text(p.department2);
    case 19: return p.has_func_code ? fmt::format("(M){:02}", p.func_code) : std::string();
    case 20: return p.address;
    case 21: return std::string(1, zone);
    case 22:
      return fmt::format("{:02}/{:02}/{:02}", ((p.received_date.year() % 100) + 100) % 100, p.received_date.month(),
                         p.received_date.day());
    case 23: return "00";
    case 24: return p.car_no;
    case 25: return p.attendance_group;
    case 26: return zero_pad(p.node, 3);
    case 27: return p.door_name;
    default: return {};
  }
}

// Days that get the same name here are merged into one file by render_software_export. With the
// ROC calendar 2024 becomes 113: a day file for 1 May ends in "1130501.txt", while a month file
// pads the year to four digits and ends in "011305.txt". A fixed name wins over both and gets no
// extension added.
std::string file_name_for(const ExportSettings& s, NaiveDate d) {
  const std::string_view fixed = trim_blank(s.fixed_file_name);
  if (!fixed.empty()) return std::string(fixed);
  const int year = s.roc_calendar ? d.year() - 1911 : d.year();
  if (s.month_file) return fmt::format("{}{:04}{:02}.txt", s.file_prefix, year, d.month());
  if (s.roc_calendar) return fmt::format("{}{:03}{:02}{:02}.txt", s.file_prefix, year, d.month(), d.day());
  return fmt::format("{}{:04}{:02}{:02}.txt", s.file_prefix, year, d.month(), d.day());
}

using PersonKey = std::tuple<std::uint32_t, std::uint32_t, int>;

// Chooses the lines of one day and fills `zones` with one letter per line, at the same index. Zone
// mode comes before first_last when both are set. In these two modes the map's key order decides
// the output: user number, then card, then zone; otherwise the order of the rows is kept.
std::vector<const ExportPunch*> lines_of_day(const ExportSettings& s, const std::vector<const ExportPunch*>& day,
                                             std::vector<char>& zones) {
  const bool zone_mode = std::find(s.order.begin(), s.order.end(), kZoneField) != s.order.end();
  std::vector<const ExportPunch*> out;
  if (zone_mode) {
    std::map<PersonKey, std::size_t> kept;
    for (std::size_t i = 0; i < day.size(); ++i) {
      // Adding 1 turns "no zone" into 0, so punches outside the zones form a group of their own,
      // ahead of the real zones. Each group keeps its earliest punch, and the first listed on
      // equal times.
      const PersonKey key{day[i]->user_no, day[i]->has_card ? day[i]->card : 0, zone_index(s, day[i]->time) + 1};
      auto [it, fresh] = kept.emplace(key, i);
      if (!fresh && day[i]->time < day[it->second]->time) it->second = i;
    }
    for (const auto& [key, i] : kept) out.push_back(day[i]);
  } else if (s.first_last) {
    std::map<PersonKey, std::pair<std::size_t, std::size_t>> kept;
    for (std::size_t i = 0; i < day.size(); ++i) {
      const PersonKey key{day[i]->user_no, day[i]->has_card ? day[i]->card : 0, 0};
      auto [it, fresh] = kept.emplace(key, std::pair{i, i});
      if (fresh) continue;
      if (day[i]->time < day[it->second.first]->time) it->second.first = i;
      // Using >= here and < above makes equal times resolve to the first listed as first and the
      // last listed as last. Punches at 08:01, 12:00 and 17:30 leave 08:01 and 17:30; a single
      // punch leaves one line, since both indexes agree.
      if (day[i]->time >= day[it->second.second]->time) it->second.second = i;
    }
    for (const auto& [key, fl] : kept) {
      out.push_back(day[fl.first]);
      if (fl.second != fl.first) out.push_back(day[fl.second]);
    }
  } else {
    out = day;
  }
  // The caller reuses this vector for each day, so the letters of the day before must go first.
  zones.clear();
  for (const auto* p : out) {
    const int z = zone_index(s, p->time);
    zones.push_back(z < 0 ? '?' : static_cast<char>('A' + z));
  }
  return out;
}

std::string build_line(const ExportSettings& s, const ExportPunch& p, std::size_t number, char zone) {
  // The stored separator is an index, capped so that a value past the table picks its last entry.
  const std::string_view sep = kSeparatorChars[std::min<std::size_t>(s.separator, kSeparatorChars.size() - 1)];
  std::string line = s.leading;
  bool first = true;
  // Puts the separator before each cell but the first and the symbol on both sides. The symbol is
  // not escaped if it also occurs inside a cell.
  auto add = [&](const std::string& cell) {
    if (!first) line += sep;
    first = false;
    line += s.symbol;
    line += cell;
    line += s.symbol;
  };
  if (s.row_number) add(zero_pad(number, 3));
  for (auto field : s.order)
    if (field != kSkipField) add(cell_of(s, p, field, zone));
  line += s.trailing;
  line += "\r\n";
  return line;
}

// Lines are built in UTF-8 and converted only here. For ansi they become Big5, and characters it
// cannot express are replaced and added to the count in `replaced`.
void append_encoded(const ExportSettings& s, std::string_view line, std::string& out, std::size_t& replaced) {
  if (s.encoding != TextEncoding::ansi) {
    out += line;
    return;
  }
  const auto bytes = protocol::encode_big5_replacing(line, replaced);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The pointers refer to elements of `rows`, so that vector must outlive the result and must not be
// resized.
std::vector<const ExportPunch*> filtered(const ExportSettings& s, const std::vector<ExportPunch>& rows) {
  std::vector<const ExportPunch*> out;
  for (const auto& r : rows)
    if (passes_export_filter(s, r)) out.push_back(&r);
  return out;
}

}  // namespace

// In the ROC calendar width 4 gives at least three digits: 2024 becomes "113", and width 2 gives
// "13". The double modulo keeps the two-digit form from going negative for years before 1911.
std::string export_year_text(int year, bool roc, int width) {
  if (!roc) return width == 4 ? fmt::format("{:04}", year) : fmt::format("{:02}", ((year % 100) + 100) % 100);
  const int y = year - 1911;
  return width == 4 ? fmt::format("{:03}", y) : fmt::format("{:02}", ((y % 100) + 100) % 100);
}

std::string render_date_cell(const ExportSettings& s, NaiveDate date, TimeOfDay time) {
  std::string pattern(kDateFormatPatterns[std::min<std::size_t>(s.date_format, kDateFormatPatterns.size() - 1)]);
  if (s.no_year) {
    const std::string token = pattern.find("YYYY") != std::string::npos ? "YYYY" : "YY";
    const auto at = pattern.find(token);
    auto is_sep = [](char c) { return c == ',' || c == '-' || c == '/'; };
    if (at != std::string::npos) {
      // The year leaves together with one neighbouring separator, preferably the one before it:
      // "MM/DD/YYYY" becomes "MM/DD", and a leading "YYYY/" goes with its slash.
      if (at > 0 && is_sep(pattern[at - 1])) pattern.erase(at - 1, token.size() + 1);
      else if (at > 0) pattern.erase(at, token.size());
      else pattern.erase(0, token.size() + (pattern.size() > token.size() && is_sep(pattern[token.size()]) ? 1 : 0));
    }
  }
  auto replace = [&](std::string_view from, const std::string& to) {
    for (std::size_t pos = 0; (pos = pattern.find(from, pos)) != std::string::npos; pos += to.size())
      pattern.replace(pos, from.size(), to);
  };
  // YYYY must be replaced before YY, which would otherwise match twice inside it. The search is
  // case-sensitive, which keeps MM for the month apart from mm for the minute.
  replace("YYYY", export_year_text(date.year(), s.roc_calendar, 4));
  replace("YY", export_year_text(date.year(), s.roc_calendar, 2));
  replace("MM", fmt::format("{:02}", date.month()));
  replace("DD", fmt::format("{:02}", date.day()));
  replace("HH", fmt::format("{:02}", time.hour()));
  replace("mm", fmt::format("{:02}", time.minute()));
  return pattern;
}

// Both dates are inclusive. The event query needs an exclusive end, hence the following day, and
// the call fails if the calendar has none.
Result<std::vector<ExportPunch>> query_export_punches(db::Connection& conn, const ExportSettings& s,
                                                      NaiveDate from, NaiveDate to) {
  if (to < from) return fail("終止日不能早於啟始日");
  const auto after = date_succ(to);
  if (!after) return fail("終止日超出範圍");
  std::vector<ExportPunch> rows;
  VEKO_TRY(read_events(conn, from, *after, rows));

  auto modules = db::load_feature_modules(conn);
  if (!modules) return fail(punch_read_error(modules.error()));
  // Mobile punches and corrections belong to the attendance module, so with it off the device
  // events alone are the result.
  if (!modules->attendance) return rows;

  std::vector<ExportPunch> extra;
  if (s.include_mobile) VEKO_TRY(read_extra(conn, mobile_sql(), from, to, "手機打卡", s.mobile_node, rows.size(), extra));
  if (s.include_corrections) {
    // Preparing a query on a missing table would fail the whole export, so the table is looked up
    // first and its absence means no corrections.
    VEKO_TRY_ASSIGN(const bool present, has_corrections_table(conn));
    if (present)
      VEKO_TRY(read_extra(conn, corrections_sql(), from, to, "補登", s.correction_node, rows.size(), extra));
  }
  // Both extra sources are merged into one time order; on equal keys the stable sort keeps mobile
  // punches ahead of corrections.
  std::stable_sort(extra.begin(), extra.end(), [](const ExportPunch& a, const ExportPunch& b) {
    return std::tie(a.date, a.time, a.user_no) < std::tie(b.date, b.time, b.user_no);
  });
  for (auto& e : extra) rows.push_back(std::move(e));
  return rows;
}

// An empty list means no restriction. The device list applies only to rows with a function code,
// so mobile punches and corrections pass it, but the department list applies to them too.
// Department names are compared without surrounding blanks.
bool passes_export_filter(const ExportSettings& s, const ExportPunch& row) {
  if (row.has_func_code && !s.devices.empty() &&
      std::find(s.devices.begin(), s.devices.end(), row.device_key) == s.devices.end())
    return false;
  if (s.departments.empty()) return true;
  const std::string_view dept = trim_blank(row.department1);
  for (const auto& d : s.departments)
    if (trim_blank(d) == dept) return true;
  return false;
}

RenderedExport render_software_export(const ExportSettings& s, const std::vector<ExportPunch>& rows) {
  // The ordered map makes days come out ascending even though the extras follow all events in
  // `rows`; within a day the input order stays.
  std::map<std::int32_t, std::vector<const ExportPunch*>> days;
  for (const auto* p : filtered(s, rows)) days[p->date.days].push_back(p);

  RenderedExport out;
  std::map<std::string, std::size_t> index_of;
  std::vector<char> zones;
  for (const auto& [day_number, day] : days) {
    const std::string name = file_name_for(s, NaiveDate{day_number});
    auto [it, fresh] = index_of.emplace(name, out.files.size());
    // Days sharing a name, as in a month file, go on in the same file, so the byte order mark is
    // written only when the file is first opened.
    if (fresh) {
      out.files.push_back({name, s.encoding == TextEncoding::utf8_bom ? "\xEF\xBB\xBF" : "", 0});
    }
    ExportFile& file = out.files[it->second];
    const auto lines = lines_of_day(s, day, zones);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Line numbers start at 1 again for each day, even inside a month file.
      append_encoded(s, build_line(s, *lines[i], i + 1, zones[i]), file.bytes, out.replaced_chars);
      ++file.lines;
    }
  }
  return out;
}

// Zone and first/last selection play no part here: each row that passes the filter becomes a line.
// The name carries the requested range, not the dates found, and without rows there is no file at
// all.
RenderedExport render_excel_csv(const ExportSettings& s, const std::vector<ExportPunch>& rows, NaiveDate from,
                                NaiveDate to) {
  auto kept = filtered(s, rows);
  std::stable_sort(kept.begin(), kept.end(), [](const ExportPunch* a, const ExportPunch* b) {
    return std::tie(a->date, a->time, a->user_no) < std::tie(b->date, b->time, b->user_no);
  });
  RenderedExport out;
  if (kept.empty()) return out;
  ExportFile file;
  file.name = fmt::format("刷卡紀錄_{:04}{:02}{:02}-{:04}{:02}{:02}.csv", from.year(), from.month(), from.day(),
                          to.year(), to.month(), to.day());
  // Excel recognises the text as UTF-8 by this mark; without it the Chinese header could be read
  // in the local code page.
  file.bytes = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < kExcelHeader.size(); ++i) {
    if (i) file.bytes += ',';
    file.bytes += kExcelHeader[i];
  }
  file.bytes += "\r\n";
  for (const auto* p : kept) {
    // The kinds 2 and 3 are tested first because they are not door directions. For other rows with
    // an unknown direction the cell stays empty, although their kind reads as 0.
    std::string direction;
    if (p->kind == 2) direction = "節電器啟動";
    else if (p->kind == 3) direction = "節電器關閉";
    else if (p->direction_known) direction = p->kind == 1 ? "出" : "進";
    const std::string cells[] = {
        p->emp_id,
        p->name,
        write_date(p->date),
        fmt::format("{:02}:{:02}:{:02}", p->time.hour(), p->time.minute(), p->time.second()),
        p->door_name,
        direction,
        p->has_func_code ? std::string("卡機") : p->door_name,
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i) file.bytes += ',';
      file.bytes += csv_safe_cell(cells[i]);
    }
    file.bytes += "\r\n";
    ++file.lines;
  }
  out.files.push_back(std::move(file));
  return out;
}

// Gives the card numbers as the export prints them, sorted and without duplicates, for the rows
// that pass the filter.
std::vector<std::string> card_texts_of(const ExportSettings& s, const std::vector<ExportPunch>& rows) {
  std::set<std::string> texts;
  for (const auto* p : filtered(s, rows)) {
    if (!p->has_card) continue;
    std::string t = format_card_number(s.card_format, p->card);
    if (char_count(t) >= 4) texts.insert(std::move(t));
  }
  return {texts.begin(), texts.end()};
}

// Card 1193046 (hex 123456) splits into 18 and 13398: wg34 gives "0001813398" and wg26 "01813398".
// aba10 gives "0001193046", aba8 "01193046" and aba6 "193046". wg26 and aba8 drop the top 8 bits
// and aba6 keeps the last six decimal digits, so different cards can print alike.
std::string format_card_number(CardFormat f, std::uint32_t card) {
  switch (f) {
    case CardFormat::wg34: return fmt::format("{:05}{:05}", card >> 16, card & 0xFFFF);
    case CardFormat::wg26: return fmt::format("{:03}{:05}", (card >> 16) & 0xFF, card & 0xFFFF);
    case CardFormat::aba10: return fmt::format("{:010}", card);
    case CardFormat::aba8: return fmt::format("{:08}", card & 0xFFFFFF);
    case CardFormat::aba6: return fmt::format("{:06}", card % 1000000);
  }
  return {};
}

// Spreadsheets may run a cell starting with =, +, - or @ as a formula, so such text gets a leading
// apostrophe. Blanks and control characters ahead of the sign are looked past but kept: "  =1+1"
// becomes "'  =1+1".
std::string csv_safe_cell(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) {
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0xA0) {
      i += 2;  // U+0080..U+009F, and U+00A0 (no-break space) as white space
    } else if (text.substr(i).starts_with("\u3000")) {
      i += 3;
    } else {
      break;
    }
  }
  const bool guard = (i < text.size() && (text[i] == '=' || text[i] == '+' || text[i] == '-' || text[i] == '@')) ||
                     text.starts_with('\t') || text.starts_with('\r');
  // The apostrophe goes in before the quoting so that it ends up inside the quotes: -5,3 becomes
  // "'-5,3". Inner quotes are doubled, as CSV expects.
  std::string cell = guard ? "'" + std::string(text) : std::string(text);
  if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The encoding label depends on the leading byte order mark alone; bytes without one, including
// empty input, are labelled big5.
DecodedText decode_text_with_bom(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  DecodedText out;
  if (bytes.starts_with("\xEF\xBB\xBF")) out.encoding = "utf8";
  else if (bytes.starts_with("\xFF\xFE")) out.encoding = "utf16le";
  else if (bytes.starts_with("\xFE\xFF")) out.encoding = "utf16be";
  else out.encoding = "big5";
  out.text = protocol::decode_big5(protocol::ByteView(data, bytes.size()));
  // A replacement character in the result that the input did not spell out itself.
  const bool literal = out.encoding == "utf8" && bytes.find("\xEF\xBF\xBD") != std::string_view::npos;
  out.had_errors = !literal && out.text.find("\xEF\xBF\xBD") != std::string::npos;
  return out;
}

}  // namespace veko::punch_export
