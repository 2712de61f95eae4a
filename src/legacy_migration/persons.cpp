/*
 * Prepares the person table of a 701 folder so that the people import accepts it.
 * prepare_701_persons parses the CSV, works out which people would be written, and blanks employee
 * numbers, cards and door codes that clash with someone else's. It then runs people_preview_json
 * repeatedly, dropping the row named in each refusal, until the check passes. The result is new
 * CSV text, or nothing when no person can be imported; adjusted, skipped and dropped tell the
 * caller what was changed.
 */
#include "legacy_migration/persons.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "lift.h"
#include "people/person_save.h"
#include "people_import/preview.h"
#include "protocol/card.h"
#include "server/card_format_setting.h"

namespace veko::legacy_migration {
namespace {

std::string lower_trimmed(std::string_view s) {
  std::string out(people_import::trim_unicode_space(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quoted_csv(const std::vector<people_import::CsvRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      // Doubles each quote, so a"b is written as "a""b". Searching on from at + 2 steps over the
      // pair just made; otherwise the loop would find the same quote again without end.
      for (std::size_t at = cell.find('"'); at != std::string::npos; at = cell.find('"', at + 2)) cell.insert(at, 1, '"');
      out += fmt::format("{}\"{}\"", i ? "," : "", cell);
    }
    out += "\r\n";
  }
  return out;
}

// The first claimant of each value, by user number. Employee numbers are stored in lower case and
// cards as parsed tags, so different spellings of one value meet; names only serves messages.
struct Owners {
  std::map<std::string, std::int64_t> emp;
  std::map<std::uint32_t, std::int64_t> card;
  std::map<std::int64_t, std::int64_t> pin;
  std::map<std::int64_t, std::string> names;
};

std::string person_label(const Owners& o, std::int64_t user_no, const std::string& name) {
  if (!name.empty()) return fmt::format("#{} {}", user_no, name);
  auto it = o.names.find(user_no);
  return fmt::format("#{} {}", user_no, it == o.names.end() ? "" : it->second);
}

}  // namespace

// The names must be in lower case, since the header cell is lowered before the comparison. The
// leftmost matching column wins, whatever the order of names.
std::optional<std::size_t> csv_column(const people_import::CsvRow& header, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string cell = lower_trimmed(header[i]);
    for (std::string_view n : names)
      if (cell == n) return i;
  }
  return std::nullopt;
}

std::string csv_cell_text(const people_import::CsvRow& row, std::optional<std::size_t> column) {
  // A row shorter than the header reads as having empty cells.
  if (!column || *column >= row.size()) return "";
  return std::string(people_import::trim_unicode_space(row[*column]));
}

std::optional<std::int64_t> csv_cell_number(const people_import::CsvRow& row, std::optional<std::size_t> column) {
  const std::string t = csv_cell_text(row, column);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole cell must be a number: an empty cell, "12a" and an overflow give nothing, and a row
  // without a user number is then passed over.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string people_preview_json(db::Connection& conn, const std::string& csv, bool update) {
  const people_import::LiftFloorCheck floors = [](db::Connection& c, std::string_view names) {
    return lift::check_lift_floor_name(c, names);
  };
  const people_import::PositionCapacityCheck capacity = [](db::Connection& c,
                                                           std::uint32_t user_no) -> Result<std::optional<std::string>> {
    // A refusal is handed on as a message value, not as an error; an empty optional means the
    // position is accepted.
    if (auto r = people::check_position_capacity(c, user_no); !r) return std::optional<std::string>(r.error().message);
    return std::optional<std::string>{};
  };
  return people_import::preview_people_import(conn, csv, update, people_import::FillMode::none, floors, capacity);
}

Result<std::optional<std::string>> prepare_701_persons(db::Connection& conn, const std::string& csv, bool update,
                                                       std::vector<std::string>& adjusted,
                                                       std::vector<std::string>& skipped,
                                                       std::vector<DroppedCard>& dropped) {
  auto parsed = people_import::parse_csv_text(csv);
  if (!parsed || parsed->empty()) {
    skipped.push_back("人員資料格式無法解析，人員略過");
    return std::optional<std::string>{};
  }
  std::vector<people_import::CsvRow> rows = std::move(*parsed);
  const auto& header = rows.front();
  const auto c_user = csv_column(header, {"user_no", "用戶位置", "位置編號"});
  const auto c_name = csv_column(header, {"name", "姓名"});
  const auto c_emp = csv_column(header, {"emp_id", "工號"});
  const auto c_card = csv_column(header, {"card", "卡號"});
  const auto c_pin = csv_column(header, {"pin", "密碼"});

  std::set<std::int64_t> stored, written;
  Owners owners;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(emp_id,''),COALESCE(card_tag,0),COALESCE(pin,0),"
                                          "COALESCE(name,'') FROM users"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      stored.insert(r.int64(0));
      owners.names[r.int64(0)] = r.text(4);
    }));
  }
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (auto u = csv_cell_number(rows[i], c_user); u && (update || !stored.contains(*u))) {
      // With update, each numbered row is written; without it, only people not yet stored. Their
      // names from the file replace stored ones in messages.
      written.insert(*u);
      if (auto name = csv_cell_text(rows[i], c_name); !name.empty()) owners.names[*u] = name;
    }
  // The values of people the import leaves as they are belong to them first.
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(emp_id,''),COALESCE(card_tag,0),COALESCE(pin,0) "
                                          "FROM users"));
    std::map<std::int64_t, const people_import::CsvRow*> row_of;
    // emplace keeps the first row when a user number occurs twice. The pointers hold because rows
    // is not changed within this block.
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (auto u = csv_cell_number(rows[i], c_user)) row_of.emplace(*u, &rows[i]);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      const std::int64_t u = r.int64(0);
      const auto row = row_of.find(u);
      const bool rewritten = written.contains(u) && row != row_of.end();
      // A stored value stays claimed unless the row replaces it. If user 5 has a blank card cell,
      // the stored card remains theirs and user 9 cannot take it; if user 5 gets a new card, the
      // old one is free for user 9.
      auto keeps = [&](std::optional<std::size_t> col) { return !rewritten || csv_cell_text(*row->second, col).empty(); };
      std::string emp = lower_trimmed(r.text(1));
      if (!emp.empty() && keeps(c_emp)) owners.emp.emplace(emp, u);
      if (r.int64(2) != 0 && keeps(c_card)) owners.card.emplace(static_cast<std::uint32_t>(r.int64(2)), u);
      if (r.int64(3) != 0 && keeps(c_pin)) owners.pin.emplace(r.int64(3), u);
    }));
  }
  const bool aba = server::read_card_display_format(conn);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto& row = rows[i];
    const auto u = csv_cell_number(row, c_user);
    if (!u || !written.contains(*u)) continue;
    const std::string who = person_label(owners, *u, csv_cell_text(row, c_name));
    if (const std::string emp = lower_trimmed(csv_cell_text(row, c_emp)); !emp.empty()) {
      // The first claim stands: stored values, then rows in file order. Meeting one's own claim is
      // no conflict. Otherwise the cell is blanked and the person stays in the import.
      auto [it, fresh] = owners.emp.emplace(emp, *u);
      if (!fresh && it->second != *u) {
        adjusted.push_back(fmt::format("人員 {}：工號 {} 與 {} 重複，人照常匯入、工號未帶入", who, csv_cell_text(row, c_emp),
                                       person_label(owners, it->second, "")));
        row[*c_emp].clear();
      }
    }
    if (const std::string card = csv_cell_text(row, c_card); !card.empty()) {
      // Cards are compared by parsed tag, not by text, so the display format setting affects the
      // result. A cell that does not parse stays as it is for the later check.
      auto tag = protocol::parse_card_number(card, aba);
      if (tag && *tag) {
        auto [it, fresh] = owners.card.emplace((**tag).tag, *u);
        if (!fresh && it->second != *u) {
          adjusted.push_back(fmt::format("人員 {}：卡號 {} 與 {} 重複，人照常匯入、卡號未帶入", who, card,
                                         person_label(owners, it->second, "")));
          // A lost card is also recorded with its owner, while employee numbers and door codes
          // only leave a message.
          dropped.push_back({*u, card, it->second});
          row[*c_card].clear();
        }
      }
    }
    // Door codes are compared as numbers, so 0012 and 12 clash, and 0 is not claimed. The message
    // does not show the code.
    if (const auto pin = csv_cell_number(row, c_pin); pin && *pin != 0) {
      auto [it, fresh] = owners.pin.emplace(*pin, *u);
      if (!fresh && it->second != *u) {
        adjusted.push_back(fmt::format("人員 {}：開門密碼與 {} 重複，人照常匯入、密碼未帶入（之後請補設）", who,
                                       person_label(owners, it->second, "")));
        row[*c_pin].clear();
      }
    }
  }
  // Rows the people check refuses go one by one; a refusal without a line stops the persons.
  for (;;) {
    // Each pass returns or removes a row, so the loop ends. The text is rebuilt every time because
    // removing row 3 turns row 4 into row 3, and the next refusal counts anew.
    const std::string text = quoted_csv(rows);
    // Parsing runs without exceptions: broken JSON gives a value that is no object, so msg stays
    // empty, line stays 0 and the persons are skipped.
    const auto answer = nlohmann::json::parse(people_preview_json(conn, text, update), nullptr, false);
    if (answer.is_object() && answer.value("ok", false)) return std::optional<std::string>(text);
    const std::string msg = answer.is_object() ? answer.value("msg", "") : "";
    unsigned line = 0;
    if (msg.starts_with("第 ")) {
      const char* p = msg.data() + std::string_view("第 ").size();
      std::from_chars(p, msg.data() + msg.size(), line);
    }
    // The check counts table rows from the header (0).
    if (line < 1 || line >= rows.size()) {
      skipped.push_back(fmt::format("{}；人員略過，其他資料照常匯入", msg.empty() ? "人員資料檢查未通過" : msg));
      return std::optional<std::string>{};
    }
    const auto& bad = rows[line];
    skipped.push_back(fmt::format("人員 #{} {}：{}；這一位略過", csv_cell_text(bad, c_user), csv_cell_text(bad, c_name), msg));
    // Erasing behind the header keeps the header reference and the column indexes valid, but bad
    // must not be used after this.
    rows.erase(rows.begin() + line);
    // Only the header is left, so there is no person to import.
    if (rows.size() == 1) return std::optional<std::string>{};
  }
}

}  // namespace veko::legacy_migration
