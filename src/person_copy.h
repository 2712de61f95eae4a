// Copying one person's settings onto a range of user positions, and the text
// that names the highest user position a save or copy may use.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// "用戶位置只能 1～{capacity}..." with the reason the limit holds.
std::string check_user_position(db::Connection& conn, std::int64_t capacity);

struct PersonCopyRequest {
  std::uint32_t source = 0, from = 0, to = 0;
  std::string items;  // as the form sent them, joined by ","
  bool apply = false;
  std::int64_t account_id = 0;
};

// The copy is not available yet: every request is refused with a clear text.
Result<std::string> copy_person_range(db::Connection& conn, const PersonCopyRequest& request);

}  // namespace veko
