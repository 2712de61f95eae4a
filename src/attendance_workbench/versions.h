// Versioned shift and plan documents (attendance_wb_versions) under the one
// workbench revision counter: save a version or start a family, clone, archive or
// restore, delete a family nothing uses, and the screen's configuration answer.
// Every write runs inside the caller's immediate transaction (the caller begins
// after the document check and commits); a refusal leaves the caller to roll back,
// so no row, counter change or audit row remains.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attendance_workbench/documents.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

inline constexpr std::string_view kStaleRevision =
    "班表已被其他操作更新。請重新載入後核對，再儲存；本次沒有覆寫資料。";

Result<std::int64_t> read_workbench_revision(db::Connection& conn);
Result<void> check_workbench_revision(db::Connection& conn, std::int64_t client_revision);
// Raises the counter, writes the audit row (outcome "saved") and returns the new value.
Result<std::int64_t> bump_workbench_revision(db::Connection& conn, std::int64_t actor, std::string_view action,
                                             std::string_view target);

// The names of every version of a shift family.
Result<std::set<std::string>> family_names(db::Connection& conn, std::int64_t family);
// A copy belongs by its family_id, or without one by the name of any version.
bool shift_in_family(const Shift& shift, std::int64_t family, const std::set<std::string>& names);

// A checked document ready to store: kind "shift" or "plan".
struct VersionDocument {
  std::string kind;
  std::string name;
  std::optional<Shift> shift;
  std::optional<Plan> plan;
};
// Reads and checks the payload; for a shift saved into a family, family_id is set
// to it. Pure: run before the transaction begins.
Result<VersionDocument> check_version_document(std::string_view kind, const OrderedJson& payload,
                                               std::optional<std::int64_t> family);

// Requires: an open immediate transaction. Answers are JSON objects with sorted keys.
Result<nlohmann::json> save_workbench_version(db::Connection& conn, std::int64_t actor, const VersionDocument& doc,
                                              std::optional<std::int64_t> family, std::int64_t client_revision);
Result<nlohmann::json> clone_workbench_version(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                               std::int64_t id, std::optional<std::string> name,
                                               std::int64_t client_revision);
Result<nlohmann::json> archive_workbench_family(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                                std::int64_t family, bool archived, std::int64_t client_revision);
Result<nlohmann::json> delete_workbench_family(db::Connection& conn, std::int64_t actor, std::string_view kind,
                                               std::int64_t family, std::int64_t client_revision);

// The trimmed requested name, else the first 35 characters of the source and " (複製)".
std::string clone_name(const std::optional<std::string>& requested, std::string_view source);

// Nothing when the family may be deleted, else the blocking message.
Result<std::optional<std::string>> version_delete_check(db::Connection& conn, std::string_view kind,
                                                        std::int64_t family);

// The workbench screen's configuration (without the capabilities the route adds).
Result<nlohmann::json> workbench_config(db::Connection& conn, bool include_archived);

}  // namespace veko::attendance_workbench
