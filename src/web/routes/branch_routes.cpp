/*
 * Serves both sides of branch linking. Paths under /api/branches go to an Action, which bundles
 * the request, its parsed form and one timestamp and works on the branches table and the cloud
 * state. Paths under /api/branch-host act on this machine's own pairing with a head office.
 * Refused changes are audited as well as successful ones. Settings kept outside the database are
 * saved or removed first, and only then are the shared wake and stop flags set, so whatever reacts
 * to them meets the new state.
 */
#include "web/routes/branch_routes.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "auth/audit.h"
#include "branch/branch_host.h"
#include "branch/cloud_state.h"
#include "branch/links.h"
#include "branch/registry.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "core/json_strict.h"
#include "core/text_units.h"
#include "platform/http_client.h"

namespace veko::web {
namespace {

using veko::OrderedJson;

// A missing field reads as empty text, so callers cannot tell it from a blank one.
std::string field(const QueryMap& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

ApiResponse answer(std::string_view status, const OrderedJson& body) { return json_answer(status, dump_compact(body)); }
ApiResponse refused(std::string_view msg) { return answer("400 Bad Request", OrderedJson{{"ok", false}, {"msg", msg}}); }
ApiResponse done(std::string_view msg) { return answer("200 OK", OrderedJson{{"ok", true}, {"msg", msg}}); }

// ---- head office -----------------------------------------------------------

struct Action {
  // Held by reference, so an Action must not outlive its request; branch_action keeps it on the
  // stack.
  const ApiRequest& r;
  QueryMap form;
  // Read once per Action, so a new branch's created_at and its first pairing code are based on the
  // same second.
  std::int64_t now = clock().now_unix_seconds();

  // The write's result is dropped, so a failed audit does not change the answer. When called while
  // a transaction is open on this connection, the row belongs to that transaction.
  void audit(std::string_view action, std::string_view target, bool ok) const {
    (void)auth::write_audit(r.connection, r.session.id, action, target, ok ? "ok" : "failed");
  }

  std::string target(std::int64_t id, std::string_view name) const { return fmt::format("branch={} name={}", id, name); }

  // The whole text must be a number: "7" gives 7, while "", "7x" and " 7" give nothing. on_row
  // answers that as an unknown branch.
  std::optional<std::int64_t> id() const {
    const std::string text = field(form, "id");
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
  }

  // `other_id` is the row left out of the duplicate search. A rename passes its own id, so a
  // branch may keep its present name; create passes 0 because it has no id yet.
  Result<std::string> checked_name(std::int64_t other_id) const {
    const std::string name(trim_space(field(form, "name")));
    const std::size_t chars = utf8_chars(name);
    if (chars < 1 || chars > 40) return fail("分店名稱請輸入 1～40 個字");
    VEKO_TRY_ASSIGN(auto taken, r.connection.query_optional<std::int64_t>(
                                    "SELECT 1 FROM branches WHERE name=?1 AND id<>?2", name, other_id));
    if (taken) return fail("已經有同名的分店");
    return name;
  }

  // Without a saved cloud state the branches are still listed, with `enabled` and `registered`
  // false and an empty host. `active` comes from a separate runtime flag, so it may differ from
  // the stored `enabled`.
  ApiResponse list() const {
    const auto state = branch::load_cloud_state(r.database_path);
    auto items = branch::branch_list_items(r.connection, now);
    if (!items) return refused(items.error().message);
    return answer("200 OK", OrderedJson{{"ok", true},
                                        {"enabled", state && state->branch_enabled},
                                        {"active", branch::branch_links_active().load()},
                                        {"registered", state.has_value()},
                                        {"host", state ? state->remote_host : std::string()},
                                        {"branches", std::move(*items)}});
  }

  ApiResponse toggle_links() const {
    const bool on = field(form, "enabled") == "1";
    const char* action = on ? "branch_link_on" : "branch_link_off";
    // Held from load to save, because the whole state is written back: a change made by another
    // lock holder between the two would otherwise be lost.
    std::lock_guard lock(branch::cloud_state_lock());
    auto state = branch::load_cloud_state(r.database_path);
    if (!state) {
      audit(action, "", false);
      return refused("尚未註冊雲端服務");
    }
    state->branch_enabled = on;
    if (auto saved = branch::save_cloud_state(r.database_path, *state); !saved) {
      audit(action, "", false);
      return answer("500 Internal Server Error", OrderedJson{{"ok", false}, {"msg", saved.error().message}});
    }
    branch::tunnel_wake().store(true);
    audit(action, "", true);
    return done(on ? "分店連線開啟中，連線需要幾秒鐘" : "分店連線已關閉，分店主機都會斷線");
  }

  // Runs `change` in an immediate transaction with its audit row.
  template <class F>
  Result<OrderedJson> in_tx(std::string_view action, std::int64_t id, std::string name, F&& change) const {
    // Immediate mode takes SQLite's write lock at the start, so what `change` reads, such as the
    // duplicate-name check of a rename, cannot be outdated by another writer before the update.
    auto tx = db::Transaction::begin(r.connection, db::TxMode::Immediate);
    if (!tx) return fail(tx.error());
    // `name` is this function's own copy, passed by reference. A rename overwrites it once its
    // update has succeeded, so the "ok" audit row shows the new name and a "failed" one the old.
    auto result = change(name);
    if (!result) {
      // The rollback must precede the audit; written earlier, the "failed" row would be undone
      // with the change.
      tx->rollback();
      audit(action, target(id, name), false);
      return result;
    }
    // Written before the commit, so the "ok" row and the change stand or fall together.
    audit(action, target(id, name), true);
    VEKO_TRY(tx->commit());
    return result;
  }

  OrderedJson code_answer(std::string_view code, std::string_view msg) const {
    const auto state = branch::load_cloud_state(r.database_path);
    return OrderedJson{{"ok", true},
                       {"code", code},
                       {"pair", branch::pairing_text(state ? state->remote_host : std::string(), code)},
                       {"valid_minutes", 30},
                       {"msg", msg}};
  }

  ApiResponse create() const {
    auto name = checked_name(0);
    if (!name) {
      audit("branch_create", target(0, trim_space(field(form, "name"))), false);
      return refused(name.error().message);
    }
    std::int64_t id = 0;
    // The lambda gives the early returns of VEKO_TRY a common exit: whichever step fails, `tx` is
    // already destroyed when the "failed" row is written below.
    auto made = [&]() -> Result<OrderedJson> {
      auto tx = db::Transaction::begin(r.connection, db::TxMode::Immediate);
      if (!tx) return fail(tx.error());
      VEKO_TRY(r.connection.execute("INSERT INTO branches(name, created_at) VALUES (?1, ?2)", *name, now));
      // Must be read before any other insert on this connection, since the audit row below could
      // replace the value.
      id = r.connection.last_insert_rowid();
      VEKO_TRY_ASSIGN(std::string code, branch::new_pairing_code(r.connection, id, now));
      VEKO_TRY(auth::write_audit(r.connection, r.session.id, "branch_create", target(id, *name), "ok"));
      VEKO_TRY(tx->commit());
      OrderedJson a = code_answer(code, "分店已新增，請在 30 分鐘內到分店主機輸入配對碼");
      // Dropping "ok" and copying the rest puts the id near the front; the keys come out as ok,
      // id, code, pair, valid_minutes, msg.
      a.erase("ok");
      OrderedJson out{{"ok", true}, {"id", id}};
      for (auto& [k, v] : a.items()) out[k] = v;
      return out;
    }();
    if (!made) {
      audit("branch_create", target(id, *name), false);
      return refused(made.error().message);
    }
    return answer("200 OK", *made);
  }

  // Looks the branch up, then runs one verb on it through in_tx. A malformed id is turned into "no
  // name", the same as an unknown id, so both end in kMissing; a failed lookup keeps its own
  // message.
  ApiResponse on_row(std::string_view verb) const {
    static const std::string kMissing = "找不到這家分店";
    const auto branch_id = id();
    auto name = branch_id ? branch::branch_name(r.connection, *branch_id) : Result<std::optional<std::string>>(std::nullopt);
    const std::int64_t bid = branch_id.value_or(0);
    const std::string current = name && *name ? **name : std::string();
    const bool enable = field(form, "enabled") == "1";
    // Settled before the lookup is judged, so refusals are logged under the right action too. The
    // last arm can stand for delete because branch_action admits just five verbs.
    const std::string action = verb == "code"     ? "branch_new_code"
                               : verb == "rename" ? "branch_rename"
                               : verb == "enable" ? (enable ? "branch_enable" : "branch_disable")
                               : verb == "unpair" ? "branch_unpair"
                                                  : "branch_delete";
    if (!name) {
      audit(action, target(bid, current), false);
      return refused(name.error().message);
    }
    if (!*name) {
      audit(action, target(bid, current), false);
      return refused(kMissing);
    }
    auto result = in_tx(action, bid, current, [&](std::string& shown) -> Result<OrderedJson> {
      if (verb == "code") {
        VEKO_TRY_ASSIGN(std::string code, branch::new_pairing_code(r.connection, bid, now));
        return code_answer(code, "已產生新的配對碼，舊的配對碼作廢");
      }
      if (verb == "rename") {
        VEKO_TRY_ASSIGN(std::string renamed, checked_name(bid));
        VEKO_TRY(r.connection.execute("UPDATE branches SET name=?1 WHERE id=?2", renamed, bid));
        shown = renamed;
        return OrderedJson{{"ok", true}, {"msg", "已改名"}};
      }
      if (verb == "enable") {
        VEKO_TRY(r.connection.execute("UPDATE branches SET enabled=?1 WHERE id=?2", enable ? 1 : 0, bid));
        return OrderedJson{{"ok", true}, {"msg", enable ? "已啟用" : "已停用，分店主機已斷線"}};
      }
      if (verb == "unpair") {
        // The row keeps its id, name and enabled flag while its token and any open pairing code
        // are cleared, so the same branch can be paired again with a new code.
        VEKO_TRY(r.connection.execute(
            "UPDATE branches SET token_hash='', pair_hash='', pair_expires=0, paired_at=0 WHERE id=?1", bid));
        return OrderedJson{{"ok", true}, {"msg", "已解除配對，分店主機已斷線"}};
      }
      // Reached by "delete" alone, as the other four verbs have returned above. A verb added to
      // branch_action without its own case here would delete the branch.
      VEKO_TRY(r.connection.execute("DELETE FROM branches WHERE id=?1", bid));
      return OrderedJson{{"ok", true}, {"msg", "已刪除"}};
    });
    if (!result) return refused(result.error().message);
    // Done after the commit, so a host that reconnects at once meets the changed row. A new code,
    // a rename or enabling leaves the link alone.
    if (verb == "unpair" || verb == "delete" || (verb == "enable" && !enable)) branch::kick_branch_link(bid);
    return answer("200 OK", *result);
  }
};

ApiResponse not_found_json() { return answer("404 Not Found", OrderedJson{{"ok", false}, {"msg", "Not found"}}); }

RouteAnswer branch_action(const ApiRequest& r) {
  Action a{r, parse_query(r.method == "GET" ? r.query : r.body)};
  if (r.path == "/api/branches") {
    if (r.method == "GET") return a.list();
    return not_found_json();
  }
  // branch_routes admits just the bare path, handled above, or one with the trailing slash, so the
  // cut stays within the text. "/api/branches/" gives an empty verb and ends in the 404.
  const std::string_view verb = r.path.substr(std::string_view("/api/branches/").size());
  if (r.method != "POST") return not_found_json();
  if (verb == "switch") return a.toggle_links();
  if (verb == "create") return a.create();
  if (verb == "code" || verb == "rename" || verb == "enable" || verb == "unpair" || verb == "delete") return a.on_row(verb);
  return not_found_json();
}

// ---- branch host -----------------------------------------------------------

struct PairTarget {
  std::string scheme;
  std::string host;
  std::string code;  // "ABCD-EFGH"
};

std::optional<PairTarget> parse_pair_text(std::string_view text) {
  text = trim_space(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  PairTarget t{"https", {}, {}};
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    t.scheme = "http";
    text.remove_prefix(7);
  }
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(trim_space(text.substr(0, slash)));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Keeps paths and user names out of the host, since pair_host builds its base URL directly from
  // it. A port is allowed.
  if (host.empty() || host.find_first_of("/@ \t\r\n") != std::string::npos) return std::nullopt;
  const std::string code = branch::normalize_pairing_code(text.substr(slash + 1));
  if (code.size() != 8) return std::nullopt;
  t.host = host;
  t.code = code.substr(0, 4) + "-" + code.substr(4);
  return t;
}

// Brackets are handled first because an IPv6 address contains colons itself: "[::1]:8080" gives
// "[::1]" and "localhost:8080" gives "localhost". With no colon, the whole text is returned.
std::string host_without_port(std::string_view host) {
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.rfind(':')));
}

// The local refusals come before the network call, so a machine that may not become a branch host
// does not use up a pairing attempt. Nothing is stored until the whole reply has been checked.
Result<std::string> pair_host(const ApiRequest& r, const QueryMap& form) {
  if (branch::load_host_state(r.database_path)) return fail("這台已經是分店主機；要換總公司請先解除配對");
  if (const auto cloud = branch::load_cloud_state(r.database_path); cloud && cloud->branch_enabled)
    return fail("這台開著「分店連線」（是總公司），不能同時當分店主機");
  VEKO_TRY_ASSIGN(std::int64_t devices,
                  r.connection.query_value<std::int64_t>("SELECT COUNT(*) FROM configured_devices WHERE retired_at IS NULL"));
  if (devices > 0) return fail("這台已經設定了卡機，不能當分店主機。分店主機只負責轉送，請用一台沒有設定卡機的電腦");
  const auto target = parse_pair_text(field(form, "text"));
  if (!target) return fail("請貼上總公司畫面上的整串配對碼，例如 hq.example.com/ABCD-EFGH");
  if (target->scheme == "http") {
    const std::string bare = host_without_port(target->host);
    if (bare != "127.0.0.1" && bare != "localhost") return fail("總公司網址必須是 https");
  }
  const std::string hq = fmt::format("{}://{}", target->scheme, target->host);
  platform::HttpRequest req;
  req.method = "POST";
  req.url = hq + "/branch/v1/pair";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dump_compact(OrderedJson{{"code", target->code}});
  req.timeout = std::chrono::seconds(20);
  req.max_body = 16384;
  auto got = platform::http_request(req);
  // Has to come before the general failure check, which would report an oversized reply as an
  // unreachable head office.
  if (!got && got.error().has_code("too_large")) return fail("總公司的回應讀取失敗");
  if (!got)
    return fail(fmt::format("連不上總公司（{}）。請確認網址正確、這台可以上網、總公司已開啟分店連線", got.error().message));
  // The HTTP status is not consulted; the body decides. Text that is not a JSON object is taken to
  // mean that no pairing service answered.
  auto doc = parse_json_strict(got->body);
  if (!doc || !doc->is_object()) return fail("總公司沒有回應分店配對（可能沒開啟分店連線，或網址不是總公司）");
  const OrderedJson& d = *doc;
  if (!d.contains("ok") || d["ok"] != true) {
    const auto error = d.find("error");
    return fail(error != d.end() && error->is_string() ? error->get<std::string>() : std::string("配對失敗"));
  }
  if (!d.contains("proto") || d["proto"] != 1) return fail("總公司的版本和這台不相容，請先把兩台更新到同一版");
  const auto token = d.find("token");
  if (token == d.end() || !token->is_string() || token->get<std::string>().size() != 64)
    return fail("總公司回傳的權杖格式不對");
  // The token is required, but the id and name are optional: if missing or of the wrong type they
  // become 0 and empty text.
  branch::HostState state{hq, token->get<std::string>(),
                          d.contains("branch_id") && d["branch_id"].is_number_integer() ? d["branch_id"].get<std::int64_t>() : 0,
                          d.contains("name") && d["name"].is_string() ? d["name"].get<std::string>() : std::string(),
                          clock().now_unix_seconds()};
  VEKO_TRY(branch::save_host_state(r.database_path, state));
  // Stop may still be set from an earlier unpairing, so it is cleared before the wake flag is
  // raised.
  branch::branch_host_stop().store(false);
  branch::branch_host_wake().store(true);
  return fmt::format("已和總公司配對為「{}」，正在連線", state.branch_name);
}

Result<std::string> unpair_host(const ApiRequest& r) {
  const std::string path = branch::host_state_path(r.database_path);
  // Removing the file doubles as the test for being paired: ENOENT means there was nothing to
  // undo. On either failure the function returns before touching the flags, so a running link is
  // left as it was.
  if (std::remove(path.c_str()) != 0) {
    if (errno == ENOENT) return fail("這台沒有配對");
    return fail(fmt::format("無法刪除分店設定：{}", std::strerror(errno)));
  }
  branch::branch_host_stop().store(true);
  branch::branch_host_wake().store(true);
  branch::set_branch_host_phase("off", "");
  return std::string("已解除配對，這台不再連到總公司");
}

RouteAnswer branch_host_routes(const ApiRequest& r) {
  const QueryMap form = parse_query(r.method == "GET" ? r.query : r.body);
  // Read ahead of the action, because a successful unpairing deletes this state and the audit row
  // still has to name the head office.
  const auto before = branch::load_host_state(r.database_path);
  if (r.path == "/api/branch-host" && r.method == "GET")
    return answer("200 OK", *parse_json_strict(branch::branch_host_status_json(r.database_path)));
  const bool pair = r.path == "/api/branch-host/pair";
  if (r.method != "POST" || (!pair && r.path != "/api/branch-host/unpair")) return not_found_json();
  const Result<std::string> result = pair ? pair_host(r, form) : unpair_host(r);
  const auto after = branch::load_host_state(r.database_path);
  // After pairing the new state supplies the address, after unpairing the earlier one does, and a
  // failed first pairing leaves it empty.
  const std::string hq = after ? after->hq : before ? before->hq : std::string();
  (void)auth::write_audit(r.connection, r.session.id, pair ? "branch_host_pair" : "branch_host_unpair", hq,
                          result ? "ok" : "failed");
  return result ? done(*result) : refused(result.error().message);
}

}  // namespace

// The paths are matched exactly or with a following slash, so "/api/branchesx" is not claimed. An
// empty result means the path belongs to another group, unlike the 404 given for unknown paths
// inside this one.
RouteAnswer branch_routes(const ApiRequest& r) {
  if (r.path == "/api/branch-host" || r.path.starts_with("/api/branch-host/")) return branch_host_routes(r);
  if (r.path == "/api/branches" || r.path.starts_with("/api/branches/")) return branch_action(r);
  return std::nullopt;
}

}  // namespace veko::web
