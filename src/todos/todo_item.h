// One to-do item and the account's view of the list. The items are computed
// afresh for every request (todos/collect.h); only dismissals and snoozes are
// stored (todos/todo_list.h). Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veko::todos {

struct TodoItem {
  std::string key, kind, domain, state, title, subject, reason, route, meta, signature;
  bool snoozable = false;
  nlohmann::json target = nlohmann::json::object();  // members in ascending byte order
};

struct TodoScope {
  std::optional<std::uint32_t> person;  // the account's linked person
  std::int64_t account_id = 0;          // 0 for the menu-bar companion
  bool access = false, system = false, attendance = false, export_punches = false, manager = false;
};

// An item with its identity; the builders fill in the rest.
TodoItem make_todo(std::string key, std::string_view kind, std::string_view domain, std::string_view state);

// The companion's fixed view: access, system and punch export, nobody's own items.
TodoScope companion_scope();

// The stored text a dismissal compares byte for byte: the members in record order.
std::string serialize_todo_item(const TodoItem& item);
// The answer form: the same members in ascending byte order.
nlohmann::json todo_json(const TodoItem& item);

}  // namespace veko::todos
