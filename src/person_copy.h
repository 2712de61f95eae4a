// Copying one person's settings onto a range of user positions (preview or one
// immediate transaction with its audit row; nothing reaches a controller), and
// the text that names the highest user position a save or copy may use.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The id with its trailing digit run raised by `step`, as many digits or more
// (A009 → A010, A999 → A1000); none when the id does not end in digits.
std::optional<std::string> next_employee_id(std::string_view id, std::uint64_t step);

// The result object {"ok","msg","targets",..,"problems"[,"user_nos"]}, or a refusal.
// Requires: for an apply, `conn` in autocommit mode.
Result<std::string> copy_person_range(db::Connection& conn, const PersonCopyRequest& request);

}  // namespace veko
