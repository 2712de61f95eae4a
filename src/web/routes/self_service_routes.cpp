/*
 * Serves the employee self-service switches to two requests, one reading them all and one saving
 * those a form sends. A save first checks the value and the session's permission for each sent
 * switch, then writes the settings and one audit row in a single transaction. Requests that match
 * neither route get nullopt.
 */
#include "web/routes/self_service_routes.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "auth/rights.h"
#include "db/settings.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

// The photo and QR switches belong to the people side, the others to
// attendance; system accounts may set all of them.
bool may_set(const auth::Session& s, std::string_view key) {
  if (holds(s, "system")) return true;
  if (key == "photos" || key == "photo_upload" || key == "card_qr") return holds(s, "people");
  return holds(s, "attendance");
}

ApiResponse read(const ApiRequest& r) {
  nlohmann::ordered_json out = {{"ok", true}, {"msg", ""}};
  for (auto key : auth::self_service_switch_keys())
    out[std::string(key)] = auth::read_self_service_setting(r.connection, key);
  return json_answer("200 OK", out.dump());
}

Result<std::string> store(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  std::vector<std::pair<std::string_view, bool>> given;
  for (auto key : auth::self_service_switch_keys()) {
    // Looping over the known keys rather than the form means unknown fields are ignored, and a
    // switch left out keeps its stored value.
    auto it = form.find(std::string(key));
    if (it == form.end()) continue;
    if (it->second != "1" && it->second != "0") return fail(fmt::format("「{}」只能是 1 或 0", key));
    if (!may_set(r.session, key)) return fail("沒有權限變更這項員工自助設定");
    given.emplace_back(key, it->second == "1");
  }
  if (given.empty()) return fail("沒有要儲存的設定");
  // One bad value or missing permission has already rejected the whole form, so nothing is written
  // unless every sent switch passed.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(r.connection, db::TxMode::Immediate));
  std::string detail;
  for (const auto& [key, on] : given) {
    VEKO_TRY(db::write_setting(r.connection, *auth::self_service_setting_name(key), on ? "1" : "0"));
    // Builds a text such as photos=1,card_qr=0 for the single audit row, in the order of the key
    // list.
    detail += fmt::format("{}{}={}", detail.empty() ? "" : ",", key, on ? 1 : 0);
  }
  VEKO_TRY(auth::write_audit(r.connection, r.session.id, "self_service_save", detail, "ok"));
  VEKO_TRY(tx.commit());
  return std::string("員工自助設定已儲存");
}

}  // namespace

RouteAnswer self_service_routes(const ApiRequest& r) {
  if (r.method == "GET" && r.path == "/api/self-service") return read(r);
  if (r.method != "POST" || r.path != "/api/self-service/save") return std::nullopt;
  auto saved = store(r);
  if (!saved) return json_answer("400 Bad Request", json_message(false, saved.error().message));
  return json_answer("200 OK", json_message(true, *saved));
}

}  // namespace veko::web
