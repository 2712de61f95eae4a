// The apply procedures for the item kinds other than persons: removing one person
// position, purging the users a controller holds that the database does not know,
// setting the clock, and writing the time-zone table, the holiday table and the
// lift floor masks. Each runs after its item was claimed and ends with a state and
// a message; the pass stores them. Read before writing, never send twice, a proven
// result or an honest review.
// A removal does its controller work outside any write transaction and records the
// outcome in one short transaction afterwards, so a slow controller never holds the
// database's write lock.
// Thread-safety: runs on the runner thread of the controller's address; the stop
// requests sit behind their own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "server/operations.h"

namespace veko::event {

struct ItemRef {
  std::int64_t id = 0;
  std::string device_key;
  std::string kind;
  std::int64_t user_no = 0;
};

struct ItemOutcome {
  std::string state;
  std::string msg;
};

// Runs the procedure of the item's kind. Requires: the item is claimed (running).
ItemOutcome run_item_kind(db::Connection& conn, const ItemRef& item);

struct ActiveController {
  std::string address;
  std::uint8_t node = 0;
  std::string model;
  bool h() const { return model == "H"; }
};
std::optional<ActiveController> active_device_by_key(db::Connection& conn,
                                                     std::string_view device_key);

// ---- stop requests of the operator, by job id ----
void request_apply_stop(std::int64_t job_id);
void clear_apply_stop(std::int64_t job_id);
bool apply_stop_requested(std::int64_t job_id);

// ---- removal helpers ----
Result<bool> read_slot_empty(bool h_series, const std::string& address, std::uint8_t node,
                             std::uint16_t position);
bool clear_and_verify_user(bool h_series, const std::string& address, std::uint8_t node,
                           std::uint16_t position);
// E series: true when the empty record and the empty name were both acknowledged.
bool clear_device_user(const std::string& address, std::uint8_t node, std::uint16_t position);
Result<void> insert_upload_attempt_row(db::Connection& conn, std::string_view device_key,
                                       std::int64_t user_no);
bool update_item_progress(db::Connection& conn, std::int64_t item_id, std::string_view msg);
void set_item_msg(db::Connection& conn, std::int64_t item_id, std::string_view msg);
Result<bool> has_pending_clear(db::Connection& conn, std::int64_t user_no,
                               std::string_view device_key);
Result<void> record_config_applied(db::Connection& conn, std::string_view device_key,
                                   std::string_view kind, std::string_view fingerprint);

// Up to 20 positions joined by "、"; more as the first 20 and the total.
std::string summarize_positions(const std::vector<std::uint32_t>& positions);

// The empty-slot test of an E read-back record and name.
bool empty_e_slot(const protocol::CtrlUserE& user, const protocol::Name16& name);

inline constexpr std::string_view kHeldPrefix = "寫入前讀回已相符";

}  // namespace veko::event
