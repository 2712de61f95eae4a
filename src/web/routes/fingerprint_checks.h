// The checks and the job creation behind the fingerprint routes: person and
// controller lists from a form, the Fingerprint 9000 test of a controller (read
// from its options block, recorded in configured_devices.biometric), the batch
// preflight and the creation of a capture or copy job with all its items.
// Thread-safety: works on the caller's connection; the controller reads take the
// controller's lock themselves.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "web/http/text.h"

namespace veko::web {

// `users`: positions joined by ","; empty pieces skipped.
Result<std::vector<std::int64_t>> person_list_of(const QueryMap& form);
// `targets`: device keys joined by ","; empty pieces skipped.
Result<std::vector<std::string>> target_list_of(const QueryMap& form);
// 1 to 10,000 positions, none twice.
Result<void> check_person_list(const std::vector<std::int64_t>& users);

struct FingerprintController {
  std::string address;
  std::uint8_t node = 0;
};
// An active controller whose UART2 function is Fingerprint 9000.
Result<FingerprintController> check_fingerprint_controller(db::Connection& conn, const std::string& key);
// The UART2 mode of a controller's options block (three tries), recorded as its
// biometric column; none when the block cannot be read.
std::optional<unsigned> read_fingerprint_mode(db::Connection& conn, const std::string& key,
                                              const std::string& address, std::uint8_t node);

// Controllers whose last link state is transport_error; empty when unreadable.
std::set<std::string> offline_device_keys(db::Connection& conn);

// The preflight object {"ok":true,"people",..,"issues":[..]} (as JSON text).
Result<std::string> fingerprint_preflight(db::Connection& conn, const std::vector<std::string>& targets,
                                          const std::vector<std::int64_t>& users);

// The job and its items; refuses when a (person, target) pair has open work.
// Requires: the caller's transaction.
Result<std::int64_t> create_fingerprint_job(db::Connection& conn, std::string_view mode,
                                            std::string_view source, const std::vector<std::string>& targets,
                                            const std::vector<std::int64_t>& users, std::int64_t actor);

// The open states of an item.
inline constexpr std::string_view kOpenItemStates = "('queued','running','reconcile_queued','review','paused')";

}  // namespace veko::web
