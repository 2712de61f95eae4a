/*
 * Tests the decision whether an account may call a given method and path. Small builders make the
 * typical accounts, and one large table sends them through path_allowed, which weighs role,
 * permissions, denied items and the personal flags together. Further tests look at the pieces:
 * when denied items close a path, which self-service key applies to a request, and the rules for
 * permission and item names. All of it works on plain values without a database, so rows are
 * independent of each other.
 */
#include "auth/path_rights.h"

#include <gtest/gtest.h>

#include "auth/permissions.h"

namespace veko::auth {
namespace {

// These builders fill AccountRights by position. manager_only sets the first of the three flags
// and employee the third, so swapping those fields in the struct would still compile and quietly
// exchange the two roles.
AccountRights admin() {
  return {"admin",
          {"attendance", "devices", "members", "payroll", "people", "remote", "roveva", "system"},
          {},
          false,
          false,
          false};
}
AccountRights with(std::vector<std::string> perms, std::vector<std::string> denied = {}) {
  // Has to be read before perms is moved into the result; afterwards the vector could be empty and
  // "system" would no longer be found.
  bool sys = contains(perms, "system");
  return {sys ? "admin" : "viewer", std::move(perms), std::move(denied), false, false, false};
}
AccountRights employee() {
  return {"viewer", {}, {}, false, false, true};
}
AccountRights manager_only() {
  return {"viewer", {}, {}, true, false, false};
}
AccountRights no_functions() {
  return {"viewer", {}, {}, false, false, false};
}
// Built on the full administrator, so the refusals in the table show that the pending password
// change outweighs every permission.
AccountRights must_change() {
  auto r = admin();
  r.must_change_password = true;
  return r;
}
// Differs from no_functions in the role text alone; the table expects it to read its preferences
// but not the user list.
AccountRights restricted() {
  return {"restricted", {}, {}, false, false, false};
}

// One decision to check. `who` is just a label for the failure message, while `target` is the path
// as requested, query string included.
struct Case {
  const char* who;
  AccountRights rights;
  const char* method;
  const char* target;
  bool allowed;
};

// Paths are closed unless a rule opens them: even the administrator is refused an unknown path,
// and DELETE on a path that GET may read. Some paths need more than one area, such as
// /api/legacy/folder/apply, which "people" alone does not open but "attendance" with "people"
// does. Reading and writing can also differ: "roveva" may list devices, yet saving one takes
// "devices".
TEST(PathRights, DecisionsByRole) {
  // Denied items narrow what the areas open, and holding "system" does not lift them: with
  // log.export denied, roveva plus system is still refused the export settings. An item takes away
  // just the requests it covers, so denying people.list stops the saving of a user but leaves GET
  // /api/users and logout open.
  const Case cases[] = {
      // Accounts that must change their password are confined to the basics.
      {"must_change", must_change(), "GET", "/api/auth/me", true},
      {"must_change", must_change(), "POST", "/api/auth/password/change", true},
      {"must_change", must_change(), "POST", "/api/auth/logout", true},
      {"must_change", must_change(), "GET", "/api/overview", false},
      {"must_change", must_change(), "POST", "/api/auth/my-email", false},
      // The administrator reaches every area.
      {"admin", admin(), "GET", "/api/auth/audit", true},
      {"admin", admin(), "POST", "/api/auth/audit/retention", true},
      {"admin", admin(), "POST", "/api/payroll/calculate", true},
      {"admin", admin(), "POST", "/api/members/settings/save", true},
      {"admin", admin(), "GET", "/api/nonexistent", false},
      {"admin", admin(), "DELETE", "/api/auth/audit", false},
      // Employee: linked person, no area.
      {"employee", employee(), "POST", "/api/self/punch", true},
      {"employee", employee(), "GET", "/api/self/payslips", true},
      {"employee", employee(), "GET", "/api/overview", true},
      {"employee", employee(), "GET", "/api/users", false},
      {"employee", employee(), "POST", "/api/auth/logout", true},
      {"employee", employee(), "POST", "/api/user/save", false},
      {"employee", employee(), "GET", "/api/roveva/log", true},
      // Manager without person or area: team views only.
      {"manager", manager_only(), "GET", "/api/attendance/manager/day", true},
      {"manager", manager_only(), "GET", "/api/attendance/self", false},
      {"manager", manager_only(), "POST", "/api/attendance/manager/review", true},
      {"manager", manager_only(), "POST", "/api/attendance/leave/create", false},
      // Area holders.
      {"people", with({"people"}), "POST", "/api/user/save", true},
      {"people", with({"people"}), "GET", "/api/members", true},
      {"people", with({"people"}), "GET", "/api/auth/audit", false},
      {"people", with({"people"}), "POST", "/api/legacy/folder/apply", false},
      {"people+att", with({"attendance", "people"}), "POST", "/api/legacy/folder/apply", true},
      {"roveva", with({"roveva"}), "GET", "/api/devices", true},
      {"roveva", with({"roveva"}), "POST", "/api/device/save", false},
      {"devices", with({"devices"}), "POST", "/api/device/save", true},
      {"remote", with({"remote"}), "POST", "/api/door/open", true},
      {"members", with({"members"}), "POST", "/api/members/issue", true},
      {"members", with({"members"}), "POST", "/api/members/settings/save", false},
      // Denied items take single pages away.
      {"people-list", with({"people"}, {"people.list"}), "POST", "/api/user/save", false},
      {"people-list", with({"people"}, {"people.list"}), "GET", "/api/users", true},
      {"people-list", with({"people"}, {"people.list"}), "POST", "/api/auth/logout", true},
      {"roveva-export", with({"roveva"}, {"log.export"}), "GET", "/api/punch-export/settings",
       false},
      {"sys+roveva-export", with({"roveva", "system"}, {"log.export"}), "GET",
       "/api/punch-export/settings", false},
      {"sys-accounts", with({"system"}, {"system.accounts"}), "GET", "/api/auth/accounts", false},
      {"sys-accounts", with({"system"}, {"system.accounts"}), "GET", "/api/auth/audit", true},
      // An account without any function keeps only the basics.
      {"none", no_functions(), "GET", "/", true},
      {"none", no_functions(), "GET", "/api/auth/me", true},
      {"none", no_functions(), "POST", "/api/auth/logout", true},
      {"none", no_functions(), "POST", "/api/auth/my-email", true},
      {"none", no_functions(), "GET", "/api/users", false},
      {"none", no_functions(), "GET", "/api/events", false},
      {"none", no_functions(), "GET", "/api/devices", false},
      {"none", no_functions(), "GET", "/api/roveva/log", false},
      {"none", no_functions(), "GET", "/api/people/photos", false},
      {"restricted", restricted(), "GET", "/api/prefs", true},
      {"restricted", restricted(), "GET", "/api/users", false},
      // The query string never changes a decision.
      {"employee", employee(), "GET", "/api/overview?compact=1", true},
      {"people", with({"people"}), "GET", "/api/users?x=/api/auth/audit", true},
      {"none", no_functions(), "GET", "/api/auth/me?x=1", true},
  };
  // Rows carry no number, so account, method and target are printed to find the failing one.
  for (const auto& c : cases)
    EXPECT_EQ(path_allowed(c.rights, c.method, c.target), c.allowed)
        << c.who << " " << c.method << " " << c.target;
}

TEST(PathRights, DeniedItemsCountOnlyWhenEveryApplyingItemIsDenied) {
  // /api/user/copy-range is covered by people.list and roveva.groups.
  EXPECT_FALSE(denied_by_items(with({"people", "roveva"}, {"people.list"}), Method::post,
                               "/api/user/copy-range"));
  // Both covering items are denied and both areas are held, so nothing is left to open the path.
  // In the case above, roveva.groups was still open and that was enough.
  EXPECT_TRUE(denied_by_items(with({"people", "roveva"}, {"people.list", "roveva.groups"}),
                              Method::post, "/api/user/copy-range"));
  // roveva.groups does not apply to an account without roveva.
  EXPECT_TRUE(
      denied_by_items(with({"people"}, {"people.list"}), Method::post, "/api/user/copy-range"));
  // With an empty denied list the answer is false, whether or not an item covers the path.
  EXPECT_FALSE(denied_by_items(with({"people"}), Method::post, "/api/user/save"));
}

TEST(PathRights, SelfServiceGateKeys) {
  // The key names the self-service switch a request depends on; nullopt means that no switch
  // applies, not that the request is refused. Punching has none, although it is a self-service
  // path.
  struct G {
    AccountRights r;
    const char* method;
    const char* target;
    std::optional<std::string_view> key;
  } cases[] = {
      {employee(), "POST", "/api/attendance/leave/create", "leave"},
      {employee(), "POST", "/api/attendance/overtime/create", "overtime"},
      {employee(), "GET", "/api/attendance/self/month?m=2026-01", "view"},
      {employee(), "GET", "/api/roveva/log", "log"},
      {employee(), "GET", "/api/self/card-qr", "card_qr"},
      {employee(), "POST", "/api/self/punch", std::nullopt},
      {[] {
         // The same employee with the attendance area added. The request that gave "leave" in the
         // first row now gives no key, since the area opens it without self-service.
         auto r = employee();
         r.permissions = {"attendance"};
         return r;
       }(),
       "POST", "/api/attendance/leave/create", std::nullopt},
      {manager_only(), "POST", "/api/attendance/leave/create", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(self_service_gate_key(c.r, c.method, c.target), c.key) << c.target;
}

TEST(Permissions, VocabularyRules) {
  // One permission that needs an email is enough: "remote" asks for it here, while "attendance"
  // does not, as the next line shows.
  EXPECT_TRUE(permissions_need_email({"attendance", "remote"}));
  EXPECT_FALSE(permissions_need_email({"attendance", "payroll", "members"}));
  // Empty parts and duplicates are dropped and the rest is sorted, so five comma-separated parts
  // become three entries.
  EXPECT_EQ(split_sorted_list("roveva,attendance,,devices,attendance"),
            (std::vector<std::string>{"attendance", "devices", "roveva"}));
  EXPECT_TRUE(split_sorted_list("").empty());
  // Known items of an area the account does not hold are dropped without an error: system.audit
  // goes because "system" is missing. The log items belong to "roveva" despite their prefix. The
  // result is not sorted by text, as people.list stays ahead of log.all.
  auto kept = accepted_denied_items({"people.list", "system.audit", "log.all", "log.export"},
                                    {"people", "roveva"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"people.list", "log.all", "log.export"}));
  // Unlike an item of a missing area, an unknown name fails the whole call.
  auto bad = accepted_denied_items({"people.everything"}, {"people"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "權限設定包含無效項目");
  // Pins the size of the item table, so adding or removing an item means changing this number too.
  EXPECT_EQ(denied_item_table().size(), 30u);
}

}  // namespace
}  // namespace veko::auth
