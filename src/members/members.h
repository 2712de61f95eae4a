// Members: the rows and status rules of the people of kind 'member', their
// QR-only card numbers and their share links (only the SHA-256 of a token is
// stored). Works on the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::members {

struct MemberRow {
  std::uint32_t user_no = 0;
  std::string name;
  std::string phone;
  std::string plan;
  std::string joined;
  std::int64_t mode = 0;       // 0 also when employment ended
  std::string expire;          // "YYYY-MM-DD", "" when none
  bool has_card = false;
  std::string valid_until;     // "" when none
};

Result<std::vector<MemberRow>> member_list_rows(db::Connection& conn);
// "#{} 不是會員" when the number is not a member.
Result<MemberRow> find_member_row(db::Connection& conn, std::uint32_t user_no);

// "revoked", "active", "expired" or "expiring" for the day "YYYY-MM-DD".
std::string member_status(const MemberRow& row, std::string_view day);
bool is_recyclable(const MemberRow& row, std::string_view day, std::int64_t recycle_days);

struct PassEnd {
  NaiveDate day;                       // E: the last day the controllers admit
  std::optional<NaiveDateTime> until;  // T: the end of an hour pass (local)
};
// The end of a pass by `term` ("plan" or "", "today", "hours", "add_hours",
// "until"); `plan_days`/`plan_hours` serve "plan", `current` is the member's
// present end time for "add_hours". Times are local.
Result<PassEnd> compute_pass_end(std::string_view term, std::int64_t plan_days, std::int64_t plan_hours,
                                 NaiveDate start, const NaiveDateTime& now, std::string_view hours,
                                 std::string_view until, const std::optional<NaiveDateTime>& current);
// "YYYY-MM-DD HH:MM" of T, else "YYYY-MM-DD" of E.
std::string pass_end_text(const PassEnd& end);

// A card number of the QR-only range that no person or controller slot holds.
Result<std::uint32_t> allocate_qr_card_number(db::Connection& conn);
// The same with the 4 random bytes of each of the 64 tries from `draw`.
Result<std::uint32_t> allocate_qr_card_number(db::Connection& conn, const std::function<Result<std::uint32_t>()>& draw);

// The QR answer of a person {"ok","user_no","name","card","qr_only","svg"}; the
// requester word ("member", "self", "admin") is the audit outcome.
Result<std::string> issue_card_qr(db::Connection& conn, std::uint32_t user_no, std::optional<std::int64_t> actor,
                                  std::string_view requester);

// Ends every working link of the member.
Result<void> revoke_member_share_link(db::Connection& conn, std::uint32_t user_no);
// Revokes the member's links and stores a new one; returns the token.
// Requires: the caller's immediate transaction.
Result<std::string> create_member_share_link(db::Connection& conn, std::uint32_t user_no);

// At most 30 opens of one token in one clock minute.
bool allow_share_page_open(std::string_view token);

struct MemberShareView {
  std::string masked_name;
  std::string validity;
  std::string group_name;
  std::uint32_t card = 0;
};
// Nothing for a malformed, unknown, revoked or no longer qualifying link, and
// for any failure on the way. `today` is "YYYY-MM-DD", `now` the local
// "YYYY-MM-DD HH:MM:SS".
std::optional<MemberShareView> resolve_member_share_link(db::Connection& conn, std::string_view token,
                                                         std::string_view today, std::string_view now);
std::string render_member_share_page(const std::optional<MemberShareView>& view);

// First and last character with "＊" between; "會員" for an empty name.
std::string mask_member_name(std::string_view name);

}  // namespace veko::members
