// The key/value settings of the whole system (table app_settings). Each key belongs
// to the module that reads it; this file only moves text in and out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// The stored value, or nullopt when the key is absent.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);

// Inserts or replaces the value of `key`.
Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace veko::db
