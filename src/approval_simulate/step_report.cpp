/*
 * Turns the steps of one request into a JSON array that explains each of them. A first pass
 * collects the possible signers of each step; a second pass writes the entries. Two passes are
 * needed because the note on a skipped step looks back at the signers of earlier steps. Any failed
 * query ends the report with its error.
 */
#include "approval_simulate/step_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approver_resolution.h"
#include "db/request_workflows_steps.h"

namespace veko::approval_simulate {
namespace {

using nlohmann::json;

// The result names the settings area to open; a kind not listed gives JSON null, meaning there is
// nothing to point at.
json fix_for(const std::string& approver_kind) {
  if (approver_kind == "manager" || approver_kind == "dept_manager") return "departments";
  if (approver_kind == "staff" || approver_kind == "position") return "accounts";
  if (approver_kind == "delegate") return "workflow";
  return nullptr;
}

bool open(const db::RequestStep& s) { return s.status == "active" || s.status == "waiting"; }

// `step` points into the vector of steps held by step_report, so that vector must outlive the
// views and must not grow while they exist.
struct StepView {
  const db::RequestStep* step;
  std::vector<std::int64_t> signers;
  std::string effective_kind;
};

// "第 {} 關若由其他人核准，這一關就要簽": the first earlier approved step whose
// approver can sign this skipped step and which had another possible signer.
std::optional<std::string> same_person_note(const std::vector<StepView>& views, std::size_t at) {
  const auto& s = *views[at].step;
  // The skip reason is recognised by its wording in the note, so changing that text where it is
  // written would silence this hint.
  if (s.status != "skipped" || s.note.find("同一人") == std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < at; ++i) {
    const auto& earlier = views[i];
    if (earlier.step->status != "approved" || !earlier.step->acted_by) continue;
    if (std::ranges::find(views[at].signers, *earlier.step->acted_by) == views[at].signers.end()) continue;
    // Example: step 1 was approved by account 7 out of signers 7 and 9, and step 2 lists 7, so
    // step 2 names step 1. Had 7 been the sole signer of step 1, the search would go on to the
    // next earlier step.
    if (earlier.signers.size() > 1) return fmt::format("第 {} 關若由其他人核准，這一關就要簽", earlier.step->step_no);
  }
  return std::nullopt;
}

}  // namespace

Result<json> step_report(db::Connection& conn, const db::RequestContext& request, const ReachedSigners& reached,
                         bool has_delegate) {
  VEKO_TRY_ASSIGN(const auto steps, db::request_steps(conn, request.kind, request.request_id));
  std::vector<StepView> views;
  for (const auto& s : steps) {
    VEKO_TRY_ASSIGN(auto resolved, approval::dept_approver_accounts(conn, request, s));
    StepView v{&s, std::move(resolved.accounts), resolved.effective_kind};
    // Signers remembered from the run replace those resolved now, but effective_kind stays as
    // resolved, so the fallback check below still works.
    if (auto it = reached.find(s.step_no); it != reached.end()) v.signers = it->second;
    views.push_back(std::move(v));
  }
  json out = json::array();
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& v = views[i];
    const auto& s = *v.step;
    VEKO_TRY_ASSIGN(auto who, db::account_display_name(conn, v.signers));
    // A delegate step with no deputy named is waiting for one, so an empty signer list is not
    // reported as missing.
    const bool waits_for_deputy = s.approver_kind == "delegate" && !has_delegate;
    const bool missing = who.empty() && open(s) && !waits_for_deputy;
    const bool fell_back = s.approver_kind == "manager" && v.effective_kind == "staff";
    json notes = json::array();
    if (auto n = same_person_note(views, i)) notes.push_back(*n);
    if (fell_back) notes.push_back("找不到部門主管，改由考勤人員簽核");
    // A later cancelled step is the sign that this approval closed the request early; the limit
    // alone does not prove it. A limit of 480 minutes is shown as 8.0 hours.
    if (request.kind == "leave" && s.status == "approved" && s.final_if_minutes_le &&
        std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(i) + 1, steps.end(),
                    [](const db::RequestStep& later) { return later.status == "cancelled"; }))
      notes.push_back(fmt::format("請假不超過 {:.1f} 小時，在這一關直接結案",
                                  static_cast<double>(*s.final_if_minutes_le) / 60.0));
    out.push_back(json{{"step_no", s.step_no},
                       {"step_name", s.step_name},
                       {"approver_kind", s.approver_kind},
                       {"status", s.status},
                       {"note", s.note},
                       {"who", who},
                       {"notes", std::move(notes)},
                       {"missing", missing},
                       {"fix", missing || fell_back ? fix_for(s.approver_kind) : json(nullptr)}});
  }
  return out;
}

}  // namespace veko::approval_simulate
