/*
 * Creates items and scopes and turns an item into JSON in two ways. The ordered text is kept with
 * a dismissal and compared on later requests, so its member order and dump settings act as a
 * storage format: changing either makes existing dismissals stop matching. The other form only
 * feeds answers.
 */
#include "todos/todo_item.h"

namespace veko::todos {

using nlohmann::json;
using nlohmann::ordered_json;

TodoItem make_todo(std::string key, std::string_view kind, std::string_view domain, std::string_view state) {
  TodoItem item;
  item.key = std::move(key);
  item.kind = kind;
  item.domain = domain;
  item.state = state;
  return item;
}

TodoScope companion_scope() {
  TodoScope s;
  s.access = s.system = s.export_punches = true;
  return s;
}

std::string serialize_todo_item(const TodoItem& item) {
  // `target` is a sorted object, so copying it member by member keeps byte order.
  ordered_json target = ordered_json::object();
  // Dumping with `replace` turns invalid UTF-8 into replacement characters, where the default
  // handler would throw. The reparse then yields an ordered value.
  for (const auto& [k, v] : item.target.items()) target[k] = ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
  ordered_json out{{"key", item.key},         {"kind", item.kind},     {"domain", item.domain},
                   {"state", item.state},     {"title", item.title},   {"subject", item.subject},
                   {"reason", item.reason},   {"route", item.route},   {"meta", item.meta},
                   {"signature", item.signature}, {"snoozable", item.snoozable}, {"target", std::move(target)}};
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json todo_json(const TodoItem& item) {
  // nlohmann's plain `json` sorts its keys, so the order written here has no effect.
  return json{{"key", item.key},       {"kind", item.kind},         {"domain", item.domain},
              {"state", item.state},   {"title", item.title},       {"subject", item.subject},
              {"reason", item.reason}, {"route", item.route},       {"meta", item.meta},
              {"signature", item.signature}, {"snoozable", item.snoozable}, {"target", item.target}};
}

}  // namespace veko::todos
