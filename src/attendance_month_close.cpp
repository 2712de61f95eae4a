/*
 * Assigns punches to work months and deals with months that are already closed. A late punch takes
 * the stored cutoff, is placed in a month by punch_work_month, and leaves a change record only if
 * that month has a closed version. The other functions stand alone: one verifies a snapshot's
 * digest before handing it out, one filters a day's exceptions down to those with a matching
 * acknowledgement, and one converts clock text to minutes.
 */
#include "attendance_month_close.h"

#include <charconv>

#include "attendance_exceptions/exceptions.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"

namespace veko {

std::optional<std::string> punch_work_month(std::string_view date, std::string_view time, std::string_view cutoff) {
  // The text comparison orders times correctly only when both are zero-padded HH:MM. The cutoff
  // minute itself still counts for the day before: 2024-03-01 at 03:59 with cutoff 03:59 gives
  // 2024-02-29, hence 2024-02.
  if (time <= cutoff) {
    auto d = parse_ymd(date);
    if (!d) return std::nullopt;
    auto prev = date_pred(*d);
    if (!prev) return std::nullopt;
    return write_date(*prev).substr(0, 7);
  }
  // After the cutoff the date is not parsed; its first seven bytes are taken as the month.
  if (date.size() < 7) return std::nullopt;
  const std::string_view month = date.substr(0, 7);
  for (unsigned char c : month)
    if (c >= 0x80) return std::nullopt;  // the seventh byte could split a character
  return std::string(month);
}

Result<std::string> stored_day_cutoff(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored,
                  conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key='attendance_day_cutoff'"));
  return stored.value_or("03:59");
}

Result<void> note_late_punch_for_closed_month(db::Connection& conn, std::int64_t user_no, std::string_view date,
                                              std::string_view time, std::string_view source) {
  VEKO_TRY_ASSIGN(const std::string cutoff, stored_day_cutoff(conn));
  const auto month = punch_work_month(date, time, cutoff);
  if (!month) return {};
  VEKO_TRY_ASSIGN(auto closed, conn.query_value<std::int64_t>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE month=?1 AND "
                                   "status='closed')",
                                   *month));
  if (!closed) return {};
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_period_changes(month,user_no,punch_date,punch_time,source) VALUES(?1,?2,?3,?4,?5)",
      *month, user_no, date, time, source));
  return {};
}

Result<std::string> load_period_close_snapshot(db::Connection& conn, std::int64_t close_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT snapshot_json,snapshot_sha256 FROM attendance_period_closes WHERE id=?1"));
  st.bind_all(close_id);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return fail("找不到月結快照");
  std::string text = st.text(0);
  // The digest covers the exact stored text, so reformatting the JSON in the table would make it
  // fail.
  if (sha256_hex(text) != st.text(1)) return fail("月結快照完整性驗證失敗，請保留資料並聯絡管理者");
  return text;
}

Result<std::vector<std::string>> acknowledged_day_kinds(db::Connection& conn, const std::vector<nlohmann::json>& rows,
                                                        std::int64_t person_id) {
  std::vector<std::string> kinds;
  if (rows.size() != 1) return kinds;
  const nlohmann::json& row = rows[0];
  const std::string date = row.value("date", std::string());
  for (const auto& e : attendance_exceptions::classify_day_exceptions(row)) {
    // Several exceptions of one kind on a day yield that kind once.
    if (!attendance_exceptions::exception_kind_ackable(e.kind) ||
        std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end())
      continue;
    VEKO_TRY_ASSIGN(auto ack, attendance_exceptions::load_exception_acks(conn, person_id, date, e.kind));
    // An acknowledgement counts only while its fingerprint equals the one computed from the
    // present row; otherwise the kind is left out.
    if (ack && ack->fingerprint == attendance_exceptions::day_fingerprint(e.kind, row)) kinds.push_back(e.kind);
  }
  return kinds;
}

std::optional<std::int64_t> split_clock_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::int64_t> {
    // from_chars reads a minus but no plus, so one plus is removed by hand. The whole part must be
    // consumed: "8:30" gives 510, while "8:30:00" gives none.
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty() || part[0] == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
  };
  auto h = number(text.substr(0, colon)), m = number(text.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

}  // namespace veko
