// The approvers' review: one decision on the active step of a request of any
// kind, and the approval of up to 100 requests at once, each in its own
// transaction.
#include <fmt/format.h>

#include "approval_flow_rules/step_engine.h"
#include "attendance_policy/webhook_queue.h"
#include "auth/audit.h"
#include "core/json_strict.h"
#include "core/text_units.h"
#include "db/request_caches.h"
#include "db/request_context.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "punch_export/auto_export.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using nlohmann::json;

constexpr std::size_t kBatchLimit = 100;

// What the reviewer may send with the decision: the step they believe they are deciding and a
// deputy. An empty step_no means that no step was named.
struct StepChoice {
  std::optional<std::int64_t> step_no;
  std::optional<approval::DeputyChoice> deputy;
};

// Carried out of the transaction so that the audit row, the answer and the steps after the commit
// all work from the same outcome.
struct Decided {
  bool moved = false;      // the request waits at a later step
  bool self = false;       // a system administrator decided their own request
  std::string punch_date;  // an approved correction's
};

// A system administrator's own request is the one case the step lets the
// applicant's account decide; it is marked in the audit row.
Result<bool> self_approval(db::Connection& conn, const auth::Session& session, std::string_view kind,
                           std::int64_t id) {
  // Without "system" the answer is false with no lookup. A missing request context below also
  // gives false.
  if (!holds(session, "system")) return false;
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, id));
  return context && is_own(session, context->user_no, context->person_id);
}

// Checks the input, then the state, and only then decides the step. The caller must supply the
// transaction, so that the status read here and the step written at the end belong together.
Result<Decided> manager_review_request(db::Connection& conn, const auth::Session& session, std::string_view kind,
                                       std::int64_t id, std::string_view decision, std::string_view note,
                                       const StepChoice& choice) {
  if (id < 1) return fail("申請編號無效");
  if (decision == "rejected") {
    const std::size_t least = kind == "leave" || kind == "leave_cancel" ? 2 : 3;
    // Counts characters, not bytes, after trimming, so a note of one Chinese character with blanks
    // around it counts as 1 and is refused. Leaves and their cancellations need 2, other kinds 3;
    // approvals need no note.
    if (utf8_chars(trim_space(note)) < least) return fail(fmt::format("退回原因至少 {} 個字", least));
  }
  VEKO_TRY_ASSIGN(auto table, db::request_table(kind));
  VEKO_TRY_ASSIGN(auto status,
                  conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table), id));
  if (!status) return fail(std::string(kGone));
  // already_handled looks for part of this text, so the two must be changed together.
  if (*status != "pending") return fail("此關已被處理，請重新整理");
  Decided out;
  // Only an approved correction fills punch_date; after_decision uses the empty value to tell that
  // no export is needed.
  if (kind == "correction" && decision == "approved") {
    VEKO_TRY_ASSIGN(auto date, conn.query_optional<std::string>(
                                   "SELECT punch_date FROM attendance_corrections WHERE id=?1", id));
    out.punch_date = date.value_or("");
  }
  // Must run before the step is decided, since the flag is handed to approve_request_step and
  // later marks the audit row.
  VEKO_TRY_ASSIGN(out.self, self_approval(conn, session, kind, id));
  VEKO_TRY_ASSIGN(out.moved, approval::approve_request_step(conn, kind, id, session.id, session.id, decision, note,
                                                            choice.deputy, choice.step_no, out.self));
  return out;
}

// Runs on the review's own connection inside its transaction, so a decision is not kept without
// its audit row. A batch approval that ends request 7 gives
// "kind=leave;id=7;reviewer=...;batch=1;stage=final".
Result<void> audit_review(db::Connection& conn, const auth::Session& session, std::string_view kind, std::int64_t id,
                          bool batch, const Decided& d, std::string_view decision) {
  return auth::write_audit(conn, session.id, "attendance_manager_review",
                           fmt::format("kind={};id={};reviewer={}{};stage={}{}", kind, id, session.username,
                                       batch ? ";batch=1" : "", d.moved ? "1→2" : "final",
                                       d.self ? ";self_approved" : ""),
                           decision);
}

// Recognises the case by wording: the first text comes from manager_review_request, the second is
// part of kGone. Rewording either message would silently turn the flag off.
bool already_handled(std::string_view message) {
  return message.find("此關已被處理") != std::string_view::npos ||
         message.find("已處理或不存在") != std::string_view::npos;
}

// Also matches by wording; manager_review answers 403 when one of these parts occurs in the
// message.
bool not_your_turn(std::string_view message) {
  for (std::string_view part : {"不是由你", "負責人員範圍", "由考勤人員審核", "正等待考勤人員最後審核"})
    if (message.find(part) != std::string_view::npos) return true;
  return false;
}

json refusal(std::string_view message) {
  json out{{"ok", false}, {"msg", message}, {"already_handled", already_handled(message)}};
  if (auto code = error_code_for_message(message)) out["code"] = *code;
  return out;
}

// What the reviewer is told after an approval that moved the request on.
Result<std::string> moved_on_text(db::Connection& conn, std::string_view kind, std::int64_t id) {
  // Read in the same transaction after the decision, so it already sees the new active step. A
  // staff step, or none, gives the final-review text below.
  VEKO_TRY_ASSIGN(auto next, db::active_request_step(conn, kind, id));
  if (next && next->approver_kind != "staff")
    return fmt::format("已核准，送交第 {} 關「{}」", next->step_no, next->step_name);
  return std::string("已核准，送交考勤人員最後審核");
}

void after_decision(const ApiRequest& r, std::string_view kind, std::int64_t id, const Decided& d) {
  after_request_change(r, kind, id);
  // The export day is queued only when the correction is finally approved; one that moved to a
  // later step has to wait for that decision.
  if (!d.moved && !d.punch_date.empty()) punch_export::queue_punch_export_day(d.punch_date);
}

struct BatchItem {
  std::string kind;
  std::int64_t id = 0;
  std::optional<std::int64_t> step_no;
};

// One malformed item rejects the whole list, so nothing is approved from a body that is only
// partly readable. A step_no that is absent or null means none; one of another type is malformed.
std::optional<std::vector<BatchItem>> batch_items(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc || !doc->is_object() || !doc->contains("items") || !(*doc)["items"].is_array()) return std::nullopt;
  std::vector<BatchItem> items;
  for (const auto& e : (*doc)["items"]) {
    // The order matters: each test relies on the one before it, as the key is looked up only in an
    // object and its type is tested only when it is present.
    if (!e.is_object() || !e.contains("kind") || !e["kind"].is_string() || !e.contains("id") ||
        !e["id"].is_number_integer())
      return std::nullopt;
    BatchItem item{e["kind"].get<std::string>(), e["id"].get<std::int64_t>(), std::nullopt};
    if (e.contains("step_no") && !e["step_no"].is_null()) {
      if (!e["step_no"].is_number_integer()) return std::nullopt;
      item.step_no = e["step_no"].get<std::int64_t>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Steps that name or are the deputy need the single review with its choice.
Result<void> batchable(db::Connection& conn, const BatchItem& item) {
  // An unknown kind passes here and is left to manager_review_request, which looks up its table.
  if (!db::find_request_kind(item.kind) && item.kind != "leave_cancel") return {};
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, item.kind, item.id));
  if (active && (active->approver_kind == "delegate" || (item.kind == "leave" && active->assigns_delegate)))
    return fail("這一關要逐張確認，不可批次核准");
  return {};
}

// Takes the shared connection but opens its own transaction, so a refused item undoes only itself
// and the others stand. The result repeats kind and id so that the client can match it to its
// selection.
json batch_one(const ApiRequest& r, db::Connection& conn, const BatchItem& item) {
  auto done = in_immediate_on(conn, [&](db::Connection& c) -> Result<Decided> {
    VEKO_TRY(batchable(c, item));
    // The empty note is accepted because only a rejection has a minimum length, and no deputy is
    // passed since batchable has already refused the steps that need one.
    VEKO_TRY_ASSIGN(auto d, manager_review_request(c, r.session, item.kind, item.id, "approved", "",
                                                   StepChoice{item.step_no, std::nullopt}));
    VEKO_TRY(audit_review(c, r.session, item.kind, item.id, true, d, "approved"));
    return d;
  });
  json out = done ? json{{"ok", true}, {"msg", done->moved ? "已核准並送交下一關" : "已核准"}, {"already_handled", false}}
                  : refusal(done.error().message);
  out["kind"] = item.kind;
  out["id"] = item.id;
  // Runs only for an item whose transaction has committed.
  if (done) after_decision(r, item.kind, item.id, *done);
  return out;
}

}  // namespace

ApiResponse manager_review(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto id = int_param(form, "id");
  if (!id) return ok_json(refusal("申請編號無效"));
  const std::string kind = param(form, "kind"), decision = param(form, "decision"), note = param(form, "note");
  StepChoice choice;
  // A negative or malformed step number is dropped, and the review then goes ahead as if no step
  // had been named.
  if (auto n = int_param(form, "step_no"); n && *n >= 0) choice.step_no = n;
  if (auto deputy = int_param(form, "delegate_user_no"))
    choice.deputy = approval::DeputyChoice{*deputy, param(form, "delegate_note")};
  struct Outcome {
    Decided decided;
    std::string answer, reviewer;
  };
  // Everything the answer needs is gathered before the commit. An error at any point, even while
  // reading the reviewer's name, undoes the decision and its audit row too.
  auto done = in_immediate(r, [&](db::Connection& c) -> Result<Outcome> {
    Outcome o;
    VEKO_TRY_ASSIGN(o.decided, manager_review_request(c, r.session, kind, *id, decision, note, choice));
    VEKO_TRY(audit_review(c, r.session, kind, *id, false, o.decided, decision));
    if (o.decided.moved) {
      VEKO_TRY_ASSIGN(o.answer, moved_on_text(c, kind, *id));
    } else {
      o.answer = decision == "approved" ? "已核准" : "已退回";
    }
    VEKO_TRY_ASSIGN(auto names, db::account_display_name(c, {r.session.id}));
    // The username stands in when no display name is found.
    o.reviewer = names.empty() ? r.session.username : names.front();
    return o;
  });
  if (!done) {
    const std::string& m = done.error().message;
    // Only a request that is not this reviewer's turn gets 403; other refusals keep 200 and are
    // told apart by the fields of the body.
    return json_answer(not_your_turn(m) ? "403 Forbidden" : "200 OK",
                       refusal(m).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  after_decision(r, kind, *id, done->decided);
  const std::string_view label = kind_label(kind);
  const bool moved = done->decided.moved;
  attendance_policy::enqueue_request_notification(
      r.database_path, moved ? fmt::format("{}_manager_review", kind) : fmt::format("{}_review", kind),
      moved ? fmt::format("{}申請主管覆核完成", label) : fmt::format("{}申請審核結果", label),
      fmt::format("{}申請 #{} 已由主管 {} {}", label, *id, done->reviewer,
                  moved ? "核准並送交考勤人員最後審核" : decision == "approved" ? "核准" : "退回"));
  return message_answer(true, done->answer);
}

ApiResponse manager_review_batch(const ApiRequest& r) {
  auto items = batch_items(r.body);
  if (!items) return message_answer(false, "批次請求格式無效");
  if (items->empty()) return message_answer(false, "請先選取要核准的申請");
  // The limits are checked before the connection is opened, so an empty or oversized batch touches
  // no data.
  if (items->size() > kBatchLimit) return message_answer(false, "單次批次最多核准 100 張申請");
  // One connection for the batch; every item is its own transaction.
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  json results = json::array();
  std::size_t approved = 0;
  // Items run one after another in the order received, and each is committed or undone before the
  // next begins.
  for (const auto& item : *items) {
    results.push_back(batch_one(r, *conn, item));
    if (results.back()["ok"] == true) ++approved;
  }
  db::invalidate_db_caches(r.database_path);
  // Everything not approved counts as failed, so 5 items with 3 approvals give 2. The outer ok is
  // true even then; the outcome of each item is in results.
  const std::size_t failed = items->size() - approved;
  return ok_json(json{{"ok", true},
                      {"approved", approved},
                      {"failed", failed},
                      {"msg", failed == 0 ? fmt::format("已批次核准 {} 張申請", approved)
                                          : fmt::format("批次核准完成：{} 張成功，{} 張未通過", approved, failed)},
                      {"results", results}});
}

}  // namespace veko::web::requests
