/*
 * Gathers the cloud page's data from the saved cloud state, the settings database and the live
 * tunnel status into one ordered JSON text. An unregistered site gets a short document that ends
 * with the outcome of the automatic attempt; a registered one gets its stored data, remote access,
 * custom host and support settings. A database that cannot be opened leaves default values in its
 * members instead of failing the page.
 */
#include "cloud_page.h"

#include <nlohmann/json.hpp>

#include "auth/support.h"
#include "branch/cloud_state.h"
#include "branch/machine_identity.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_connector.h"
#include "cloud_register.h"
#include "db/open.h"

namespace veko {
namespace {

using ordered = nlohmann::ordered_json;

ordered support_groups(db::Connection& conn) {
  ordered groups = ordered::array();
  // The comparison gives 0 for system groups and 1 for the others, so system groups come first,
  // each part ordered by id.
  auto st = conn.prepare("SELECT id,name,builtin='system' FROM auth_groups ORDER BY builtin!='system',id");
  if (!st) return groups;
  // A failed step ends the loop just as the last row does, so the rows read so far are kept.
  for (auto row = st->step(); row && *row; row = st->step())
    groups.push_back({{"id", st->get<std::int64_t>(0)}, {"name", st->get<std::string>(1)}, {"system", st->get<bool>(2)}});
  return groups;
}

// A disabled site is reported ahead of a blocked address; the empty text means neither applies.
std::string custom_reason(const branch::CloudState& s) {
  if (s.status == "disabled") return "案場已停用，無法設定自訂網址";
  if (s.remote_blocked) return "遠端網址已被安裝廠商停用，無法設定自訂網址";
  return {};
}

ordered remote_object(const branch::CloudState& s) {
  const branch::TunnelStatus live = branch::tunnel_status();
  // Parsed here only to show the version; a list that does not parse shows "".
  auto connector = parse_connector_manifest(s.connector_manifest);
  return {{"enabled", s.remote_enabled},        {"branch_enabled", s.branch_enabled},
          {"blocked", s.remote_blocked},        {"host", s.remote_host},
          {"port_setting", s.remote_port},      {"port", live.port},
          {"phase", live.phase},                {"detail", live.detail},
          {"connector_version", connector ? connector->version : std::string()}};
}

// One connection serves all the members; without it they become false, null, false and an empty
// list.
void support_members(ordered& out, const std::string& database_path) {
  // Each setting on a connection of its own, so one failure costs only its member.
  auto conn = db::open_database(database_path);
  out["support_enabled"] = conn ? auth::read_support_enabled(*conn) : false;
  auto group = conn ? auth::read_support_group(*conn) : std::nullopt;
  out["support_group"] = group ? ordered(*group) : ordered(nullptr);
  out["support_lan"] = conn ? auth::read_support_lan(*conn) : false;
  out["support_groups"] = conn ? support_groups(*conn) : ordered::array();
}

}  // namespace

std::string cloud_page_json(const std::string& database_path) {
  const std::string base = cloud_base_url();
  const SiteLocalProfile profile = site_local_profile(database_path);
  auto state = branch::load_cloud_state(database_path);
  ordered out;
  out["ok"] = true;
  out["registered"] = state.has_value();
  out["test_server"] = base != branch::builtin_cloud_url();
  out["hw_code"] = branch::host_hw_code();
  out["local_company_name"] = profile.company_name;
  out["scenario"] = profile.scenario;
  if (!state) {
    const std::string msg = cloud_setting_text(database_path, "cloud_auto_register_msg");
    // "code_required\ntext", the form the automatic attempt stores, splits into step
    // "code_required" and message "text". A break at position 0 gives an empty step, and no break
    // leaves both empty.
    const auto lf = msg.find('\n');
    out["auto_register"] = cloud_setting_text(database_path, "cloud_auto_register");
    out["auto_register_msg"] = lf == std::string::npos ? "" : msg.substr(lf + 1);
    out["auto_register_step"] = lf == std::string::npos ? "" : msg.substr(0, lf);
    return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
  }
  const branch::CloudState& s = *state;
  out["site_id"] = s.site_id;
  out["slug"] = s.slug;
  out["name"] = s.name;
  out["contact"] = s.contact;
  out["email"] = s.email;
  out["phone"] = s.phone;
  out["status"] = s.status;
  out["tax_id"] = s.tax_id;
  out["region"] = s.region;
  out["customer_note"] = s.customer_note;
  out["wanted_plans"] = s.wanted_plans;
  out["last_error"] = s.last_error;
  out["email_verified"] = s.email_verified;
  out["last_ok"] = s.last_ok;
  out["now"] = clock().now_unix_seconds();
  out["remote"] = remote_object(s);
  // Text serves as the bridge from the state's JSON value to the ordered type.
  out["custom"] = ordered::parse(s.remote_custom.dump());
  out["custom_reason"] = custom_reason(s);
  support_members(out, database_path);
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace veko
