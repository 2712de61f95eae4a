// The job made from a sync preview for one controller: every person must still
// carry the preview's token, have no unfinished work there, pass the checks
// before sending, and still differ when the controller is read again. The first
// refused person ends the request and no job or item is created for anyone.
// Controller reads run before the job's transaction, each under the controller's
// lock for its own exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/person_apply_items.h"

namespace veko::event {

// The tokens of a form text "user:token,user:token"; each token exactly 16
// hexadecimal digits.
Result<PreviewTokens> parse_preview_tokens(std::string_view text);

// Requires: no transaction open on conn.
Result<std::int64_t> create_sync_job_from_preview(db::Connection& conn,
                                                  std::optional<std::int64_t> actor,
                                                  const std::string& device_key,
                                                  const std::vector<std::uint32_t>& users,
                                                  const PreviewTokens& tokens);

}  // namespace veko::event
