// The per-controller write state of persons for the people list: built from the
// controller records (which need the device layer) and the newest upload attempt
// of each identity and controller, read with one query.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/people_services.h"
#include "event/apply_person_record.h"

namespace veko::people {

struct UploadAttempt {
  std::string state;
  std::string fingerprint;
};

// The one rule of whether a controller still needs the person written.
bool person_fingerprint_present(const std::optional<UploadAttempt>& attempt,
                                const event::PersonApplyPlan& plan,
                                const event::PersonDeviceEntry& entry);

Result<db::SyncStates> build_upload_states(
    db::Connection& conn, const std::optional<std::vector<std::int64_t>>& user_nos);

// Hands build_upload_states to the store's people list (once per process).
void install_upload_states();

}  // namespace veko::people
