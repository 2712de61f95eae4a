// The approver rule asked of the database for one person, as filing and
// signing need it; the graph answers the same from memory.
#include <algorithm>
#include <set>

#include "attendance_requests/approver_graph.h"

namespace veko::requests {
namespace {

// Must equal the limit of the same name in approver_graph.cpp; otherwise the two versions of the
// rule would differ for departments nested more deeply.
constexpr std::size_t kMaxChain = 10;

// Enabled and not linked to the person.
constexpr std::string_view kEligible =
    "a.enabled=1 AND NOT EXISTS(SELECT 1 FROM auth_account_people lp WHERE lp.account_id=a.id AND lp.user_no=?1)";

// Runs one query per level, nearest department first, and stops at a repeated id so that a parent
// loop ends.
Result<std::vector<std::int64_t>> department_chain(db::Connection& conn, std::int64_t user_no) {
  std::vector<std::int64_t> chain;
  VEKO_TRY_ASSIGN(auto first, conn.query_optional<std::int64_t>(
                                  "SELECT h.department_id FROM person_identity i JOIN hr_person_assignments h ON "
                                  "h.person_id=i.id WHERE i.user_no=?1 AND i.retired_at IS NULL AND "
                                  "h.department_id IS NOT NULL",
                                  user_no));
  for (std::optional<std::int64_t> d = first; d && chain.size() < kMaxChain;) {
    if (std::find(chain.begin(), chain.end(), *d) != chain.end()) break;
    chain.push_back(*d);
    VEKO_TRY_ASSIGN(auto parent, conn.query_optional<std::optional<std::int64_t>>(
                                     "SELECT parent_id FROM hr_departments WHERE id=?1", *d));
    // The outer optional is empty when the department has no row, the inner one when its parent is
    // NULL; both end the walk.
    d = parent ? *parent : std::nullopt;
  }
  return chain;
}

// Members who cannot approve are kept as well, because the caller needs their user numbers to see
// whether the person belongs to the department.
struct Member {
  std::int64_t user_no = 0;
  std::optional<std::int64_t> account;
  bool usable = false;  // present, enabled, not the person's own, not excluded
};

// ?1 is the person asking and ?2 the department. UNION merges a manager who is also a listed
// approver. The left joins keep members without an account; for them the a.id test makes the third
// column 0, so usable implies that account is set.
Result<std::vector<Member>> department_members(db::Connection& conn, std::int64_t department, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT m.user_no,a.id,a.id IS NOT NULL AND a.enabled=1 AND m.user_no<>?1 AND NOT "
                               "EXISTS(SELECT 1 FROM approval_people x WHERE x.account_id=a.id AND x.user_no=?1 AND "
                               "x.mode='exclude') FROM (SELECT manager_user_no AS user_no FROM hr_departments WHERE "
                               "id=?2 AND manager_user_no IS NOT NULL UNION SELECT user_no FROM "
                               "hr_department_approvers WHERE department_id=?2) m LEFT JOIN auth_account_people lp ON "
                               "lp.user_no=m.user_no LEFT JOIN auth_accounts a ON a.id=lp.account_id ORDER BY a.id"));
  st.bind_all(user_no, department);
  std::vector<Member> members;
  VEKO_TRY(st.each_row(
      [&](db::Statement& r) { members.push_back(Member{r.int64(0), r.opt_int64(1), r.int64(2) != 0}); }));
  return members;
}

}  // namespace

// Follows the same steps as ApproverGraph::approvers_of: override, included accounts, then the
// nearest department above the person's own highest one. A change to either must be made in both.
// The result is ascending and without duplicates, and is empty when nobody qualifies.
Result<std::vector<std::int64_t>> approvers_for_person(db::Connection& conn, std::int64_t user_no) {
  // kEligible refers to the alias a and to ?1, so a query that appends it must name auth_accounts
  // a and bind the person first. An ineligible override yields no row and the rule continues
  // below.
  VEKO_TRY_ASSIGN(auto override_account,
                  conn.query_optional<std::int64_t>(
                      std::string("SELECT a.id FROM approval_overrides o JOIN auth_accounts a ON a.id=o.account_id "
                                  "WHERE o.user_no=?1 AND ") + std::string(kEligible),
                      user_no));
  if (override_account) return std::vector<std::int64_t>{*override_account};

  std::set<std::int64_t> result;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(std::string("SELECT a.id FROM approval_people ap JOIN auth_accounts a ON "
                                                      "a.id=ap.account_id WHERE ap.user_no=?1 AND ap.mode='include' "
                                                      "AND ") + std::string(kEligible) + " ORDER BY a.id"));
    st.bind_all(user_no);
    VEKO_TRY(st.each_row([&](db::Statement& r) { result.insert(r.int64(0)); }));
  }
  VEKO_TRY_ASSIGN(auto chain, department_chain(conn, user_no));
  std::vector<std::vector<Member>> members;
  std::size_t first = 0;
  // All levels are read before any is chosen, since membership in a higher department rules out
  // those beneath it. If the person is found at index 0 and index 2, first ends as 3.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    VEKO_TRY_ASSIGN(auto m, department_members(conn, chain[i], user_no));
    if (std::any_of(m.begin(), m.end(), [&](const Member& x) { return x.user_no == user_no; })) first = i + 1;
    members.push_back(std::move(m));
  }
  for (std::size_t i = first; i < members.size(); ++i) {
    std::set<std::int64_t> found;
    for (const auto& m : members[i])
      if (m.usable) found.insert(*m.account);
    // A department without a usable member is passed over in favour of its parent; the first one
    // that has any ends the search.
    if (!found.empty()) {
      result.insert(found.begin(), found.end());
      break;
    }
  }
  return std::vector<std::int64_t>(result.begin(), result.end());
}

}  // namespace veko::requests
