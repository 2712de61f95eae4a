/*
 * Finds the unretired identity at a user position, the highest id winning, or nothing without one.
 */
#include "person_identity.h"

namespace veko {

Result<std::optional<std::int64_t>> person_id_for_user_no(db::Connection& conn, std::int64_t user_no) {
  return conn.query_optional<std::int64_t>(
      "SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL ORDER BY id DESC LIMIT 1", user_no);
}

}  // namespace veko
