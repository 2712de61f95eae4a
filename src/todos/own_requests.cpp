// The signed-in person's own waiting requests with whom each one waits for.
#include <fmt/format.h>

#include <map>

#include "attendance_requests/approver_graph.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "todos/inputs.h"
#include "todos/json_read.h"
#include "todos/sources.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// An empty waiting means annotate leaves the request's element as it was. The stage is held as
// json so that it can go straight into that element.
struct Stage {
  std::optional<json> stage;
  std::optional<std::string> waiting;
};

// Prefers the person named for the active step, paired with that step's number. Without an active
// step, without that source or without a name, it falls back to the stage number and label of
// load_request_stage, and to an empty Stage if that yields nothing either.
Result<Stage> stage_of(db::Connection& conn, std::string_view kind, std::int64_t id) {
  const TodoSources& s = todo_sources();
  VEKO_TRY_ASSIGN(auto step, db::active_request_step(conn, kind, id));
  if (step && s.request_waiting_text) {
    VEKO_TRY_ASSIGN(auto waiting, s.request_waiting_text(conn, kind, id));
    if (waiting) return Stage{json(step->step_no), *waiting};
  }
  if (!s.load_request_stage) return Stage{};
  VEKO_TRY_ASSIGN(auto stage, s.load_request_stage(conn, kind, id));
  if (!stage) return Stage{};
  return Stage{json(stage->first), stage->second};
}

Result<json> annotate(db::Connection& conn, std::uint32_t user_no, json lists) {
  VEKO_TRY_ASSIGN(auto approver_ids, requests::approvers_for_person(conn, user_no));
  VEKO_TRY_ASSIGN(auto names, db::account_display_name(conn, approver_ids));
  constexpr std::pair<const char*, const char*> kLists[] = {
      {"leaves", "leave"}, {"overtime", "overtime"}, {"corrections", "correction"},
      {"cancellations", "leave_cancel"}, {"pending", ""}};
  // A request can stand both in its own list and in "pending", so each kind and id pair is looked
  // up once and the result, even an empty one, is reused.
  std::map<std::pair<std::string, std::int64_t>, Stage> done;
  for (const auto& [list, fixed_kind] : kLists) {
    if (!lists.contains(list) || !lists[list].is_array()) continue;
    for (json& element : lists[list]) {
      // The empty kind marks the "pending" list: its elements name their own kind and are not
      // filtered by status. The other lists hold one kind each and may include settled requests,
      // which are skipped.
      const bool own_list = *fixed_kind != '\0';
      if (own_list && json_text_member(element, "status") != "pending") continue;
      if (!element.contains("id") || !element["id"].is_number_integer()) continue;
      const std::string kind = own_list ? std::string(fixed_kind) : json_text_member(element, "kind");
      const std::int64_t id = element["id"].get<std::int64_t>();
      auto it = done.find({kind, id});
      if (it == done.end()) {
        // One failed lookup ends annotate with that error, so no half-annotated lists are
        // returned.
        VEKO_TRY_ASSIGN(Stage st, stage_of(conn, kind, id));
        it = done.emplace(std::pair{kind, id}, std::move(st)).first;
      }
      if (!it->second.waiting) continue;
      if (it->second.stage) element["stage"] = *it->second.stage;
      element["waiting"] = *it->second.waiting;
    }
  }
  VEKO_TRY_ASSIGN(int levels, db::approval_levels_setting(conn));
  lists["approvers"] = names;
  lists["levels"] = levels;
  return lists;
}

}  // namespace

InputResult own_requests_input(db::Connection& conn, const TodoScope& scope) {
  if (!scope.person) return std::unexpected(std::string("此帳號尚未綁定員工"));
  const auto& source = todo_sources().list_leave_cancellations;
  if (!source) return json::parse(kNotYetProvided);
  auto text = source(conn, *scope.person);
  if (!text) return std::unexpected(text.error().message);
  // With exceptions off, malformed text gives a discarded value, which has to be tested before the
  // lists are used.
  json lists = json::parse(*text, nullptr, false);
  if (lists.is_discarded()) return std::unexpected(std::string("讀取失敗"));
  // A refusal by the source itself is passed on unchanged as an answer, not as an error, and gets
  // no annotations.
  if (lists.is_object() && lists.contains("ok") && lists["ok"] == false) return lists;
  auto annotated = annotate(conn, *scope.person, std::move(lists));
  if (!annotated) return std::unexpected(annotated.error().message);
  return std::move(*annotated);
}

}  // namespace veko::todos
