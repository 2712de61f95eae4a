// The compensatory-leave ledger: grants and deductions of attendance_comp_grants
// with the comp_off leave days, allocated to batches in a fixed order (the batch
// expiring soonest among those valid on the day first), the check that a new
// leave or deduction does not spend minutes the batches do not hold, and the
// batches that expired with minutes left in a date range.
// Thread-safety: the loader reads on the caller's connection; allocation is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::comp_off {

struct CompGrant {
  std::int64_t id = 0, person_id = 0;
  std::string kind;  // "grant" or "deduct"
  std::int64_t minutes = 0;
  std::string granted_on, expires_on, pay_class;
  std::optional<std::int64_t> target_grant_id;
  std::string reason;
  bool on_expiry_void = false;
};

struct CompOffUse {
  std::string work_date;
  std::int64_t request_id = 0, minutes = 0;
};

struct CompOffLedger {
  std::vector<CompGrant> grants;  // by id
  std::vector<CompOffUse> uses;   // by work date, request id
};

struct CompOffBatch {
  std::string granted_on, expires_on, pay_class, reason;
  std::int64_t id = 0, minutes = 0, remaining = 0;
  bool on_expiry_void = false;
};

struct CompOffAllocation {
  std::vector<CompOffBatch> batches;  // by expiry, then id
  std::int64_t shortfall = 0, usable = 0, expiring_soon = 0, expired_unused = 0;
  std::optional<std::string> earliest_expires_on;
};

Result<std::map<std::int64_t, CompOffLedger>> load_comp_off_ledger(db::Connection& conn,
                                                                   std::optional<std::int64_t> person,
                                                                   std::optional<std::int64_t> excluded_request,
                                                                   std::int64_t leave_day_minutes, bool approved_only);

// The grants of the ledger rows as batches, remaining = minutes, in row order.
std::vector<CompOffBatch> ledger_grants(const std::vector<CompGrant>& rows);

CompOffAllocation allocate_comp_off_usage(const CompOffLedger& ledger,
                                          const std::vector<std::pair<std::string, std::int64_t>>& extra_uses,
                                          const std::string& as_of, const std::optional<std::string>& cut_off);

// Whether the person has any grant or deduction row.
Result<bool> has_comp_grants(db::Connection& conn, std::int64_t person_id);

// Hours of minutes: a whole number when it is one, else two decimals without
// trailing zeros ("1.5", "1.67").
std::string comp_off_hours_text(std::int64_t minutes);

// The allocation after a change (extra leave uses, a new grant or deduction
// row, or both), or the refusal: a targeted deduction above its batch's
// remaining minutes, or a change that raises the shortfall.
Result<CompOffAllocation> comp_off_consumption_check(const CompOffLedger& ledger,
                                                     const std::vector<std::pair<std::string, std::int64_t>>& extra_uses,
                                                     const std::string& as_of,
                                                     const std::optional<CompGrant>& new_row);

// A leave request's (date, minutes) against the grants, as of `today`.
Result<void> check_comp_off_minutes(const CompOffLedger& ledger,
                                    const std::vector<std::pair<std::string, std::int64_t>>& minutes,
                                    const std::string& today);

// Batches that expired in [from, to] (or at a leaving in the range) with minutes left.
Result<std::vector<nlohmann::json>> expired_comp_off(db::Connection& conn, const std::string& from,
                                                     const std::string& to, std::int64_t leave_day_minutes);

}  // namespace veko::comp_off
