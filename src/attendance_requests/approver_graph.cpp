/*
 * Loads the approval data into an ApproverGraph and works out from it which accounts approve a
 * person's requests. approver_graph runs the loaders one after another; each fills its own fields,
 * so none depends on another having run. approvers_of then needs no database: a usable override
 * decides alone, otherwise the included accounts are joined with those of the nearest department
 * up the tree that offers an eligible one. approval_team_map repeats this for every loaded user,
 * and fill_approval_team_table puts the result into a temporary table for SQL on the same
 * connection.
 */
#include "attendance_requests/approver_graph.h"

#include <algorithm>

#include "clock/datetime.h"

namespace veko::requests {
namespace {

constexpr std::size_t kMaxChain = 10;

}  // namespace

// An account linked to no person passes, because an empty user_no differs from every number. An
// unknown account id fails.
bool ApproverGraph::eligible(std::int64_t account, std::int64_t user_no) const {
  auto it = accounts.find(account);
  return it != accounts.end() && it->second.enabled && it->second.user_no != user_no;
}

// Walks from the person's current department up to the root, nearest first. A parent loop ends at
// the first repeat, so A under B under A gives A, B. A person without a department gets an empty
// chain.
std::vector<std::int64_t> ApproverGraph::department_chain(std::int64_t user_no) const {
  std::vector<std::int64_t> chain;
  auto dep = current_department.find(user_no);
  if (dep == current_department.end()) return chain;
  for (std::optional<std::int64_t> d = dep->second; d && chain.size() < kMaxChain;) {
    if (std::find(chain.begin(), chain.end(), *d) != chain.end()) break;
    // Added before the lookup, so an id without a department row still ends the chain and its
    // listed approvers still count.
    chain.push_back(*d);
    auto it = departments.find(*d);
    if (it == departments.end()) break;
    d = it->second.parent_id;
  }
  return chain;
}

// The manager may also be listed as an approver and then appears twice; approvers_of collects into
// a set, which absorbs that.
std::vector<std::int64_t> ApproverGraph::department_members(std::int64_t department) const {
  std::vector<std::int64_t> people;
  if (auto it = departments.find(department); it != departments.end() && it->second.manager_user_no)
    people.push_back(*it->second.manager_user_no);
  if (auto it = department_approvers.find(department); it != department_approvers.end())
    people.insert(people.end(), it->second.begin(), it->second.end());
  return people;
}

std::vector<std::int64_t> ApproverGraph::approvers_of(std::int64_t p) const {
  // An override to a disabled, unknown or own account is passed over, and the ordinary rule below
  // applies instead of leaving the person without approvers.
  if (auto o = overrides.find(p); o != overrides.end() && eligible(o->second, p)) return {o->second};

  // Included accounts add to the department's approvers rather than replace them. The exclusion
  // list is not consulted for them, only for department members.
  std::set<std::int64_t> result;
  if (auto inc = included.find(p); inc != included.end())
    for (std::int64_t a : inc->second)
      if (eligible(a, p)) result.insert(a);

  const auto chain = department_chain(p);
  // Only the departments above the highest one the person belongs to count.
  std::size_t first = 0;
  // The scan does not stop at the first match, so the highest department wins. With the chain 10,
  // 20, 30 and the person managing 20, first becomes 2 and only 30 is asked; managing 30 leaves no
  // department at all.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto m = department_members(chain[i]);
    if (std::find(m.begin(), m.end(), p) != m.end()) first = i + 1;
  }
  for (std::size_t i = first; i < chain.size(); ++i) {
    std::set<std::int64_t> found;
    for (std::int64_t person : department_members(chain[i])) {
      auto acc = account_of_user_no.find(person);
      if (acc == account_of_user_no.end()) continue;
      if (eligible(acc->second, p) && !excluded.contains({acc->second, p})) found.insert(acc->second);
    }
    // The nearest department with an eligible account settles it. One whose members all lack an
    // account, are disabled or are excluded is skipped, and its parent is tried.
    if (!found.empty()) {
      result.insert(found.begin(), found.end());
      break;
    }
  }
  return {result.begin(), result.end()};
}

namespace {

Result<void> load_accounts(db::Connection& conn, ApproverGraph& g) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.enabled,p.user_no,COALESCE(u.employment_status,''),"
                                        "COALESCE(NULLIF(u.name,''),a.username) FROM auth_accounts a "
                                        "LEFT JOIN auth_account_people p ON p.account_id=a.id "
                                        "LEFT JOIN users u ON u.user_no=p.user_no ORDER BY a.id"));
  return st.each_row([&](db::Statement& r) {
    ApproverGraph::Account a{r.int64(1) == 1, r.opt_int64(2), r.text(3), r.text(4)};
    if (a.user_no) {
      // Has to happen before the move into g.accounts below, which empties the strings read here.
      // Disabled accounts are entered too, so users of this map check enabled themselves.
      g.account_of_user_no[*a.user_no] = r.int64(0);
      if (a.employment_status == "active" || a.employment_status == "leave_pending")
        g.employed_with_account.insert(*a.user_no);
    }
    g.accounts[r.int64(0)] = std::move(a);
  });
}

Result<void> load_departments(db::Connection& conn, ApproverGraph& g) {
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,parent_id,manager_user_no,active FROM hr_departments"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      g.departments[r.int64(0)] = {r.opt_int64(1), r.opt_int64(2), r.int64(3) == 1};
    }));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT department_id,user_no FROM hr_department_approvers"));
  VEKO_TRY(st.each_row([&](db::Statement& r) { g.department_approvers[r.int64(0)].push_back(r.int64(1)); }));
  // The query sets no order; sorting by user number makes the order of signers repeatable.
  for (auto& [_, people] : g.department_approvers) std::sort(people.begin(), people.end());
  return {};
}

Result<void> load_approval_people(db::Connection& conn, ApproverGraph& g) {
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT account_id,user_no,mode FROM approval_people ORDER BY account_id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      // The two modes are keyed differently: included by person, excluded by the pair (account,
      // person). Rows with another mode are ignored. The query's ORDER BY is what keeps each
      // included list ascending.
      if (r.text(2) == "include")
        g.included[r.int64(1)].push_back(r.int64(0));
      else if (r.text(2) == "exclude")
        g.excluded.insert({r.int64(0), r.int64(1)});
    }));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,account_id FROM approval_overrides"));
  return st.each_row([&](db::Statement& r) { g.overrides[r.int64(0)] = r.int64(1); });
}

Result<void> load_identities(db::Connection& conn, ApproverGraph& g) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT i.id,i.user_no,i.retired_at IS NULL,COALESCE(u.name,''),"
                                        "COALESCE(u.employment_status,''),h.department_id,h.position_id "
                                        "FROM person_identity i LEFT JOIN users u ON u.user_no=i.user_no "
                                        "LEFT JOIN hr_person_assignments h ON h.person_id=i.id ORDER BY i.id"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    ApproverGraph::Identity id{r.int64(1), r.int64(2) != 0, r.text(3), r.text(4), r.opt_int64(5), r.opt_int64(6)};
    // Only identities that are not retired supply a department or hold a position. Retired ones
    // are still stored in g.identities, where a request's delegate is looked up by identity id.
    if (id.current && id.department_id) g.current_department[id.user_no] = *id.department_id;
    if (id.current && id.position_id) g.position_holders[*id.position_id].push_back(id.user_no);
    g.identities[r.int64(0)] = std::move(id);
  }));
  for (auto& [_, people] : g.position_holders) std::sort(people.begin(), people.end());
  return {};
}

Result<void> load_staff_leave_and_users(db::Connection& conn, ApproverGraph& g) {
  {
    // DISTINCT is needed because an account can reach either permission through several groups and
    // would otherwise be listed repeatedly.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT a.id FROM auth_accounts a JOIN auth_account_groups ag ON "
                                          "ag.account_id=a.id JOIN auth_group_permissions gp ON "
                                          "gp.group_id=ag.group_id WHERE a.enabled=1 AND gp.permission IN "
                                          "('attendance','system') ORDER BY a.id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { g.staff_accounts.push_back(r.int64(0)); }));
  }
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT d.user_no FROM attendance_leave_days d JOIN "
                                          "attendance_leave_requests r ON r.id=d.request_id WHERE d.work_date=?1 "
                                          "AND r.status='approved'"));
    // The date is fixed at load time, so a graph kept past midnight still answers for the day
    // before.
    st.bind_all(today_text());
    VEKO_TRY(st.each_row([&](db::Statement& r) { g.on_leave_today.insert(r.int64(0)); }));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users ORDER BY user_no"));
  return st.each_row([&](db::Statement& r) { g.user_nos.push_back(r.int64(0)); });
}

}  // namespace

Result<ApproverGraph> approver_graph(db::Connection& conn) {
  ApproverGraph g;
  VEKO_TRY(load_accounts(conn, g));
  VEKO_TRY(load_departments(conn, g));
  VEKO_TRY(load_approval_people(conn, g));
  VEKO_TRY(load_identities(conn, g));
  VEKO_TRY(load_staff_leave_and_users(conn, g));
  return g;
}

Result<std::map<std::int64_t, std::vector<std::int64_t>>> approval_team_map(db::Connection& conn) {
  VEKO_TRY_ASSIGN(ApproverGraph g, approver_graph(conn));
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  // A person nobody approves still gets an entry, with an empty list.
  for (std::int64_t u : g.user_nos) out[u] = g.approvers_of(u);
  return out;
}

Result<void> fill_approval_team_table(db::Connection& conn, bool fill) {
  // The rows are deleted on each call, even without fill, because a temporary table lives as long
  // as its connection and would otherwise keep an earlier call's team.
  VEKO_TRY(conn.exec_script(
      "CREATE TEMP TABLE IF NOT EXISTS approval_team(account_id INTEGER NOT NULL,user_no INTEGER NOT NULL,"
      "PRIMARY KEY(account_id,user_no));DELETE FROM temp.approval_team;"));
  if (!fill) return {};
  VEKO_TRY_ASSIGN(auto team, approval_team_map(conn));
  for (const auto& [user_no, approvers] : team)
    for (std::int64_t account : approvers)
      VEKO_TRY(conn.execute("INSERT OR IGNORE INTO temp.approval_team(account_id,user_no) VALUES(?1,?2)", account,
                            user_no));
  return {};
}

}  // namespace veko::requests
