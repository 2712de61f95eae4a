// Saving, deleting and ordering the approval workflows (one JSON body, three
// forms). Requests already under way keep the steps copied to them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "approval_simulate/approval_simulate.h"
#include "auth/audit.h"
#include "core/json_strict.h"
#include "core/text_units.h"
#include "db/request_caches.h"
#include "db/request_workflows.h"
#include "leave_types/leave_types.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using Json = OrderedJson;

// Reads, checks and stores approval workflows, and rehearses them with a sample request.
// workflows_save picks one of three forms by the keys of the body and runs it in a single
// in_immediate call. A save has three stages whose order matters: workflow_in looks only at JSON
// types, check_workflow tests the values against the rules and the database, and write_workflow
// stores them relying on both. workflows_simulate builds its input on its own path through
// simulation_input.
constexpr std::string_view kBadShape = "流程資料格式不正確";
// The accepted values of approver_kind. A new one must be added here to pass check_step, and also
// to keeps_ref in write_workflow if its approver_ref is to be stored.
constexpr std::string_view kApproverKinds[] = {"delegate", "manager", "dept_manager", "position", "staff"};
// 366 × 24 × 60. The limit itself is still accepted.
constexpr std::int64_t kMaxFinalMinutes = 527040;  // 366 days

// One step as sent, with only its JSON types checked; ranges, existence and forbidden combinations
// are left to check_step.
struct StepIn {
  std::string step_name, approver_kind;
  std::optional<std::int64_t> approver_ref;
  bool assigns_delegate = false;
  std::optional<std::int64_t> final_if_minutes_le, fallback_account_id;
};

// An unset id means a new workflow, a set one an update. An unset sort_order puts a new workflow
// after the others of its kind and leaves that of an existing one as it is. The position in steps
// becomes the step number.
struct WorkflowIn {
  std::optional<std::int64_t> id;
  std::string name, request_kind;
  std::optional<std::int64_t> department_id;
  std::vector<std::int64_t> position_ids;
  std::vector<std::string> leave_types;
  bool enabled = true;
  std::optional<std::int64_t> sort_order;
  std::vector<StepIn> steps;
};

// The members of an object by name, or of an array by position; absent as null.
class Fields {
 public:
  // Holds a reference to v, so the Json must outlive this object. The order of names is also the
  // layout of the array form, so reordering them changes what an array body means.
  Fields(const Json& v, std::initializer_list<std::string_view> names) : v_(v), names_(names) {}
  // An array may be shorter than the list of names, its tail then reading as null, but not longer.
  // Unknown keys of an object are not refused.
  bool shaped() const { return v_.is_object() || (v_.is_array() && v_.size() <= names_.size()); }
  const Json& at(std::string_view name) const {
    // Shared, so that an absent member can be returned by reference like a present one.
    static const Json null;
    if (v_.is_object()) {
      auto it = v_.find(std::string(name));
      return it == v_.end() ? null : *it;
    }
    // In a step, "approver_ref" has position 2, so an array of two entries gives null for it. A
    // name not in the list gives an index past the end of a shaped array and also reads as null.
    const auto i = static_cast<std::size_t>(std::ranges::find(names_, name) - names_.begin());
    return i < v_.size() ? v_[i] : null;
  }

 private:
  const Json& v_;
  std::vector<std::string_view> names_;
};

// Returns false on a wrong type and leaves out untouched. Null is not a string, so an absent text
// member is refused.
bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// Null is refused here too, so "enabled" and "assigns_delegate" must be sent; the defaults in the
// structs do not stand in for them.
bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
// Null or absent is accepted and leaves out as it was. The number 5 is accepted, but 5.0 and "5"
// are not.
bool read_opt_int(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

std::optional<StepIn> step_in(const Json& v) {
  const Fields f(v, {"step_name", "approver_kind", "approver_ref", "assigns_delegate", "final_if_minutes_le",
                     "fallback_account_id"});
  StepIn s;
  // shaped() must come first, because at() indexes anything that is not an object as an array,
  // which a plain number or text does not allow. One bad member refuses the whole step.
  if (!f.shaped() || !read_text(f.at("step_name"), s.step_name) || !read_text(f.at("approver_kind"), s.approver_kind) ||
      !read_opt_int(f.at("approver_ref"), s.approver_ref) || !read_bool(f.at("assigns_delegate"), s.assigns_delegate) ||
      !read_opt_int(f.at("final_if_minutes_le"), s.final_if_minutes_le) ||
      !read_opt_int(f.at("fallback_account_id"), s.fallback_account_id))
    return std::nullopt;
  return s;
}

std::optional<WorkflowIn> workflow_in(const Json& v) {
  const Fields f(v, {"id", "name", "request_kind", "department_id", "position_ids", "leave_types", "enabled",
                     "sort_order", "steps"});
  WorkflowIn w;
  if (!f.shaped() || !read_opt_int(f.at("id"), w.id) || !read_text(f.at("name"), w.name) ||
      !read_text(f.at("request_kind"), w.request_kind) || !read_opt_int(f.at("department_id"), w.department_id) ||
      !read_bool(f.at("enabled"), w.enabled) || !read_opt_int(f.at("sort_order"), w.sort_order))
    return std::nullopt;
  const Json& positions = f.at("position_ids");
  if (!positions.is_null() && !positions.is_array()) return std::nullopt;
  // Null is walked as an empty list. The conditional yields a temporary, which the range-for keeps
  // alive for the whole loop.
  for (const auto& p : positions.is_null() ? Json::array() : positions) {
    if (!p.is_number_integer()) return std::nullopt;
    w.position_ids.push_back(p.get<std::int64_t>());
  }
  const Json& types = f.at("leave_types");
  if (!types.is_null() && !types.is_array()) return std::nullopt;
  for (const auto& t : types.is_null() ? Json::array() : types) {
    if (!t.is_string()) return std::nullopt;
    w.leave_types.push_back(t.get<std::string>());
  }
  // Unlike the two lists above, the steps may not be null. An empty array passes here and is
  // turned down by check_workflow with its own message.
  if (!f.at("steps").is_array()) return std::nullopt;
  for (const auto& s : f.at("steps")) {
    auto step = step_in(s);
    if (!step) return std::nullopt;
    w.steps.push_back(std::move(*step));
  }
  return w;
}

// table and extra go into the SQL text as they are, so pass only fixed texts from the code. extra
// continues the WHERE clause and needs its leading space and AND.
Result<bool> row_exists(db::Connection& conn, std::string_view table, std::int64_t id, std::string_view extra = "") {
  return conn.query_value<bool>(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1{})", table, extra), id);
}

// n is the step number shown in messages, counted from 1. assigning carries over between calls and
// counts the steps so far that assign a delegate, so the steps must be checked in order.
Result<void> check_step(db::Connection& conn, const WorkflowIn& w, const StepIn& s, int n, int& assigning) {
  // Measured after trimming; write_workflow trims the same way, so the name that is stored is the
  // one that was measured.
  if (const auto len = utf8_chars(trim_space(s.step_name)); len < 1 || len > 30)
    return fail(fmt::format("第 {} 關名稱需 1～30 個字", n));
  if (std::ranges::find(kApproverKinds, s.approver_kind) == std::end(kApproverKinds))
    return fail(fmt::format("第 {} 關找人方式無效", n));
  const bool leave = w.request_kind == "leave";
  if (!leave && (s.approver_kind == "delegate" || s.assigns_delegate))
    return fail("補打卡和加班的流程不能有職代或派代關卡");
  // The two texts are formats for n chosen by the caller. fmt::runtime is needed because they are
  // not known at compile time.
  auto must_exist = [&](std::string_view table, std::string_view missing, std::string_view gone) -> Result<void> {
    if (!s.approver_ref) return fail(fmt::format(fmt::runtime(missing), n));
    VEKO_TRY_ASSIGN(bool found, row_exists(conn, table, *s.approver_ref));
    if (!found) return fail(fmt::format(fmt::runtime(gone), n));
    return {};
  };
  if (s.approver_kind == "dept_manager") VEKO_TRY(must_exist("hr_departments", "第 {} 關要選部門", "第 {} 關的部門不存在"));
  if (s.approver_kind == "position") VEKO_TRY(must_exist("hr_positions", "第 {} 關要選職位", "第 {} 關的職位不存在"));
  // The reference is optional for a delegate step, so the empty "missing" text is never used. With
  // step 1 assigning a delegate, assigning is 1 when step 2 is checked, and a reference on a
  // delegate step 2 is refused.
  if (s.approver_kind == "delegate" && s.approver_ref) {
    if (assigning > 0)
      return fail(fmt::format("第 {} 關：前面有指定職代的關卡時，職代關不能設外部職代代確認職位", n));
    VEKO_TRY(must_exist("hr_positions", "", "第 {} 關的代確認職位不存在"));
  }
  // Counting goes on past one. check_workflow refuses the total after its loop, so a fault in a
  // single step is reported first.
  if (s.assigns_delegate) {
    if (s.approver_kind == "delegate") return fail(fmt::format("第 {} 關：職代關不能再指定職代", n));
    ++assigning;
  }
  // Sent with a kind other than leave, the value is refused and not ignored.
  if (s.final_if_minutes_le && (!leave || *s.final_if_minutes_le < 1 || *s.final_if_minutes_le > kMaxFinalMinutes))
    return fail(fmt::format("第 {} 關的分層決行時數無效（只用在請假）", n));
  if (s.fallback_account_id) {
    VEKO_TRY_ASSIGN(bool usable, row_exists(conn, "auth_accounts", *s.fallback_account_id, " AND enabled=1"));
    if (!usable) return fail(fmt::format("第 {} 關的備援帳號不存在或已停用", n));
  }
  return {};
}

// Stops at the first broken rule, so the caller gets one message at a time. It writes nothing and
// must run before write_workflow.
Result<void> check_workflow(db::Connection& conn, const WorkflowIn& w) {
  if (const auto len = utf8_chars(trim_space(w.name)); len < 1 || len > 40) return fail("流程名稱需 1～40 個字");
  if (!db::find_request_kind(w.request_kind)) return fail("申請種類無效");
  if (w.steps.empty() || w.steps.size() > 10) return fail("流程需有 1～10 關");
  if (w.sort_order && (*w.sort_order < 0 || *w.sort_order > 100000)) return fail("排序值無效");
  if (w.department_id) {
    VEKO_TRY_ASSIGN(bool found, row_exists(conn, "hr_departments", *w.department_id));
    if (!found) return fail("限定的部門不存在");
  }
  for (std::int64_t p : w.position_ids) {
    VEKO_TRY_ASSIGN(bool found, row_exists(conn, "hr_positions", p));
    if (!found) return fail("限定的職位不存在");
  }
  if (w.request_kind != "leave" && !w.leave_types.empty()) return fail("只有請假流程可以限定假別");
  // Asks only that the leave type exists, not that it is enabled, which simulation_input does ask.
  // A workflow can therefore name a disabled type.
  for (const auto& code : w.leave_types) {
    VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, code));
    if (!type) return fail(fmt::format("假別 {} 不存在", code));
  }
  int assigning = 0;
  for (std::size_t i = 0; i < w.steps.size(); ++i)
    VEKO_TRY(check_step(conn, w, w.steps[i], static_cast<int>(i + 1), assigning));
  if (assigning > 1) return fail("一條流程只能有一關指定職代");
  return {};
}

// The ids 3 and 5 with "," give "3,5". An empty list gives empty text, which is how a workflow
// without such limits is stored.
template <class T>
std::string joined(const std::vector<T>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Stores a checked workflow and returns its id. An update deletes the old steps before inserting
// the new ones, so the whole function belongs inside the caller's single in_immediate call.
Result<std::int64_t> write_workflow(db::Connection& conn, const WorkflowIn& w) {
  const std::string name(trim_space(w.name));
  const std::string positions = joined(w.position_ids, ","), types = joined(w.leave_types, ",");
  std::int64_t id = 0;
  if (!w.id) {
    std::int64_t order = 0;
    if (w.sort_order) {
      order = *w.sort_order;
    } else {
      // MAX over no rows is NULL, hence the optional. The first workflow of a kind gets 0 + 10 =
      // 10; after a highest value of 30 the next gets 40.
      VEKO_TRY_ASSIGN(auto top, conn.query_value<std::optional<std::int64_t>>(
                                    "SELECT MAX(sort_order) FROM approval_workflows WHERE request_kind=?1 AND "
                                    "is_system=0",
                                    w.request_kind));
      order = top.value_or(0) + 10;
    }
    VEKO_TRY(conn.execute("INSERT INTO approval_workflows(name,request_kind,department_id,position_ids,leave_types,"
                          "enabled,sort_order) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                          name, w.request_kind, w.department_id, positions, types, w.enabled, order));
    // Read before the steps are inserted, since each further insert on this connection can change
    // the value.
    id = conn.last_insert_rowid();
  } else {
    id = *w.id;
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT is_system,request_kind FROM approval_workflows WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail("流程不存在");
    const bool builtin = st.int64(0) == 1;
    const std::string kind = st.text(1);
    // For a built-in workflow a different request kind is refused, while a sent name, limits,
    // enabled flag and sort order are dropped without an error.
    if (builtin) {
      // A built-in workflow keeps everything but its steps.
      if (kind != w.request_kind) return fail("預設流程不能改申請種類");
      VEKO_TRY(conn.execute("UPDATE approval_workflows SET custom=1 WHERE id=?1", id));
    } else {
      // COALESCE keeps the stored order when none was sent. The other columns are overwritten, so
      // an update must carry the full workflow: leaving out department_id clears that limit.
      VEKO_TRY(conn.execute("UPDATE approval_workflows SET name=?2,request_kind=?3,department_id=?4,position_ids=?5,"
                            "leave_types=?6,enabled=?7,sort_order=COALESCE(?8,sort_order) WHERE id=?1",
                            id, name, w.request_kind, w.department_id, positions, types, w.enabled, w.sort_order));
    }
    // Runs for built-in and other workflows alike, so the sent steps replace the stored ones and
    // are not merged with them.
    VEKO_TRY(conn.execute("DELETE FROM approval_workflow_steps WHERE workflow_id=?1", id));
  }
  for (std::size_t i = 0; i < w.steps.size(); ++i) {
    const StepIn& s = w.steps[i];
    // For "manager" and "staff" a sent reference is dropped here; check_step does not look at it
    // for those kinds either.
    const bool keeps_ref = s.approver_kind == "dept_manager" || s.approver_kind == "position" ||
                           s.approver_kind == "delegate";
    VEKO_TRY(conn.execute("INSERT INTO approval_workflow_steps(workflow_id,step_no,step_name,approver_kind,"
                          "approver_ref,assigns_delegate,final_if_minutes_le,fallback_account_id) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                          id, static_cast<std::int64_t>(i + 1), std::string(trim_space(s.step_name)), s.approver_kind,
                          keeps_ref ? s.approver_ref : std::nullopt, s.assigns_delegate, s.final_if_minutes_le,
                          s.fallback_account_id));
  }
  return id;
}

// msg is only a view, so it must point to text that outlives the call, as the literals used here
// do.
struct Saved {
  std::int64_t id = 0;
  std::string_view msg;
};

Result<Saved> save_form(db::Connection& conn, std::int64_t actor, const Json& body) {
  // The contains test is needed because [] on a const Json must not be given an absent key. A body
  // without "workflow" becomes null, which workflow_in refuses as a bad shape.
  auto w = workflow_in(body.is_object() && body.contains("workflow") ? body["workflow"] : Json());
  if (!w) return fail(std::string(kBadShape));
  VEKO_TRY(check_workflow(conn, *w));
  VEKO_TRY_ASSIGN(auto id, write_workflow(conn, *w));
  VEKO_TRY(auth::write_audit(conn, actor, "approval_workflow_save", fmt::format("id={};steps={}", id, w->steps.size()),
                             "ok"));
  return Saved{id, "已儲存流程"};
}

Result<Saved> delete_form(db::Connection& conn, std::int64_t actor, std::int64_t id) {
  // An empty optional means there is no such workflow, which keeps that case apart from a stored
  // is_system of 0.
  VEKO_TRY_ASSIGN(auto builtin, conn.query_optional<std::int64_t>("SELECT is_system FROM approval_workflows WHERE id=?1",
                                                                  id));
  if (!builtin) return fail("流程不存在");
  if (*builtin == 1) return fail("系統預設流程不能刪除");
  // The steps refer to the workflow by workflow_id, so they go first.
  VEKO_TRY(conn.execute("DELETE FROM approval_workflow_steps WHERE workflow_id=?1", id));
  VEKO_TRY(conn.execute("DELETE FROM approval_workflows WHERE id=?1", id));
  VEKO_TRY(auth::write_audit(conn, actor, "approval_workflow_delete", fmt::format("id={}", id), "ok"));
  return Saved{id, "已刪除流程"};
}

// Expects the complete list of a kind's workflows, built-in ones excluded, in the wanted order.
Result<Saved> order_form(db::Connection& conn, std::int64_t actor, const Json& body) {
  std::vector<std::int64_t> order;
  for (const auto& v : body["order"]) {
    if (!v.is_number_integer()) return fail("流程排序格式不正確");
    order.push_back(v.get<std::int64_t>());
  }
  const std::string kind = body.contains("kind") && body["kind"].is_string() ? body["kind"].get<std::string>() : "";
  std::vector<std::int64_t> own;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM approval_workflows WHERE request_kind=?1 AND is_system=0"));
    st.bind_all(kind);
    VEKO_TRY(st.each_row([&](db::Statement& r) { own.push_back(r.int64(0)); }));
  }
  // Sorted copies are compared while order keeps the wanted sequence. If the stored ids are 3, 5
  // and 8, then 8,3,5 passes, while 8,3 and 8,3,3 are refused, so a missing, foreign or repeated
  // id changes nothing.
  auto sorted = order;
  std::ranges::sort(sorted);
  std::ranges::sort(own);
  if (sorted.empty() || sorted != own) return fail("流程清單已變動，請重新整理後再排序");
  // For 8,3,5 this stores 10 for id 8, 20 for id 3 and 30 for id 5, the same spacing that
  // write_workflow uses for a new workflow.
  for (std::size_t i = 0; i < order.size(); ++i)
    VEKO_TRY(conn.execute("UPDATE approval_workflows SET sort_order=?2 WHERE id=?1", order[i],
                          static_cast<std::int64_t>((i + 1) * 10)));
  VEKO_TRY(auth::write_audit(conn, actor, "approval_workflow_save", fmt::format("order=[{}]", joined(order, ", ")),
                             "ok"));
  // No single workflow was saved, so the id in the answer is 0.
  return Saved{0, "已更新流程順序"};
}

// The sample request a rehearsal files, or why it cannot be filed.
Result<approval_simulate::SimulationInput> simulation_input(db::Connection& conn, const QueryMap& q) {
  approval_simulate::SimulationInput in;
  in.kind = param(q, "kind");
  in.user_no = int_param(q, "user_no").value_or(0);
  in.leave_type = param(q, "leave_type");
  const std::string days = param(q, "days");
  char* end = nullptr;
  const double parsed = days.empty() ? 1 : std::strtod(days.c_str(), &end);
  // Absent, partly numeric or non-finite text counts as one day: "2.5" gives 2.5, while "2x" and
  // "nan" give 1. end is compared only for non-empty text, because strtod has not set it
  // otherwise.
  in.days = days.empty() || end != days.c_str() + days.size() || !std::isfinite(parsed) ? 1 : parsed;
  if (in.kind == "leave") {
    // Only leave limits the days. A sent "0" stays 0 after the parsing above and is refused here.
    if (!(in.days > 0 && in.days <= 60)) return fail("請假天數需大於 0、不超過 60 天");
  } else if (in.kind != "overtime" && in.kind != "correction" && in.kind != "outing" && in.kind != "ot_exempt") {
    return fail("申請種類無效");
  }
  VEKO_TRY_ASSIGN(bool staff, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                                     "employment_status IN ('active','leave_pending') AND "
                                                     "person_kind='staff')",
                                                     in.user_no));
  if (!staff) return fail("找不到在職人員");
  if (in.kind == "leave") {
    VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, in.leave_type));
    if (!type || !type->enabled) return fail("請選擇啟用中的假別");
  }
  return in;
}

}  // namespace

ApiResponse workflows_simulate(const ApiRequest& r) {
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto input = simulation_input(*conn, parse_query(r.query));
  if (!input) return message_answer(false, input.error().message);
  // The retry below recognises its case by words in the error message, so rewording that message
  // where it is produced would switch the retry off.
  auto doc = approval_simulate::simulate_workflow(*conn, *input, false);
  // A leave that must name its deputy is rehearsed again with a sample deputy.
  if (!doc && doc.error().message.find("職務代理人") != std::string::npos)
    doc = approval_simulate::simulate_workflow(*conn, *input, true);
  // The rehearsal wrote rows that were rolled back.
  db::invalidate_db_caches(r.database_path);
  // Tested only after the caches are dropped, so that they are also dropped when the rehearsal
  // failed.
  if (!doc) return message_answer(false, doc.error().message);
  return ok_json(*doc);
}

ApiResponse workflows_save(const ApiRequest& r) {
  auto parsed = parse_json_strict(r.body);
  // A body that does not parse becomes null, matches neither of the first two forms and is
  // answered by save_form as a bad shape.
  const Json body = parsed ? std::move(*parsed) : Json();
  auto done = in_immediate_on(r.connection, [&](db::Connection& c) -> Result<Saved> {
    // A key of the wrong type does not select its form: {"delete":"5"} falls through to save_form
    // and is refused because it has no workflow. With both keys valid, "delete" wins over "order".
    if (body.is_object() && body.contains("delete") && body["delete"].is_number_integer())
      return delete_form(c, r.session.id, body["delete"].get<std::int64_t>());
    if (body.is_object() && body.contains("order") && body["order"].is_array())
      return order_form(c, r.session.id, body);
    return save_form(c, r.session.id, body);
  });
  if (!done) return message_answer(false, done.error().message);
  db::invalidate_db_caches(r.database_path);
  return ok_json(nlohmann::json{{"ok", true}, {"id", done->id}, {"msg", done->msg}});
}

}  // namespace veko::web::requests
