// The update settings the installer writes from the command line (blocked
// version, post-installation probation) and the version numbers they compare.
// Thread-safe: plain functions over the caller's connection.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "a.b.c" with three unsigned 32-bit decimal numbers, each may carry one "+";
// anything else is none.
std::optional<Version> parse_version(std::string_view text);

Result<void> write_update_setting(db::Connection& conn, std::string_view key,
                                  std::string_view value);

}  // namespace veko::backup
