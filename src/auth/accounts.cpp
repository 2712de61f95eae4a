/*
 * Manages sign-in accounts and permission groups: listing them as JSON, saving and deleting
 * groups, editing accounts singly or in batches, and creating logins for staff. The changing
 * operations first require the "system" permission in the session, then open an immediate
 * transaction in which they check the stored rows and write. Group and account edits end in
 * finish_change, which recomputes roles, runs the administrator guard, writes the audit row and
 * commits; the staff batch writes its own audit row and commits itself. An error return before the
 * commit abandons the whole change. Password hashing is done before the transaction opens, so the
 * write lock is not held meanwhile.
 */
#include "auth/accounts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "attendance_requests/approver_graph.h"
#include "auth/approver_scope.h"
#include "auth/audit.h"
#include "auth/email.h"
#include "auth/password.h"
#include "auth/permission_store.h"
#include "auth/permissions.h"
#include "auth/text.h"
#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/people.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

using nlohmann::json;

constexpr std::string_view kNeedAdmin = "需要管理者權限";
constexpr std::string_view kGroupGone = "群組已不存在，請重新整理";
constexpr std::string_view kBadItems = "權限設定包含無效項目";

// Judges by the permissions carried in the session object; the database is not asked again.
bool holds_system(const Session& s) { return contains(s.permissions, "system"); }

// Works on its own copy, so the caller's list keeps its order. std::unique drops only neighbouring
// repeats, hence the sort first: {3,1,3} becomes {1,3,3}, then {1,3}.
std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Walks kPermissionKeys instead of the input, so the result has one fixed order whatever order the
// caller used, and a string that is not a known key drops out.
std::vector<std::string> in_key_order(const std::vector<std::string>& perms) {
  std::vector<std::string> out;
  for (std::string_view k : kPermissionKeys)
    if (contains(perms, k)) out.emplace_back(k);
  return out;
}

// Runs a query with a single integer bound to ?1 and collects its first column. The SQL may use ?1
// more than once, as the department lookup in list_accounts does.
Result<std::vector<std::int64_t>> int_column(db::Connection& conn, std::string_view sql,
                                             std::int64_t arg) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind_all(arg);
  std::vector<std::int64_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(r.int64(0)); }));
  return out;
}

// Roles, the last-administrator guard, the audit row and the commit.
Result<void> finish_change(db::Connection& conn, db::Transaction& tx, const Session& session,
                           std::string_view action, std::string_view target) {
  // Must follow the caller's own writes in the same transaction: roles are derived from the new
  // rows, and the guard then judges the state about to be committed. An error from any of these
  // steps returns before the commit, so an edit the guard refuses is not kept.
  VEKO_TRY(db::recompute_account_roles(conn));
  VEKO_TRY(keep_system_account(conn));
  VEKO_TRY(write_audit(conn, session.id, action, target, "ok"));
  return tx.commit();
}

Result<std::optional<std::string>> group_name(db::Connection& conn, std::int64_t id) {
  return conn.query_optional<std::string>("SELECT name FROM auth_groups WHERE id=?1", id);
}

// Looks at the permissions stored for the group, not at those of its members, so it can be asked
// before an account joins.
Result<bool> group_needs_email(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto perms, group_permissions(conn, id));
  return permissions_need_email(perms);
}

// Removes the account's session rows and its push subscriptions. Callers run it inside their own
// transaction, so the sign-ins end only if the rest of the change commits.
Result<void> end_sign_ins(db::Connection& conn, std::int64_t account_id) {
  VEKO_TRY(conn.execute("DELETE FROM auth_sessions WHERE account_id=?1", account_id));
  return db::delete_push_subscriptions(conn, account_id);
}

std::string join_ints(const std::vector<std::int64_t>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

// Gives the people listed by hand for an approving account, in number order. The modes stored by
// save_account are "include" and "exclude"; another mode simply finds no rows.
Result<std::vector<std::int64_t>> approval_people_of(db::Connection& conn, std::int64_t account_id,
                                                     std::string_view mode) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM approval_people WHERE account_id=?1 "
                                        "AND mode=?2 ORDER BY user_no"));
  st.bind_all(account_id, mode);
  std::vector<std::int64_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(r.int64(0)); }));
  return out;
}

// Compares without regard to letter case; SQLite's built-in lower() folds ASCII letters only. IS
// NOT matters when own_id is empty: "id IS NOT NULL" holds for every stored id, so all accounts
// are compared, whereas "id<>NULL" would match none and report every name as free.
Result<bool> username_taken(db::Connection& conn, std::string_view username,
                            std::optional<std::int64_t> own_id) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE lower(username)=lower(?1) "
      "AND id IS NOT ?2)",
      username, own_id);
}

// Makes a 14-character password. The alphabet leaves out I, O, l, 0 and 1, which are easily
// confused when read from a screen or paper; the static_assert pins its length at 57.
Result<std::string> random_initial_password() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  static_assert(kAlphabet.size() == 57);
  unsigned char bytes[14];
  // RAND_bytes returns 1 on success; with any other result the buffer must not be used, so no
  // password is made.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("無法產生隨機密碼");
  std::string out;
  // The remainder maps each byte to an index from 0 to 56. Byte 200 gives 200 - 3*57 = 29, the
  // letter "f".
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// A person number without a row is an error here, not an empty status, so callers need not treat
// that case apart.
Result<std::string> person_employment_status(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto status, conn.query_optional<std::string>(
                                   "SELECT employment_status FROM users WHERE user_no=?1", user_no));
  if (!status) return fail("找不到這位人員，請重新整理");
  return *status;
}

// Disabled accounts are returned as well, with the flag false, so a non-empty result does not mean
// the person can sign in.
Result<std::vector<PersonLogin>> person_login_accounts(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.username,a.enabled FROM auth_accounts a "
                                        "JOIN auth_account_people p ON p.account_id=a.id "
                                        "WHERE p.user_no=?1 ORDER BY a.id"));
  st.bind_all(user_no);
  std::vector<PersonLogin> out;
  VEKO_TRY(st.each_row(
      [&](db::Statement& r) { out.push_back({r.int64(0), r.text(1), r.int64(2) == 1}); }));
  return out;
}

// Lets "system" holders through at once. Holders of "people" may touch only accounts that have no
// permissions and approve for nobody; both facts are read from the database for the target
// account, so a plain people editor cannot change a more powerful login.
Result<void> check_account_editable(db::Connection& conn, const Session& session,
                                    std::int64_t account_id) {
  if (holds_system(session)) return {};
  if (!contains(session.permissions, "people")) return fail("需要人員權限");
  VEKO_TRY_ASSIGN(auto perms, sorted_account_permissions(conn, account_id));
  if (!perms.empty()) return fail("這個帳號有管理權限，只有系統管理者能修改");
  VEKO_TRY_ASSIGN(bool approves,
                  conn.query_value<bool>("SELECT " + approver_scope_sql("?1"), account_id));
  if (approves) return fail("這個帳號是部門主管或簽核人，只有系統管理者能修改");
  return {};
}

// Creates a group when id is empty, otherwise replaces the name, description, permissions and
// denied items of that group as a whole. Items left out of the input are therefore removed, not
// kept.
Result<void> save_group(db::Connection& conn, const Session& session, std::optional<std::int64_t> id,
                        std::string_view name_in, std::string_view description_in,
                        const std::vector<std::string>& permissions_in,
                        const std::vector<std::string>& denied_in) {
  if (!holds_system(session)) return fail(std::string(kNeedAdmin));
  // Trimming comes before the length check, so a name made only of blanks has length 0 and is
  // refused.
  const std::string name(trim_unicode(name_in));
  const std::size_t name_len = utf8_length(name);
  if (name_len < 1 || name_len > 40) return fail("請填寫群組名稱（最多 40 字）");
  const std::string description(trim_unicode(description_in));
  if (utf8_length(description) > 200) return fail("群組說明最多 200 字");
  std::vector<std::string> permissions;
  // One unknown key refuses the whole save, while a repeated key is merged into one.
  for (const auto& p : permissions_in) {
    if (!is_permission_key(p)) return fail(std::string(kBadItems));
    if (!contains(permissions, p)) permissions.push_back(p);
  }
  permissions = in_key_order(permissions);
  // The denied items are checked against the chosen permissions, so this has to wait until that
  // list is final. Sorting and removing repeats then gives one row per item and a steady order in
  // the audit text.
  VEKO_TRY_ASSIGN(auto denied, accepted_denied_items(denied_in, permissions));
  std::sort(denied.begin(), denied.end());
  denied.erase(std::unique(denied.begin(), denied.end()), denied.end());

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  if (id) {
    VEKO_TRY_ASSIGN(auto builtin, conn.query_optional<std::string>(
                                      "SELECT builtin FROM auth_groups WHERE id=?1", *id));
    if (!builtin) return fail(std::string(kGroupGone));
    // The super-administrator group always holds everything.
    if (*builtin == "system") {
      // Whatever permissions and denied items were submitted for this group are replaced here; the
      // submitted name and description still apply.
      permissions.assign(kPermissionKeys.begin(), kPermissionKeys.end());
      denied.clear();
    }
  }
  // Names clash regardless of ASCII letter case. Excluding the group's own id lets it be saved
  // under its present name; for a new group the id is NULL and every group is compared.
  VEKO_TRY_ASSIGN(bool clash, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM auth_groups WHERE "
                                  "lower(name)=lower(?1) AND id IS NOT ?2)",
                                  name, id));
  if (clash) return fail("群組名稱已存在");
  std::int64_t group_id = 0;
  if (id) {
    group_id = *id;
    VEKO_TRY(conn.execute("UPDATE auth_groups SET name=?1,description=?2 WHERE id=?3", name,
                          description, group_id));
    // The old rows are cleared and the new list is inserted afresh, which also removes permissions
    // that were unticked.
    VEKO_TRY(conn.execute("DELETE FROM auth_group_permissions WHERE group_id=?1", group_id));
    VEKO_TRY(conn.execute("DELETE FROM auth_group_denied WHERE group_id=?1", group_id));
    for (const auto& p : permissions)
      VEKO_TRY(conn.execute(
          "INSERT INTO auth_group_permissions(group_id,permission) VALUES(?1,?2)", group_id, p));
  } else {
    // insert_group receives the permissions along with the name, so only the update branch has an
    // insert loop for them. The denied items below are written for both branches and need the new
    // id from here.
    VEKO_TRY_ASSIGN(group_id, db::insert_group(conn, name, description, "", permissions));
  }
  for (const auto& d : denied)
    VEKO_TRY(conn.execute("INSERT INTO auth_group_denied(group_id,item) VALUES(?1,?2)", group_id, d));
  return finish_change(conn, tx, session, "group_save",
                       fmt::format("{};permissions={};off={}", name, fmt::join(permissions, ","),
                                   fmt::join(denied, ",")));
}

Result<void> delete_group(db::Connection& conn, const Session& session, std::int64_t id) {
  if (!holds_system(session)) return fail(std::string(kNeedAdmin));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Both texts are copied out because they are needed after the statement's block has ended: one
  // for the "system" check, the other for the audit row.
  std::string name, builtin;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name,builtin FROM auth_groups WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(std::string(kGroupGone));
    name = st.text(0);
    builtin = st.text(1);
  }
  if (builtin == "system") return fail("超級管理員群組不能刪除");
  VEKO_TRY_ASSIGN(auto support, db::read_setting(conn, "support_group"));
  // The setting holds a group id as text. It is trimmed and compared as text, so a stored " 7 "
  // blocks the deletion of group 7.
  if (support && trim_unicode(*support) == std::to_string(id))
    return fail(
        "這個群組正用在「廠商遠端協助」的權限，請先到「系統設定 → 雲端服務」改選其他群組");
  // Rows that refer to the group go before the group itself, leaving nothing that points at a
  // vanished id. Its members stay as accounts but lose this membership, and finish_change then
  // recomputes roles and can still refuse the deletion.
  VEKO_TRY(conn.execute("DELETE FROM auth_group_denied WHERE group_id=?1", id));
  VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE group_id=?1", id));
  VEKO_TRY(conn.execute("DELETE FROM auth_group_permissions WHERE group_id=?1", id));
  VEKO_TRY(conn.execute("DELETE FROM auth_groups WHERE id=?1", id));
  return finish_change(conn, tx, session, "group_delete", name);
}

// Returns an array of groups in id order, each with its permissions, denied items and members. The
// group rows are read into memory first, and the detail queries for each group run after that
// statement is finished.
Result<json> list_groups(db::Connection& conn) {
  struct Row {
    std::int64_t id;
    std::string name, description, builtin;
  };
  std::vector<Row> rows;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT id,name,description,builtin FROM auth_groups ORDER BY id"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& r) { rows.push_back({r.int64(0), r.text(1), r.text(2), r.text(3)}); }));
  }
  json out = json::array();
  for (const auto& g : rows) {
    VEKO_TRY_ASSIGN(auto perms, group_permissions(conn, g.id));
    std::vector<std::string> denied;
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT item FROM auth_group_denied WHERE group_id=?1 "
                                            "ORDER BY item"));
      st.bind_all(g.id);
      VEKO_TRY(st.each_row([&](db::Statement& r) { denied.push_back(r.text(0)); }));
    }
    json members = json::array();
    {
      // Disabled accounts are listed as members too, marked by the enabled flag.
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.username,a.enabled FROM auth_accounts a "
                                            "JOIN auth_account_groups m ON m.account_id=a.id "
                                            "WHERE m.group_id=?1 ORDER BY a.username"));
      st.bind_all(g.id);
      VEKO_TRY(st.each_row([&](db::Statement& r) {
        members.push_back({{"id", r.int64(0)}, {"username", r.text(1)}, {"enabled", r.int64(2) == 1}});
      }));
    }
    out.push_back({{"id", g.id},
                   {"name", g.name},
                   {"description", g.description},
                   {"builtin", g.builtin},
                   {"permissions", in_key_order(perms)},
                   {"denied", denied},
                   {"members", members}});
  }
  return out;
}

// Builds the whole administration view: accounts, groups and departments. Accounts come from one
// query, their approval details from further queries per account, and the warning flags are worked
// out from both.
Result<json> list_accounts(db::Connection& conn) {
  struct Row {
    std::int64_t id;
    std::string username, role, email, person_name, person_status, created_at;
    bool enabled, never;
    std::optional<std::int64_t> user_no;
    std::vector<std::string> permissions;
    std::vector<std::int64_t> groups;
    std::optional<std::string> last_login;
  };
  std::vector<Row> rows;
  {
    // The two GROUP_CONCAT subqueries keep an account on one row however many groups or
    // permissions it has. The LEFT JOINs keep accounts bound to no person. The last column is true
    // when the account has never signed in and was created more than 30 days ago.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT a.id,a.username,a.role,a.enabled,a.email,p.user_no,COALESCE(u.name,''),"
            "COALESCE(u.employment_status,''),"
            "(SELECT GROUP_CONCAT(DISTINCT gp.permission) FROM auth_account_groups ag "
            "JOIN auth_group_permissions gp ON gp.group_id=ag.group_id WHERE ag.account_id=a.id),"
            "(SELECT GROUP_CONCAT(ag.group_id) FROM auth_account_groups ag WHERE ag.account_id=a.id),"
            "a.created_at,a.last_login_at,"
            "(a.last_login_at IS NULL AND a.created_at<datetime(?1,'unixepoch','-30 days')) "
            "FROM auth_accounts a LEFT JOIN auth_account_people p ON p.account_id=a.id "
            "LEFT JOIN users u ON u.user_no=p.user_no ORDER BY a.enabled DESC,a.username"));
    st.bind_all(clock().now_unix_seconds());
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      Row row;
      row.id = r.int64(0);
      row.username = r.text(1);
      row.role = r.text(2);
      row.enabled = r.int64(3) == 1;
      row.email = r.text(4);
      row.user_no = r.opt_int64(5);
      row.person_name = r.text(6);
      row.person_status = r.text(7);
      // GROUP_CONCAT gives NULL for an account without groups, so the fallback to "" stands for an
      // empty list here and in the next step.
      row.permissions = split_sorted_list(r.opt_text(8).value_or(""));
      for (const auto& g : split_sorted_list(r.opt_text(9).value_or("")))
        row.groups.push_back(std::stoll(g));
      // The ids were split as text, where "10" sorts before "9", so they are sorted once more as
      // numbers.
      std::sort(row.groups.begin(), row.groups.end());
      row.created_at = r.text(10);
      row.last_login = r.opt_text(11);
      row.never = r.int64(12) != 0;
      rows.push_back(std::move(row));
    }));
  }
  VEKO_TRY_ASSIGN(auto team, requests::approval_team_map(conn));
  // Turns the map around. If the team map says person 12 is approved by accounts 3 and 5,
  // approves[3] and approves[5] each receive 12.
  std::map<std::int64_t, std::vector<std::int64_t>> approves;  // account -> people
  for (const auto& [user_no, accounts] : team)
    for (std::int64_t a : accounts) approves[a].push_back(user_no);
  std::map<std::int64_t, std::string> names;
  // Lets approver ids be shown as usernames. The account query has no filter, so disabled accounts
  // have their names here as well.
  for (const auto& r : rows) names[r.id] = r.username;

  json accounts = json::array();
  for (const auto& r : rows) {
    std::vector<std::int64_t> departments, include, exclude;
    std::optional<std::int64_t> override_account;
    json approvers = json::array();
    // Departments, override and approvers hang on the bound person, so an account without one
    // keeps them empty. The department query finds those the person manages as well as those where
    // the person is a co-approver.
    if (r.user_no) {
      VEKO_TRY_ASSIGN(departments,
                      int_column(conn,
                                 "SELECT id FROM hr_departments WHERE manager_user_no=?1 OR id IN "
                                 "(SELECT department_id FROM hr_department_approvers WHERE user_no=?1) "
                                 "ORDER BY id",
                                 *r.user_no));
      VEKO_TRY_ASSIGN(override_account,
                      conn.query_optional<std::int64_t>(
                          "SELECT account_id FROM approval_overrides WHERE user_no=?1", *r.user_no));
      if (auto it = team.find(*r.user_no); it != team.end())
        for (std::int64_t a : it->second) approvers.push_back({{"id", a}, {"username", names[a]}});
    }
    VEKO_TRY_ASSIGN(include, approval_people_of(conn, r.id, "include"));
    VEKO_TRY_ASSIGN(exclude, approval_people_of(conn, r.id, "exclude"));
    const auto effective = account_contact_email(r.username, r.email);
    std::string role = r.role;
    // For an account bound to a person the shown role is derived, not read: leading a department
    // or having an included person makes it "manager", otherwise "employee". An exclude list alone
    // does not make a manager. Unbound accounts show the stored role.
    if (r.user_no) role = (!departments.empty() || !include.empty()) ? "manager" : "employee";
    // The flags are independent, so one account can carry several. The missing-approver flag is
    // given only to people with status "active"; those with another status get "person_inactive"
    // instead.
    json flags = json::array();
    if (contains(r.permissions, "system")) flags.push_back("system");
    if (r.user_no && r.person_status != "active") flags.push_back("person_inactive");
    if (r.never) flags.push_back("never_logged_in");
    if (permissions_need_email(r.permissions) && !effective) flags.push_back("email_missing");
    if (r.user_no && r.person_status == "active" && approvers.empty()) flags.push_back("no_approver");
    // An account that approves for nobody gets an empty list here, since operator[] creates the
    // missing entry.
    auto mine = approves[r.id];
    std::sort(mine.begin(), mine.end());
    accounts.push_back(
        {{"id", r.id},
         {"username", r.username},
         {"role", role},
         {"enabled", r.enabled},
         {"email", r.email},
         {"email_effective", effective ? json(*effective) : json(nullptr)},
         {"person_user_no", r.user_no ? json(*r.user_no) : json(nullptr)},
         {"person_name", r.person_name},
         {"manager_user_nos", mine},
         {"permissions", r.permissions},
         {"groups", r.groups},
         {"scope_departments", departments},
         {"scope_include", include},
         {"scope_exclude", exclude},
         {"approver_override", override_account ? json(*override_account) : json(nullptr)},
         {"approvers", approvers},
         {"created_at", r.created_at},
         {"last_login_at", r.last_login ? json(*r.last_login) : json(nullptr)},
         {"flags", flags}});
  }
  VEKO_TRY_ASSIGN(json groups, list_groups(conn));
  json departments = json::array();
  {
    // Inactive departments are included, after the active ones.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,parent_id,active,manager_user_no "
                                          "FROM hr_departments ORDER BY active DESC,name COLLATE NOCASE"));
    std::vector<json> list;
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      auto parent = r.opt_int64(2);
      auto manager = r.opt_int64(4);
      list.push_back({{"id", r.int64(0)},
                      {"name", r.text(1)},
                      {"parent_id", parent ? json(*parent) : json(nullptr)},
                      {"active", r.int64(3) == 1},
                      {"manager_user_no", manager ? json(*manager) : json(nullptr)}});
    }));
    // The co-approvers take one query per department, run after each_row has finished with the
    // department rows.
    for (auto& d : list) {
      VEKO_TRY_ASSIGN(auto extra, int_column(conn,
                                             "SELECT user_no FROM hr_department_approvers "
                                             "WHERE department_id=?1 ORDER BY user_no",
                                             d["id"].get<std::int64_t>()));
      d["approvers"] = extra;
      departments.push_back(std::move(d));
    }
  }
  return json{{"ok", true}, {"accounts", accounts}, {"groups", groups}, {"departments", departments}};
}

// Creates or fully replaces one account and returns true when it was created. The input's shape is
// checked first, then the password is hashed, and only then does the transaction start; everything
// after that compares with stored rows and writes. Fields other than the password and e-mail are
// taken as the complete new state, so an empty list clears what was stored.
Result<bool> save_account(db::Connection& conn, const Session& session, const AccountInput& in) {
  if (!holds_system(session)) return fail(std::string(kNeedAdmin));
  VEKO_TRY_ASSIGN(std::string username, check_login_name(in.username));
  const bool bound = in.type == "employee" || in.type == "manager";
  // The type decides which other fields may be filled in and is not itself written to the account
  // row. The three unbound types are treated alike; "employee" needs a person and allows no
  // included people or departments; "manager" needs a person who is not in the included list.
  if (in.type == "general" || in.type == "admin" || in.type == "viewer") {
    if (in.person_user_no || !in.included.empty() || !in.departments.empty())
      return fail("一般帳號不可綁定員工或主管範圍");
  } else if (in.type == "employee") {
    if (!in.included.empty() || !in.departments.empty()) return fail("員工自助帳號不可設定主管範圍");
    if (!in.person_user_no) return fail("員工自助帳號請選擇一位在職人員");
  } else if (in.type == "manager") {
    if (!in.person_user_no) return fail("主管帳號請綁定主管本人");
    if (std::find(in.included.begin(), in.included.end(), *in.person_user_no) != in.included.end())
      return fail("主管不可把自己列入覆核範圍");
  } else {
    return fail("帳號類型無效");
  }
  // Repeats are merged before counting, so {4,4} passes as group 4 while {4,5} is refused.
  const auto groups = sorted_unique(in.groups);
  if (groups.size() > 1) return fail("一個帳號只能屬於一個群組");

  const bool is_new = !in.id;
  const bool own = in.id && *in.id == session.id;
  std::optional<std::string> new_hash;
  // For an existing account an empty password means keeping the stored hash. A new account always
  // goes through hash_password, and a failure there returns, so new_hash is certain to be set when
  // the INSERT dereferences it.
  if (is_new || !in.password.empty()) {
    VEKO_TRY_ASSIGN(new_hash, hash_password(in.password));
  }
  // The current password of one's own account is checked before the write lock;
  // the transaction then refuses when the stored hash moved meanwhile.
  std::optional<std::string> checked_hash;
  if (own && new_hash) {
    VEKO_TRY_ASSIGN(checked_hash, conn.query_optional<std::string>(
                                      "SELECT password_hash FROM auth_accounts WHERE id=?1", *in.id));
    if (!checked_hash || !verify_password(in.current_password, checked_hash))
      return fail("修改自己的登入密碼需驗證目前密碼");
  }

  // An immediate transaction takes SQLite's write lock at once. From here on no other connection
  // can change the rows between a check and the write that relies on it.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::vector<std::string> group_names;
  bool needs_email = false;
  if (!groups.empty()) {
    VEKO_TRY_ASSIGN(auto gname, group_name(conn, groups[0]));
    if (!gname) return fail("選取的群組已不存在，請重新整理");
    group_names.push_back(*gname);
    VEKO_TRY_ASSIGN(needs_email, group_needs_email(conn, groups[0]));
  }
  std::string email;
  // An absent e-mail field keeps the stored address of an existing account, and a new account then
  // starts with an empty one.
  if (in.email) {
    VEKO_TRY_ASSIGN(email, normalize_email(*in.email));
  } else if (in.id) {
    VEKO_TRY_ASSIGN(auto stored, conn.query_optional<std::string>(
                                     "SELECT email FROM auth_accounts WHERE id=?1", *in.id));
    email = stored.value_or("");
  }
  // The username goes into this check together with the address, so what counts is the contact
  // address derived from both, not the e-mail column alone.
  if (needs_email && !account_contact_email(username, email))
    return fail("這個群組需要 Email（外網登入驗證碼、忘記密碼都寄到這裡），請填 Email");
  // The type checks above refused bound types without a person, so the dereference is valid. An
  // unknown person yields an empty optional, which also differs from "active" and is refused.
  if (bound) {
    VEKO_TRY_ASSIGN(auto status, conn.query_optional<std::string>(
                                     "SELECT employment_status FROM users WHERE user_no=?1",
                                     static_cast<std::int64_t>(*in.person_user_no)));
    if (status != "active") return fail("只能綁定在職人員");
  }
  // Repeats in the included list are refused, not merged: {5,5} shrinks to one entry against two
  // given. Repeats in the excluded list are quietly merged further down.
  if (sorted_unique(in.included).size() != in.included.size()) return fail("主管範圍有重複人員");

  std::int64_t account_id = 0;
  if (in.id) {
    account_id = *in.id;
    std::string stored_name, stored_hash;
    {
      VEKO_TRY_ASSIGN(auto st,
                      conn.prepare("SELECT username,password_hash FROM auth_accounts WHERE id=?1"));
      st.bind_all(account_id);
      VEKO_TRY_ASSIGN(bool found, st.step());
      if (!found) return fail("帳號已不存在，請重新整理");
      stored_name = st.text(0);
      stored_hash = st.text(1);
    }
    if (stored_name != username) return fail("既有登入帳號不可重新命名");
    if (checked_hash && *checked_hash != stored_hash) return fail("修改自己的登入密碼需驗證目前密碼");
    // A password set for someone else forces a change at the next sign-in. One's own new password,
    // or no new password, leaves that mark as it was. Every save clears disabled_reason.
    VEKO_TRY(conn.execute(
        "UPDATE auth_accounts SET enabled=?1,disabled_reason=NULL,password_hash=?2,"
        "must_change_password=CASE WHEN ?3 THEN 1 ELSE must_change_password END,email=?4 "
        "WHERE id=?5",
        in.enabled, new_hash.value_or(stored_hash), new_hash.has_value() && !own, email,
        account_id));
    // Each edit of an existing account ends its sign-ins, even when neither password nor enabled
    // state changed, and also when the account is one's own.
    VEKO_TRY(end_sign_ins(conn, account_id));
  } else {
    VEKO_TRY_ASSIGN(bool taken, username_taken(conn, username, std::nullopt));
    if (taken) return fail("帳號已存在");
    // The role written here is provisional: finish_change recomputes roles after the person,
    // approval and group rows are in place.
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_accounts(username,password_hash,role,enabled,must_change_password,email) "
        "VALUES(?1,?2,'viewer',?3,1,?4)",
        username, *new_hash, in.enabled, email));
    // Must be read before the next INSERT on this connection, which would replace the value.
    account_id = conn.last_insert_rowid();
  }

  // The previous person has to be remembered before the link is deleted; the override clean-up
  // further down needs it.
  VEKO_TRY_ASSIGN(auto former, conn.query_optional<std::int64_t>(
                                   "SELECT user_no FROM auth_account_people WHERE account_id=?1",
                                   account_id));
  VEKO_TRY(conn.execute("DELETE FROM auth_account_people WHERE account_id=?1", account_id));
  std::optional<std::int64_t> person;
  if (bound) {
    person = static_cast<std::int64_t>(*in.person_user_no);
    // The link row carries a person_id, so the identity is created first and the current one, not
    // retired, is then looked up.
    VEKO_TRY(db::create_person_identity(conn, *person));
    VEKO_TRY_ASSIGN(auto identity, conn.query_optional<std::int64_t>(
                                       "SELECT id FROM person_identity WHERE user_no=?1 "
                                       "AND retired_at IS NULL",
                                       *person));
    if (!identity) return fail("找不到人員身分，請重新整理");
    // The account's own old link is already gone at this point, so saving with the same person
    // does not collide with itself; a hit means another account holds the person.
    VEKO_TRY_ASSIGN(bool linked, conn.query_value<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM auth_account_people WHERE user_no=?1)",
                                     *person));
    if (linked) return fail("這位人員已綁定其他登入帳號");
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(?1,?2,?3)", account_id,
        *person, *identity));
  }

  // Departments are only verified, not stored: the bound person must already be the manager or a
  // co-approver of each one. They reach the audit text, but changing who leads a department is
  // done elsewhere.
  for (std::int64_t d : in.departments) {
    VEKO_TRY_ASSIGN(bool leads,
                    conn.query_value<bool>(
                        "SELECT EXISTS(SELECT 1 FROM hr_departments WHERE id=?1 AND manager_user_no=?2) "
                        "OR EXISTS(SELECT 1 FROM hr_department_approvers WHERE department_id=?1 "
                        "AND user_no=?2)",
                        d, person));
    if (!person || !leads)
      return fail("負責部門請到「人員 → 部門與職務」設定部門主管或共同審核人");
  }
  // The type checks already refuse included people for unbound accounts, but not excluded ones;
  // those are caught here.
  if (!bound && (!in.included.empty() || !in.excluded.empty()))
    return fail("負責人員的帳號必須綁定主管本人");
  if (person && std::find(in.included.begin(), in.included.end(), *person) != in.included.end())
    return fail("主管不可把自己列入覆核範圍");
  // A person on both lists would have contradictory rows, so the save is refused instead of
  // letting one side win.
  for (std::int64_t u : in.included)
    if (std::find(in.excluded.begin(), in.excluded.end(), u) != in.excluded.end())
      return fail("同一位人員不能同時加入與排除");
  // An included person may be "active" or "leave_pending", which is wider than the bound person,
  // who must be exactly "active". A NULL or empty person_kind counts as staff.
  for (std::int64_t u : in.included) {
    VEKO_TRY_ASSIGN(bool staff, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                    "COALESCE(NULLIF(person_kind,''),'staff')='staff' AND "
                                    "employment_status IN ('active','leave_pending'))",
                                    u));
    if (!staff) return fail("負責範圍只能包含在職人員");
  }
  // The stored lists are replaced completely, so people missing from the input leave the account's
  // scope.
  VEKO_TRY(conn.execute("DELETE FROM approval_people WHERE account_id=?1", account_id));
  for (std::int64_t u : in.included)
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO approval_people(account_id,user_no,mode) VALUES(?1,?2,'include')",
        account_id, u));
  for (std::int64_t u : sorted_unique(in.excluded))
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO approval_people(account_id,user_no,mode) VALUES(?1,?2,'exclude')",
        account_id, u));

  // When the account moves from person 12 to person 15, or is unbound, the override that belonged
  // to person 12 is removed. Comparing optionals makes "no person now" count as a change.
  if (former && former != person)
    VEKO_TRY(conn.execute("DELETE FROM approval_overrides WHERE user_no=?1", *former));
  if (person) {
    if (in.approver_override) {
      // The named approver must exist, be enabled and differ from this account. The account row
      // was already written above, so its id is known even when it is new.
      VEKO_TRY_ASSIGN(bool usable, conn.query_value<bool>(
                                       "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE id=?1 "
                                       "AND enabled=1 AND id<>?2)",
                                       *in.approver_override, account_id));
      if (!usable) return fail("指定的審核人帳號不存在、已停用，或就是本人");
      VEKO_TRY(conn.execute(
          "INSERT OR REPLACE INTO approval_overrides(user_no,account_id) VALUES(?1,?2)", *person,
          *in.approver_override));
    } else {
      // For a bound person, leaving the override out removes a stored one.
      VEKO_TRY(conn.execute("DELETE FROM approval_overrides WHERE user_no=?1", *person));
    }
  }

  // Membership is replaced, and an empty group list leaves the account in no group. This must come
  // before finish_change, whose role computation and administrator guard depend on it.
  VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE account_id=?1", account_id));
  if (!groups.empty())
    VEKO_TRY(conn.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                          account_id, groups[0]));
  VEKO_TRY(finish_change(
      conn, tx, session, "account_save",
      fmt::format("{};person={};departments={};team={};exclude={};groups={}", username,
                  person ? std::to_string(*person) : std::string("none"), join_ints(in.departments),
                  join_ints(in.included), join_ints(in.excluded), fmt::join(group_names, ","))));
  return is_new;
}

// Applies one action to up to 500 accounts as a unit: a missing account or any other error returns
// before the commit, so none of them is changed. On success the result is the message to show.
Result<std::string> batch_update_accounts(db::Connection& conn, const Session& session,
                                          std::string_view action,
                                          const std::vector<std::int64_t>& ids,
                                          std::optional<std::int64_t> group_id) {
  if (!holds_system(session)) return fail(std::string(kNeedAdmin));
  if (ids.empty() || ids.size() > 500) return fail("請選擇 1～500 個帳號");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  const bool moves = action == "add_group" || action == "remove_group";
  std::string gname;
  if (moves) {
    if (!group_id) return fail("請選擇群組");
    VEKO_TRY_ASSIGN(auto name, group_name(conn, *group_id));
    if (!name) return fail(std::string(kGroupGone));
    gname = *name;
  } else if (action != "enable" && action != "disable") {
    return fail("未知的批次操作");
  }
  // All names are read before the first write, which proves that each id exists. They keep the
  // order of ids, so usernames[i] belongs to ids[i] in the e-mail check below.
  std::vector<std::string> usernames;
  for (std::int64_t id : ids) {
    VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>(
                                   "SELECT username FROM auth_accounts WHERE id=?1", id));
    if (!name) return fail("選取的帳號已不存在，請重新整理");
    usernames.push_back(*name);
  }
  if (action == "add_group") {
    VEKO_TRY_ASSIGN(bool needs, group_needs_email(conn, *group_id));
    if (needs) {
      // Gathers every account without a contact address, so the message can name them all at once
      // instead of stopping at the first.
      std::vector<std::string> lacking;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        VEKO_TRY_ASSIGN(auto email, conn.query_value<std::string>(
                                        "SELECT email FROM auth_accounts WHERE id=?1", ids[i]));
        if (!account_contact_email(usernames[i], email)) lacking.push_back(usernames[i]);
      }
      if (!lacking.empty())
        return fail(fmt::format("「{}」需要 Email，這些帳號還沒有 Email，先補上再移：{}", gname,
                                fmt::join(lacking, "、")));
    }
  }
  for (std::int64_t id : ids) {
    // Adding is really a move: the old membership is deleted first, because an account belongs to
    // one group at most. An account in group 4 that is added to group 9 ends up in 9 alone.
    if (action == "add_group") {
      VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE account_id=?1", id));
      VEKO_TRY(conn.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", id,
                            *group_id));
    } else if (action == "remove_group") {
      // The group id is part of the condition, so an account that sits in another group keeps that
      // membership.
      VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE account_id=?1 AND group_id=?2",
                            id, *group_id));
    } else {
      const bool enable = action == "enable";
      // Clears disabled_reason in both directions. Only disabling ends the sign-ins; enabling
      // leaves sessions and subscriptions untouched.
      VEKO_TRY(conn.execute("UPDATE auth_accounts SET enabled=?1,disabled_reason=NULL WHERE id=?2",
                            enable, id));
      if (!enable) VEKO_TRY(end_sign_ins(conn, id));
    }
  }
  // The administrator guard runs once, after the whole batch, so it judges the combined effect of
  // the changes and not each account in turn.
  VEKO_TRY(finish_change(conn, tx, session, "account_batch",
                         fmt::format("action={};group={};accounts={}", action, gname,
                                     fmt::join(usernames, ","))));
  if (action == "add_group") return fmt::format("已將 {} 個帳號移到「{}」", ids.size(), gname);
  if (action == "remove_group") return fmt::format("已將 {} 個帳號移出「{}」", ids.size(), gname);
  if (action == "disable") return fmt::format("已停用 {} 個帳號，其登入已撤銷", ids.size());
  return fmt::format("已啟用 {} 個帳號", ids.size());
}

// Creates one login per staff member, using the trimmed employee number as the username. An empty
// user_nos means all current staff. People who cannot get an account are reported with a reason,
// not treated as an error. The initial passwords are returned in the result in plain form, while
// the table receives only their hashes.
Result<json> create_logins_for_people(db::Connection& conn, const Session& session,
                                      const std::vector<std::int64_t>& user_nos) {
  if (!holds_system(session)) return fail("只有系統管理者能批次建立帳號");
  struct Staff {
    std::int64_t user_no;
    std::string name, emp_id;
    bool has_login;
  };
  std::vector<Staff> staff;
  {
    // A snapshot taken before the write lock. It chooses the candidates, and the later loop checks
    // each of them again.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare("SELECT u.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),"
                     "EXISTS(SELECT 1 FROM auth_account_people p WHERE p.user_no=u.user_no) "
                     "FROM users u WHERE u.employment_status IN ('active','leave_pending') AND "
                     "COALESCE(NULLIF(u.person_kind,''),'staff')='staff' ORDER BY u.user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      staff.push_back({r.int64(0), r.text(1), r.text(2), r.int64(3) != 0});
    }));
  }
  // The set merges repeated numbers, so a person asked for twice is handled or reported once.
  const std::set<std::int64_t> wanted(user_nos.begin(), user_nos.end());
  json skipped = json::array();
  // Numbers that were asked for but are not current staff never enter the main loop, so they are
  // reported here; no staff row was read for them, hence the empty name.
  std::set<std::int64_t> listed;
  for (const auto& s : staff) listed.insert(s.user_no);
  for (std::int64_t u : wanted)
    if (!listed.contains(u)) skipped.push_back({{"user_no", u}, {"name", ""}, {"reason", "不是在職員工"}});

  struct Candidate {
    // Points into the staff vector, which must therefore not grow or be reordered once candidates
    // exist.
    const Staff* person;
    std::string username, password, hash;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> numbers_seen;
  auto skip = [&](const Staff& s, std::string_view reason) {
    skipped.push_back(
        {{"user_no", s.user_no}, {"name", s.name}, {"emp_id", s.emp_id}, {"reason", reason}});
  };
  // The first matching reason wins, so each person is reported at most once here. Since staff are
  // in user_no order, two people sharing number "A01" leave the lower user_no as candidate and the
  // other skipped. Numbers differing only in letter case pass here and are caught by
  // username_taken after the first is inserted.
  for (const auto& s : staff) {
    if (!wanted.empty() && !wanted.contains(s.user_no)) continue;
    const std::string number(trim_unicode(s.emp_id));
    if (s.has_login) {
      skip(s, "已有登入帳號");
    } else if (number.empty()) {
      skip(s, "沒有工號");
    } else if (!check_login_name(number)) {
      skip(s, "工號不能當登入帳號（只能英數字與 . _ - @ +）");
    } else if (!numbers_seen.insert(number).second) {
      skip(s, "工號和別人重複");
    } else {
      VEKO_TRY_ASSIGN(std::string password, random_initial_password());
      candidates.push_back({&s, number, std::move(password), {}});
    }
  }
  // Hashing is the slow part: all of it before the write lock.
  for (auto& c : candidates) {
    VEKO_TRY_ASSIGN(c.hash, hash_password(c.password));
  }

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  json created = json::array();
  for (const auto& c : candidates) {
    const Staff& s = *c.person;
    // Hashing ran without the lock, so the person may meanwhile have left or received a login.
    // Such a person is skipped and the rest of the batch goes on.
    VEKO_TRY_ASSIGN(bool still, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND "
                                    "employment_status IN ('active','leave_pending')) AND NOT "
                                    "EXISTS(SELECT 1 FROM auth_account_people WHERE user_no=?1)",
                                    s.user_no));
    if (!still) {
      skip(s, "已有登入帳號或已離職");
      continue;
    }
    VEKO_TRY_ASSIGN(bool taken, username_taken(conn, c.username, std::nullopt));
    if (taken) {
      skip(s, "這個帳號名稱已被其他帳號使用");
      continue;
    }
    VEKO_TRY(db::create_person_identity(conn, s.user_no));
    VEKO_TRY_ASSIGN(auto identity, conn.query_optional<std::int64_t>(
                                       "SELECT id FROM person_identity WHERE user_no=?1 "
                                       "AND retired_at IS NULL",
                                       s.user_no));
    // Unlike the skips above, a missing identity ends the whole batch before the commit, so no
    // account is kept.
    if (!identity) return fail("找不到人員身分，請重新整理");
    // The account starts enabled, with a forced password change, no e-mail address and no group.
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_accounts(username,password_hash,role,enabled,must_change_password,email) "
        "VALUES(?1,?2,'viewer',1,1,'')",
        c.username, c.hash));
    // Read straight after the account INSERT, because the link INSERT that follows changes the
    // connection's last row id.
    const std::int64_t id = conn.last_insert_rowid();
    VEKO_TRY(conn.execute(
        "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(?1,?2,?3)", id,
        s.user_no, *identity));
    created.push_back({{"user_no", s.user_no},
                       {"name", s.name},
                       {"emp_id", s.emp_id},
                       {"username", c.username},
                       {"password", c.password}});
  }
  // The batch writes its audit row and commits directly, without finish_change. The audit text
  // holds only the two counts, so no password or name enters it.
  VEKO_TRY(write_audit(conn, session.id, "person_login_batch_create",
                       fmt::format("created={};skipped={}", created.size(), skipped.size()), "ok"));
  VEKO_TRY(tx.commit());
  const std::string msg =
      fmt::format("已建立 {} 個帳號，略過 {} 人", created.size(), skipped.size());
  return json{{"ok", true}, {"created", created}, {"skipped", skipped}, {"msg", msg}};
}

}  // namespace veko::auth
