/*
 * Reads stored people, lays them out as a table of text cells and writes that table as separated
 * text, CSV or a spreadsheet. load_export_people fills one ExportPerson per user,
 * people_text_table turns each into a row through people_cell, and any of the three renderers
 * takes the result. The text and spreadsheet renderers work out the column letters again, so they
 * need the same format the table was built with, or widths land on the wrong columns.
 */
#include "people_format/text_export.h"

#include <fmt/format.h>

#include "clock/datetime.h"
#include "core/text_units.h"
#include "protocol/big5.h"
#include "punch_export/render.h"
#include "xlsx/xlsx_writer.h"

namespace veko::people_format {
namespace {

// "yyyymmdd" of a "YYYY-MM-DD" text, "20000101" otherwise.
std::string compact_date(const std::string& iso) {
  // The digit set also lets dashes through, so the three parts are searched for strays:
  // "2024--1-05" has dashes at 4 and 7 but fails on its month part. After this std::stoi sees
  // digits only and cannot throw.
  const bool shaped = iso.size() == 10 && iso[4] == '-' && iso[7] == '-' &&
                      iso.find_first_not_of("0123456789-") == std::string::npos &&
                      iso.substr(0, 4).find('-') == std::string::npos && iso.substr(5, 2).find('-') == std::string::npos &&
                      iso.substr(8, 2).find('-') == std::string::npos;
  if (!shaped || !date_from_ymd(std::stoi(iso.substr(0, 4)), static_cast<unsigned>(std::stoi(iso.substr(5, 2))),
                                static_cast<unsigned>(std::stoi(iso.substr(8, 2)))))
    return "20000101";
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}

std::size_t width_of(char letter, bool header) {
  const auto* layout = column_spec(letter);
  return layout ? (header ? layout->header_width : layout->data_width) : 0;
}

}  // namespace

Result<std::vector<ExportPerson>> load_export_people(db::Connection& conn, std::int64_t from, std::int64_t to) {
  // The left joins keep users that have no access row, profile or department. The retired_at test
  // belongs in the join: in the WHERE clause it would drop a user whose identities are all
  // retired.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT u.user_no,COALESCE(u.card_tag,0),COALESCE(u.name,''),COALESCE(u.pin,0),COALESCE(d.name,''),"
      "COALESCE(r.group_id,0),COALESCE(r.zone,0),COALESCE(u.emp_id,''),COALESCE(p.car_no,''),"
      "COALESCE(p.roveva_level,0),COALESCE(p.valid_from,''),r.mode,COALESCE(r.patrol,0),COALESCE(r.fp_card_omit,0),"
      "COALESCE(r.card_fp_omit,0),COALESCE(r.expire_enable,0),COALESCE(r.expire_y,0),COALESCE(r.expire_m,0),"
      "COALESCE(r.expire_d,0),COALESCE(r.antipassback,0),COALESCE(u.alias,''),COALESCE(p.national_id,''),"
      "COALESCE(p.address,''),COALESCE(p.phone,''),COALESCE(p.phone2,''),COALESCE(p.birthday,''),"
      "COALESCE(p.department2_name,''),COALESCE(p.attendance_group_name,'') "
      "FROM users u LEFT JOIN user_roveva r ON r.user_no=u.user_no "
      "LEFT JOIN legacy_user_profiles p ON p.user_no=u.user_no "
      "LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS NULL "
      "LEFT JOIN hr_person_assignments a ON a.person_id=pi.id LEFT JOIN hr_departments d ON d.id=a.department_id "
      "WHERE u.user_no BETWEEN ?1 AND ?2 ORDER BY u.user_no"));
  st.bind_all(from, to);
  std::vector<ExportPerson> out;
  // Fields are read by position: a column added in the middle of the SELECT shifts each index
  // after it. mode stays optional, and people_cell writes a missing one as 0.
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    ExportPerson p;
    p.user_no = s.int64(0);
    p.card_tag = s.int64(1);
    p.name = s.text(2);
    p.pin = s.int64(3);
    p.department = s.text(4);
    p.group = s.int64(5);
    p.zone = s.int64(6);
    p.emp_id = s.text(7);
    p.car_no = s.text(8);
    p.level = s.int64(9);
    p.valid_from = s.text(10);
    p.mode = s.opt_int64(11);
    p.patrol = s.int64(12) != 0;
    p.fp_card_omit = s.int64(13) != 0;
    p.card_fp_omit = s.int64(14) != 0;
    p.expire_enable = s.int64(15) != 0;
    p.expire_y = s.int64(16);
    p.expire_m = s.int64(17);
    p.expire_d = s.int64(18);
    p.antipassback = s.int64(19) != 0;
    p.alias = s.text(20);
    p.national_id = s.text(21);
    p.address = s.text(22);
    p.phone = s.text(23);
    p.phone2 = s.text(24);
    p.birthday = s.text(25);
    p.department2_name = s.text(26);
    p.attendance_group_name = s.text(27);
    out.push_back(std::move(p));
  }));
  return out;
}

std::string people_cell(char letter, const ExportPerson& p) {
  switch (letter) {
    case 'A': return fmt::format("{:05}", p.user_no);
    case 'B': {
      // A tag outside 32 bits counts as 0. The upper and lower 16 bits are printed apart: 65538 is
      // 1 * 65536 + 2 and gives "00001:00002".
      const auto tag = static_cast<std::uint32_t>(p.card_tag < 0 || p.card_tag > 0xFFFFFFFFll ? 0 : p.card_tag);
      return fmt::format("{:05}:{:05}", tag >> 16, tag & 0xFFFF);
    }
    case 'C': return p.name;
    case 'D': return fmt::format("{:04}", p.pin);
    case 'E': return p.department;
    case 'F': return fmt::format("{:03}", p.group);
    case 'G': return fmt::format("{:02}", p.zone);
    case 'H': return p.emp_id;
    case 'I': return p.car_no;
    case 'J': return fmt::format("{:02}", p.level);
    case 'K': return compact_date(p.valid_from);
    case 'L':
      // With no expiry stored and the flag off, a fixed far date is written. Otherwise year 31,
      // month 12, day 5 with the flag on gives "20311205Y".
      if (p.expire_y == 0 && p.expire_m == 0 && p.expire_d == 0 && !p.expire_enable) return "20791231N";
      // The stored year counts from 2000; written literally it would read 0031.
      return fmt::format("{:04}{:02}{:02}{}", 2000 + p.expire_y, p.expire_m, p.expire_d, p.expire_enable ? "Y" : "N");
    case 'N': return p.alias;
    case 'O': return p.national_id;
    case 'P': return p.address;
    case 'Q': return p.phone;
    case 'R': return p.phone2;
    case 'S': return compact_date(p.birthday);
    case 'T': return p.department2_name;
    case 'U': return p.attendance_group_name;
    case 'V': return p.antipassback ? "A" : "U";
    case 'W': {
      // Clamping keeps the mode to one digit, so the cell is five characters long: mode 2 with
      // patrol and expiry on gives "2GxxD".
      const std::int64_t mode = std::clamp<std::int64_t>(p.mode.value_or(0), 0, 3);
      return fmt::format("{}{}{}{}{}", mode, p.patrol ? 'G' : 'x', p.fp_card_omit ? 'F' : 'x',
                         p.card_fp_omit ? 'T' : 'x', p.expire_enable ? 'D' : 'x');
    }
    default: return {};
  }
}

std::vector<std::vector<std::string>> people_text_table(const PeopleIoFormat& f,
                                                        const std::vector<ExportPerson>& people) {
  const auto letters = data_column_letters(f.order);
  std::vector<std::vector<std::string>> table(1);
  for (char l : letters) table[0].push_back(header_for_column(f.headers, l));
  for (const auto& p : people) {
    table.emplace_back();
    for (char l : letters) table.back().push_back(people_cell(l, p));
  }
  return table;
}

PeopleTextFile render_people_text(const PeopleIoFormat& f, const std::vector<std::vector<std::string>>& table) {
  const auto letters = data_column_letters(f.order);
  const char sep = separator_char(f.separator);
  std::size_t replaced = 0, cut = 0;
  std::string text;
  for (std::size_t ri = 0; ri < table.size(); ++ri) {
    const bool header = ri == 0;
    for (std::size_t ci = 0; ci < table[ri].size() && ci < letters.size(); ++ci) {
      std::string cell;
      bool changed = false;
      // Going byte by byte does not split UTF-8 characters: the bytes tested are ASCII and never
      // occur inside a multi-byte sequence. Of ',' and ';' only the separator in use is swapped,
      // so with ',' the cell "a,b;c" becomes "a，b;c".
      for (char c : table[ri][ci]) {
        if (c == '\t' || c == '\r' || c == '\n') {
          cell += ' ';
          changed = true;
        } else if (c == ',' && sep == ',') {
          cell += "，";
          changed = true;
        } else if (c == ';' && sep == ';') {
          cell += "；";
          changed = true;
        } else {
          cell += c;
        }
      }
      // Counts cells, not characters: a cell with three commas adds one to the note.
      replaced += changed ? 1 : 0;
      const std::size_t width = width_of(letters[ci], header);
      // With blanks between columns a reader can find them only by position, so an overlong cell
      // is cut; other separators let it run over. The length is taken after the replacements, in
      // characters.
      if (sep == ' ' && utf8_chars(cell) > width) {
        cell = utf8_prefix(cell, width);
        ++cut;
      }
      // The P heading is padded to 40 characters inside its markers, whatever the layout width: a
      // two-character heading gets 38 blanks and ends up 44 long.
      if (header && letters[ci] == 'P') {
        const std::size_t n = utf8_chars(cell);
        cell = "_<" + cell + std::string(n < 40 ? 40 - n : 0, ' ') + ">_";
      } else if (const std::size_t n = utf8_chars(cell); n < width) {
        cell += std::string(width - n, ' ');
      }
      if (ci > 0) text += sep;
      text += cell;
    }
    text += "\r\n";
  }
  PeopleTextFile out;
  std::size_t outside = 0;
  if (f.encoding == "utf8") {
    out.bytes = std::move(text);
  } else {
    const auto big5 = protocol::encode_big5_replacing(text, outside);
    out.bytes.assign(big5.begin(), big5.end());
  }
  if (replaced > 0) out.notes.push_back(fmt::format("{} 個欄位含有間隔符號或換行，已換成全形符號或空白", replaced));
  if (cut > 0) out.notes.push_back(fmt::format("{} 個欄位超過固定寬度；空白間隔時已截斷", cut));
  if (outside > 0)
    out.notes.push_back(fmt::format("{} 個字不在 Big5 字集，已換成「?」；需要保留請在格式設定改用 UTF-8", outside));
  return out;
}

std::string render_people_csv(const std::vector<std::vector<std::string>>& table) {
  // The UTF-8 byte order mark tells spreadsheet programs the encoding; without it Chinese text may
  // open garbled.
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += punch_export::csv_safe_cell(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::string render_people_xlsx(const PeopleIoFormat& f, const std::vector<std::vector<std::string>>& table) {
  xlsx::XlsxSheet sheet;
  sheet.name = "人員";
  sheet.rows = table;
  sheet.header_row = 0;
  // Follows the data width, not the header's, with 8 as the floor: a data width of 5 gives a
  // column of 8.
  for (char l : data_column_letters(f.order))
    sheet.column_widths.push_back(static_cast<float>(std::max<std::size_t>(width_of(l, false), 8)));
  return xlsx::write_xlsx({sheet});
}

}  // namespace veko::people_format
