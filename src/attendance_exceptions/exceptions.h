// Attendance exceptions: what about a person's day an administrator has to look
// at, taken from the evaluated rows of the day board; a fingerprint of the day
// per kind, against which an acknowledgement keeps counting only while the day
// is unchanged; and the month list of the month screens and the close check.
// Thread-safety: pure, apart from reads on the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_exceptions {

struct ExceptionKind {
  std::string_view code, label;
  bool ackable;
};
inline constexpr ExceptionKind kExceptionKinds[] = {
    {"missing", "缺卡", true},         {"absent", "曠職", true},       {"late_early", "遲到早退", true},
    {"unscheduled", "有打卡無排班", true}, {"pending", "待覆核", false}, {"late_punch", "月結後新打卡", false},
};

struct ExceptionEntry {
  std::string kind, reason;
  bool operator==(const ExceptionEntry&) const = default;
};

std::vector<ExceptionEntry> classify_day_exceptions(const nlohmann::json& row);
std::string exception_kind_label(std::string_view code);
bool exception_kind_ackable(std::string_view code);
// 16 lowercase hex digits.
std::string day_fingerprint(std::string_view kind, const nlohmann::json& row);

struct ExceptionAck {
  std::string fingerprint, reason, by, at;
};
Result<std::optional<ExceptionAck>> load_exception_acks(db::Connection& conn, std::int64_t person_id,
                                                        std::string_view date, std::string_view kind);

// Every row of the day board of one date, evaluated once.
Result<std::vector<nlohmann::json>> parse_daily_rows(db::Connection& conn, const std::string& date,
                                                     const std::string& name_filter);
// ExceptionItem objects of the rows, in row order.
Result<std::vector<nlohmann::ordered_json>> month_exception_rows(db::Connection& conn,
                                                                 const std::vector<nlohmann::json>& rows);

// The month exception document. Its dates are evaluated on up to `max_workers`
// threads when the database takes more connections; one runs them in turn.
inline constexpr std::size_t kMonthWorkers = 4;
Result<nlohmann::ordered_json> month_exceptions(db::Connection& conn, const std::string& month,
                                                std::size_t max_workers = kMonthWorkers);

std::string setting_text_or_empty(db::Connection& conn, std::string_view key);

}  // namespace veko::attendance_exceptions
