// Who approves whose requests. The approver graph loads every source of the
// rule once (per-person overrides, included and excluded people per account,
// the department tree with managers and department approvers, identities with
// their department and position, the staff accounts and who is on leave today)
// in nine queries and resolves many people and steps in memory;
// approvers_for_person asks the database for one person and gives the same
// answer. Nothing is cached between calls.
// Thread-safety: works on the caller's connection; the graph is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attendance_requests/request_context.h"
#include "core/error.h"
#include "db/request_workflows_steps.h"
#include "db/sqlite.h"

namespace veko::requests {

// The accounts that may sign a step now and the kind that decides it ("staff"
// where a manager step found no manager).
struct StepSigners {
  std::vector<std::int64_t> accounts;
  std::string effective_kind;
  bool held_by_disabled = false;  // handed to an account that is disabled
};

struct ApproverGraph {
  struct Account {
    bool enabled = false;
    std::optional<std::int64_t> user_no;
    std::string employment_status;  // of the linked person, "" without one
    std::string name;               // the person's name, else the username
  };
  struct Department {
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> manager_user_no;
    bool active = true;
  };
  struct Identity {
    std::int64_t user_no = 0;
    bool current = false;
    std::string name, employment_status;
    std::optional<std::int64_t> department_id, position_id;
  };
  std::map<std::int64_t, Account> accounts;
  std::unordered_map<std::int64_t, std::int64_t> account_of_user_no;
  std::unordered_set<std::int64_t> employed_with_account;  // active or leave_pending
  std::map<std::int64_t, Department> departments;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> department_approvers;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> included;  // person -> accounts, ascending
  std::set<std::pair<std::int64_t, std::int64_t>> excluded;              // (account, person)
  std::unordered_map<std::int64_t, std::int64_t> overrides;              // person -> account
  std::unordered_map<std::int64_t, Identity> identities;                 // by identity id
  std::unordered_map<std::int64_t, std::int64_t> current_department;     // person -> department
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> position_holders;  // position -> people
  std::vector<std::int64_t> staff_accounts;                              // ascending
  std::unordered_set<std::int64_t> on_leave_today;
  std::vector<std::int64_t> user_nos;                                    // ascending

  // The accounts that approve the person's requests, ascending.
  std::vector<std::int64_t> approvers_of(std::int64_t user_no) const;
  StepSigners step_signers(const db::RequestStep& step, const RequestContext& context) const;
  // The step's signers other than the applicant's account who are on approved
  // leave today.
  std::vector<std::int64_t> signers_on_leave(const db::RequestStep& step, const RequestContext& context) const;
  // Display names in the order given; unknown ids are left out.
  std::vector<std::string> account_names(const std::vector<std::int64_t>& ids) const;

 private:
  std::vector<std::int64_t> department_chain(std::int64_t user_no) const;
  std::vector<std::int64_t> department_members(std::int64_t department) const;
  bool eligible(std::int64_t account, std::int64_t user_no) const;
  std::optional<std::int64_t> signing_account(std::int64_t user_no) const;
};

Result<ApproverGraph> approver_graph(db::Connection& conn);

// The same rule as ApproverGraph::approvers_of, read from the database for one person.
Result<std::vector<std::int64_t>> approvers_for_person(db::Connection& conn, std::int64_t user_no);

// Every person of `users` with the accounts that approve them.
Result<std::map<std::int64_t, std::vector<std::int64_t>>> approval_team_map(db::Connection& conn);

// Creates temp.approval_team if needed and empties it; with `fill`, one row per
// (approver account, person) of approval_team_map.
Result<void> fill_approval_team_table(db::Connection& conn, bool fill);

}  // namespace veko::requests
