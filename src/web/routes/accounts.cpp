/*
 * Answers the account and group administration requests under /api/auth. The dispatcher at the end
 * matches method and path; each POST handler parses the form body, converts its fields and passes
 * them with the session to the auth functions, which do the actual work. Two styles of number
 * reading coexist: some fields refuse the request when malformed, others silently drop what does
 * not parse. Results return as JSON, and a request that matches no route gives nullopt.
 */
#include "web/routes/accounts.h"

#include <charconv>

#include "auth/accounts.h"
#include "auth/permissions.h"

namespace veko::web {
namespace {

using nlohmann::json;

// The whole text must be consumed, so "12a", "+5" and an empty string give none, as does a value
// too large for T. An unsigned T also refuses a minus sign. Callers trim first, because from_chars
// does not skip spaces.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps an absent field apart from one sent empty, a difference that value_or("") at the call
// sites gives up on purpose for some fields.
std::optional<std::string> form_value(const QueryMap& form, std::string_view key) {
  auto it = form.find(key);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

// The trimmed, non-empty pieces of a comma-separated list.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The inclusive bound lets the last piece through; start then passes text.size() and the loop
  // ends. " 3,,5 " gives "3" and "5".
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Pieces that do not parse are skipped.
template <class T>
std::vector<std::int64_t> lenient_numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  // "4,x,9" gives 4 and 9. T sets the accepted range before widening: with uint32_t, a negative
  // number is dropped rather than wrapped.
  for (const auto& p : pieces(text))
    if (auto v = parse_number<T>(p)) out.push_back(static_cast<std::int64_t>(*v));
  return out;
}

std::vector<std::string> text_pieces(std::string_view text) { return pieces(text); }

ApiResponse answer_json(const Result<json>& r) {
  if (!r) return json_bad_request(r.error().message);
  // The replace handler substitutes invalid UTF-8 in stored text; the default handler would throw
  // while dumping.
  return json_answer("200 OK", r->dump(-1, ' ', false, json::error_handler_t::replace));
}

// Differs from answer_json only in the error path, which goes through db_error_response instead of
// json_bad_request.
ApiResponse list_answer(const Result<json>& r) {
  if (!r) return db_error_response(std::unexpected(r.error()));
  return json_answer("200 OK", r->dump(-1, ' ', false, json::error_handler_t::replace));
}

ApiResponse account_save_answer(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auth::AccountInput in;
  // Without an id field in.id keeps its default. A field that is present must hold a number of at
  // least 1, so an empty id is refused, not taken as a new account.
  if (auto id = form_value(form, "id")) {
    auto v = parse_number<std::int64_t>(trim(*id));
    if (!v || *v < 1) return json_bad_request("帳號編號無效");
    in.id = *v;
  }
  in.username = form_value(form, "username").value_or("");
  in.password = form_value(form, "password").value_or("");
  in.current_password = form_value(form, "current_password").value_or("");
  in.type = form_value(form, "role").value_or("");
  // Only the exact text "1" enables the account; a missing field or "true" leaves it disabled.
  in.enabled = form_value(form, "enabled") == "1";
  // Stays optional, so save_account can tell a form without email from one with an empty email.
  in.email = form_value(form, "email");
  if (auto person = form_value(form, "person_user_no"); person && !trim(*person).empty()) {
    auto v = parse_number<std::uint32_t>(trim(*person));
    if (!v) return json_bad_request("人員編號無效");
    in.person_user_no = *v;
  }
  // Strict on purpose of this list: one bad group number refuses the whole save, whereas the scope
  // lists further down skip bad pieces.
  for (const auto& p : pieces(form_value(form, "groups").value_or(""))) {
    auto v = parse_number<std::int64_t>(p);
    if (!v || *v < 1) return json_bad_request("群組編號無效");
    in.groups.push_back(*v);
  }
  if (auto team = form_value(form, "manager_user_nos"); team && !team->empty()) {
    auto list = pieces(*team);
    for (auto p : list) {
      auto v = parse_number<std::uint32_t>(p);
      if (!v) return json_bad_request("主管範圍人員編號無效");
      in.included.push_back(*v);
    }
    // Counted after parsing and without removing repeats, so 10,000 entries pass and 10,001 are
    // refused even if some are equal.
    if (in.included.size() > 10000) return json_bad_request("主管範圍人數超過上限");
  }
  in.departments = lenient_numbers<std::int64_t>(form_value(form, "scope_departments").value_or(""));
  in.excluded = lenient_numbers<std::uint32_t>(form_value(form, "scope_exclude").value_or(""));
  if (auto o = form_value(form, "approver_override")) {
    auto v = parse_number<std::int64_t>(trim(*o));
    // A malformed or non-positive override is ignored without an error, leaving the field at its
    // default.
    if (v && *v >= 1) in.approver_override = *v;
  }
  auto saved = auth::save_account(r.connection, r.session, in);
  // A refused save is answered with status 200 and a false message, unlike the malformed fields
  // above, which use json_bad_request.
  if (!saved) return json_answer("200 OK", json_message(false, saved.error().message));
  // The value inside saved tells the two cases apart: true for a created account, false for a
  // changed one.
  return json_ok(*saved ? "帳號已建立" : "帳號已儲存；既有登入已撤銷");
}

ApiResponse group_save_answer(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  std::optional<std::int64_t> id;
  // A missing, malformed or non-positive id reaches save_group as none; it is not reported as an
  // error here.
  if (auto v = parse_number<std::int64_t>(trim(form_value(form, "id").value_or(""))); v && *v >= 1)
    id = *v;
  auto saved = auth::save_group(r.connection, r.session, id, form_value(form, "name").value_or(""),
                                form_value(form, "description").value_or(""),
                                text_pieces(form_value(form, "permissions").value_or("")),
                                text_pieces(form_value(form, "denied").value_or("")));
  if (!saved) return json_bad_request(saved.error().message);
  return json_ok("群組已儲存；成員的權限立即生效");
}

ApiResponse group_delete_answer(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto id = parse_number<std::int64_t>(trim(form_value(form, "id").value_or("")));
  // Deleting is stricter than saving: without a valid id of at least 1 nothing is called.
  if (!id || *id < 1) return json_bad_request("請先選擇群組");
  auto done = auth::delete_group(r.connection, r.session, *id);
  if (!done) return json_bad_request(done.error().message);
  return json_ok("群組已刪除；原成員失去此群組的權限");
}

ApiResponse batch_answer(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  std::optional<std::int64_t> group;
  // The group is optional and passed on without a range check; lenient_numbers likewise drops
  // unreadable account ids, so the batch runs on those that remain.
  if (auto v = parse_number<std::int64_t>(trim(form_value(form, "group_id").value_or(""))))
    group = *v;
  auto msg = auth::batch_update_accounts(
      r.connection, r.session, form_value(form, "action").value_or(""),
      lenient_numbers<std::int64_t>(form_value(form, "ids").value_or("")), group);
  if (!msg) return json_bad_request(msg.error().message);
  return json_ok(*msg);
}

}  // namespace

RouteAnswer handle_account_routes(const ApiRequest& r) {
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  if (get && r.path == "/api/auth/accounts") return list_answer(auth::list_accounts(r.connection));
  if (get && r.path == "/api/auth/groups") {
    auto groups = auth::list_groups(r.connection);
    // An error is passed on before wrapping, since dereferencing a failed result for the groups
    // member would be undefined.
    if (!groups) return list_answer(groups);
    return list_answer(json{{"ok", true}, {"groups", *groups}});
  }
  if (post && r.path == "/api/auth/account/save") return account_save_answer(r);
  if (post && r.path == "/api/auth/group/save") return group_save_answer(r);
  if (post && r.path == "/api/auth/group/delete") return group_delete_answer(r);
  if (post && r.path == "/api/auth/accounts/batch") return batch_answer(r);
  if (post && r.path == "/api/auth/accounts/create-for-people") {
    const QueryMap form = parse_query(r.body);
    return answer_json(auth::create_logins_for_people(
        r.connection, r.session,
        lenient_numbers<std::uint32_t>(form_value(form, "user_nos").value_or(""))));
  }
  // Also reached when the path is known but the method differs, such as a GET on a save path.
  return std::nullopt;
}

}  // namespace veko::web
