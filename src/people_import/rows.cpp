/*
 * Turns the text of a people table into validated rows and matches them with stored persons. The
 * header is mapped to columns through one alias table, and each later row is checked cell by cell.
 * Passes over the collected rows follow: finding the position by employee number or card, PIN
 * clashes, lift floors, door groups and job positions. Their order matters, because the PIN check
 * compares the user positions that the matching has just filled in. resolve_import_rows sits on
 * top and, in the empty fill mode, drops typed values where the person already has one.
 */
#include "people_import/rows.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "clock/datetime.h"
#include "core/text_units.h"
#include "db/people.h"
#include "people_import/csv.h"
#include "protocol/card.h"
#include "server/card_format_setting.h"

namespace veko::people_import {
namespace {

// These values index the column map, so kColumnCount must stay last. The policy columns must stay
// together at the end, since import_header_needs_access tests them with col >= kPolicyMode;
// another column placed after them would be taken for one.
enum Col {
  kName, kUserNo, kEmpId, kAlias, kCard, kPin, kGender, kBirthday, kNationalId, kPhone, kAddress, kCarNo,
  kDepartment, kPosition, kStart, kEnd, kStatus, kKind, kPhone2, kLift,
  kEmail, kDep1, kDep2, kAttGroup, kTimeZone, kDoorGroup, kLevel, kMode, kValidFrom, kValidTo, kExpiryEnabled,
  kDep1Name, kDep2Name, kAttGroupName, kPolicyMode, kPolicyGroup, kPolicyZone, kPolicyPatrol, kPolicyFpOnly,
  kPolicyCardOnly, kPolicyApb, kPolicyExpire, kPolicyExpireEnable, kColumnCount
};

// Names are compared with the output of header_key, so Latin letters in them must be lower case.
// For policy columns, only the first name is recognised by import_header_needs_access.
struct Alias {
  Col col;
  std::vector<std::string_view> names;
  std::string_view blank_key;  // the key recorded in blank_fields, empty when none
};

// Built once on first use and shared by the access check, the header mapping and the blank-field
// scan. A column without a blank key, such as the employment status, leaves no trace when its cell
// is empty.
const std::vector<Alias>& aliases() {
  static const std::vector<Alias> table = {
      {kName, {"name", "姓名"}, ""},
      {kUserNo, {"user_no", "用戶位置", "位置編號"}, ""},
      {kEmpId, {"emp_id", "employee_id", "工號", "編號"}, "emp_id"},
      {kAlias, {"alias", "別名"}, "alias"},
      {kCard, {"card", "card_no", "card_number", "卡號", "卡片號碼"}, "card"},
      {kPin, {"pin", "password", "開門密碼", "密碼"}, "pin"},
      {kGender, {"gender", "性別"}, "gender"},
      {kBirthday, {"birthday", "生日"}, "birthday"},
      {kNationalId, {"national_id", "身分證", "身分證字號"}, "national_id"},
      {kPhone, {"phone", "手機", "電話"}, "phone"},
      {kAddress, {"address", "地址"}, "address"},
      {kCarNo, {"car_no", "車號"}, "car_no"},
      {kDepartment, {"department", "部門", "戶別", "房號"}, "department"},
      {kPosition, {"position", "職稱", "職務", "身分"}, "position"},
      {kStart, {"employment_start", "到職日", "入住日"}, "employment_start"},
      {kEnd, {"employment_end", "離職日", "遷出日", "退房日"}, "employment_end"},
      {kStatus, {"employment_status", "任職狀態", "居住狀態", "住宿狀態"}, ""},
      {kKind, {"person_kind", "人員身分"}, ""},
      {kPhone2, {"phone2", "電話2", "聯絡電話2"}, "phone2"},
      {kLift, {"樓層", "電梯樓層", "lift", "lift_floors"}, "lift"},
      {kEmail, {"email"}, "email"},
      {kDep1, {"department1"}, ""},
      {kDep2, {"department2"}, ""},
      {kAttGroup, {"attendance_group"}, ""},
      {kTimeZone, {"time_zone"}, ""},
      {kDoorGroup, {"door_group"}, ""},
      {kLevel, {"roveva_level"}, ""},
      {kMode, {"roveva_mode"}, ""},
      {kValidFrom, {"valid_from"}, ""},
      {kValidTo, {"valid_to"}, ""},
      {kExpiryEnabled, {"expiry_enabled"}, ""},
      {kDep1Name, {"department1_name"}, ""},
      {kDep2Name, {"department2_name"}, ""},
      {kAttGroupName, {"attendance_group_name"}, ""},
      {kPolicyMode, {"policy_mode"}, ""},
      {kPolicyGroup, {"policy_group"}, ""},
      {kPolicyZone, {"policy_zone"}, ""},
      {kPolicyPatrol, {"policy_patrol"}, ""},
      {kPolicyFpOnly, {"policy_fp_only"}, ""},
      {kPolicyCardOnly, {"policy_card_only"}, ""},
      {kPolicyApb, {"policy_apb"}, ""},
      {kPolicyExpire, {"policy_expire"}, ""},
      {kPolicyExpireEnable, {"policy_expire_enable"}, ""},
  };
  return table;
}

// Brings a header cell into the form used in the alias table: trimmed, without leading byte order
// marks, ASCII letters lowered. Bytes of multi-byte characters lie outside A to Z and stay as they
// are.
std::string header_key(std::string_view cell) {
  std::string_view s = trim_unicode_space(cell);
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The number must fill the whole text, so 12a, an empty cell and a value beyond 64 bits all give
// nothing. A minus sign is accepted, so range checks are up to the caller.
std::optional<std::int64_t> integer(std::string_view s) {
  std::int64_t v = 0;
  if (s.starts_with('+')) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty text is not a number here, so a caller needs no separate test before converting, only a
// length limit.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ymd(NaiveDate d) { return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day()); }

std::optional<std::string> opt_text(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

std::string line_error(unsigned line, std::string_view what) { return fmt::format("第 {} 列：{}", line, what); }

}  // namespace

// Any other text, an empty one included, gives none and no error.
FillMode fill_mode_from(std::string_view value) {
  if (value == "clear") return FillMode::clear;
  if (value == "empty") return FillMode::empty;
  return FillMode::none;
}

// Returns YYYY-MM-DD or nothing. A cell that is a number as a whole is read as a spreadsheet
// serial. Otherwise the part before the first space is split at its two dashes, slashes counting
// as dashes: 2024/1/5 08:30 gives 2024-01-05.
std::optional<std::string> import_date(std::string_view cell) {
  const std::string_view t = trim_unicode_space(cell);
  double number = 0;
  if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
      !t.empty() && ec == std::errc() && end == t.data() + t.size()) {
    // The range keeps plain years and compact dates from passing as serials: 2024 is below 10000
    // and 20240105 is above 80000, so both are refused.
    if (number < 10000 || number >= 80000) return std::nullopt;
    // Day 0 of spreadsheet serials is 1899-12-30, 25,569 days before 1970-01-01.
    return ymd(NaiveDate{static_cast<std::int32_t>(std::floor(number)) - 25569});
  }
  std::string s(t.substr(0, t.find(' ')));
  for (char& c : s)
    if (c == '/') c = '-';
  const std::size_t a = s.find('-');
  // Without a first dash the second search is not made. One dash or three are refused as well.
  const std::size_t b = a == std::string::npos ? a : s.find('-', a + 1);
  if (b == std::string::npos || s.find('-', b + 1) != std::string::npos) return std::nullopt;
  const std::string_view sv = s;
  const auto y = sv.substr(0, a), m = sv.substr(a + 1, b - a - 1), d = sv.substr(b + 1);
  // The length limits keep std::stoi within the range of int. Whether the month and day exist is
  // left to date_from_ymd.
  if (!all_digits(y) || !all_digits(m) || !all_digits(d) || y.size() > 6 || m.size() > 4 || d.size() > 4)
    return std::nullopt;
  const auto date = date_from_ymd(std::stoi(std::string(y)), static_cast<unsigned>(std::stoi(std::string(m))),
                                  static_cast<unsigned>(std::stoi(std::string(d))));
  if (!date) return std::nullopt;
  return ymd(*date);
}

// Decides by the header alone: a policy column gives true even if its cells are all empty. The
// whole text is still parsed, so a CSV error comes back as an error and not as false.
Result<bool> import_header_needs_access(std::string_view text) {
  VEKO_TRY_ASSIGN(const auto table, parse_csv_text(text));
  if (table.empty()) return false;
  for (const auto& cell : table[0]) {
    const std::string key = header_key(cell);
    for (const auto& a : aliases())
      if (a.col >= kPolicyMode && a.names.front() == key) return true;
  }
  return false;
}

// Gives the rows in file order or the first error, with no partial result. The cell checks cover
// the whole table before the later passes start, so a bad cell on the last line is reported before
// a PIN clash on an earlier one.
Result<std::vector<PeopleImportRow>> parse_people_rows(db::Connection& conn, std::string_view text,
                                                       const LiftFloorCheck& floors) {
  const bool aba = server::read_card_display_format(conn);
  // The size is tested before parsing, so an oversized text is refused without building a table.
  if (text.size() > kImportTextLimit) return fail("匯入資料超過 32 MB，請拆分檔案");
  VEKO_TRY_ASSIGN(const auto table, parse_csv_text(text));
  if (table.size() < 2) return fail("請提供標題列與至少一筆人員資料");

  // -1 marks a column the header lacks. The leftmost matching header wins: with both name and 姓名
  // present, the later one is ignored.
  std::vector<int> col(kColumnCount, -1);
  for (std::size_t i = 0; i < table[0].size(); ++i) {
    const std::string key = header_key(table[0][i]);
    for (const auto& a : aliases())
      if (col[a.col] < 0)
        for (auto n : a.names)
          if (key == n) col[a.col] = static_cast<int>(i);
  }
  if (col[kName] < 0) return fail("找不到姓名欄，標題請使用 name 或 姓名");

  std::vector<PeopleImportRow> rows;
  for (std::size_t li = 1; li < table.size(); ++li) {
    const auto& cells = table[li];
    const auto line = static_cast<unsigned>(li);
    // A missing column and a row shorter than the header both read as empty text. Code that must
    // know whether the column exists looks at col, as the blank-field scan does.
    auto cell = [&](Col c) -> std::string {
      const int i = col[c];
      if (i < 0 || static_cast<std::size_t>(i) >= cells.size()) return {};
      return std::string(trim_unicode_space(cells[static_cast<std::size_t>(i)]));
    };
    bool any = false;
    for (const auto& c : cells) any = any || !trim_unicode_space(c).empty();
    if (!any) continue;

    PeopleImportRow r;
    r.line = line;
    if (const std::string u = cell(kUserNo); !u.empty()) {
      // The length limit comes before std::stoll, so a long run of digits cannot overflow. 000012
      // is read as 12, but seven digits are refused even with leading zeros.
      const auto v = all_digits(u) && u.size() <= 6 ? std::optional<std::int64_t>(std::stoll(u)) : std::nullopt;
      if (!v || *v < 1 || *v > 65535) return fail(line_error(line, "用戶位置必須是 1 到 65535 的整數"));
      r.user_no = static_cast<std::uint32_t>(*v);
    }
    r.name = cell(kName);
    // A row with a position and nothing else asks for deletion. Cells under unknown headers count
    // as content too, so a remark in such a column makes this a missing-name error and not a
    // deletion. The deletion row is built fresh and carries only the line, the position and the
    // flag.
    if (r.name.empty()) {
      bool other = false;
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (static_cast<int>(i) != col[kUserNo] && !trim_unicode_space(cells[i]).empty()) other = true;
      if (other || !r.user_no) return fail(line_error(line, "姓名不可空白"));
      PeopleImportRow deletion;
      deletion.line = line;
      deletion.user_no = r.user_no;
      deletion.delete_only = true;
      rows.push_back(std::move(deletion));
      continue;
    }
    // Records known columns that are in the file but empty on this line. A column the file lacks
    // is not recorded, so it is not mistaken for a wish to clear the field.
    for (const auto& a : aliases())
      if (!a.blank_key.empty() && col[a.col] >= 0 && cell(a.col).empty()) r.blank_fields.emplace(a.blank_key);
    r.emp_id = cell(kEmpId);
    r.alias = cell(kAlias);
    if (utf8_chars(r.name) > 80 || utf8_chars(r.emp_id) > 80 || utf8_chars(r.alias) > 80)
      return fail(line_error(line, "姓名、工號與別名最多 80 字"));
    if (const std::string c = cell(kCard); !c.empty()) {
      auto card = protocol::parse_card_number(c, aba);
      if (!card) return fail(line_error(line, card.error().message));
      // The parser can succeed without yielding a card; the tag then stays unset, as it does for
      // an empty cell.
      if (*card) {
        r.card_tag = (*card)->tag;
        r.card_display = (*card)->text;
      }
    }
    if (const std::string p = cell(kPin); !p.empty()) {
      // Leading zeros do not count toward the five digits: 0000123 has lead 4 and three digits
      // left. For 000 the search finds nothing, and the minimum keeps the last zero, giving PIN 0.
      // In the condition below, the digit and length tests come first, so std::stoll sees at most
      // five digits.
      const std::size_t lead = std::min(p.find_first_not_of('0'), p.size() - 1);
      if (!all_digits(p) || p.size() - lead > 5 || std::stoll(p.substr(lead)) > 65535)
        return fail(line_error(line, "開門密碼須為 0 到 65535 的數字"));
      r.pin = static_cast<std::uint16_t>(std::stoll(p));
    }
    if (const std::string g = cell(kGender); !g.empty()) {
      if (g == "男" || g == "0") r.gender = 0;
      else if (g == "女" || g == "1") r.gender = 1;
      else return fail(line_error(line, "性別請填 男、女、0 或 1"));
    }
    // A birthday that import_date cannot read is kept as typed, whereas an unreadable employment
    // date below rejects the line.
    if (const std::string b = cell(kBirthday); !b.empty()) r.birthday = import_date(b).value_or(b);
    r.department = opt_text(cell(kDepartment));
    r.position = opt_text(cell(kPosition));
    // Both dates share one path: the tuple carries the column, the label for the message and the
    // field to fill. An empty cell leaves the field unset.
    for (auto [c, label, out] : {std::tuple{kStart, "到職日", &r.employment_start},
                                 std::tuple{kEnd, "離職日", &r.employment_end}}) {
      const std::string v = cell(c);
      if (v.empty()) continue;
      *out = import_date(v);
      if (!*out) return fail(line_error(line, fmt::format("{}格式須為 YYYY-MM-DD", label)));
    }
    // Several wordings map to the three values kept in the row. An empty cell leaves the status
    // unset, while an unknown word is an error.
    if (const std::string s = cell(kStatus); !s.empty()) {
      if (s == "在職" || s == "居住中" || s == "住宿中" || s == "active") r.employment_status = "active";
      else if (s == "待離職" || s == "待遷出" || s == "待退房" || s == "leave_pending") r.employment_status = "leave_pending";
      else if (s == "已離職" || s == "離職" || s == "已遷出" || s == "遷出" || s == "已退房" || s == "退房" || s == "inactive")
        r.employment_status = "inactive";
      else return fail(line_error(line, "任職狀態請填 在職、待離職 或 已離職"));
    }
    if (const std::string k = cell(kKind); !k.empty()) {
      if (k == "員工" || k == "staff") r.person_kind = "staff";
      else if (k == "會員" || k == "member") r.person_kind = "member";
      else return fail(line_error(line, "人員身分請填 員工 或 會員"));
    }
    r.national_id = opt_text(cell(kNationalId));
    r.phone = opt_text(cell(kPhone));
    r.email = opt_text(cell(kEmail));
    r.address = opt_text(cell(kAddress));
    r.car_no = opt_text(cell(kCarNo));
    r.valid_from = opt_text(cell(kValidFrom));
    r.valid_to = opt_text(cell(kValidTo));
    r.phone2 = opt_text(cell(kPhone2));
    r.department1_name = opt_text(cell(kDep1Name));
    r.department2_name = opt_text(cell(kDep2Name));
    r.attendance_group_name = opt_text(cell(kAttGroupName));
    // Text that is not a whole integer leaves these fields unset without an error. The range of
    // the two departments is checked further down.
    r.department1 = integer(cell(kDep1));
    r.department2 = integer(cell(kDep2));
    r.attendance_group = integer(cell(kAttGroup));
    r.time_zone = integer(cell(kTimeZone));
    r.door_group = integer(cell(kDoorGroup));
    r.roveva_level = integer(cell(kLevel));
    r.roveva_mode = integer(cell(kMode));
    r.expiry_enabled = integer(cell(kExpiryEnabled));

    // policy_mode switches the policy on: when it is empty, the other policy cells are ignored.
    // When it is set, mode, zone and group are all required, because integer gives nothing for an
    // empty cell and the tests below then fail.
    if (!cell(kPolicyMode).empty()) {
      ImportPolicy p;
      if (const std::string e = cell(kPolicyExpire); e == "none") {
        p.expiry = ImportPolicy::Expiry::off;
      } else if (!e.empty()) {
        // Stricter than import_date: only ten characters shaped YYYY-MM-DD pass, so slashes and
        // serials are refused. The digit tests also ensure that the std::stoi calls get plain
        // numbers.
        const bool strict = e.size() == 10 && e[4] == '-' && e[7] == '-' && all_digits(e.substr(0, 4)) &&
                            all_digits(e.substr(5, 2)) && all_digits(e.substr(8, 2));
        const int y = strict ? std::stoi(e.substr(0, 4)) : 0;
        const auto d = strict ? date_from_ymd(y, static_cast<unsigned>(std::stoi(e.substr(5, 2))),
                                              static_cast<unsigned>(std::stoi(e.substr(8, 2))))
                              : std::nullopt;
        // The year is kept as an offset from 2000 in one byte, hence the upper limit 2000 + 255 =
        // 2255. For example, 2031-07-15 is stored as 31, 7 and 15.
        if (!d || y < 2000 || y > 2255) return fail(line_error(line, "到期日須為 2000 到 2255 年的 YYYY-MM-DD"));
        p.expiry = ImportPolicy::Expiry::date;
        p.expire_y = static_cast<std::uint8_t>(y - 2000);
        p.expire_m = static_cast<std::uint8_t>(d->month());
        p.expire_d = static_cast<std::uint8_t>(d->day());
        const std::string en = cell(kPolicyExpireEnable);
        p.expire_enabled = !en.empty() && en != "0";
      }
      const auto mode = integer(cell(kPolicyMode));
      if (!mode || *mode < 0 || *mode > 3) return fail(line_error(line, "管制模式無效"));
      const auto zone = integer(cell(kPolicyZone));
      if (!zone || *zone < 0 || *zone > 63) return fail(line_error(line, "時段無效"));
      const auto group = integer(cell(kPolicyGroup));
      if (!group || *group < 0) return fail(line_error(line, "門組無效"));
      p.mode = *mode;
      p.zone = *zone;
      p.group = *group;
      // Keeps an empty cell apart from 0. The patrol and anti_passback fields pass this third
      // state on, while fp_only and card_only turn it into false.
      auto flag = [&](Col c) -> std::optional<bool> {
        const std::string v = cell(c);
        if (v.empty()) return std::nullopt;
        return v != "0";
      };
      p.patrol = flag(kPolicyPatrol);
      p.anti_passback = flag(kPolicyApb);
      p.fp_only = flag(kPolicyFpOnly).value_or(false);
      p.card_only = flag(kPolicyCardOnly).value_or(false);
      r.policy = p;
    }
    for (const auto& d : {r.department1, r.department2})
      if (d && (*d < 0 || *d > 255)) return fail(line_error(line, "701 部門代碼必須是 0 到 255"));
    if (const std::string lift = cell(kLift); !lift.empty()) {
      std::string joined, piece;
      // Does nothing for an empty piece, so a run of separators leaves no empty entries between
      // the commas.
      auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ',';
        joined += piece;
        piece.clear();
      };
      // Separators are matched as whole byte sequences, since several take three bytes in UTF-8;
      // other bytes are copied one at a time. 1、3; 5 becomes 1,3,5. A cell holding only separators
      // leaves lift_floors unset.
      std::string_view s = lift;
      while (!s.empty()) {
        bool sep = false;
        for (std::string_view d : {" ", "\t", "\r", "\n", ",", ";", "、", "；", "，", "\xE3\x80\x80"})
          if (s.starts_with(d)) {
            flush();
            s.remove_prefix(d.size());
            sep = true;
            break;
          }
        if (!sep) {
          piece += s.front();
          s.remove_prefix(1);
        }
      }
      flush();
      if (!joined.empty()) r.lift_floors = joined;
    }
    rows.push_back(std::move(r));
  }
  if (rows.empty()) return fail("沒有可匯入的人員資料");

  // Employee numbers carry no index: they are read once, not per line.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> by_emp_id;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT emp_id,user_no FROM users WHERE emp_id<>'' ORDER BY user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& s) { by_emp_id[s.text(0)].push_back(s.int64(1)); }));
  }
  // Gives each unnumbered row the position of the stored person it means. The employee number goes
  // first: one holder settles it, and several are an error. Only when the number is empty or
  // unknown does a nonzero card decide, so an unknown number A9 with the card of #7 is matched to
  // #7. A row that matches nothing keeps no position and stands for a new person.
  for (auto& r : rows) {
    if (r.delete_only || r.user_no) continue;
    if (!r.emp_id.empty()) {
      const auto held = by_emp_id.find(r.emp_id);
      const std::vector<std::int64_t> found = held == by_emp_id.end() ? std::vector<std::int64_t>{} : held->second;
      if (found.size() > 1)
        return fail(line_error(r.line, fmt::format("工號 {} 對應到 {} 位人員，無法判斷；請在檔案填用戶位置", r.emp_id,
                                                   found.size())));
      if (found.size() == 1) {
        r.user_no = static_cast<std::uint32_t>(found[0]);
        continue;
      }
    }
    if (r.card_tag && *r.card_tag != 0) {
      VEKO_TRY_ASSIGN(const auto owner,
                      conn.query_optional<std::int64_t>(
                          "SELECT user_no FROM users WHERE card_tag=?1 ORDER BY user_no LIMIT 1",
                          static_cast<std::int64_t>(*r.card_tag)));
      if (owner) r.user_no = static_cast<std::uint32_t>(*owner);
    }
  }
  // The stored PINs are read once: a lookup per line has no index to use and
  // would make a large import quadratic.
  std::map<std::uint16_t, std::vector<db::PinOwner>> stored_pins;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT pin,user_no,COALESCE(name,'') FROM users WHERE pin BETWEEN 1 AND "
                                          "65535 ORDER BY user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      stored_pins[static_cast<std::uint16_t>(s.int64(0))].push_back({s.int64(1), s.text(2)});
    }));
  }
  // Maps each PIN to the line that used it first, so that the message for a repeat can name that
  // line. PIN 0 is exempt and may repeat.
  std::map<std::uint16_t, unsigned> pins;
  for (const auto& r : rows) {
    if (!r.pin || *r.pin == 0) continue;
    if (auto it = pins.find(*r.pin); it != pins.end())
      return fail(line_error(r.line, fmt::format("密碼和第 {} 列相同；開門密碼不能重複", it->second)));
    pins.emplace(*r.pin, r.line);
    const auto held = stored_pins.find(*r.pin);
    if (held == stored_pins.end()) continue;
    // A person may keep their own PIN. This relies on the matching above: without it, somebody
    // found by employee number would clash with themselves. A new person compares as 0, which is
    // below the lowest position a file can name.
    for (const auto& owner : held->second)
      if (owner.user_no != static_cast<std::int64_t>(r.user_no.value_or(0)))
        return fail(line_error(r.line, fmt::format("密碼與 #{} {} 相同；開門密碼不能重複", owner.user_no, owner.name)));
  }
  // The callback's answer replaces the typed text, so later steps see its form of the floors. An
  // empty answer unsets the field.
  for (auto& r : rows) {
    if (!r.lift_floors) continue;
    auto checked = floors(conn, *r.lift_floors);
    if (!checked) return fail(line_error(r.line, checked.error().message));
    r.lift_floors = opt_text(*checked);
  }
  // Door groups and job positions must already exist, whereas a missing department is no error
  // here and is listed by find_new_departments. An inactive job position counts as missing.
  for (const auto& r : rows) {
    if (r.policy) {
      VEKO_TRY_ASSIGN(const bool exists,
                      conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM roveva_groups WHERE id=?1)", r.policy->group));
      if (!exists)
        return fail(line_error(r.line, fmt::format("門組 {} 不存在；請先到「門禁 → 通行權限」建立", r.policy->group)));
    }
    if (r.position) {
      VEKO_TRY_ASSIGN(const bool exists,
                      conn.query_value<bool>(
                          "SELECT EXISTS(SELECT 1 FROM hr_positions WHERE active=1 AND name=?1 COLLATE NOCASE)",
                          *r.position));
      if (!exists)
        return fail(line_error(r.line, fmt::format("職稱「{}」不存在；請先到「人員 → 部門與職務」建立", *r.position)));
    }
  }
  return rows;
}

// Only the empty mode changes the parsed rows: for the fields compared below, other than the name,
// a typed value survives only where the stored one is empty. With an alias stored but no phone,
// the line loses its alias and keeps its phone. Parsing has already checked the typed values, so a
// clashing PIN fails even if it would be dropped here.
Result<std::vector<PeopleImportRow>> resolve_import_rows(db::Connection& conn, std::string_view text, FillMode mode,
                                                         const LiftFloorCheck& floors) {
  VEKO_TRY_ASSIGN(auto rows, parse_people_rows(conn, text, floors));
  if (mode != FillMode::empty) return rows;
  for (auto& r : rows) {
    if (!r.user_no || r.delete_only) continue;
    // The column numbers used below, 0 to 17, follow this SELECT list, so both must change
    // together. The left joins keep the user's row when there is no profile, identity or
    // assignment.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
        "SELECT u.name,u.emp_id,u.alias,u.card_tag,u.pin,u.lift_floors,u.employment_start,u.employment_end,"
        "p.gender,p.birthday,p.national_id,p.phone,p.email,p.address,p.car_no,p.phone2,d.name,pos.name "
        "FROM users u LEFT JOIN legacy_user_profiles p ON p.user_no=u.user_no "
        "LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS NULL "
        "LEFT JOIN hr_person_assignments a ON a.person_id=pi.id "
        "LEFT JOIN hr_departments d ON d.id=a.department_id LEFT JOIN hr_positions pos ON pos.id=a.position_id "
        "WHERE u.user_no=?1"));
    st.bind_all(static_cast<std::int64_t>(*r.user_no));
    VEKO_TRY_ASSIGN(const bool found, st.step());
    // A position that is not stored yet has no values to keep, so the row stays as typed.
    if (!found) continue;
    auto has = [&](int c) { return !trim_space(st.text(c)).empty(); };
    // The name is replaced and not emptied, so the row still has one to show in the preview.
    if (has(0)) r.name = st.text(0);
    if (has(1)) r.emp_id.clear();
    if (has(2)) r.alias.clear();
    // Tag and display text go together; dropping the tag alone would leave the preview showing a
    // card that the row no longer carries.
    if (st.int64(3) != 0) {
      r.card_tag.reset();
      r.card_display.clear();
    }
    if (st.int64(4) != 0) r.pin.reset();
    if (has(5)) r.lift_floors.reset();
    if (has(6)) r.employment_start.reset();
    if (has(7)) r.employment_end.reset();
    // Gender is tested for presence because 0 is a real value here, while for card and PIN 0 means
    // none.
    if (st.opt_int64(8)) r.gender.reset();
    if (has(9)) r.birthday.reset();
    if (has(10)) r.national_id.reset();
    if (has(11)) r.phone.reset();
    if (has(12)) r.email.reset();
    if (has(13)) r.address.reset();
    if (has(14)) r.car_no.reset();
    if (has(15)) r.phone2.reset();
    if (has(16)) r.department.reset();
    if (has(17)) r.position.reset();
  }
  return rows;
}

}  // namespace veko::people_import
