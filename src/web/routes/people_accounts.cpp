// What hangs off a person: the photo with the list thumbnails, and the person's
// own sign-in account.
#include <fmt/format.h>

#include "auth/accounts.h"
#include "auth/audit.h"
#include "auth/login_limits.h"
#include "auth/password.h"
#include "auth/permission_store.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/people.h"
#include "db/person_link.h"
#include "people/person_form.h"
#include "person_photos.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

// Only accepted numbers count towards this limit. With 600 valid numbers the first 500 are looked
// up and the rest are left out without an error.
constexpr std::size_t kThumbLookups = 500;

// Accepts the unsigned 32-bit range, 0 included: 4294967295 passes, 4294967296 gives none.
std::optional<std::int64_t> person_number(const QueryMap& q, std::string_view key) {
  auto n = people::whole_number(people::form_text(q, key));
  if (!n || *n < 0 || *n > 4294967295LL) return std::nullopt;
  return n;
}

ApiResponse thumbs(const ApiRequest& r) {
  // Answered before the list is read; enabled:false lets the client tell a switched-off feature
  // from people without photos.
  if (!photos_feature_enabled(r.connection))
    return ok_json(R"({"ok":true,"enabled":false,"thumbs":{}})");
  const auto q = parse_query(r.query);
  std::vector<std::int64_t> wanted;
  const std::string list = people::form_text(q, "users");
  std::size_t at = 0;
  // For "12,7" the first piece ends at the comma and at becomes 3; the second runs to the end of
  // the text and at becomes 5, past the size of 4, which ends the loop. Without the step past the
  // end, the last piece would repeat for ever.
  while (at <= list.size() && wanted.size() < kThumbLookups) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    auto n = people::whole_number(people::trim_text(std::string_view(list).substr(at, comma - at)));
    // Pieces that give no number in range are skipped; they do not fail the request.
    if (n && *n >= 0 && *n <= 4294967295LL) wanted.push_back(*n);
    at = comma + 1;
  }
  auto body = [&]() -> Result<std::string> {
    std::string members;
    // The statement cache keeps the one prepared statement for every number.
    for (std::int64_t n : wanted) {
      VEKO_TRY_ASSIGN(auto bytes, r.connection.query_optional<std::vector<std::uint8_t>>(
                                      "SELECT thumb FROM person_photos WHERE user_no=?1", n));
      // A person without a photo row gets no member, so the client must treat a missing key as no
      // thumbnail.
      if (!bytes) continue;
      if (!members.empty()) members += ',';
      members += fmt::format("\"{}\":\"{}\"", n,
                             jpeg_data_url(std::string_view(
                                 reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    }
    return fmt::format(R"({{"ok":true,"enabled":true,"thumbs":{{{}}}}})", members);
  }();
  // One failed lookup gives up the whole reply; thumbnails already gathered are not sent.
  if (!body) return db_error_response(body);
  return ok_json(*body);
}

ApiResponse photo(const ApiRequest& r) {
  auto n = person_number(parse_query(r.query), "user_no");
  if (!n) return refusal("人員編號無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return db_error_response(fail(conn.error()));
  auto json = person_photo_json(*conn, *n);
  if (!json) return refusal(json.error().message);
  return ok_json(*json);
}

// Serves both saving and deleting, chosen by the flag, with the same check of the person number.
// In both, the audit result is dropped, so the photo change stands even if its audit row fails.
ApiResponse photo_write(const ApiRequest& r, bool remove) {
  const auto q = parse_query(r.body);
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  auto n = person_number(q, "user_no");
  if (!n) return refusal("人員編號無效");
  if (remove) {
    // Only an error matters, not the row count, so deleting a photo that does not exist also
    // answers ok.
    if (auto d = conn->execute("DELETE FROM person_photos WHERE user_no=?1", *n); !d)
      return refusal(d.error().message);
    (void)auth::write_audit(*conn, r.session.id, "person_photo_delete", std::to_string(*n), "ok");
    return ok_json(json_message(true, "已刪除照片"));
  }
  auto field = [&](std::string_view key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
  };
  // Missing fields arrive here as empty strings; no image check is made before this call.
  if (auto s = save_person_photo(*conn, *n, field("photo"), field("thumb"), r.session.username); !s)
    return refusal(s.error().message);
  (void)auth::write_audit(*conn, r.session.id, "person_photo_save", std::to_string(*n), "ok");
  return ok_json(json_message(true, "照片已儲存"));
}

// Login routes answer every refusal with 400.
ApiResponse bad(std::string_view msg) {
  return json_bad_request(msg);
}

// one_time_password is JSON null unless an account was just created or reset. The database
// receives only the hash, so this reply is where the password can be read.
std::string login_answer(std::string_view msg, const std::optional<std::string>& password) {
  return fmt::format(
      R"({{"ok":true,"msg":"{}","one_time_password":{}}})", json_escape(msg),
      password ? fmt::format("\"{}\"", json_escape(*password)) : std::string("null"));
}

// A person may have several logins; the routes here show and change just the first, in the order
// person_login_accounts returns them. The copy stays valid after the list is gone.
std::optional<auth::PersonLogin> first_login(const std::vector<auth::PersonLogin>& logins) {
  if (logins.empty()) return std::nullopt;
  return logins.front();
}

// Used after a rename, a disable and a reset. It runs inside the caller's transaction, so sessions
// and push subscriptions go only if the account change is committed as well.
Result<void> sign_out_everywhere(db::Connection& conn, std::int64_t account_id) {
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", account_id));
  return db::delete_push_subscriptions(conn, account_id);
}

Result<std::string> login_get(db::Connection& conn, const ApiRequest& r, std::int64_t user_no) {
  if (!holds(r.session, "system") && !holds(r.session, "people")) return fail("需要人員權限");
  // The status itself is not used; the call is made so that its error ends the request.
  VEKO_TRY(auth::person_employment_status(conn, user_no));
  VEKO_TRY_ASSIGN(auto logins, auth::person_login_accounts(conn, user_no));
  auto login = first_login(logins);
  if (!login) return std::string(R"({"ok":true,"username":null,"manageable":true})");
  VEKO_TRY_ASSIGN(bool must,
                  conn.query_value<bool>(
                      "SELECT must_change_password FROM auth_accounts WHERE id=?1", login->id));
  // A refusal becomes manageable:false instead of an error, so the login can still be shown to
  // someone who may not change it.
  const bool manageable = auth::check_account_editable(conn, r.session, login->id).has_value();
  // fmt prints a bool as true or false, which is valid JSON without quotes.
  return fmt::format(
      R"({{"ok":true,"username":"{}","enabled":{},"must_change_password":{},"manageable":{}}})",
      json_escape(login->username), login->enabled, must, manageable);
}

// Three cases, by the text and the existing login: text with a login renames or re-enables it,
// text without one creates an account, and empty text disables the login. All share one
// transaction, audit row included, so an error on the way leaves nothing committed.
Result<std::string> login_save(db::Connection& conn, const ApiRequest& r, std::int64_t user_no,
                               const std::string& login_text) {
  if (!holds(r.session, "system") && !holds(r.session, "people")) return fail("需要人員權限");
  // Immediate takes the write lock before the first read, so no other writer can claim the name
  // between the check and the update.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(std::string status, auth::person_employment_status(conn, user_no));
  VEKO_TRY_ASSIGN(auto logins, auth::person_login_accounts(conn, user_no));
  auto login = first_login(logins);
  std::optional<std::string> password;
  std::string msg;
  if (!login_text.empty() && login) {
    VEKO_TRY(auth::check_account_editable(conn, r.session, login->id));
    // The name returned by the check, not the typed text, is what gets compared, stored and
    // reported.
    VEKO_TRY_ASSIGN(std::string name, auth::check_login_name(login_text));
    // The account's own row is excluded, so saving an unchanged name is not refused as taken.
    VEKO_TRY_ASSIGN(bool taken,
                    conn.query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE username=?1 AND id IS "
                        "NOT ?2)",
                        name, login->id));
    if (taken) return fail("這個登入帳號已被使用");
    const bool reenable = status != "inactive";
    // For an inactive person the name can change, but enabled and disabled_reason keep their
    // values. For others a disabled account is switched on and its reason cleared, even when the
    // name stays the same.
    VEKO_TRY(conn.execute(
        "UPDATE auth_accounts SET username=?1,enabled=CASE WHEN ?2 THEN 1 ELSE enabled "
        "END,disabled_reason=CASE WHEN ?2 THEN NULL ELSE disabled_reason END WHERE id=?3",
        name, reenable, login->id));
    const bool renamed = name != login->username;
    // Only a rename ends existing sign-ins; re-enabling or saving the same name does not.
    if (renamed) VEKO_TRY(sign_out_everywhere(conn, login->id));
    VEKO_TRY(auth::write_audit(
        conn, r.session.id, "person_login_update",
        fmt::format("user_no={};login={};was={}", user_no, name, login->username), "ok"));
    // The rename is tested first, so a save that both renames and re-enables reports only the
    // rename.
    if (renamed)
      msg = fmt::format("登入帳號已改為 {}；原本的登入已登出", name);
    else if (!login->enabled && reenable)
      msg = fmt::format("已重新啟用 {}", name);
    else
      msg = "登入帳號沒有變更";
  } else if (!login_text.empty()) {
    // This bars only new accounts; the branch above still lets an inactive person's existing login
    // be renamed.
    if (status == "inactive") return fail("已離職人員不能建立登入帳號");
    VEKO_TRY_ASSIGN(std::string name, auth::check_login_name(login_text));
    VEKO_TRY_ASSIGN(bool taken,
                    conn.query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE username=?1)", name));
    if (taken) return fail("這個登入帳號已被使用");
    VEKO_TRY_ASSIGN(password, auth::random_initial_password());
    VEKO_TRY_ASSIGN(std::string hash, auth::hash_password(*password));
    // New accounts start as an enabled viewer who must change the password.
    VEKO_TRY(
        conn.execute("INSERT INTO auth_accounts(username,password_hash,role,enabled,"
                     "must_change_password) VALUES(?1,?2,'viewer',1,1)",
                     name, hash));
    // Must be read before any other insert on this connection; creating the person identity below
    // could replace the value.
    const std::int64_t account = conn.last_insert_rowid();
    VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
    if (!person) {
      VEKO_TRY(db::create_person_identity(conn, user_no));
      // Looked up again because the id is not taken from the create call; it can still be empty,
      // which the next check covers.
      VEKO_TRY_ASSIGN(person, db::person_id_for_user_no(conn, user_no));
    }
    if (!person) return fail("找不到人員身分，請重新整理");
    // Failing here returns before the commit, so the new account is not left behind without a
    // person.
    if (!conn.execute(
            "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(?1,?2,?3)",
            account, user_no, *person))
      return fail("這位人員已綁定其他登入帳號");
    VEKO_TRY(auth::write_audit(conn, r.session.id, "person_login_create",
                               fmt::format("user_no={};login={}", user_no, name), "ok"));
    msg = fmt::format("已建立登入帳號 {}", name);
  } else {
    if (!login) return fail("這位人員沒有登入帳號");
    VEKO_TRY(auth::check_account_editable(conn, r.session, login->id));
    VEKO_TRY(conn.execute("UPDATE auth_accounts SET enabled=0,disabled_reason=NULL WHERE id=?1",
                          login->id));
    VEKO_TRY(sign_out_everywhere(conn, login->id));
    // Runs after the update, so it sees this account already disabled; an error here returns
    // before the commit and the account stays enabled.
    VEKO_TRY(auth::keep_system_account(conn));
    VEKO_TRY(auth::write_audit(conn, r.session.id, "person_login_disable",
                               fmt::format("user_no={};login={}", user_no, login->username), "ok"));
    msg = fmt::format("已停用登入帳號 {}", login->username);
  }
  // The reply is built after the commit, so a one-time password is never shown for an account that
  // was not stored.
  VEKO_TRY(tx.commit());
  return login_answer(msg, password);
}

Result<std::string> login_reset(db::Connection& conn, const ApiRequest& r, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto logins, auth::person_login_accounts(conn, user_no));
  auto login = first_login(logins);
  if (!login) return fail("這位人員還沒有登入帳號");
  VEKO_TRY(auth::check_account_editable(conn, r.session, login->id));
  // A disabled login is refused, not switched on; enabling goes through login_save with a name.
  if (!login->enabled) return fail("帳號已停用，請先重新啟用");
  VEKO_TRY_ASSIGN(std::string password, auth::random_initial_password());
  VEKO_TRY_ASSIGN(std::string hash, auth::hash_password(password));
  // Marks the new password as one to be changed, as for a newly created account.
  VEKO_TRY(
      conn.execute("UPDATE auth_accounts SET password_hash=?1,must_change_password=1 WHERE id=?2",
                   hash, login->id));
  VEKO_TRY(sign_out_everywhere(conn, login->id));
  // The limit is keyed by "user:" plus the login name, so login abc is cleared as user:abc.
  VEKO_TRY(auth::clear_login_limit(conn, "user:" + login->username));
  VEKO_TRY(auth::write_audit(conn, r.session.id, "person_login_reset",
                             fmt::format("user_no={};login={}", user_no, login->username), "ok"));
  VEKO_TRY(tx.commit());
  return login_answer("已產生新的一次性密碼；本人登入後必須修改", password);
}

ApiResponse login_route(const ApiRequest& r) {
  const auto q = parse_query(r.method == "GET" ? r.query : r.body);
  auto conn = db::open_database(r.database_path);
  if (!conn) return bad(conn.error().message);
  auto n = person_number(q, "user_no");
  if (!n) return bad("請先選擇人員");
  // The last branch takes whatever path is left; photo_and_login sends only the reset path there.
  Result<std::string> out = r.path == "/api/people/login" ? login_get(*conn, r, *n)
                            : r.path == "/api/people/login/save"
                                ? login_save(*conn, r, *n, people::form_text(q, "login"))
                                : login_reset(*conn, r, *n);
  if (!out) return bad(out.error().message);
  return ok_json(*out);
}

}  // namespace

// A known path with the wrong method, such as GET on the save path, is not refused here but passed
// on.
RouteAnswer photo_and_login(const ApiRequest& r) {
  if (r.method == "GET") {
    if (r.path == "/api/people/login") return login_route(r);
    if (r.path == "/api/people/photos") return thumbs(r);
    if (r.path == "/api/people/photo") return photo(r);
    return std::nullopt;
  }
  if (r.path == "/api/people/login/save" || r.path == "/api/people/login/reset")
    return login_route(r);
  if (r.path == "/api/people/photo") return photo_write(r, false);
  if (r.path == "/api/people/photo/delete") return photo_write(r, true);
  return std::nullopt;
}

}  // namespace veko::web::people_routes
