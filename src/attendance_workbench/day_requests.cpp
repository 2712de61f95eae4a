/*
 * Puts requests on the minute scale of the evaluated day, where 1440 is the next midnight and
 * shifts may run beyond it. The outer edges of the shifts are needed first, since they decide
 * whether overtime lies on this day or the next; the placed intervals then bound how late a punch
 * may count. Half-day leave is cut by working minutes, leave by hours by clock times.
 */
#include "attendance_workbench/day_requests.h"

#include <algorithm>

namespace veko::attendance_workbench {
namespace {

std::int64_t gap(const Span& s, const ShiftSpan& span) {
  // Touching intervals have distance 0 too.
  if (s.end >= span.earliest && s.start <= span.latest) return 0;
  return s.end < span.earliest ? span.earliest - s.end : s.start - span.latest;
}

}  // namespace

std::optional<ShiftSpan> shift_span(const std::vector<Shift>& shifts) {
  std::optional<ShiftSpan> span;
  for (const auto& s : shifts) {
    if (s.segments.empty()) continue;
    const std::int64_t first = s.segments.front().start, last = s.segments.back().end + s.flex;
    if (!span) {
      span = ShiftSpan{first, last};
    } else {
      span->earliest = std::min(span->earliest, first);
      span->latest = std::max(span->latest, last);
    }
  }
  return span;
}

Result<PlacedOvertime> place_overtime(const std::vector<OvertimeRequestRow>& rows, std::optional<ShiftSpan> span) {
  PlacedOvertime out;
  std::vector<Span> approved;
  for (const auto& r : rows) {
    auto start = clock_text_minutes(r.start_time);
    if (!start) return fail("加班開始時間格式無效");
    auto end = clock_text_minutes(r.end_time);
    if (!end) return fail("加班結束時間格式無效");
    Span s{*start, *end};
    // 23:00 to 01:00, 1380 to 60, becomes 1380 to 1500; equal times become a full 24 hours.
    if (s.start >= s.end) s.end += 1440;
    if (span && span->latest >= 1440) {
      const Span moved{s.start + 1440, s.end + 1440};
      // Beside a shift of 1320 to 1800, overtime 360 to 480 is 840 away, but 0 once moved to 1800
      // to 1920. A tie keeps the request in place.
      if (gap(moved, *span) < gap(s, *span)) s = moved;
    }
    out.intervals.push_back(s);
    if (r.status == "pending") {
      ++out.pending;
    } else {
      ++out.approved_count;
      approved.push_back(s);
    }
  }
  // The merge looks only at the last interval, so it needs this order.
  std::sort(approved.begin(), approved.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (const auto& s : approved) {
    if (!out.approved.empty() && s.start <= out.approved.back().end)
      out.approved.back().end = std::max(out.approved.back().end, s.end);
    else
      out.approved.push_back(s);
  }
  return out;
}

std::optional<std::int64_t> overtime_window_end(std::optional<ShiftSpan> span, const PlacedOvertime& placed,
                                                std::string_view day_cutoff) {
  if (!span || placed.intervals.empty()) return std::nullopt;
  std::int64_t latest_end = placed.intervals.front().end;
  // Pending requests extend the window as well.
  for (const auto& s : placed.intervals) latest_end = std::max(latest_end, s.end);
  std::int64_t limit = 0;
  if (span->latest > 1440) {
    limit = std::min<std::int64_t>(span->earliest + 1440, 2880);
  } else {
    auto cutoff = clock_text_minutes(day_cutoff);
    // The cutoff is a clock time of the next day; an unreadable one gives 1740, which is 05:00.
    limit = cutoff ? *cutoff + 1440 : 1740;
  }
  return std::min(latest_end + 60, limit);
}

std::int64_t merged_minutes(const std::vector<Span>& merged) {
  std::int64_t total = 0;
  for (const auto& s : merged) total += s.end - s.start;
  return total;
}

std::string leave_label(const std::vector<LeaveSlot>& slots) {
  const bool trips = !slots.empty() && std::all_of(slots.begin(), slots.end(), [](const LeaveSlot& s) {
    return s.official_trip;
  });
  return trips ? "公出" : "請假";
}

std::vector<Span> leave_intervals(const LeaveSlot& slot, const std::vector<Shift>& shifts) {
  // Two days long, so a shift past midnight is covered as well.
  if (slot.duration_kind == "full_day") return {{0, 2880}};
  if (slot.duration_kind == "half_day") {
    std::vector<Span> pieces;
    for (const auto& s : shifts) {
      auto p = shift_work_pieces(s);
      pieces.insert(pieces.end(), p.begin(), p.end());
    }
    std::int64_t total = 0;
    for (const auto& p : pieces) total += p.end - p.start;
    // Both halves share total / 2, so an odd minute goes to pm and none is lost.
    const std::int64_t from = slot.part == "pm" ? total / 2 : 0, to = slot.part == "pm" ? total : total / 2;
    std::vector<Span> out;
    std::int64_t offset = 0;  // minutes of the pieces before this one
    for (const auto& p : pieces) {
      const std::int64_t len = p.end - p.start;
      const std::int64_t a = std::max(from, offset), b = std::min(to, offset + len);
      // With pieces 540 to 720 and 780 to 1080, pm is working minutes 240 to 480 and comes out as
      // 840 to 1080.
      if (a < b) out.push_back({p.start + (a - offset), p.start + (b - offset)});
      offset += len;
    }
    return out;
  }
  Span s{slot.start, slot.end};
  if (!shifts.empty()) {
    std::int64_t last_end = 0, first_start = 0;
    bool first = true;
    for (const auto& sh : shifts) {
      if (sh.segments.empty()) continue;
      last_end = first ? sh.segments.back().end : std::max(last_end, sh.segments.back().end);
      first_start = first ? sh.segments.front().start : std::min(first_start, sh.segments.front().start);
      first = false;
    }
    // Hours 60 to 180 beside a shift of 1320 to 1800 mean the next morning, 1500 to 1620.
    if (!first && last_end > 1440 && s.end <= first_start) s = {s.start + 1440, s.end + 1440};
  }
  return {s};
}

}  // namespace veko::attendance_workbench
