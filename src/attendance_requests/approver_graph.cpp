#include "attendance_requests/approver_graph.h"

#include <algorithm>

namespace veko::requests {
namespace {

constexpr std::size_t kMaxChain = 10;

}  // namespace

std::vector<std::int64_t> ApproverGraph::approvers_of(std::int64_t p) const {
  auto eligible = [&](std::int64_t account) {
    auto it = accounts.find(account);
    return it != accounts.end() && it->second.enabled && it->second.user_no != p;
  };
  if (auto o = overrides.find(p); o != overrides.end() && eligible(o->second)) return {o->second};

  std::set<std::int64_t> result;
  if (auto inc = included.find(p); inc != included.end())
    for (std::int64_t a : inc->second)
      if (eligible(a)) result.insert(a);

  auto dep = current_department.find(p);
  if (dep == current_department.end()) return {result.begin(), result.end()};
  std::vector<std::int64_t> chain;
  for (std::optional<std::int64_t> d = dep->second; d && chain.size() < kMaxChain;) {
    if (std::find(chain.begin(), chain.end(), *d) != chain.end()) break;
    chain.push_back(*d);
    auto it = departments.find(*d);
    if (it == departments.end()) break;
    d = it->second.parent_id;
  }
  auto members = [&](std::int64_t d) {
    std::vector<std::int64_t> people;
    if (auto it = departments.find(d); it != departments.end() && it->second.manager_user_no)
      people.push_back(*it->second.manager_user_no);
    if (auto it = department_approvers.find(d); it != department_approvers.end())
      people.insert(people.end(), it->second.begin(), it->second.end());
    return people;
  };
  // Only the departments above the highest one the person belongs to count.
  std::size_t first = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto m = members(chain[i]);
    if (std::find(m.begin(), m.end(), p) != m.end()) first = i + 1;
  }
  for (std::size_t i = first; i < chain.size(); ++i) {
    std::set<std::int64_t> found;
    for (std::int64_t person : members(chain[i])) {
      auto acc = accounts_of_person.find(person);
      if (acc == accounts_of_person.end()) continue;
      for (std::int64_t a : acc->second)
        if (eligible(a) && !excluded.contains({a, p})) found.insert(a);
    }
    if (!found.empty()) {
      result.insert(found.begin(), found.end());
      break;
    }
  }
  return {result.begin(), result.end()};
}

Result<ApproverGraph> approver_graph(db::Connection& conn) {
  ApproverGraph g;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.enabled,p.user_no FROM auth_accounts a "
                                          "LEFT JOIN auth_account_people p ON p.account_id=a.id "
                                          "ORDER BY a.id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      ApproverGraph::Account a{r.int64(1) == 1, r.opt_int64(2)};
      if (a.user_no) g.accounts_of_person[*a.user_no].push_back(r.int64(0));
      g.accounts[r.int64(0)] = a;
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT id,parent_id,manager_user_no,active FROM hr_departments"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      g.departments[r.int64(0)] = {r.opt_int64(1), r.opt_int64(2), r.int64(3) == 1};
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT department_id,user_no FROM hr_department_approvers "
                                          "ORDER BY department_id,user_no"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& r) { g.department_approvers[r.int64(0)].push_back(r.int64(1)); }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT account_id,user_no,mode FROM approval_people "
                                          "ORDER BY account_id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      if (r.text(2) == "include")
        g.included[r.int64(1)].push_back(r.int64(0));
      else if (r.text(2) == "exclude")
        g.excluded.insert({r.int64(0), r.int64(1)});
    }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,account_id FROM approval_overrides"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { g.overrides[r.int64(0)] = r.int64(1); }));
  }
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT i.user_no,h.department_id FROM person_identity i "
                                 "JOIN hr_person_assignments h ON h.person_id=i.id "
                                 "WHERE i.retired_at IS NULL AND h.department_id IS NOT NULL"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& r) { g.current_department[r.int64(0)] = r.int64(1); }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users ORDER BY user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { g.user_nos.push_back(r.int64(0)); }));
  }
  return g;
}

Result<std::map<std::int64_t, std::vector<std::int64_t>>> approval_team_map(db::Connection& conn) {
  VEKO_TRY_ASSIGN(ApproverGraph g, approver_graph(conn));
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (std::int64_t u : g.user_nos) out[u] = g.approvers_of(u);
  return out;
}

}  // namespace veko::requests
