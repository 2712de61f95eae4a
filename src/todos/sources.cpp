/*
 * Keeps the one process-wide source table in a function-local static, created on first use.
 */
#include "todos/sources.h"

namespace veko::todos {
namespace {

TodoSources& table() {
  static TodoSources sources;
  return sources;
}

}  // namespace

void install_todo_sources(TodoSources sources) { table() = std::move(sources); }

const TodoSources& todo_sources() { return table(); }

}  // namespace veko::todos
