/*
 * Turns one day's punches into start/end pairs and sums their minutes. The list is first reduced
 * to a sorted copy by cleaned; that copy is paired by direction once a punch is marked "in" or
 * "out", and by position otherwise. Keys, observed minutes, approved overlap and the first and
 * last minute are then derived from the pairs, or from the loose punches when no pair formed.
 */
#include "attendance_workbench/rest_day_pairs.h"

#include <algorithm>

namespace veko::attendance_workbench {
namespace {

using attendance::EvalPunch;

void by_minute(std::vector<EvalPunch>& v) {
  std::stable_sort(v.begin(), v.end(), [](const EvalPunch& a, const EvalPunch& b) { return a.minute < b.minute; });
}

// Repeated reads within 2 minutes of a cluster's first, same direction, count once.
std::vector<EvalPunch> cleaned(const std::vector<EvalPunch>& listed, std::int64_t now) {
  std::vector<EvalPunch> cards, corrections;
  for (const auto& p : listed) {
    if (p.minute > now + 5) continue;
    (p.from_correction ? corrections : cards).push_back(p);
  }
  by_minute(cards);
  std::vector<EvalPunch> out;
  std::vector<EvalPunch> cluster;
  auto close = [&] {
    if (cluster.empty()) return;
    // An "out" cluster is represented by its last read, other clusters by their first: "out" at
    // 1080 and 1082 gives 1082, "in" at 540 and 541 gives 540.
    out.push_back(cluster.front().direction == "out" ? cluster.back() : cluster.front());
    cluster.clear();
  };
  for (const auto& p : cards) {
    // The window runs from the cluster's first read, not the previous one, so reads at 540, 542
    // and 544 form two clusters.
    if (!cluster.empty() && p.minute - cluster.front().minute <= 2 && p.direction == cluster.front().direction) {
      cluster.push_back(p);
      continue;
    }
    close();
    cluster.push_back(p);
  }
  close();
  // Corrections bypass clustering. Appended after the cards, they stay behind a card of the same
  // minute because the sort is stable.
  out.insert(out.end(), corrections.begin(), corrections.end());
  by_minute(out);
  return out;
}

std::int64_t overlap(const Span& a, const Span& b) {
  return std::max<std::int64_t>(0, std::min(a.end, b.end) - std::max(a.start, b.start));
}

}  // namespace

RestDayPairing pair_rest_day_punches(const std::vector<EvalPunch>& listed, std::int64_t now,
                                     const std::vector<Span>& approved) {
  const std::vector<EvalPunch> copy = cleaned(listed, now);
  RestDayPairing r;
  const bool directed = std::any_of(copy.begin(), copy.end(), [](const EvalPunch& p) {
    return p.direction == "in" || p.direction == "out";
  });
  if (directed) {
    std::optional<std::size_t> open;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      const EvalPunch& p = copy[i];
      if (!open) {
        if (p.direction != "out") open = i;
        continue;
      }
      if (p.minute <= copy[*open].minute) continue;
      bool closes = p.direction == "out";
      // With "in" 540, unmarked 720, "out" 1080 the middle punch is skipped and the pair is
      // 540-1080; if an "in" at 780 follows 720, the pairs are 540-720 and 780-1080.
      if (p.direction.empty()) {
        closes = true;  // unless an "out" comes before the next "in"
        for (std::size_t j = i + 1; j < copy.size(); ++j) {
          if (copy[j].direction == "out") {
            closes = false;
            break;
          }
          if (copy[j].direction == "in") break;
        }
      }
      if (!closes) continue;
      r.pairs.push_back({copy[*open], p});
      open.reset();
    }
  } else if (copy.size() >= 2) {
    auto add = [&](const EvalPunch& a, const EvalPunch& b) {
      if (b.minute > a.minute) r.pairs.push_back({a, b});
    };
    if (copy.size() % 2 == 0) {
      for (std::size_t i = 0; i + 1 < copy.size(); i += 2) add(copy[i], copy[i + 1]);
    } else {
      // An odd count has no full pairing by position, so 540, 720, 1080 becomes the single pair
      // 540-1080.
      add(copy.front(), copy.back());
    }
  }
  for (const auto& pair : r.pairs) {
    r.used_keys.push_back(pair.start.key);
    r.used_keys.push_back(pair.end.key);
    const Span s{pair.start.minute, pair.end.minute};
    r.observed_minutes += s.end - s.start;
    // The overlaps are summed per interval, so approved intervals that overlapped each other would
    // be counted twice.
    for (const auto& a : approved) r.approved_overlap_minutes += overlap(s, a);
    r.first = r.first ? std::min(*r.first, s.start) : s.start;
    r.last = r.last ? std::max(*r.last, s.end) : s.end;
  }
  if (r.pairs.empty()) {
    for (const auto& p : copy)
      if (p.direction != "out") {
        r.first = p.minute;
        break;
      }
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
      if (it->direction != "in") {
        r.last = it->minute;
        break;
      }
  }
  return r;
}

}  // namespace veko::attendance_workbench
