/*
 * Parses JSON with a callback that the nlohmann parser calls at each structural event. The
 * callback enforces the depth limit and unique keys by throwing Refusal, which stops the parse at
 * once; that and the library's own exceptions become a failed Result.
 */
#include "core/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace veko {
namespace {

struct Refusal {
  std::string message;
};

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text, int max_depth) {
  using nlohmann::json;
  // One set per open object, innermost last: {"a":{"a":1}} passes because the inner key goes into
  // its own set, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // depth is 0 for the outermost container, so with max_depth 1 {} passes and {"a":{}} is
        // refused.
        if (depth >= max_depth) throw Refusal{"nesting too deep"};
        keys.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= max_depth) throw Refusal{"nesting too deep"};
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw Refusal{"duplicate key \"" + parsed.get<std::string>() + "\""};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const Refusal& r) {
    return fail(r.message);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace veko
