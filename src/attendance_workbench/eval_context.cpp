#include "attendance_workbench/eval_context.h"

#include "attendance_workbench/documents.h"
#include "clock/datetime_text.h"

namespace veko::attendance_workbench {

EvalContext new_eval_context(db::Connection& conn, NaiveDate from, NaiveDate to,
                             std::optional<std::uint32_t> single_user_no) {
  EvalContext ctx;
  ctx.conn = &conn;
  ctx.from = from;
  ctx.to = to;
  ctx.from_text = write_date(from);
  ctx.to_text = write_date(to);
  ctx.single_user_no = single_user_no;
  return ctx;
}

bool in_context_range(const EvalContext& ctx, std::string_view date) {
  auto d = validate_schedule_date(date);
  return d && *d >= ctx.from && *d <= ctx.to;
}

}  // namespace veko::attendance_workbench
