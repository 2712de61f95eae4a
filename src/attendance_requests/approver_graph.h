// Who approves whose requests: the approver graph loads every source of the rule
// once (per-person overrides, included and excluded people per account, the
// department tree with managers and department approvers) and resolves many
// people in memory. Nothing is cached between calls.
// Thread-safety: works on the caller's connection; the graph is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct ApproverGraph {
  struct Account {
    bool enabled = false;
    std::optional<std::int64_t> user_no;
  };
  struct Department {
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> manager_user_no;
    bool active = true;
  };
  std::map<std::int64_t, Account> accounts;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> accounts_of_person;  // ascending
  std::map<std::int64_t, Department> departments;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> department_approvers;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> included;  // person -> accounts
  std::set<std::pair<std::int64_t, std::int64_t>> excluded;              // (account, person)
  std::unordered_map<std::int64_t, std::int64_t> overrides;              // person -> account
  std::unordered_map<std::int64_t, std::int64_t> current_department;     // person -> department
  std::vector<std::int64_t> user_nos;                                    // ascending

  // The accounts that approve the person's requests, ascending.
  std::vector<std::int64_t> approvers_of(std::int64_t user_no) const;
};

Result<ApproverGraph> approver_graph(db::Connection& conn);

// Every person of `users` with the accounts that approve them.
Result<std::map<std::int64_t, std::vector<std::int64_t>>> approval_team_map(db::Connection& conn);

}  // namespace veko::requests
