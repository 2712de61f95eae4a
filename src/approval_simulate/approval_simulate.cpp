/*
 * Files a sample request, lets the step engine route it, signs each active step with the first
 * account found for it and turns the outcome into JSON. The sequence is insert, create steps,
 * optionally name a deputy, check the flow, advance, approve and read back. A Run carries the
 * request id, the blocking message, the sample deputy and the signers reached from these stages to
 * the report. A step without signers or a refused check becomes the blocked text of a successful
 * result, while other failures return as errors. The report has to be complete before
 * simulate_workflow rolls its transaction back.
 */
#include "approval_simulate/approval_simulate.h"

#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approver_resolution.h"
#include "approval_flow_rules/step_engine.h"
#include "approval_simulate/sample_rows.h"
#include "approval_simulate/step_report.h"
#include "attendance_requests/leave_requests.h"
#include "db/person_link.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"

namespace veko::approval_simulate {
namespace {

using nlohmann::json;

// Bounds the loop in approve_through. Running out of rounds is no error; the report then shows the
// status the request has reached.
constexpr int kMaxRounds = 12;
constexpr std::string_view kNoDeputy = "沒有其他有登入帳號的在職人員可以當職務代理人";

// Recognises deputy errors by their wording alone, so check messages about the deputy must keep
// this term or blocked_by will treat them as ordinary refusals.
bool names_deputy(std::string_view message) { return message.find("職務代理人") != std::string_view::npos; }

// The lowest enabled account linked to the applicant, or none.
Result<std::optional<std::int64_t>> filer_account(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(const auto accounts, approval::accounts_of_user_no(conn, user_no));
  // The first enabled account wins, so it is the lowest only as long as accounts_of_user_no
  // returns ids in ascending order.
  for (std::int64_t a : accounts) {
    VEKO_TRY_ASSIGN(bool enabled, approval::account_enabled(conn, a));
    if (enabled) return std::optional<std::int64_t>(a);
  }
  return std::optional<std::int64_t>{};
}

// Covers all steps whatever their status. An account signing two steps appears twice, which does
// not matter to the membership test in pick_sample_delegate.
Result<std::vector<std::int64_t>> all_step_signers(db::Connection& conn, const db::RequestContext& request) {
  VEKO_TRY_ASSIGN(const auto steps, db::request_steps(conn, request.kind, request.request_id));
  std::vector<std::int64_t> out;
  for (const auto& s : steps) {
    VEKO_TRY_ASSIGN(auto approvers, approval::dept_approver_accounts(conn, request, s));
    out.insert(out.end(), approvers.accounts.begin(), approvers.accounts.end());
  }
  return out;
}

Result<SampleDelegate> sample_delegate(db::Connection& conn, const db::RequestContext& request) {
  VEKO_TRY_ASSIGN(const auto signers, all_step_signers(conn, request));
  VEKO_TRY_ASSIGN(auto picked, pick_sample_delegate(conn, request, signers));
  // Having no candidate is an error that ends the simulation, not a blocked result.
  if (!picked) return fail(std::string(kNoDeputy));
  return *picked;
}

Result<db::RequestContext> context_of(db::Connection& conn, std::string_view kind, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, id));
  if (!context) return fail("模擬失敗");
  return *context;
}

// blocked stays null unless the run was stopped, and delegate is filled only when the simulation
// picked a deputy. reached maps a step number to the accounts found when that step became active.
struct Run {
  std::int64_t id = 0;
  json blocked = nullptr;
  std::optional<json> delegate;
  ReachedSigners reached;
};

// Approves the active step as its first signer, round by round, until the
// request is decided, a step has nobody to sign, or the rounds run out.
Result<void> approve_through(db::Connection& conn, const SimulationInput& in, Run& run) {
  for (int round = 0; round < kMaxRounds; ++round) {
    VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, in.kind, run.id));
    if (!active) return {};
    VEKO_TRY_ASSIGN(auto request, context_of(conn, in.kind, run.id));
    // The applicant is left out because approve_request_step refuses the applicant's own accounts
    // by default; picking one would turn the run into an error.
    VEKO_TRY_ASSIGN(auto signers, approval::approver_accounts_except_applicant(conn, request, *active));
    // Stored before the empty check, so a step reached with nobody to sign has an empty entry
    // while a step never reached has none.
    run.reached[active->step_no] = signers;
    if (signers.empty()) {
      run.blocked = fmt::format("第 {} 關「{}」目前找不到簽核人，申請會停在這裡等考勤管理者轉派", active->step_no,
                                active->step_name);
      return {};
    }
    std::optional<approval::DeputyChoice> deputy;
    // Mirrors the deputy rule of assign_deputy: a sample is needed only if the step assigns one
    // and the leave has neither a person nor an external delegate.
    if (in.kind == "leave" && active->assigns_delegate && !request.delegate_person_id) {
      VEKO_TRY_ASSIGN(bool external, approval::leave_has_external_delegate(conn, run.id));
      if (!external) {
        VEKO_TRY_ASSIGN(auto picked, sample_delegate(conn, request));
        run.delegate = json{{"name", picked.name}, {"by_applicant", false}};
        deputy = approval::DeputyChoice{picked.user_no, ""};
      }
    }
    VEKO_TRY_ASSIGN(bool waits, approval::approve_request_step(conn, in.kind, run.id, signers.front(), signers.front(),
                                                                "approved", "", deputy, active->step_no));
    // False alone does not end the loop. The status is read again, and a request still pending
    // gets another round.
    if (!waits) {
      VEKO_TRY_ASSIGN(auto table, db::request_table(in.kind));
      VEKO_TRY_ASSIGN(auto status, conn.query_value<std::string>(
                                       fmt::format("SELECT status FROM {} WHERE id=?1", table), run.id));
      if (status != "pending") return {};
    }
  }
  return {};
}

// A refusal of the approver checks: blocked, or the error the route retries on.
Result<bool> blocked_by(const Result<void>& check, bool delegate_at_filing, Run& run) {
  // With delegate_at_filing false, a deputy refusal is returned as an error so that the caller can
  // run again with it true. In that second run the same refusal becomes blocked, so it does not
  // ask for a further retry.
  if (check) return false;
  if (!delegate_at_filing && names_deputy(check.error().message)) return fail(check.error());
  run.blocked = check.error().message;
  return true;
}

Result<json> rehearse(db::Connection& conn, const SimulationInput& in, bool delegate_at_filing) {
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, in.user_no));
  if (!person) return fail("模擬失敗");
  VEKO_TRY_ASSIGN(const auto filer, filer_account(conn, in.user_no));
  Run run;
  // An applicant without an enabled account is filed with account 0, and has_login in the report
  // turns false.
  VEKO_TRY_ASSIGN(run.id, insert_sample_request(conn, in, filer.value_or(0), *person));
  VEKO_TRY(db::create_request_steps(conn, in.kind, run.id));
  VEKO_TRY_ASSIGN(auto request, context_of(conn, in.kind, run.id));
  // Needs the steps created above, because the deputy is chosen with their signers in view, and
  // must precede the checks that look for a delegate.
  if (delegate_at_filing && in.kind == "leave") {
    VEKO_TRY_ASSIGN(auto picked, sample_delegate(conn, request));
    VEKO_TRY(conn.execute("UPDATE attendance_leave_requests SET delegate_person_id=(SELECT id FROM person_identity "
                          "WHERE user_no=?2 AND retired_at IS NULL) WHERE id=?1",
                          run.id, picked.user_no));
    run.delegate = json{{"name", picked.name}, {"by_applicant", true}};
  }
  VEKO_TRY_ASSIGN(const auto workflow, db::workflow_for_request(conn, in.kind, run.id));
  VEKO_TRY_ASSIGN(bool stopped, blocked_by(approval::validate_request_flow(conn, in.kind, run.id), delegate_at_filing, run));
  // A flow that fails validation is neither advanced nor approved, but its steps are still
  // reported below.
  if (!stopped) {
    VEKO_TRY(approval::advance_request_steps(conn, in.kind, run.id));
    if (in.kind == "leave") {
      VEKO_TRY_ASSIGN(stopped, blocked_by(requests::leave_request_delegate_check(conn, run.id, in.leave_type),
                                          delegate_at_filing, run));
    }
    if (!stopped) VEKO_TRY(approve_through(conn, in, run));
  }
  VEKO_TRY_ASSIGN(auto table, db::request_table(in.kind));
  VEKO_TRY_ASSIGN(auto result, conn.query_value<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table),
                                                             run.id));
  // Read again because a deputy may have been stored on the leave since the first read.
  VEKO_TRY_ASSIGN(request, context_of(conn, in.kind, run.id));
  VEKO_TRY_ASSIGN(bool external, in.kind == "leave" ? approval::leave_has_external_delegate(conn, run.id)
                                                    : Result<bool>(false));
  VEKO_TRY_ASSIGN(auto steps, step_report(conn, request, run.reached, request.delegate_person_id || external));
  json out{{"ok", true},       {"workflow_id", workflow.id}, {"workflow", workflow.name},
           {"result", result}, {"blocked", run.blocked},     {"has_login", filer.has_value()},
           {"steps", std::move(steps)}};
  if (run.delegate) out["delegate"] = *run.delegate;
  return out;
}

}  // namespace

Result<json> simulate_workflow(db::Connection& conn, const SimulationInput& input, bool delegate_at_filing) {
  // An unknown kind is refused before the transaction opens, so no write lock is taken for it.
  if (!db::find_request_kind(input.kind)) return fail("申請類型無效");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // The result is held without an early return, so the explicit rollback runs for an error as well
  // as for a report.
  auto out = rehearse(conn, input, delegate_at_filing);
  tx.rollback();
  return out;
}

Result<std::optional<SampleDelegate>> pick_sample_delegate(db::Connection& conn, const db::RequestContext& request,
                                                           const std::vector<std::int64_t>& signer_accounts) {
  std::string signers;
  // Builds a plain list such as "3,17"; the query adds the outer commas.
  for (std::int64_t a : signer_accounts) signers += fmt::format("{}{}", signers.empty() ? "" : ",", a);
  // Sorting by a comparison puts 0 before 1, so non-signers precede signers. The commas around
  // both sides keep account 3 from matching inside 13. IS NOT also compares NULLs, so for an
  // applicant without a department, candidates without one count as the same department. The left
  // join keeps such candidates in the list.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT u.user_no,COALESCE(u.name,'') FROM users u JOIN auth_account_people ap "
                                        "ON ap.user_no=u.user_no JOIN auth_accounts a ON a.id=ap.account_id AND "
                                        "a.enabled=1 JOIN person_identity p ON p.user_no=u.user_no AND p.retired_at "
                                        "IS NULL LEFT JOIN hr_person_assignments h ON h.person_id=p.id WHERE "
                                        "u.user_no<>?1 AND u.person_kind='staff' AND u.employment_status IN "
                                        "('active','leave_pending') ORDER BY instr(','||?2||',',','||a.id||',')>0,"
                                        "h.department_id IS NOT (SELECT oh.department_id FROM hr_person_assignments oh JOIN "
                                        "person_identity op ON op.id=oh.person_id WHERE op.user_no=?1 AND "
                                        "op.retired_at IS NULL LIMIT 1),u.user_no LIMIT 1"));
  st.bind_all(request.user_no, signers);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<SampleDelegate>{};
  return std::optional<SampleDelegate>(SampleDelegate{st.int64(0), st.text(1)});
}

}  // namespace veko::approval_simulate
