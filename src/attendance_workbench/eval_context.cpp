/*
 * Supports one evaluation request with lazily filled lookups, a per-thread list of sealed months
 * and the punch admission rule. The context starts with its range only; its identity map and day
 * cutoff are read through its connection on first need and then reused. Sealed months live outside
 * the context in thread-local state, so they pass between contexts while a scope is open. Each
 * enter must be paired with a leave, or the list outlives its scope.
 */
#include "attendance_workbench/eval_context.h"

#include "attendance_workbench/documents.h"
#include <algorithm>
#include <deque>

#include "attendance_workbench/day_cutoff.h"
#include "clock/datetime_text.h"
#include "db/people.h"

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
  // The memo is keyed by the date text alone, so from and to must not change once this has been
  // called. An empty memo date means nothing is remembered yet.
  if (!ctx.range_memo_date.empty() && ctx.range_memo_date == date) return ctx.range_memo;
  auto d = validate_schedule_date(date);
  ctx.range_memo = d && *d >= ctx.from && *d <= ctx.to;
  ctx.range_memo_date = std::string(date);
  return ctx.range_memo;
}

Result<std::optional<std::int64_t>> context_person_id(EvalContext& ctx, std::uint32_t user_no) {
  if (!ctx.person_ids) {
    std::unordered_map<std::uint32_t, std::int64_t> ids;
    VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT user_no,id FROM person_identity WHERE retired_at IS NULL ORDER "
                                               "BY rowid"));
    // emplace ignores a key already present, so with the rowid order the lowest rowid wins for a
    // repeated user number.
    VEKO_TRY(st.each_row([&](db::Statement& r) { ids.emplace(static_cast<std::uint32_t>(r.int64(0)), r.int64(1)); }));
    ctx.person_ids = std::move(ids);
  }
  if (auto it = ctx.person_ids->find(user_no); it != ctx.person_ids->end()) return std::optional(it->second);
  auto id = db::active_person_id(*ctx.conn, user_no);
  // An unknown person is a successful empty result; other lookup errors go to the caller. Neither
  // outcome is stored, so asking again queries again.
  if (!id && id.error().has_code("not_found")) return std::optional<std::int64_t>{};
  if (!id) return std::unexpected(id.error());
  return std::optional(*id);
}

Result<std::string> context_day_cutoff(EvalContext& ctx) {
  if (!ctx.day_cutoff) {
    VEKO_TRY_ASSIGN(std::string cutoff, load_day_cutoff(*ctx.conn));
    ctx.day_cutoff = std::move(cutoff);
  }
  return *ctx.day_cutoff;
}

namespace {

struct ScopedMonth {
  std::string month;
  std::int64_t version = 0;
  std::string digest;
  SharedSealedMonth rows;
};

struct ThreadEvalState {
  int depth = 0;
  std::deque<ScopedMonth> months;  // oldest first
};

ThreadEvalState& thread_state() {
  thread_local ThreadEvalState state;
  return state;
}

constexpr std::size_t kScopedMonths = 4;

}  // namespace

void enter_eval_scope() { ++thread_state().depth; }

void leave_eval_scope() {
  ThreadEvalState& s = thread_state();
  if (s.depth > 0) --s.depth;
  // With two nested scopes, the inner leave takes depth from 2 to 1 and keeps the months; the
  // outer one reaches 0 and clears them.
  if (s.depth == 0) s.months.clear();
}

SharedSealedMonth scoped_sealed_month(std::string_view month, std::int64_t version, std::string_view digest) {
  const ThreadEvalState& s = thread_state();
  if (s.depth == 0) return nullptr;
  for (const auto& m : s.months)
    if (m.month == month && m.version == version && m.digest == digest) return m.rows;
  return nullptr;
}

void keep_scoped_sealed_month(std::string month, std::int64_t version, std::string digest, SharedSealedMonth rows) {
  ThreadEvalState& s = thread_state();
  if (s.depth == 0) return;
  // Erasing the same month first means that replacing one of four entries leaves three, so no
  // other month is evicted.
  std::erase_if(s.months, [&](const ScopedMonth& m) { return m.month == month; });
  if (s.months.size() >= kScopedMonths) s.months.pop_front();
  s.months.push_back(ScopedMonth{std::move(month), version, std::move(digest), std::move(rows)});
}

std::size_t scoped_sealed_months() { return thread_state().months.size(); }

bool punch_allowed_by_group(const attendance_groups::AttendanceGroup& group, bool from_correction,
                            std::string_view source, std::string_view source_device) {
  if (from_correction || is_mobile_punch_source(source)) return true;
  if (!group.punch_card) return false;
  // An empty device list admits every device; otherwise the source device must match a listed key
  // exactly.
  return group.device_keys.empty() ||
         std::find(group.device_keys.begin(), group.device_keys.end(), source_device) != group.device_keys.end();
}

}  // namespace veko::attendance_workbench
