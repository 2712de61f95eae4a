// Controlled lift floors as persons name them: the global floor order over all
// cars and the check of a person's floor list against it.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// Names of the floors that have a relay, ordered by their first place in any car.
Result<std::vector<std::string>> lift_floor_names(db::Connection& conn);

// The list given as "a,b,..." normalised to the global order without repeats, or
// the refusal naming the first unknown floor.
Result<std::string> check_lift_floor_name(db::Connection& conn, std::string_view names);

}  // namespace veko
