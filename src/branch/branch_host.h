// The pairing of this host as a branch of a head office, as the pages see it.
// Thread-safety: stateless.
#pragma once

#include <string>

#include "db/sqlite.h"

namespace veko::branch {

// The branch-host status object {paired, phase, branch_name, hq, paired_at, ...}
// as compact JSON text. Until the branch link lands a host is never paired.
std::string branch_host_status_json(db::Connection& conn);

}  // namespace veko::branch
