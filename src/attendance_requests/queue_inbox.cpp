/*
 * Words the line that tells where a pending request waits, and bounds inbox page numbers.
 * pending_step_label reads the request, its active step and that step's approvers, then leaves the
 * wording to step_status_label, which touches no database. request_stage_label is the counterpart
 * for requests without steps.
 */
#include "attendance_requests/queue_inbox.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "approval_flow_rules/approver_resolution.h"
#include "db/request_context.h"

namespace veko::requests {

std::string step_status_label(std::string_view effective_kind, const db::RequestStep& step,
                              const std::vector<std::string>& names, std::size_t step_count) {
  if (effective_kind == "staff") {
    // This wording needs a second and last step that is itself a staff step. A manager step that
    // fell back to staff keeps its own approver_kind and so gets the numbered text below.
    if (step.step_no == 2 && step_count == 2 && step.approver_kind == "staff") return "主管已核准，待考勤人員最後審核";
    if (step.step_no == 1) return "待考勤人員審核";
    return fmt::format("前面關卡已核准，待考勤人員審核（第 {} 關「{}」）", step.step_no, step.step_name);
  }
  // Callers pass names without the applicant, so a step whose only approver is the applicant also
  // ends here.
  if (names.empty())
    return fmt::format("待第 {} 關「{}」（目前沒有簽核人，已提醒考勤管理者）", step.step_no, step.step_name);
  const std::string joined = fmt::format("{}", fmt::join(names, "、"));
  if (step.step_no == 1 && step.approver_kind == "manager") return fmt::format("待主管審核（{}）", joined);
  return fmt::format("待第 {} 關「{}」（{}）", step.step_no, step.step_name, joined);
}

std::string request_stage_label(std::int64_t stage, const std::vector<std::string>& names) {
  if (stage >= 2) return "主管已核准，待考勤人員最後審核";
  if (!names.empty()) return fmt::format("待主管審核（{}）", fmt::join(names, "、"));
  return "待考勤人員審核";
}

std::int64_t clamp_page(std::int64_t page, std::size_t total) {
  // Rounds up: 101 rows give (101 + 49) / 50 = 3 pages. No rows give 0, raised to 1 so that the
  // clamp range stays valid.
  const auto pages = std::max<std::int64_t>(
      1, (static_cast<std::int64_t>(total) + kInboxPageSize - 1) / kInboxPageSize);
  return std::clamp<std::int64_t>(page, 1, pages);
}

Result<std::optional<std::string>> pending_step_label(db::Connection& conn, std::string_view kind,
                                                      std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, request_id));
  if (!context) return std::optional<std::string>{};
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, request_id));
  if (!active) return std::optional<std::string>{};
  VEKO_TRY_ASSIGN(auto approvers, approval::dept_approver_accounts(conn, *context, *active));
  VEKO_TRY_ASSIGN(const auto own, approval::accounts_of_user_no(conn, context->user_no));
  // The applicant's accounts go before names are looked up, while effective_kind stays as
  // resolved.
  std::erase_if(approvers.accounts, [&](std::int64_t a) { return std::ranges::find(own, a) != own.end(); });
  VEKO_TRY_ASSIGN(auto names, db::account_display_name(conn, approvers.accounts));
  VEKO_TRY_ASSIGN(auto steps, db::request_steps(conn, kind, request_id));
  return std::optional<std::string>(step_status_label(approvers.effective_kind, *active, names, steps.size()));
}

}  // namespace veko::requests
