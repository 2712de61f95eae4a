/*
 * Looks up and records which candidate shift was chosen for an auto day. Lookups match the person,
 * the date and the source revision, so a confirmation stops applying once the arrangement comes
 * from another revision. The context form answers from rows loaded once for the context's dates
 * and must choose the same row as the query form. Recording resolves the arrangement again inside
 * the transaction, so that the client's revision and index are tested against current data.
 */
#include "attendance_workbench/confirmations.h"

#include <fmt/format.h>

#include <algorithm>

#include "attendance_workbench/day_arrangement.h"
#include "attendance_workbench/versions.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"

namespace veko::attendance_workbench {

Result<std::optional<std::int64_t>> confirmed_shift_index(db::Connection& conn, std::int64_t person_id,
                                                          std::string_view date, std::int64_t source_revision) {
  return conn.query_optional<std::int64_t>(
      "SELECT shift_index FROM attendance_wb_confirmations WHERE person_id=?1 AND work_date=?2 AND "
      "source_revision=?3 ORDER BY id DESC LIMIT 1",
      person_id, date, source_revision);
}

Result<std::optional<std::int64_t>> confirmed_shift_index(EvalContext& ctx, std::int64_t person_id,
                                                          std::string_view date, std::int64_t source_revision) {
  // The loaded rows cover only the context's own dates, so other dates are queried directly.
  if (!in_context_range(ctx, date)) return confirmed_shift_index(*ctx.conn, person_id, date, source_revision);
  if (!ctx.confirmations) {
    std::map<std::pair<std::int64_t, std::string>, std::vector<EvalContext::Confirmation>> rows;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT person_id,work_date,id,source_revision,shift_index FROM "
                                               "attendance_wb_confirmations WHERE work_date BETWEEN ?1 AND ?2"));
    st.bind_all(ctx.from_text, ctx.to_text);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      rows[{r.int64(0), r.text(1)}].push_back({r.int64(2), r.int64(3), r.int64(4)});
    }));
    // Stored only after the whole read succeeded; a failed read leaves the cache unset and the
    // next call tries again.
    ctx.confirmations = std::move(rows);
  }
  auto it = ctx.confirmations->find({person_id, std::string(date)});
  if (it == ctx.confirmations->end()) return std::optional<std::int64_t>{};
  std::optional<EvalContext::Confirmation> best;
  // The load has no ORDER BY, so the highest id is sought here, matching the ORDER BY id DESC of
  // the query form.
  for (const auto& c : it->second)
    if (c.source_revision == source_revision && (!best || c.id > best->id)) best = c;
  if (!best) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(best->shift_index);
}

std::optional<std::string> check_confirmation_reason(std::string_view reason) {
  // Padding cannot help reach the minimum, yet it counts towards the maximum: two characters and
  // five spaces are refused as too short.
  if (utf8_chars(trim_space(reason)) < 3 || utf8_chars(reason) > 300) return "確認原因需為 3～300 個字";
  return std::nullopt;
}

Result<nlohmann::json> confirm_auto_shift(db::Connection& conn, std::int64_t actor, const ConfirmRequest& request,
                                          const MonthOpenCheck& month_open) {
  VEKO_TRY_ASSIGN(auto day, day_arrangement_for(conn, request.person_id, request.date));
  if (!day) return fail("該日尚無班表");
  if (day->source_revision != request.source_revision) return fail("班表已更新，請重新載入後確認");
  const Arrangement& a = day->arrangement;
  if (a.day_type != "auto" || request.index < 0 || request.index >= static_cast<std::int64_t>(a.shifts.size()))
    return fail("只能確認該日允許的候選班別");
  // Minute 1440 is midnight itself, so 1441 is the first minute on the next date. An end of 1430
  // with flex 10 stays within the day, while flex 11 crosses. One crossing candidate is enough,
  // even if another one is being confirmed.
  const bool past_midnight = std::any_of(a.shifts.begin(), a.shifts.end(), [](const Shift& s) {
    return !s.segments.empty() && s.segments.back().end + s.flex >= 1441;
  });
  if (past_midnight) {
    VEKO_TRY_ASSIGN(NaiveDate date, validate_schedule_date(request.date));
    // At the end of the calendar there is no next date, and the month check is skipped.
    if (auto next = date_succ(date))
      if (auto refused = month_open(write_date(*next))) return fail(*refused);
  }
  VEKO_TRY(conn.execute("INSERT INTO attendance_wb_confirmations(person_id,work_date,source_revision,shift_index,"
                        "reason,created_by) VALUES(?1,?2,?3,?4,?5,?6)",
                        request.person_id, request.date, request.source_revision, request.index, request.reason,
                        actor));
  VEKO_TRY(bump_workbench_revision(conn, actor, "attendance_workbench_confirm",
                                   fmt::format("person={};date={};candidate={};reason={}", request.person_id,
                                               request.date, request.index, request.reason)));
  return nlohmann::json{{"ok", true}, {"msg", "班別已確認，出勤已依該班別重新核對，原始打卡保留。"}};
}

}  // namespace veko::attendance_workbench
