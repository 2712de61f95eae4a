// Apply jobs: every change that has to reach a controller is first written to the
// database as one apply_jobs row, one apply_items row per thing to write per
// controller and one apply_run_devices row per target controller. Nothing is sent
// here; creation ends by waking the apply dispatcher. An item is refused only while
// a like item (same controller, kind and user number) is still queued or running.
// Also the person fingerprint that names exactly the record a person must have on
// one controller, and the evidence rows of person writes.
// Each creating call runs in one immediate transaction on the connection it is
// given and leaves nothing behind when it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/apply_person_record.h"

namespace veko::event {

struct ApplySelection {
  bool clock = false;
  bool timezones = false;
  bool holidays = false;
  bool persons = false;
  bool lift = false;
  bool changed_only = false;
};

struct UserRange {
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> last;
  bool purge = false;
};

struct ApplyJobResult {
  std::int64_t job_id = 0;
  std::uint64_t queued = 0;
  std::uint64_t offline = 0;
  std::uint64_t unchanged = 0;
};

// (device key, the person's record there is not yet confirmed)
using DeviceState = std::pair<std::string, bool>;

Result<ApplyJobResult> create_apply_job(
    db::Connection& conn, std::optional<std::int64_t> actor, const ApplySelection& selection,
    const UserRange& range, const std::optional<std::vector<std::uint32_t>>& user_numbers,
    const std::vector<std::string>& targets);
Result<ApplyJobResult> queue_apply_for_targets(
    db::Connection& conn, std::optional<std::int64_t> actor, const ApplySelection& selection,
    const UserRange& range, const std::optional<std::vector<std::uint32_t>>& user_numbers);
Result<ApplyJobResult> create_person_apply_job(db::Connection& conn, std::int64_t actor,
                                               const std::string& device_key,
                                               const std::vector<std::uint32_t>& user_numbers,
                                               const std::string& label);
Result<ApplyJobResult> queue_pending_clears(db::Connection& conn, std::optional<std::int64_t> actor,
                                            std::uint32_t user_no, const std::string& name);

Result<std::optional<std::string>> device_skip_reason(db::Connection& conn,
                                                      std::string_view device_key);
Result<bool> has_open_apply_item(db::Connection& conn, std::string_view device_key,
                                 std::string_view kind, std::int64_t user_no);
Result<void> insert_apply_item(db::Connection& conn, std::int64_t job_id, std::string_view kind,
                               std::int64_t user_no, std::string_view device_key,
                               std::string_view fingerprint);
Result<std::string> config_fingerprint_for_kind(db::Connection& conn, std::string_view kind);
Result<bool> config_apply_pending(db::Connection& conn, std::string_view device_key,
                                  std::string_view kind, std::string_view fingerprint);
bool in_user_range(const UserRange& range, std::uint32_t user_no);

// The label of a job by selection.
std::string selection_label(const ApplySelection& s);

// The structure rendering of a record, as the person fingerprint contains it.
std::string ctrl_user_text(const CtrlUser& u);
std::string person_fingerprint(const PersonApplyPlan& plan, const PersonDeviceEntry& entry);

Result<std::int64_t> begin_upload_attempt(db::Connection& conn, const PersonApplyPlan& plan,
                                          const PersonDeviceEntry& entry);
Result<void> finish_upload_attempt(db::Connection& conn, std::int64_t attempt_id, bool verified);

std::string apply_summary_text(const ApplyJobResult& r);
std::string apply_job_answer_json(const ApplyJobResult& r, std::string_view message);

// Per controller of the built person, whether the person still needs sending there.
Result<std::vector<DeviceState>> roveva_why_device_states(db::Connection& conn,
                                                          const PersonApplyPlan& plan);

struct PersonStates {
  std::uint32_t user_no = 0;
  std::vector<DeviceState> states;  // empty when `reason` is set
  std::optional<std::string> reason;
};
// Every user number in ascending order with its per-controller states, or the
// reason its record cannot be built.
Result<std::vector<PersonStates>> all_user_numbers(db::Connection& conn);

bool link_taken_by_other_software(std::string_view transport_detail);

}  // namespace veko::event
