#include "web/routes/members.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/audit.h"
#include "core/json_strict.h"
#include "db/settings.h"
#include "members/members.h"
#include "members/settings.h"
#include "web/http/share_link.h"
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

Result<std::uint32_t> require_member_no(db::Connection& conn, std::optional<std::uint32_t> user_no) {
  if (!user_no) return fail("會員編號無效");
  VEKO_TRY_ASSIGN(const std::int64_t member,
                  conn.query_value<std::int64_t>(
                      "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND person_kind='member')",
                      static_cast<std::int64_t>(*user_no)));
  if (member == 0) return fail(fmt::format("#{} 不是會員", *user_no));
  return *user_no;
}

Result<std::string> member_share(db::Connection& conn, std::optional<std::uint32_t> param_no, std::string_view today,
                                 const auth::Session& session) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  const ShareLinkState state = share_link_state(conn);
  if (state.kind != "remote" && state.kind != "lan")
    return fail("這台主機目前沒有可以分享的網址；請開遠端網址，或改用「下載圖片」");
  if (!members::load_member_settings(conn).share_link) return fail("分享連結已在會員設定關閉；請改用下載圖片");
  VEKO_TRY_ASSIGN(const members::MemberRow row, members::find_member_row(conn, user_no));
  const std::string status = members::member_status(row, today);
  if (status == "revoked") return fail("這位會員已撤銷，先延長恢復再分享");
  if (status == "expired") return fail("這位會員已到期，先延長再分享");
  if (!row.has_card) return fail("這位會員沒有卡號，請先換發 QR");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const std::string token, members::create_member_share_link(conn, user_no));
  VEKO_TRY(auth::write_audit(conn, session.id, "member_share", fmt::format("user_no={}", user_no), state.kind));
  VEKO_TRY(tx.commit());
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["url"] = state.url + "q/" + token;
  out["kind"] = state.kind;
  out["msg"] = state.kind == "remote"
                   ? "連結已建立；舊的連結已失效"
                   : "連結已建立，但這是內網網址：會員要連同一個網路才打得開。要從外面打開，請到「系統設定 → "
                     "訂閱、雲端與通知」開遠端網址";
  return dump_compact(out);
}

}  // namespace

std::optional<Result<std::string>> handle_member_routes(std::string_view path, db::Connection& conn,
                                                        const QueryMap& params, std::string_view today,
                                                        const auth::Session& session,
                                                        std::optional<std::uint32_t> user_no, const std::string&) {
  if (path == "/api/members/settings") return settings_read(conn, session);
  if (path == "/api/members/settings/save") return settings_save(conn, params, session);
  if (path == "/api/members/share") return member_share(conn, user_no, today, session);
  if (path == "/api/members/qr") {
    auto no = require_member_no(conn, user_no);
    if (!no) return std::unexpected(no.error());
    return members::issue_card_qr(conn, *no, session.id, "member");
  }
  return std::nullopt;
}

}  // namespace veko::web
