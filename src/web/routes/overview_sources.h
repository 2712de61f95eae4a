// The to-do and home sources answered by the request and day-board services,
// each turned into the document shape src/todos and src/home read.
// Thread-safety: the sources work on the caller's connection only.
#pragma once

#include "todos/sources.h"

namespace veko::web {

// Every source that has a service; the others stay empty ("尚未提供").
todos::TodoSources service_todo_sources();

}  // namespace veko::web
