// The life of a monthly payroll run: calculated into a preview (replaced while it
// is only a preview), approved by a second payroll manager after a re-check, and
// reopened with a written reason, after which a new calculation makes the next
// version. Each step computes, decides and writes inside one immediate
// transaction with its audit row, so what an approval compared cannot change
// before it commits.
// Thread-safety: plain functions over the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

struct CalculatedRun {
  std::int64_t id = 0;
  std::int64_t version = 0;
  std::string sha256;
  std::string message;
};

// Requires: no open transaction on `conn`.
Result<CalculatedRun> calculate_payroll_run(db::Connection& conn, std::string_view month, std::int64_t actor);
Result<std::string> approve_payroll_run(db::Connection& conn, std::int64_t run_id, std::int64_t actor);
// The caller has checked the `system` permission.
Result<std::string> reopen_payroll_run(db::Connection& conn, std::int64_t run_id, std::string_view reason,
                                       std::int64_t actor);

// Local time now, "YYYY-MM-DD HH:MM:SS".
std::string payroll_local_now();

}  // namespace veko::payroll
