// Deleting a person: the records go at once, the controller position stays
// blocked (pending_clear) until every controller has confirmed the removal. Also
// one pass of the pending-delete queue that batch deletions and imports fill.
// Thread-safety: each call works on the connection it is given or opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "people/person_form.h"

namespace veko::people {

enum class DeletionOutcome { NotFound, Deleted, FingerprintBusy };

// `device_keys`: the controllers the caller knows; each gets a pending_clear row.
Result<DeletionOutcome> delete_person(db::Connection& conn, std::int64_t user_no,
                                      const std::vector<std::string>& device_keys);

// The single delete route's work: {"ok":..,"msg":..[,"job","queued","offline"]}.
std::string delete_person_now(const std::string& database_path, const FormMap& form);

std::int64_t unix_now_seconds();

// Sorted distinct positive ids of a JSON array of integers; anything else: none.
std::vector<std::int64_t> parse_person_id_list(std::string_view text);

// One pass over the due rows of pending_user_deletes (the worker runs it every second).
Result<void> run_pending_deletes_once(db::Connection& conn);

}  // namespace veko::people
