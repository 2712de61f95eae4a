// Settling apply items left in review (a write whose result the runner could not
// prove) by reading the controller again, never by writing: each item ends
// verified or failed, or stays in review when the controller cannot be read.
// Controller reads run outside any transaction; each outcome is recorded in one
// short immediate transaction that re-checks the item is still in review, so a
// racing runner or operator is never overwritten. After an outcome the
// controller's paused items return to the queue when nothing is left in review.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

struct ReadbackAnswer {
  bool ok = false;
  std::string msg;
};

// One person item of a job on one controller.
// Requires: no transaction open on conn.
ReadbackAnswer confirm_apply_readback(db::Connection& conn, std::int64_t job_id,
                                      std::uint32_t user_no, std::string_view device_key);

// Every review item of the job on the controller, in id order; the answer counts
// matched, different and unreadable items. A database error of the item list
// fails before any controller is read.
// Requires: no transaction open on conn.
Result<std::string> reconcile_review_items(db::Connection& conn, std::int64_t job_id,
                                           std::string_view device_key);

}  // namespace veko::event
