/*
 * Decides which card punches a shift may take and which candidate an auto day gets. Minutes count
 * from midnight of the evaluated day, so a neighbour's shifts are moved by 1440 before they are
 * compared. One distance function measures a punch against the neighbour and against today, and
 * the keys that belong to the neighbour go back to the caller.
 */
#include "attendance_workbench/day_punch_rules.h"

#include <algorithm>
#include <cstdlib>

namespace veko::attendance_workbench {

std::optional<std::int64_t> shift_distance(const std::vector<Shift>& shifts, std::int64_t minute, int offset_days) {
  std::optional<std::int64_t> best;
  // Yesterday's 22:00 to 06:00 shift, 1320 to 1800, becomes -120 to 360 on today's scale.
  const std::int64_t shift = std::int64_t{offset_days} * 1440;
  auto consider = [&](std::int64_t boundary) {
    const std::int64_t d = std::llabs(minute - (boundary + shift));
    if (!best || d < *best) best = d;
  };
  for (const auto& s : shifts) {
    for (const auto& seg : s.segments) {
      consider(seg.start);
      consider(seg.end);
    }
    // A further boundary: the plain end above still counts.
    if (!s.segments.empty()) consider(s.segments.back().end + s.flex);
  }
  return best;
}

std::set<std::string> neighbour_set_aside(const std::vector<attendance::EvalPunch>& punches,
                                          const std::vector<Shift>& today, const std::vector<Shift>& before,
                                          const std::vector<Shift>& after) {
  std::set<std::string> out;
  for (int offset : {-1, 1}) {
    const std::vector<Shift>& neighbour = offset < 0 ? before : after;
    if (neighbour.empty()) continue;
    const std::int64_t shift = std::int64_t{offset} * 1440;
    for (const auto& p : punches) {
      // Punches from corrections stay with this day whatever their distance.
      if (p.from_correction) continue;
      const bool inside = std::any_of(neighbour.begin(), neighbour.end(), [&](const Shift& s) {
        if (s.segments.empty()) return false;
        return shift + s.segments.front().start - s.window <= p.minute &&
               p.minute <= shift + s.segments.back().end + s.flex + s.window;
      });
      if (!inside) continue;
      const auto theirs = shift_distance(neighbour, p.minute, offset);
      const auto ours = shift_distance(today, p.minute, 0);
      // theirs is set here, because inside needs a shift with segments. When today has no boundary
      // at all, the neighbour takes the punch.
      if (!ours || *theirs < *ours || (*theirs == *ours && offset < 0)) out.insert(p.key);
    }
  }
  return out;
}

AutoChoice choose_auto_shift(const std::vector<attendance::SegmentEvaluation>& candidates,
                             std::optional<std::int64_t> confirmed_index) {
  AutoChoice c;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& segs = candidates[i].segments;
    if (segs.empty()) continue;
    if (segs.front().in) c.started.push_back(static_cast<int>(i));
    if (segs.size() >= 2 && std::all_of(segs.begin(), segs.end(), [](const auto& s) { return s.in && s.out; }))
      c.complete.push_back(static_cast<int>(i));
  }
  // An index out of range is ignored and the counts below decide.
  if (confirmed_index && *confirmed_index >= 0 && *confirmed_index < static_cast<std::int64_t>(candidates.size()))
    c.chosen = static_cast<int>(*confirmed_index);
  else if (c.started.size() == 1)
    c.chosen = c.started.front();
  else if (c.complete.size() == 1)
    c.chosen = c.complete.front();
  return c;
}

}  // namespace veko::attendance_workbench
