// Leave requests: the checks a leave must pass against balances and the
// leave-type rules before it is stored, counted through the leave ledger.
// Thread-safety: functions on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// One year's quota of one leave type: nothing, or the refusal text.
// `rule_code` (0 statutory, 1 civil, 2 none) and `start_month` count only for
// annual leave; `exclude` leaves that request's own days out of the usage.
Result<void> check_leave_quota(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               std::optional<std::int64_t> exclude, double requested_days, int rule_code,
                               int start_month);

// The whole check of a compensatory-leave request over its (date, units): a
// person with grant rows spends them from the first grant's date on; earlier
// dates, and every date of a person without grants, count against the yearly
// comp_off quota.
Result<void> check_comp_off_request(db::Connection& conn, std::int64_t user_no, std::optional<std::int64_t> exclude,
                                    const std::vector<std::pair<std::string, double>>& days);

// "病假 · 整日", "病假 · 上午半日", "病假 · 09:00–12:00", "病假 · 時數".
std::string format_leave_span_label(std::string_view label, std::string_view duration_kind, std::string_view part,
                                    std::string_view start_time, std::string_view end_time);
// The same with the label of the leave type `leave_type`.
std::string leave_request_label(db::Connection& conn, std::string_view leave_type, std::string_view duration_kind,
                                std::string_view part, std::string_view start_time, std::string_view end_time);

// A leave whose type wants the deputy's approval must name a deputy, or have
// an open step whose signer will name one: "「{label}」需要指定職務代理人".
// An unknown type is "請假類別無效".
Result<void> leave_request_delegate_check(db::Connection& conn, std::int64_t request_id, std::string_view leave_type);

}  // namespace veko::requests
