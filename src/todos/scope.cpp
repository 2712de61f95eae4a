/*
 * Maps a session's permission words and the enabled modules to a to-do scope.
 */
#include "todos/scope.h"

#include <algorithm>

#include "auth/rights.h"

namespace veko::todos {

TodoScope todo_scope_for_session(const auth::Session& s, const db::FeatureModules& modules) {
  auto has = [&](std::string_view w) { return std::find(s.permissions.begin(), s.permissions.end(), w) != s.permissions.end(); };
  TodoScope scope;
  scope.account_id = s.id;
  scope.access = has("roveva");
  scope.system = has("system");
  scope.export_punches = auth::may_export_punches(s);
  if (modules.attendance) {
    scope.attendance = has("attendance");
    scope.person = s.person_user_no;
    scope.manager = s.is_manager;
  }
  return scope;
}

}  // namespace veko::todos
