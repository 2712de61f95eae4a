/*
 * Reads the approval steps stored for one request, found by its kind and id, and turns them into
 * structs or JSON. The two step queries share one SELECT prefix and one row mapper, so the column
 * list in the header, the order in step_from_row and the struct's field order must change
 * together. The JSON form is built on the full step list and looks up the display name behind each
 * acting account as it goes. Nothing here writes to the database.
 */
#include "db/request_workflows_steps.h"

#include <nlohmann/json.hpp>

namespace veko::db {
namespace {

// Ends in a space because callers append either another AND condition or the ORDER BY directly. ?1
// is the kind and ?2 the request id, so an appended condition with its own parameter must start at
// ?3. The column list is constexpr, so building this string at startup doesn't depend on another
// file being initialized first.
const std::string kStepColumns =
    "SELECT " + std::string(kRequestStepColumns) + " FROM attendance_request_steps WHERE kind=?1 AND request_id=?2 ";

// Turns an empty optional into JSON null, so the key stays in the object instead of disappearing.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Both branches are wrapped in json because the conditional operator needs one common type.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Reads thirteen consecutive columns by position, starting at c. A query that selects two columns
// of its own first passes 2, and then step_no comes from column 2 and acted_at from column 14.
RequestStep step_from_row(const Statement& r, int c) {
  // The opt_ readers match the columns that may be NULL in attendance_request_steps;
  // assigns_delegate is stored as an integer, and any nonzero value counts as true.
  return RequestStep{r.int64(c),          r.text(c + 1),       r.text(c + 2),       r.opt_int64(c + 3),
                     r.opt_int64(c + 4),  r.int64(c + 5) != 0, r.opt_int64(c + 6),  r.opt_int64(c + 7),
                     r.text(c + 8),       r.opt_int64(c + 9),  r.text(c + 10),      r.opt_text(c + 11),
                     r.opt_text(c + 12)};
}

Result<std::optional<RequestStep>> active_request_step(Connection& conn, std::string_view kind,
                                                       std::int64_t request_id) {
  // The table doesn't limit a request to one active row, so the ordering decides: with steps 2 and
  // 3 both active, step 2 is returned.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare(kStepColumns + "AND status='active' ORDER BY step_no LIMIT 1"));
  st.bind_all(kind, request_id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // Having no active step is a successful result with an empty optional, distinct from a failed
  // query.
  if (!row) return std::optional<RequestStep>{};
  return std::optional<RequestStep>(step_from_row(st));
}

Result<std::vector<RequestStep>> request_steps(Connection& conn, std::string_view kind, std::int64_t request_id) {
  // The primary key is (kind, request_id, step_no), so step numbers are unique within a request
  // and this order has no ties.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kStepColumns + "ORDER BY step_no"));
  st.bind_all(kind, request_id);
  std::vector<RequestStep> steps;
  VEKO_TRY(st.each_row([&](Statement& r) { steps.push_back(step_from_row(r)); }));
  return steps;
}

Result<std::string> request_steps_json(Connection& conn, std::string_view kind, std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto steps, request_steps(conn, kind, request_id));
  // Starting from an explicit array makes a request without steps come out as [] rather than null.
  auto out = nlohmann::json::array();
  for (const auto& s : steps) {
    // Stays empty, and so becomes null in the JSON, when nobody has acted or the acting account no
    // longer exists.
    std::optional<std::string> actor;
    if (s.acted_by) {
      // Runs one lookup per acted step. Passing a single id gives at most one name, which is why
      // front() is enough; if acted_by is 7 and account 7 is gone, the output keeps acted_by 7
      // with a null actor.
      VEKO_TRY_ASSIGN(auto names, account_display_name(conn, {*s.acted_by}));
      if (!names.empty()) actor = names.front();
    }
    // nlohmann::json keeps object keys in byte order.
    out.push_back({{"acted_at", or_null(s.acted_at)},
                   {"acted_by", or_null(s.acted_by)},
                   {"activated_at", or_null(s.activated_at)},
                   {"actor", or_null(actor)},
                   {"approver_kind", s.approver_kind},
                   {"note", s.note},
                   {"status", s.status},
                   {"step_name", s.step_name},
                   {"step_no", s.step_no}});
  }
  return out.dump();
}

// Ids without an account are skipped, so the result can be shorter than the input and positions
// need not line up: ids 4, 9, 5 with no account 9 give two names. A repeated id gives its name
// again.
Result<std::vector<std::string>> account_display_name(Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::string> names;
  for (std::int64_t id : ids) {
    // The left joins keep an account that has no linked person or whose person has no users row.
    // NULLIF turns an empty name into NULL so that COALESCE falls through to the username.
    VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>(
                                   "SELECT COALESCE(NULLIF(u.name,''),a.username) FROM auth_accounts a "
                                   "LEFT JOIN auth_account_people p ON p.account_id=a.id "
                                   "LEFT JOIN users u ON u.user_no=p.user_no WHERE a.id=?1",
                                   id));
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace veko::db
