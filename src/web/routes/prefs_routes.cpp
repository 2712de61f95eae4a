/*
 * Reads and saves one preference of the signed-in account, which is taken from the session id and
 * not from the request. Success and failure both answer 200 OK, so a caller has to look at the ok
 * member.
 */
#include "web/routes/prefs_routes.h"

#include <nlohmann/json.hpp>

#include "auth/account_profile.h"
#include "web/http/text.h"
#include "web/http/response.h"

namespace veko::web {
namespace {

std::string param(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

ApiResponse read(const ApiRequest& r) {
  const std::string key = param(parse_query(r.query), "key");
  auto value = auth::read_pref(r.connection, r.session.id, key);
  if (!value) return json_answer("200 OK", json_message(false, value.error().message));
  // An absent value is sent as an empty string with ok true, so the caller cannot tell it from an
  // empty one.
  const nlohmann::json body = {{"ok", true}, {"key", key}, {"value", value->value_or("")}};
  return json_answer("200 OK", body.dump());
}

ApiResponse save(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  auto saved = auth::save_pref(r.connection, r.session.id, param(form, "key"), param(form, "value"));
  return json_answer("200 OK", json_message(saved.has_value(), saved ? "已儲存" : saved.error().message));
}

}  // namespace

RouteAnswer prefs_routes(const ApiRequest& r) {
  if (r.method == "GET" && r.path == "/api/prefs") return read(r);
  if (r.method == "POST" && r.path == "/api/prefs/save") return save(r);
  return std::nullopt;
}

}  // namespace veko::web
