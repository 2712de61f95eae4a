// User capacity: the highest user number (position) a controller may hold. The
// administrator picks one of four sizes; an H-series controller in the system
// fixes it at 1,023. Nothing here ever moves a person.
// Thread-safe as far as the caller's connection is.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

inline constexpr std::array<std::int64_t, 4> USER_CAPACITY_OPTIONS = {1023, 5000, 10000, 16000};
inline constexpr std::int64_t kHSeriesCapacity = 1023;

struct CapacityOverflow {
  std::int64_t count = 0;
  std::vector<std::int64_t> first;  // the first five user numbers above the capacity
};

Result<std::vector<std::string>> h_series_names(Connection& conn);
std::int64_t configured_user_capacity(Connection& conn);
std::int64_t effective_user_capacity(Connection& conn);
Result<CapacityOverflow> check_capacity_fits_users(Connection& conn, std::int64_t capacity);
// Refusals carry the message for the administrator; nothing is written then.
Result<void> save_user_capacity(Connection& conn, std::int64_t capacity);
// `aba10`: cards are shown as one ABA number (the card display setting).
Result<std::string> capacity_status(Connection& conn, bool aba10);

}  // namespace veko::db
