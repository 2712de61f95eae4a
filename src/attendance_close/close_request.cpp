/*
 * Closes a month in two phases. Under a deferred read transaction the days are evaluated into a
 * build, while the exceptions found on the way are gathered in `items`. The refusals are then
 * decided from those items, and a separate immediate transaction seals the finished build without
 * evaluating anything again.
 */
#include "attendance_close/close_request.h"

#include <fmt/format.h>

#include <vector>

#include "attendance_close/month_close.h"
#include "attendance_exceptions/exceptions.h"
#include "attendance_exceptions/month_rows.h"
#include "attendance_month_close.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_close {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace ex = attendance_exceptions;

std::string pending_refusal(std::int64_t n) {
  return fmt::format("本月還有 {} 筆待覆核申請或待確認班別；請先處理再月結", n);
}

// "缺卡 2、曠職 1": the open acknowledgeable kinds with a count above 0.
std::string open_breakdown(const Ordered& counts) {
  std::vector<std::string> parts;
  for (const auto& k : ex::kExceptionKinds) {
    if (!k.ackable) continue;
    const auto n = counts[std::string(k.code)].get<std::int64_t>();
    if (n > 0) parts.push_back(fmt::format("{} {}", k.label, n));
  }
  return fmt::format("{}", fmt::join(parts, "、"));
}

}  // namespace

Result<std::int64_t> close_month_request(db::Connection& conn, const std::string& month, std::int64_t account_id,
                                         bool acknowledged) {
  attendance_workbench::EvalScope scope;
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  // Both are declared outside the block because they are needed after the read transaction has
  // gone out of scope.
  std::optional<MonthCloseBuild> build;
  std::vector<Ordered> items;
  {
    VEKO_TRY_ASSIGN(auto read, db::Transaction::begin(conn, db::TxMode::Deferred));
    VEKO_TRY(ex::waiting_request_items(conn, write_date(range.first), write_date(range.second), items));
    // Waiting requests refuse the close here, before the costly evaluation of the days begins.
    if (!items.empty()) return fail(pending_refusal(static_cast<std::int64_t>(items.size())));
    VEKO_TRY(ex::late_punch_items(conn, month, items));
    auto ctx = attendance_workbench::new_eval_context(conn, range.first, range.second);
    // Besides returning the rows of a date, this callback appends their exceptions to `items`. A
    // second call for the same date would count them twice, and `items` is complete only once
    // build_month_close has returned.
    const DayRowSource rows = [&](db::Connection& c, std::string_view date) -> Result<std::vector<CloseDayRow>> {
      VEKO_TRY_ASSIGN(auto day, ex::daily_rows_in(c, ctx, std::string(date), ""));
      std::vector<CloseDayRow> out;
      for (Json& row : day) {
        VEKO_TRY_ASSIGN(auto row_items, ex::month_exception_rows(c, {row}));
        std::optional<std::int64_t> person;
        for (Ordered& i : row_items) {
          if (i["person_id"].is_number_integer()) person = i["person_id"].get<std::int64_t>();
          // Pending requests were already covered by the check above, so of the pending kind only
          // shifts awaiting confirmation are taken from the rows.
          if (i["kind"] != "pending" || i["status"] == "班別待確認") items.push_back(std::move(i));
        }
        std::vector<std::string> acked;
        // The person is known only through the row's exceptions; a row without any keeps an empty
        // list of acknowledged kinds.
        if (person) {
          VEKO_TRY_ASSIGN(acked, acknowledged_day_kinds(c, {row}, *person));
        }
        // The row is moved away here, so the calls that copy it must come earlier.
        out.push_back({std::move(row), std::move(acked)});
      }
      return out;
    };
    VEKO_TRY_ASSIGN(build, build_month_close(conn, month, rows));
  }
  const ex::ExceptionCounts tally = ex::count_open_items(items);
  if (auto p = tally.counts["pending"].get<std::int64_t>(); p > 0) return fail(pending_refusal(p));
  std::int64_t open = 0;
  for (const auto& k : ex::kExceptionKinds)
    if (k.ackable) open += tally.counts[std::string(k.code)].get<std::int64_t>();
  if (open > 0 && !acknowledged)
    return fail(fmt::format("本月還有 {} 筆未處理異常（{}）；請處理、確認免處理，或勾選「我已知悉」後再月結", open,
                            open_breakdown(tally.counts)));
  std::optional<CloseAcknowledgement> ack;
  // The acknowledgement is stored only if something was open; with a count of 0 the caller's flag
  // leaves no trace.
  if (open > 0) ack = CloseAcknowledgement{open, tally.counts.dump()};
  VEKO_TRY_ASSIGN(auto seal, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const std::int64_t id, seal_month_close(conn, *build, account_id, ack));
  VEKO_TRY(seal.commit());
  return id;
}

}  // namespace veko::attendance_close
