// Replacing a file that holds credentials or downloaded data owned by the server:
// written to "{target}.tmp", created anew (exclusive, mode 0600 whatever the
// umask), synced, then renamed over the target, so readers see the old or the
// new file and nobody else may read it even for a moment.
// Thread-safety: callers serialise writers of one target.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::branch {

// The error message is the system's text of the failure alone; the previous
// target stays in place on every failure.
Result<void> replace_private_file(const std::string& target, std::string_view bytes);

}  // namespace veko::branch
