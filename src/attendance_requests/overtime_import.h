// Overtime import: many approved overtime spans at once from a CSV text
// (person, date, start, end, reason, pay class), checked line by line, written
// all or nothing under one batch code, and revocable as a whole batch.
// Imported rows are approved from the start and have no approval steps.
// Thread-safety: every function runs on the caller's connection; apply and
// revoke run inside the caller's immediate transaction (which also makes the
// batch-code probe and the inserts atomic) and write their audit row there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_requests/overtime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

inline constexpr std::size_t kOvertimeImportLineLimit = 2000;

struct OvertimeImport {
  std::vector<nlohmann::json> items;       // one per data line, in file order
  std::vector<ValidatedOvertime> accepted;  // in file order
  std::vector<std::size_t> accepted_items;  // index in `items` of each accepted row
  std::int64_t refused = 0;
};

// Judges every data line; fails only for the text as a whole (malformed CSV,
// no data line, too many lines).
Result<OvertimeImport> import_overtime_csv(db::Connection& conn, std::string_view csv);

// {"ok":true,"rows","ok_count","error_count","minutes"}; lines that push the
// person's month over the cap carry "cap_text". Writes nothing.
Result<std::string> preview_overtime_import(db::Connection& conn, std::string_view csv);

struct AppliedOvertimeImport {
  std::string batch;
  std::int64_t count = 0;
  std::string msg;
};
// Requires: an open immediate transaction; `actor` is the importing account.
Result<AppliedOvertimeImport> apply_overtime_import(db::Connection& conn, std::string_view csv, std::int64_t actor);

struct RevokedOvertimeImport {
  std::int64_t count = 0;
  std::string msg;
};
// Requires: an open immediate transaction.
Result<RevokedOvertimeImport> revoke_overtime_import(db::Connection& conn, std::string_view batch, std::int64_t actor);

// The first closed month ("YYYY-MM") among the batch's approved work dates.
Result<std::optional<std::string>> first_closed_month_of_batch(db::Connection& conn, std::string_view batch);

// {"ok":true,"batches":[...]}: the 30 newest batches; `lock` is null exactly
// when the batch can be revoked.
Result<std::string> overtime_import_batches(db::Connection& conn);

}  // namespace veko::requests
