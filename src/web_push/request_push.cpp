/*
 * Decides who is told about a changed request and in which language. queue_request_push opens a
 * connection on the caller's thread and has request_push_messages read the request's current
 * status. A pending request leads to messages for the approvers of its active step, a decided one
 * to a message for the applicant, and the account that made the change is left out of both. The
 * finished messages go to the queue, so the caller does no sending.
 */
#include "web_push/request_push.h"

#include <fmt/format.h>

#include "approval_flow_rules/approver_resolution.h"
#include "auth/account_profile.h"
#include "core/text_units.h"
#include "db/open.h"
#include "db/request_context.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "web_push/send.h"

namespace veko::web_push {
namespace {

struct KindWords {
  std::string_view kind, zh, en;
};
constexpr KindWords kKinds[] = {
    {"leave", "請假", "leave"},         {"overtime", "加班", "overtime"},
    {"correction", "補打卡", "punch fix"}, {"outing", "外出", "outing"},
    {"ot_exempt", "免延長加班", "skip fixed OT"}, {"leave_cancel", "銷假", "leave cancellation"},
};

// An unlisted kind gets the general words for attendance. That fallback keeps a view of the
// argument, so the result must not outlive the caller's string.
KindWords words_of(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return {kind, "考勤", "attendance"};
}

// The last line stands for any other status; result_messages lets just "cancelled" get that far.
std::pair<std::string_view, std::string_view> status_words(std::string_view status) {
  if (status == "approved") return {"已核准", "approved"};
  if (status == "rejected") return {"已退回", "rejected"};
  return {"已作廢", "cancelled"};
}

// An unset or unreadable language counts as not English, which selects the Chinese text.
bool prefers_english(db::Connection& conn, std::int64_t account_id) {
  return auth::account_language(conn, account_id) == std::optional<std::string>("en");
}

// Two lookups serve different ends: the first supplies effective_kind, which picks the page to
// open, the second the accounts to notify. If either fails, nobody is notified.
std::vector<PushMessage> approver_messages(db::Connection& conn, const std::string& db_path,
                                           const db::RequestContext& ctx, std::int64_t actor) {
  auto step = db::active_request_step(conn, ctx.kind, ctx.request_id);
  if (!step || !*step) return {};
  auto approvers = approval::dept_approver_accounts(conn, ctx, **step);
  auto except = approval::approver_accounts_except_applicant(conn, ctx, **step);
  if (!approvers || !except) return {};
  const KindWords w = words_of(ctx.kind);
  const std::string step_name(trim_space((*step)->step_name));
  PushMessage zh{db_path, {}, "待簽核提醒",
                 fmt::format("您有 1 筆{}申請待簽核{}", w.zh, step_name.empty() ? "" : fmt::format("（{}）", step_name)),
                 approvers->effective_kind == "staff" ? "/#attendance/requests" : "/self#approvals",
                 fmt::format("veko-apv-{}-{}-s{}", ctx.kind, ctx.request_id, (*step)->step_no)};
  // Copied while the account list is still empty; both versions share page and tag and differ in
  // title and body.
  PushMessage en = zh;
  en.title = "Approval Required";
  en.body = fmt::format("1 {} request awaiting your approval{}", w.en,
                        step_name.empty() ? "" : fmt::format(" ({})", step_name));
  for (std::int64_t id : *except) {
    if (id == actor) continue;
    (prefers_english(conn, id) ? en : zh).accounts.push_back(id);
  }
  std::vector<PushMessage> out;
  // A language without recipients is dropped, so the result has zero, one or two messages.
  for (auto* m : {&zh, &en})
    if (!m->accounts.empty()) out.push_back(std::move(*m));
  return out;
}

// Finds the enabled account with the lowest id that is linked to the applicant. A failed query and
// no match both give nullopt.
std::optional<std::int64_t> applicant_account(db::Connection& conn, const db::RequestContext& ctx) {
  Result<std::optional<std::int64_t>> found;
  if (ctx.person_id) {
    // A link naming the person matches directly. A link without a person matches by user_no,
    // provided that person's identity row has the same number. A retired person gets no account
    // either way.
    found = conn.query_optional<std::int64_t>(
        "SELECT ap.account_id FROM auth_account_people ap JOIN auth_accounts a ON a.id=ap.account_id "
        "WHERE a.enabled=1 AND (ap.person_id=?1 OR ((ap.person_id IS NULL OR ap.person_id='') AND ap.user_no=?2 "
        "AND EXISTS(SELECT 1 FROM person_identity p WHERE p.id=?1 AND p.user_no=?2))) "
        "AND EXISTS(SELECT 1 FROM person_identity p WHERE p.id=?1 AND p.retired_at IS NULL) "
        "ORDER BY ap.account_id LIMIT 1",
        *ctx.person_id, ctx.user_no);
  } else {
    // With no person id the number alone must decide, so a number held by any retired person
    // matches nothing.
    found = conn.query_optional<std::int64_t>(
        "SELECT ap.account_id FROM auth_account_people ap JOIN auth_accounts a ON a.id=ap.account_id "
        "WHERE a.enabled=1 AND ap.user_no=?1 AND NOT EXISTS(SELECT 1 FROM person_identity p "
        "WHERE p.user_no=?1 AND p.retired_at IS NOT NULL) ORDER BY ap.account_id LIMIT 1",
        ctx.user_no);
  }
  if (!found) return std::nullopt;
  return *found;
}

std::vector<PushMessage> result_messages(db::Connection& conn, const std::string& db_path,
                                         const db::RequestContext& ctx, std::string_view status, std::int64_t actor) {
  // Cancellation is announced for ot_exempt alone: a cancelled leave request gives no message.
  const bool decided =
      status == "approved" || status == "rejected" || (ctx.kind == "ot_exempt" && status == "cancelled");
  if (!decided) return {};
  const auto account = applicant_account(conn, ctx);
  if (!account || *account == actor) return {};
  const KindWords w = words_of(ctx.kind);
  const auto [zh_status, en_status] = status_words(status);
  PushMessage m{db_path, {*account}, "申請審核結果", fmt::format("您的{}申請{}，請開啟系統查看", w.zh, zh_status),
                "/self#attendance", fmt::format("veko-res-{}-{}-{}", ctx.kind, ctx.request_id, status)};
  if (prefers_english(conn, *account)) {
    m.title = "Request Update";
    m.body = fmt::format("Your {} request was {}. Open the app to view details.", w.en, en_status);
  }
  return {std::move(m)};
}

}  // namespace

std::vector<PushMessage> request_push_messages(db::Connection& conn, const std::string& db_path, std::string_view kind,
                                               std::int64_t request_id, std::int64_t actor_account_id) {
  if (!push_subscriptions_table_exists(conn)) return {};
  // With no subscription stored there is nobody to reach, so the request lookups are skipped.
  auto any = conn.query_optional<std::int64_t>("SELECT EXISTS(SELECT 1 FROM auth_push_subscriptions)");
  if (!any || !*any || **any != 1) return {};
  auto table = db::request_table(kind);
  if (!table) return {};
  // A table name cannot be a bound parameter, so the one from request_table is formatted into the
  // text; the id is bound.
  auto status = conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", *table), request_id);
  auto ctx = db::request_context(conn, kind, request_id);
  if (!status || !*status || !ctx || !*ctx) return {};
  if (**status == "pending") return approver_messages(conn, db_path, **ctx, actor_account_id);
  return result_messages(conn, db_path, **ctx, **status, actor_account_id);
}

void queue_request_push(const std::string& db_path, std::string_view kind, std::int64_t request_id,
                         std::int64_t actor_account_id) {
  auto conn = db::open_database(db_path);
  if (!conn) return;
  // A refused offer means the queue is full, so the remaining message is given up as well instead
  // of waiting for room.
  for (auto& m : request_push_messages(*conn, db_path, kind, request_id, actor_account_id))
    if (!offer_push_message(std::move(m))) return;
}

}  // namespace veko::web_push
