// The apply runner: the controller work of the queued apply items of one controller
// address. Each pass settles the next queued item of the address (or a batch of up
// to nine person items of one E-series controller) and says whether more may wait.
// A write is sent once; whatever happens after the send, the item is never sent
// again by itself: it ends verified, failed or in review with a message telling the
// operator what to do. Before a person is written the controller is read, and a
// controller that already holds the record gets no write.
// Thread-safety: one runner per controller address (the dispatcher sees to that);
// every controller exchange takes device_lock of the address. The H read-ahead
// cache is shared behind its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/apply_person_record.h"
#include "server/operations.h"

namespace veko::event {

// The outcome of one person write, for both series.
struct PersonWriteResult {
  enum class Person { NotRead, ReadFailed, Differs, Verified };
  enum class Name { NotChecked = 0, ReadFailed = 1, Differs = 2, Verified = 3, NotSupported = 4 };
  bool person_acked = false;
  Person person = Person::NotRead;
  std::vector<std::string> diffs;
  bool name_acked = false;
  Name name = Name::NotChecked;
};

PersonWriteResult from_upload_result(const server::UploadResult& r);
bool write_confirmed(const PersonWriteResult& r);
std::string_view item_state_for_result(const PersonWriteResult& r);
std::string write_outcome_text(const PersonWriteResult& r);
std::string_view verify_outcome_text(server::WriteOutcome o);

// One pass for the address: true when more may be waiting.
Result<bool> run_apply_items(db::Connection& conn, const std::string& address);
Result<bool> run_person_item(db::Connection& conn, const std::string& address);

Result<void> presend_checks(db::Connection& conn, const PersonApplyPlan& plan);
// A person as read on an E controller with its name, as a batch pre-read keeps it.
struct KeptRecord {
  protocol::CtrlUserE user;
  protocol::Name16 name;
};
// True when the controller already holds the record (and, on the E series, the name).
Result<bool> read_before_write(std::string_view model, const PersonApplyPlan& plan,
                               const PersonDeviceEntry& entry,
                               const std::optional<KeptRecord>& kept);
Result<PersonWriteResult> apply_person_item(db::Connection& conn, const PersonApplyPlan& plan,
                                            const PersonDeviceEntry& entry);
// The verified read-back row of a person whose record the controller holds.
Result<void> store_readback_evidence(db::Connection& conn, const PersonApplyPlan& plan,
                                     const PersonDeviceEntry& entry);
Result<void> record_upload_attempt(std::int64_t item_id, db::Connection& conn,
                                   const PersonApplyPlan& plan, const PersonDeviceEntry& entry);

Result<void> set_item_state(db::Connection& conn, std::int64_t item_id, std::string_view state,
                            std::string_view msg);
Result<void> release_items_by_readback(db::Connection& conn, std::optional<std::int64_t> item_id);
Result<void> skip_queued_items(db::Connection& conn, std::string_view device_key,
                               std::string_view msg);
Result<void> skip_queued_items_unreadable(db::Connection& conn, std::string_view device_key);
Result<void> mark_device_scans_dirty(db::Connection& conn, std::string_view device_key);
Result<void> forget_retired_zone_refs(db::Connection& conn, std::int64_t user_no,
                                      std::string_view device_key, std::uint8_t zone,
                                      std::uint8_t zone2);
// Paused items of a controller go back to the queue unless one of its items is in review.
Result<void> requeue_apply_items(db::Connection& conn, std::string_view device_key);
void forget_read_cache(const std::string& address);

// The name a person carries on a controller, as the controller holds it.
protocol::Name16 controller_name(const PersonApplyPlan& plan);
// The H record of a wanted person and its packed comparison value.
protocol::CtrlUserH h_record_of(const CtrlUser& u);
std::uint64_t packed_h(const protocol::CtrlUserH& h);

inline constexpr std::string_view kUnreadableMessage =
    "讀不到這台卡機，這次同步已停止，尚未傳送；確認卡機連線後再按「同步卡機」，會重新讀卡機比對。";
inline constexpr std::string_view kReviewSuffix =
    "；結果不明，下次「同步卡機」會先讀卡機比對再決定要不要寫";

}  // namespace veko::event
