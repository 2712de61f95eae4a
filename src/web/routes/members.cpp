#include "web/routes/members.h"

#include <algorithm>

#include "auth/audit.h"
#include "core/json_strict.h"
#include "db/settings.h"
#include "members/settings.h"
#include "timezones.h"

namespace veko::web {
namespace {

using members::MemberSettings;

std::string param(const QueryMap& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

Result<std::string> settings_read(db::Connection& conn, const auth::Session& session) {
  OrderedJson groups = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name FROM roveva_groups ORDER BY id"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      OrderedJson g = OrderedJson::object();
      g["id"] = row.int64(0);
      g["name"] = row.text(1);
      groups.push_back(std::move(g));
    }));
  }
  VEKO_TRY_ASSIGN(const std::string zone_text, timezones::load_time_zone_rows(conn));
  auto zones = parse_json_strict(zone_text);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["settings"] = members::member_settings_json(members::load_member_settings(conn));
  out["defaults"] = members::member_settings_json(members::default_member_settings());
  out["groups"] = std::move(groups);
  out["zones"] = zones ? std::move(*zones) : OrderedJson();
  out["can_edit"] = holds(session, "system");
  out["antipassback_ready"] = false;
  return dump_compact(out);
}

Result<std::string> settings_save(db::Connection& conn, const QueryMap& params, const auth::Session& session) {
  auto doc = parse_json_strict(param(params, "payload"));
  if (!doc) return fail("設定格式不對");
  VEKO_TRY_ASSIGN(MemberSettings s, members::validate_member_settings(conn, *doc));
  const OrderedJson normalised = members::member_settings_json(s);
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(db::write_setting(conn, members::kMemberSettingsKey, dump_compact(normalised)));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_settings_save", members::kMemberSettingsKey, "ok"));
  VEKO_TRY(tx.commit());
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["msg"] = "會員設定已儲存";
  out["settings"] = normalised;
  return dump_compact(out);
}

}  // namespace

std::optional<Result<std::string>> handle_member_routes(std::string_view path, db::Connection& conn,
                                                        const QueryMap& params, std::string_view,
                                                        const auth::Session& session,
                                                        std::optional<std::uint32_t>, const std::string&) {
  if (path == "/api/members/settings") return settings_read(conn, session);
  if (path == "/api/members/settings/save") return settings_save(conn, params, session);
  return std::nullopt;
}

}  // namespace veko::web
