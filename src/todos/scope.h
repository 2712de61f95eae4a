// The to-do view of a signed-in account, made once per request.
#pragma once

#include "auth/session.h"
#include "db/feature_modules.h"
#include "todos/todo_item.h"

namespace veko::todos {

// The attendance area, the linked person and the manager flag only while the
// attendance module is on.
TodoScope todo_scope_for_session(const auth::Session& session, const db::FeatureModules& modules);

}  // namespace veko::todos
