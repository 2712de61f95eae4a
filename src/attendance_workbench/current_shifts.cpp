/*
 * Reads the newest version of each shift family and renders it as JSON text. Rows are collected
 * first and parsed afterwards, and a single unreadable payload fails the whole list instead of
 * leaving a gap.
 */
#include "attendance_workbench/current_shifts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attendance_workbench/documents.h"

namespace veko::attendance_workbench {
namespace {

// The second modulo brings negative minutes into range: 1500 gives 01:00 and -30 gives 23:30. The
// day offset is lost, which is why cross_midnight is kept separately.
std::string clock_text(std::int64_t minute) {
  const std::int64_t m = ((minute % 1440) + 1440) % 1440;
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

std::string shift_object(std::int64_t family, const Shift& s) {
  nlohmann::ordered_json o;
  o["id"] = family;
  o["name"] = s.name;
  o["start"] = s.segments.empty() ? "" : clock_text(s.segments.front().start);
  o["end"] = s.segments.empty() ? "" : clock_text(s.segments.back().end);
  o["break_start"] = s.breaks.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(clock_text(s.breaks.front().start));
  o["break_end"] = s.breaks.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(clock_text(s.breaks.front().end));
  auto segments = nlohmann::ordered_json::array();
  for (const auto& seg : s.segments) segments.push_back(clock_text(seg.start) + "-" + clock_text(seg.end));
  o["segments"] = std::move(segments);
  o["late_grace"] = s.late_grace;
  o["early_grace"] = s.early_grace;
  // An end of exactly 1440 prints as 00:00 but does not count as crossing.
  o["cross_midnight"] = !s.segments.empty() && s.segments.back().end > 1440;
  // The ordered type keeps the keys as inserted, and the replace handler substitutes invalid UTF-8
  // where dump would otherwise throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<std::string>> current_shift_list(db::Connection& conn) {
  // MAX(id) also looks at archived versions, so a family whose newest version is archived drops
  // out and does not fall back to an older one.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.family,v.payload FROM attendance_wb_versions v WHERE v.kind='shift' "
                                        "AND v.archived_at IS NULL AND v.id=(SELECT MAX(id) FROM attendance_wb_versions w "
                                        "WHERE w.kind='shift' AND w.family=v.family) "
                                        "ORDER BY v.family"));
  std::vector<std::pair<std::int64_t, std::string>> rows;
  VEKO_TRY(st.each_row([&](db::Statement& r) { rows.emplace_back(r.int64(0), r.text(1)); }));
  std::vector<std::string> out;
  for (const auto& [family, payload] : rows) {
    auto shift = parse_shift(payload);
    if (!shift) return fail(fmt::format("班別 #{} 無法讀取：{}", family, shift.error().message));
    out.push_back(shift_object(family, *shift));
  }
  return out;
}

}  // namespace veko::attendance_workbench
