// Issuing a member pass: the plan chosen for it, the person it creates (a new
// QR-only card, the person save, the plan profile, the end time and the audit
// row, all inside the caller's immediate transaction) and the text rows of a
// batch issue. Controller writes are the caller's, after its commit.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "members/members.h"
#include "members/settings.h"

namespace veko::members {

struct ResolvedPlan {
  MemberPlan plan;
  std::int64_t group_id = 0;  // the built-in all-doors group in place of 0
};

// The active plan of that id; a plan whose access group was deleted since is
// refused on its own ("「{}」的門組已不存在，請重選").
Result<ResolvedPlan> resolve_plan(db::Connection& conn, const MemberSettings& settings, std::string_view plan_id);

Result<void> write_plan_profile(db::Connection& conn, std::uint32_t user_no, const MemberPlan& plan);
// Also clears the automatic-revoke mark.
Result<void> write_valid_until(db::Connection& conn, std::uint32_t user_no, const PassEnd& end);

struct MemberIssue {
  std::string name;
  std::string phone;
  ResolvedPlan plan;
  NaiveDate start;
  PassEnd end;
};

// The longest start of the name whose Big5 form fits the controller's 16 bytes.
std::string member_alias(std::string_view name);

// Returns the new user number.
// Requires: the caller's immediate transaction, rolled back on a refusal.
Result<std::uint32_t> issue_member_in(db::Connection& conn, const MemberIssue& issue, std::int64_t actor_id,
                                      std::string_view actor_name);

struct BatchRow {
  std::size_t line = 0;
  std::string name, phone, plan, start, until;
  std::string error;
  std::optional<MemberIssue> issue;  // set for a row without error
};

// The rows of a pasted or uploaded batch text, each checked; a request-level
// problem (no row, more than 500) is the error. `now` is the local time.
Result<std::vector<BatchRow>> read_member_batch(db::Connection& conn, std::string_view text,
                                                const NaiveDateTime& now);

}  // namespace veko::members
