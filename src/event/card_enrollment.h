// Undoing a consecutive card enrollment batch in one step: for a list of persons
// either clear the card of each ("清空本次卡號") or restore the card each had
// before ("復原本次填卡"), keeping all other person data, and queue the
// controller writes that make the controllers agree (a removal per controller
// that may hold the person, or a fresh person record). A preview checks every
// person and returns a token; the apply repeats every check in one immediate
// transaction and refuses unless the token is unchanged, so it does everything or
// nothing. It talks to no controller itself.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/holds.h"

namespace veko::event {

// Without a token the preview, with one the apply. The answer is JSON text;
// `write_audit` writes the audit row inside the apply's transaction.
// Requires: conn in autocommit mode.
Result<std::string> run_card_enrollment(db::Connection& conn, std::int64_t actor,
                                        std::string_view entries,
                                        const std::optional<std::string>& token,
                                        const AuditWriter& write_audit);

// The person summary the enrollment pages show.
Result<nlohmann::ordered_json> enrollment_people(db::Connection& conn, std::uint32_t user_no);

// The controllers that may hold the person, as (device key, display name), by key.
Result<std::vector<std::pair<std::string, std::string>>> person_enrolled_devices(
    db::Connection& conn, std::int64_t person_id, std::uint32_t user_no);

}  // namespace veko::event
