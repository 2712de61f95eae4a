// Reading the audit log and its retention: the filtered, paged list of rows for
// administrators, and the number of days the generic request/result rows stay.
// Rows are written only through write_audit (auth/audit.h).
// Thread-safety: works on the caller's connection; the list statement texts (one
// per filter shape) are built once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr std::uint64_t kMinRetentionDays = 30;
inline constexpr std::uint64_t kMaxRetentionDays = 3650;

struct AuditRow {
  std::int64_t id = 0;
  std::string created_at;
  std::string actor;
  std::string action = {};
  std::string target;
  std::string outcome;
};

struct AuditQuery {
  std::string action = {};
  std::string from = {};
  std::string to = {};
  std::string search = {};
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
};

// Limit and offset from their query texts: missing or unparsable give 100 and
// 0; the limit lies in 1..500, the offset at most 1,000,000.
std::uint64_t audit_limit(std::optional<std::string_view> text);
std::uint64_t audit_offset(std::optional<std::string_view> text);

// Newest first.
Result<std::vector<AuditRow>> list_audit(db::Connection& conn, const AuditQuery& q);

// Accepts 0 or 30..3650.
Result<void> save_audit_retention(db::Connection& conn, std::uint64_t days);

// A whole unsigned number, nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace veko::auth
