/*
 * Reads leave types from the database by column position and answers the questions other code asks
 * about them. Every row passes through leave_type_from_row, which refuses a column of an
 * unexpected storage type instead of letting SQLite convert it. The list and the single lookup
 * share that path, and the label lookup turns its failures into a built-in text. The length of a
 * leave day comes from a separate setting, with 480 minutes for a missing or unusable value.
 */
#include "leave_types/leave_types.h"

#include <charconv>

#include <fmt/format.h>
#include <sqlite3.h>

namespace veko::leave_types {
namespace {

constexpr std::string_view kCoreCodes[] = {"annual", "sick", "personal", "menstrual", "official", "other"};

// SQLite stores a type with each value, so the declared column type proves nothing here. An
// integer is accepted where a float is wanted, so 8 days may be stored as 8 or 8.0; NULL is
// refused for every column.
Result<void> expect_type(const db::Statement& row, int col, int type) {
  const int got = sqlite3_column_type(row.raw(), col);
  if (got == type || (type == SQLITE_FLOAT && got == SQLITE_INTEGER)) return {};
  return fail(fmt::format("假別資料第 {} 欄（{}）型別不符", col + 1, sqlite3_column_name(row.raw(), col)));
}

Result<std::string> text_at(const db::Statement& row, int col) {
  // The type must be checked before the value is read, because SQLite's reported type is undefined
  // once a read has converted the value.
  VEKO_TRY(expect_type(row, col, SQLITE_TEXT));
  return row.text(col);
}

Result<std::int64_t> int_at(const db::Statement& row, int col) {
  VEKO_TRY(expect_type(row, col, SQLITE_INTEGER));
  return row.int64(col);
}

}  // namespace

// The positions 0 to 15 follow kLeaveTypeColumns; a reordered or added column there must be
// matched here.
Result<LeaveType> leave_type_from_row(const db::Statement& row) {
  LeaveType t;
  VEKO_TRY_ASSIGN(t.code, text_at(row, 0));
  VEKO_TRY_ASSIGN(t.label, text_at(row, 1));
  VEKO_TRY_ASSIGN(t.payroll_as, text_at(row, 2));
  VEKO_TRY_ASSIGN(auto enabled, int_at(row, 3));
  VEKO_TRY_ASSIGN(auto builtin, int_at(row, 4));
  t.enabled = enabled != 0;
  t.builtin = builtin != 0;
  VEKO_TRY_ASSIGN(t.sort_order, int_at(row, 5));
  VEKO_TRY_ASSIGN(t.doc_no_mode, text_at(row, 6));
  VEKO_TRY_ASSIGN(t.doc_no_label, text_at(row, 7));
  VEKO_TRY_ASSIGN(t.attachment_mode, text_at(row, 8));
  VEKO_TRY_ASSIGN(t.delegate_mode, text_at(row, 9));
  VEKO_TRY_ASSIGN(t.min_unit_minutes, int_at(row, 10));
  VEKO_TRY_ASSIGN(t.quota_mode, text_at(row, 11));
  VEKO_TRY(expect_type(row, 12, SQLITE_FLOAT));
  t.default_annual_days = row.real(12);
  VEKO_TRY_ASSIGN(t.label_en, text_at(row, 13));
  VEKO_TRY_ASSIGN(t.proof_rule, text_at(row, 14));
  VEKO_TRY_ASSIGN(t.category, text_at(row, 15));
  return t;
}

Result<std::vector<LeaveType>> list_leave_types(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare(fmt::format("SELECT {} FROM attendance_leave_types ORDER BY sort_order,code",
                                           kLeaveTypeColumns)));
  std::vector<LeaveType> types;
  VEKO_TRY(st.each_row([&](db::Statement& r) -> Result<void> {
    VEKO_TRY_ASSIGN(auto t, leave_type_from_row(r));
    types.push_back(std::move(t));
    return {};
  }));
  return types;
}

Result<std::optional<LeaveType>> leave_type_by_code(db::Connection& conn, std::string_view code) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT {} FROM attendance_leave_types WHERE code=?1",
                                                    kLeaveTypeColumns)));
  st.bind_all(code);
  VEKO_TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<LeaveType>{};
  VEKO_TRY_ASSIGN(auto t, leave_type_from_row(st));
  return std::optional<LeaveType>{std::move(t)};
}

std::string leave_type_label(db::Connection& conn, std::string_view code) {
  auto t = leave_type_by_code(conn, code);
  // The first test covers a failed read, the second a code without a row; both fall through to the
  // built-in label.
  if (t && *t) return (*t)->label;
  return builtin_leave_label(code);
}

std::string builtin_leave_label(std::string_view code) {
  if (code == "annual") return "特休";
  if (code == "sick") return "病假";
  if (code == "personal") return "事假";
  if (code == "menstrual") return "生理假";
  if (code == "official") return "公假";
  // Serves the core code "other" and every unknown code alike.
  return "其他";
}

bool is_core_leave_code(std::string_view code) {
  for (auto c : kCoreCodes)
    if (c == code) return true;
  return false;
}

Result<std::int64_t> leave_day_minutes(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT value FROM app_settings WHERE key='attendance_leave_day_minutes'"));
  VEKO_TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::int64_t{480};
  const std::string text = st.text(0);
  // Read as stored: no trimming, one leading sign allowed.
  std::string_view digits = text;
  // std::from_chars accepts a minus but no plus, so one plus is removed first: "+450" gives 450.
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must consume the whole text, so "480 " and "7.5" give the default, as do an empty text
  // and an overflow. The last test refuses "+-90", which would otherwise parse once its plus is
  // gone.
  if (ec != std::errc{} || end != digits.data() + digits.size() || (plus && digits.starts_with('-')))
    return std::int64_t{480};
  if (value < 60 || value > 1440) return std::int64_t{480};
  return value;
}

}  // namespace veko::leave_types
