/*
 * Picks the approval workflow for one person's request. The person's placement is read first, then
 * the department chain above it, then the enabled rules of the request kind; each rule is scored
 * by which of its conditions are set, and one whose set condition fails is dropped. The highest
 * score wins, and the system workflow is used when no rule applies.
 */
#include "db/workflow_choice.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text_units.h"
#include "db/workflow_rule_row.h"

namespace veko::db {
namespace {

// The person's department and at most 11 ancestors; a loop ends the walk.
constexpr int kParentReads = 12;

struct Placement {
  std::optional<std::int64_t> department_id, position_id;
};

// Gives at least one piece, even for empty text: "1, 2," gives "1", "2" and "". The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> split_trimmed(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = text.find(',');
    out.push_back(trim_space(text.substr(0, comma)));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so without this exit the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Result<Placement> read_placement(Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.department_id,a.position_id FROM hr_person_assignments a JOIN "
                                        "person_identity p ON p.id=a.person_id WHERE p.user_no=?1 AND "
                                        "p.retired_at IS NULL LIMIT 1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // Without a placement both ids stay empty, so rules that name a department or position cannot
  // match.
  if (!row) return Placement{};
  return Placement{st.opt_int64(0), st.opt_int64(1)};
}

Result<std::vector<std::int64_t>> department_chain(Connection& conn, std::optional<std::int64_t> start) {
  std::vector<std::int64_t> chain;
  std::optional<std::int64_t> at = start;
  for (int reads = 0; at && reads < kParentReads; ++reads) {
    if (std::ranges::find(chain, *at) != chain.end()) break;
    chain.push_back(*at);
    VEKO_TRY_ASSIGN(auto parent, conn.query_optional<std::optional<std::int64_t>>(
                                     "SELECT parent_id FROM hr_departments WHERE id=?1", *at));
    // The outer optional is empty when the department row does not exist, the inner one when its
    // parent is NULL; both end the walk.
    at = parent ? *parent : std::nullopt;
  }
  return chain;
}

// The specificity bits of a candidate (1 department, 2 position, 4 leave
// type), or none when it does not apply.
std::optional<int> specificity(const WorkflowRule& c, const std::vector<std::int64_t>& chain, const Placement& place,
                               std::string_view kind, std::string_view leave_type) {
  int bits = 0;
  if (c.department_id) {
    // A match on the person's own department and one on an ancestor set the same bit, so the
    // nearer one gains no advantage.
    if (std::ranges::find(chain, *c.department_id) == chain.end()) return std::nullopt;
    bits |= 1;
  }
  if (const auto positions = c.positions(); !positions.empty()) {
    if (!place.position_id || std::ranges::find(positions, *place.position_id) == positions.end())
      return std::nullopt;
    bits |= 2;
  }
  if (const auto types = c.leave_type_codes(); !types.empty()) {
    if (kind != "leave" || std::ranges::find(types, leave_type) == types.end()) return std::nullopt;
    bits |= 4;
  }
  return bits;
}

}  // namespace

std::vector<std::int64_t> parse_id_list(std::string_view text) {
  std::vector<std::int64_t> ids;
  for (std::string_view piece : split_trimmed(text)) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // Pieces such as "12a", "+5" or "" are skipped, while "-3" is kept.
    if (!piece.empty() && ec == std::errc{} && end == piece.data() + piece.size()) ids.push_back(v);
  }
  return ids;
}

Result<std::string> position_name(Connection& conn, std::int64_t position_id) {
  VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>("SELECT name FROM hr_positions WHERE id=?1", position_id));
  return name.value_or(std::string{});
}

Result<WorkflowRef> choose_workflow(Connection& conn, std::string_view kind, std::int64_t user_no,
                                    std::string_view leave_type) {
  VEKO_TRY_ASSIGN(const Placement place, read_placement(conn, user_no));
  VEKO_TRY_ASSIGN(const auto chain, department_chain(conn, place.department_id));
  VEKO_TRY_ASSIGN(const auto candidates, enabled_workflow_rules(conn, kind));
  const WorkflowRule* best = nullptr;
  // Starts below 0, so a rule without conditions (bits 0) still wins over nothing, and best is set
  // before the tie test reads it.
  int best_bits = -1;
  for (const auto& c : candidates) {
    const auto bits = specificity(c, chain, place, kind, leave_type);
    if (!bits) continue;
    // The bits compare as a number: a leave type alone (4) beats department plus position (3).
    // Ties go to the lower sort_order, then the lower id, which makes the result independent of
    // the order in which the query returns rows.
    const bool better = *bits > best_bits ||
                        (*bits == best_bits && (c.sort_order < best->sort_order ||
                                                (c.sort_order == best->sort_order && c.id < best->id)));
    if (better) {
      best = &c;
      best_bits = *bits;
    }
  }
  if (best == nullptr) return system_workflow(conn, kind);
  return WorkflowRef{best->id, best->name};
}

}  // namespace veko::db
