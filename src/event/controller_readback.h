// Read-only comparisons of one controller with the database: a person's record
// (and on the E series its name), the time-zone set, the holiday table, the lift
// masks and the clock. The sync preview, the job from a preview and the read-back
// of unproven writes share them, so all three judge "equal" alike and compare the
// bytes the runner writes. Nothing here writes to a controller or the database.
// Thread-safety: each controller read takes device_lock of the address for its
// own exchange only; callers hold no lock and no write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/apply_kinds.h"
#include "event/apply_person_record.h"

namespace veko::event {

// The labels of the four H-series fields: card, PIN, the mode/flags byte, zone.
using HFieldLabels = std::array<std::string_view, 4>;
inline constexpr HFieldLabels kPreviewHLabels{"卡號", "PIN", "存取模式／旗標", "時段"};
inline constexpr HFieldLabels kSyncHLabels{"卡號", "密碼", "管制模式／旗標", "時段"};
inline constexpr HFieldLabels kConfirmHLabels{"卡號", "密碼", "管制模式/旗標", "時段"};
inline constexpr std::string_view kNameLabel = "姓名／別名";

struct PersonReading {
  enum class Status { Read, ReadFailed, NoRecord, NameReadFailed };
  Status status = Status::ReadFailed;
  std::vector<std::string> labels;  // the differing fields, in comparison order
};

// Reads the person's position and compares it with the built record; on the E
// series the name is read too (after the record) and compared with the padded
// Big5 alias.
PersonReading read_person_differences(bool h_series, const PersonApplyPlan& plan,
                                      const PersonDeviceEntry& entry, const HFieldLabels& labels);

// True when the controller's copy of zone `want.index` equals what the runner
// writes (the E link capped at 64).
Result<bool> zone_matches(const ActiveController& dev, const protocol::TimeZone& want);
// Every zone of the set; an H controller skips numbers above 11. A read failure fails.
Result<bool> zones_match(const ActiveController& dev, const std::vector<protocol::TimeZone>& zones);

// The controller's holiday table as sorted (month, day) pairs, empty slots dropped.
Result<std::vector<protocol::MonthDay>> read_holiday_pairs(const ActiveController& dev);
// The pairs equal `want` in any order.
Result<bool> holidays_match(const ActiveController& dev, std::vector<protocol::MonthDay> want);

// Every block of eight positions that holds a due mask is read once and compared.
Result<bool> lift_masks_match(db::Connection& conn, const ActiveController& dev,
                              std::string_view device_key);

// True when the controller's time lies less than 6 seconds from local now.
Result<bool> clock_matches(const ActiveController& dev);

}  // namespace veko::event
