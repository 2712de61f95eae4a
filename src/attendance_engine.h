// Punch pairing: one person's work day against one shift. evaluate_segments
// screens the day's punches, reduces clusters of repeated card reads to one,
// pairs a clock-in and a clock-out with every work segment, measures lateness and
// early leaving, and lists every punch it did not use with the reason; it never
// changes or drops a stored punch. validate_shift_definition holds the limits the
// evaluation relies on.
// All minutes count from midnight of the work date (the day before is negative,
// the next day 1440 and more). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attendance_workbench/documents.h"

namespace veko::attendance {

using attendance_workbench::Shift;
using attendance_workbench::Span;

// One punch as day evaluation sees it.
struct EvalPunch {
  std::string key;        // "{date}T{time}" or "correction:{id}"
  std::int64_t minute = 0;
  std::string direction;  // "in", "out" or ""
  std::string source;
  std::string source_device;
  bool from_correction = false;
  bool operator==(const EvalPunch&) const = default;
};

struct SetAside {
  std::string key;
  std::string reason;
};

struct SegmentResult {
  int number = 0;  // 1-based
  std::int64_t start = 0, end = 0;  // after the flexible-arrival offset
  std::vector<Span> pieces;         // minus breaks and leave
  std::int64_t effective_start = 0, effective_end = 0;
  std::optional<EvalPunch> in, out;
  std::int64_t late_minutes = 0, early_minutes = 0;
  std::string status;
  std::vector<std::string> issues;
  std::int64_t scheduled_minutes = 0;  // the segment minus breaks
  std::int64_t required_minutes = 0;   // the working pieces
  std::int64_t observed_minutes = 0;   // out - in with both punches, else 0
};

struct SegmentEvaluation {
  std::vector<SegmentResult> segments;
  std::vector<EvalPunch> kept;
  std::vector<SetAside> set_aside;
  std::vector<std::string> day_issues;
  std::vector<std::string> used_keys;  // keys of every in- and out-punch
  std::int64_t flex_offset = 0;
  std::int64_t scheduled_minutes = 0;
  std::int64_t required_minutes = 0;  // also the expected minutes
  std::int64_t late_minutes = 0;
  std::int64_t early_minutes = 0;
};

struct SegmentInputs {
  std::vector<EvalPunch> punches;
  std::vector<Span> leave;                 // approved leave of the day
  std::vector<Span> punch_allowed_leave;   // the part of `leave` that may carry punches
  std::int64_t now = 0;                    // the current minute on the same scale
  std::set<std::string> adjacent_claimed;  // keys the neighbouring days' shifts took
  std::optional<std::int64_t> last_segment_limit;
};

inline constexpr std::string_view kReasonFuture = "打卡時間晚於目前時間，請核對卡機時鐘";
inline constexpr std::string_view kReasonAdjacent = "已歸屬相鄰班次";
inline constexpr std::string_view kReasonDevice = "非此班別的考勤卡機";
inline constexpr std::string_view kReasonRepeated = "短時間重複打卡，原始紀錄保留";
inline constexpr std::string_view kReasonUnused = "未作為工作段起訖，原始紀錄保留";

SegmentEvaluation evaluate_segments(const Shift& shift, const SegmentInputs& in);

// Keeps the one representative of a cluster (in time order) and sets the others aside.
void pick_repeated_punch(const std::vector<EvalPunch>& cluster, const std::vector<Span>& segments,
                         std::vector<EvalPunch>& kept, std::vector<SetAside>& set_aside);

// The first limit the shift breaks, or nothing.
std::optional<std::string> validate_shift_definition(const Shift& shift);

}  // namespace veko::attendance
