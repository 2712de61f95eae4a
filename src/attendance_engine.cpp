/*
 * Matches punches to the segments of a shift and derives status, lateness, early leaving and issue
 * texts, all in minutes. evaluate_segments drives it: punches are filtered, near repeats are
 * reduced by pick_repeated_punch, corrections join, and the kept list yields a flexible-arrival
 * offset that moves the segments before arrivals and departures are chosen. Those later steps rely
 * on the kept list being sorted by minute and left unchanged. validate_shift_definition is a
 * separate check that the evaluation does not call.
 */
#include "attendance_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/text_units.h"

namespace veko::attendance {
namespace {

bool marked(const EvalPunch& p) { return p.direction == "in" || p.direction == "out"; }

std::int64_t dist(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

void stable_by_minute(std::vector<EvalPunch>& v) {
  std::stable_sort(v.begin(), v.end(), [](const EvalPunch& a, const EvalPunch& b) { return a.minute < b.minute; });
}

// Removes cut from the pieces and keeps their order: 540..1080 without 720..780 gives 540..720 and
// 780..1080.
std::vector<Span> subtract(const std::vector<Span>& pieces, const Span& cut) {
  // An empty cut must leave early: inside a piece it would otherwise split it into two touching
  // halves.
  if (cut.end <= cut.start) return pieces;
  std::vector<Span> out;
  for (const Span& p : pieces) {
    if (cut.end <= p.start || cut.start >= p.end) {
      out.push_back(p);
      continue;
    }
    if (cut.start > p.start) out.push_back({p.start, cut.start});
    if (cut.end < p.end) out.push_back({cut.end, p.end});
  }
  return out;
}

std::int64_t length(const std::vector<Span>& pieces) {
  std::int64_t n = 0;
  for (const Span& p : pieces) n += p.end - p.start;
  return n;
}

std::int64_t overlap(const std::vector<Span>& pieces, std::int64_t a, std::int64_t b) {
  std::int64_t n = 0;
  for (const Span& p : pieces) n += std::max<std::int64_t>(0, std::min(p.end, b) - std::max(p.start, a));
  return n;
}

bool inside(const Span& s, std::int64_t m) { return s.start <= m && m < s.end; }



// The flexible-arrival offset of the whole shift.
std::int64_t flex_offset(const Shift& shift, const std::vector<EvalPunch>& kept, const std::vector<Span>& leave) {
  if (shift.flex < 1 || shift.segments.empty()) return 0;
  const Span& first = shift.segments.front();
  for (const Span& l : leave)
    if (inside(l, first.start)) return 0;
  const std::int64_t lo = first.start - shift.window;
  std::vector<const EvalPunch*> candidates;
  for (const auto& p : kept)
    if (p.minute >= lo && p.minute <= first.end + shift.window + shift.flex) candidates.push_back(&p);
  const bool any_marked = std::any_of(candidates.begin(), candidates.end(), [](auto* p) { return marked(*p); });
  // A lone unmarked punch nearer to the segment's end is taken as a departure and must not push
  // the shift later.
  if (!any_marked && candidates.size() == 1 &&
      dist(candidates[0]->minute, first.end) < dist(candidates[0]->minute, first.start))
    return 0;
  const EvalPunch* arrival = nullptr;
  // The first pass takes only "in" punches when any candidate is marked; the second falls back to
  // unmarked ones. kept is sorted, so the first hit is the earliest.
  for (int pass = 0; pass < 2 && !arrival; ++pass) {
    for (const auto& p : kept) {
      if (p.minute < lo || p.minute > first.end + shift.flex || p.direction == "out") continue;
      if (pass == 0 && any_marked && p.direction != "in") continue;
      arrival = &p;
      break;
    }
  }
  if (!arrival) return 0;
  // With a start of 540 and flex 60, an arrival at 530 gives 0, at 570 gives 30, and at 620 gives
  // 60, which leaves 20 minutes late.
  return std::clamp<std::int64_t>(arrival->minute - first.start, 0, shift.flex);
}

}  // namespace

// Keeps one punch of a cluster sorted by minute and sets the others aside: the earliest of "in",
// the latest of "out". Unmarked punches go by the nearest segment edge: for 540..1080, a cluster
// of 1078 and 1081 lies 1 minute from the end, so 1081 stays. Without segments the earliest stays.
void pick_repeated_punch(const std::vector<EvalPunch>& cluster, const std::vector<Span>& segments,
                         std::vector<EvalPunch>& kept, std::vector<SetAside>& set_aside) {
  const std::size_t n = cluster.size();
  if (n == 0) return;
  std::size_t keep = 0;
  const EvalPunch& first = cluster.front();
  const EvalPunch& last = cluster.back();
  if (n > 1) {
    if (first.direction == "in") {
      keep = 0;
    } else if (first.direction == "out") {
      keep = n - 1;
    } else if (!segments.empty()) {
      std::size_t best = 0;
      std::int64_t best_d = INT64_MAX;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::int64_t d = std::min(dist(segments[i].start, first.minute), dist(segments[i].end, last.minute));
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      keep = dist(first.minute, segments[best].start) <= dist(last.minute, segments[best].end) ? 0 : n - 1;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i == keep)
      kept.push_back(cluster[i]);
    else
      set_aside.push_back({cluster[i].key, std::string(kReasonRepeated)});
  }
}

SegmentEvaluation evaluate_segments(const Shift& shift, const SegmentInputs& in) {
  SegmentEvaluation r;
  // Sorted by reference: only the punches that are kept get copied.
  std::vector<const EvalPunch*> punches;
  punches.reserve(in.punches.size());
  for (const auto& p : in.punches) punches.push_back(&p);
  std::stable_sort(punches.begin(), punches.end(),
                   [](const EvalPunch* a, const EvalPunch* b) { return a->minute < b->minute; });

  std::vector<EvalPunch> accepted, corrections;
  for (const EvalPunch* q : punches) {
    const EvalPunch& p = *q;
    // The first matching rule decides. Up to 5 minutes ahead of now is tolerated, and corrections
    // skip both the device check and the repeat clusters below.
    if (p.minute > in.now + 5) {
      r.set_aside.push_back({p.key, std::string(kReasonFuture)});
    } else if (in.adjacent_claimed.contains(p.key)) {
      r.set_aside.push_back({p.key, std::string(kReasonAdjacent)});
    } else if (p.from_correction) {
      corrections.push_back(p);
    } else if (attendance_workbench::is_mobile_punch_source(p.source) || shift.devices.empty() ||
               std::find(shift.devices.begin(), shift.devices.end(), p.source_device) != shift.devices.end()) {
      accepted.push_back(p);
    } else {
      r.set_aside.push_back({p.key, std::string(kReasonDevice)});
    }
  }

  std::vector<EvalPunch> cluster;
  for (auto& p : accepted) {
    // The distance is taken from the cluster's first punch, so a chain cannot grow: with duplicate
    // 3, like punches at 540, 542 and 544 make a cluster of two and a new one at 544.
    if (!cluster.empty() && p.minute - cluster.front().minute <= shift.duplicate &&
        p.direction == cluster.front().direction) {
      cluster.push_back(std::move(p));
      continue;
    }
    pick_repeated_punch(cluster, shift.segments, r.kept, r.set_aside);
    cluster.clear();
    cluster.push_back(std::move(p));
  }
  pick_repeated_punch(cluster, shift.segments, r.kept, r.set_aside);
  r.kept.insert(r.kept.end(), std::make_move_iterator(corrections.begin()), std::make_move_iterator(corrections.end()));
  // Corrections were appended at the end, and the searches below take the first hit as the
  // earliest.
  stable_by_minute(r.kept);

  const std::int64_t off = flex_offset(shift, r.kept, in.leave);
  r.flex_offset = off;

  const std::size_t count = shift.segments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Span& seg = shift.segments[i];
    SegmentResult s;
    s.number = static_cast<int>(i + 1);
    s.start = seg.start + off;
    s.end = seg.end + off;
    std::vector<Span> pieces{{s.start, s.end}};
    for (const Span& b : shift.breaks) pieces = subtract(pieces, b);
    // Taken before leave is cut out, required_minutes after it: 540..1080 with a break 720..780
    // and leave 540..720 gives 480 scheduled, 300 required and an effective start of 780.
    s.scheduled_minutes = length(pieces);
    for (const Span& l : in.leave) pieces = subtract(pieces, l);
    s.pieces = pieces;
    s.required_minutes = length(pieces);
    s.effective_start = pieces.empty() ? s.start : pieces.front().start;
    s.effective_end = pieces.empty() ? s.end : pieces.back().end;

    const bool last = i + 1 == count;
    // Neighbouring segments divide punches at the midpoint of the gap: for 540..720 and 780..1080
    // that is 750, and a punch at 750 goes to the second because upper is exclusive except in the
    // last segment.
    const std::int64_t lower = i == 0 ? s.start - shift.window : (shift.segments[i - 1].end + seg.start) / 2 + off;
    std::int64_t upper = last ? s.end + shift.window : (seg.end + shift.segments[i + 1].start) / 2 + off;
    if (last && in.last_segment_limit) upper = std::max(upper, *in.last_segment_limit);
    std::vector<const EvalPunch*> cand;
    for (const auto& p : r.kept)
      if (p.minute >= lower && (last ? p.minute <= upper : p.minute < upper)) cand.push_back(&p);

    const EvalPunch* pin = nullptr;
    const EvalPunch* pout = nullptr;
    const bool any_marked = std::any_of(cand.begin(), cand.end(), [](auto* p) { return marked(*p); });
    // Once a candidate is marked, an "out" is never used as arrival nor an "in" as departure;
    // unmarked punches fill a missing side.
    if (any_marked) {
      for (auto* p : cand)
        if (p->direction == "in") { pin = p; break; }
      if (!pin)
        for (auto* p : cand)
          if (!marked(*p)) { pin = p; break; }
      for (auto it = cand.rbegin(); it != cand.rend(); ++it)
        if ((*it)->direction == "out") { pout = *it; break; }
      if (!pout)
        for (auto it = cand.rbegin(); it != cand.rend(); ++it)
          if (!marked(**it)) { pout = *it; break; }
    } else if (!cand.empty()) {
      pin = cand.front();
      pout = cand.back();
    }
    // One punch cannot serve as both ends. It stays the arrival unless it is nearer to the end:
    // for 540..1080, 1000 becomes the departure, while 810, the middle, stays the arrival.
    if (pin && pin == pout) {
      pout = nullptr;
      if (!any_marked && cand.size() == 1 &&
          dist(pin->minute, s.effective_end) < dist(pin->minute, s.effective_start)) {
        pout = pin;
        pin = nullptr;
      }
    }
    if (pin && pout && pout->minute > pin->minute) {
      const std::int64_t gap = pout->minute - pin->minute;
      // An "in" at 538 with an unmarked punch at 550 would otherwise read as leaving at 550 and
      // bring hours of early leaving.
      if (pin->direction == "in" && !marked(*pout) && gap <= 29 &&
          dist(pout->minute, s.effective_start) < dist(pout->minute, s.effective_end)) {
        pout = nullptr;  // a repeated clock-in
      } else if (!marked(*pin) && pout->direction == "out" && gap <= 29 &&
                 dist(pin->minute, s.effective_end) < dist(pin->minute, s.effective_start)) {
        pin = nullptr;  // a repeated clock-out
      }
    }
    // Equal minutes count as reversed too. The arrival is kept, and an unmarked departure is
    // dropped without an issue.
    if (pin && pout && pout->minute <= pin->minute) {
      if (pout->direction == "out" && (pin->direction == "in" || !marked(*pin)))
        s.issues.push_back(fmt::format("第 {} 段進出順序待核對", s.number));
      pout = nullptr;
    }

    // A lateness or early leaving beyond the grace counts in full.
    if (pin) {
      // Counts only working pieces: with a start of 540 and a break 720..780, arrival at 800 is
      // 200 minutes late, not 260.
      const std::int64_t late = overlap(pieces, s.effective_start, std::max(pin->minute, s.effective_start));
      if (late > shift.late_grace) s.late_minutes = late;
    }
    // Before the end a later departure may still come, so early leaving is not judged yet.
    if (in.now >= s.effective_end && pout) {
      const std::int64_t early = overlap(pieces, std::min(pout->minute, s.effective_end), s.effective_end);
      if (early > shift.early_grace) s.early_minutes = early;
    }

    if (pieces.empty()) {
      s.late_minutes = s.early_minutes = 0;
      s.status = "已核准請假";
      if (pin) {
        // Without punch-allowed leave, an arrival here is enough to flag; with it, a punch must
        // lie in leave but outside the allowed spans.
        bool flagged = in.punch_allowed_leave.empty();
        if (!flagged) {
          for (const auto& p : r.kept) {
            if (p.minute < s.start || p.minute >= s.end) continue;
            const bool on_leave = std::any_of(in.leave.begin(), in.leave.end(), [&](const Span& l) { return inside(l, p.minute); });
            const bool allowed = std::any_of(in.punch_allowed_leave.begin(), in.punch_allowed_leave.end(),
                                             [&](const Span& l) { return inside(l, p.minute); });
            if (on_leave && !allowed) flagged = true;
          }
        }
        if (flagged) s.issues.push_back("請假區間有打卡");
      }
    } else if (in.now < s.effective_start && !pin) {
      s.status = "尚未上班";
    } else if (in.now < s.effective_end) {
      s.status = pin ? "出勤中" : "尚無上班卡";
    } else if (pin && pout) {
      s.status = "已完成";
    } else if (pin) {
      s.status = "缺下班卡";
    } else if (pout) {
      s.status = "缺上班卡";
    } else {
      s.status = "未打卡";
    }
    // These three arise only once now has reached the effective end, so an open segment raises no
    // missing-punch issue.
    if (s.status == "未打卡" || s.status == "缺上班卡" || s.status == "缺下班卡")
      s.issues.push_back(fmt::format("第 {} 段{}", s.number, s.status));
    if (s.late_minutes > 0) s.issues.push_back(fmt::format("第 {} 段遲到 {} 分", s.number, s.late_minutes));
    if (s.early_minutes > 0) s.issues.push_back(fmt::format("第 {} 段早退 {} 分", s.number, s.early_minutes));

    if (pin) s.in = *pin;
    if (pout) s.out = *pout;
    // The plain span between the two punches; breaks and leave are not deducted.
    s.observed_minutes = pin && pout ? pout->minute - pin->minute : 0;
    if (pin) r.used_keys.push_back(pin->key);
    if (pout) r.used_keys.push_back(pout->key);
    r.scheduled_minutes += s.scheduled_minutes;
    r.required_minutes += s.required_minutes;
    r.late_minutes += s.late_minutes;
    r.early_minutes += s.early_minutes;
    r.segments.push_back(std::move(s));
  }

  // Kept punches that became neither arrival nor departure, such as one in the middle of a
  // segment, are reported too.
  for (const auto& p : r.kept)
    if (std::find(r.used_keys.begin(), r.used_keys.end(), p.key) == r.used_keys.end())
      r.set_aside.push_back({p.key, std::string(kReasonUnused)});
  // Matches the wording of the reason, so rewording a reason constant can switch this issue on or
  // off; several hits add one issue.
  if (std::any_of(r.set_aside.begin(), r.set_aside.end(),
                  [](const SetAside& a) { return a.reason.find("卡機時鐘") != std::string::npos; }))
    r.day_issues.push_back("打卡時間異常，請核對卡機時鐘");
  return r;
}

// Returns the first problem found, or none for a valid shift. The order matters: the size test
// comes before front() and back() are read.
std::optional<std::string> validate_shift_definition(const Shift& shift) {
  const std::string_view name = trim_space(shift.name);
  if (name.empty() || utf8_chars(name) > 40) return "班別名稱需為 1～40 個字";
  const auto& seg = shift.segments;
  if (seg.empty() || seg.size() > 4) return "工作時段需有 1～4 段";
  if (seg.front().start >= 1440 || seg.front().start < 0) return "第一段開始需位於當日";
  if (seg.back().end - seg.front().start > 1440) return "一個班別不得超過 24 小時；請拆成不同班次";
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const Span& s = seg[i];
    // Minutes run past 1440 into the next day, so 1320..1800 is a valid night segment; a segment
    // may start exactly where the one before ends.
    if (s.start < 0 || s.end <= s.start || s.end > 2880 || (i > 0 && s.start < seg[i - 1].end))
      return "工作時段須依序排列、結束晚於開始且不得重疊";
  }
  if (shift.breaks.size() > 8) return "休息時段最多 8 段";
  for (std::size_t i = 0; i < shift.breaks.size(); ++i) {
    const Span& b = shift.breaks[i];
    const bool in_segment =
        std::any_of(seg.begin(), seg.end(), [&](const Span& s) { return s.start <= b.start && b.end <= s.end; });
    bool overlaps = false;
    for (std::size_t j = 0; j < i; ++j)
      if (b.start < shift.breaks[j].end && shift.breaks[j].start < b.end) overlaps = true;
    if (b.end <= b.start || !in_segment || overlaps)
      return "無薪休息須在工作段內且不得重疊；工作段之間的空檔不必再設定休息";
  }
  const auto within = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
  if (!within(shift.flex, 0, 180) || !within(shift.late_grace, 0, 60) || !within(shift.early_grace, 0, 60) ||
      !within(shift.window, 5, 240) || !within(shift.duplicate, 0, 10))
    return "彈性到班、寬限或打卡範圍超出允許值";
  // The offset follows the first segment's arrival but moves all segments, hence the limit to one.
  if (seg.size() > 1 && shift.flex > 0) return "彈性到班限單段班；多段班請明確指定各段時間";
  if (shift.devices.size() > 200) return "考勤卡機清單無效";
  for (const auto& d : shift.devices)
    if (d.empty() || d.size() > 160) return "考勤卡機清單無效";
  return std::nullopt;
}

}  // namespace veko::attendance
