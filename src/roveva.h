// The access rights of a person position: the access row (mode, zones, group,
// controller flags, expiry), the built-in group of all doors and the door mask of
// a group on one controller. Every writer of user_roveva keeps these rules; the
// controller record is built from them by the apply runners.
// Plain functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::roveva {

inline constexpr std::string_view kBuiltinGroupName = "全部門（ALL）";
inline constexpr std::string_view kBuiltinGroupRefusal =
    "「全部門（ALL）」是系統內建門組，永遠包含所有卡機的所有門，不能改名、改門或刪除";
inline constexpr std::string_view kExpiryUnreadable = "期限資料格式無法判讀";

struct AccessRow {
  std::int64_t user_no = 0;
  int mode = 1;  // 0 none, 1 card, 2 card or PIN, 3 card and PIN
  int zone = 0;
  std::int64_t group_id = 0;
  int zone2 = 0;
  bool patrol = false, fp_card_omit = true, card_fp_omit = true, expire_enable = false,
       guest = false, pwd_change = false, antipassback = false;
  int expire_y = 0, expire_m = 0, expire_d = 0;  // year after 2000
};

// The id of the built-in group, none when the row is missing.
Result<std::optional<std::int64_t>> all_group_id(db::Connection& conn);
// What a new person gets when the writer is given no access settings; the
// built-in group must be readable.
Result<AccessRow> default_roveva_row(db::Connection& conn, std::int64_t user_no);
// The door mask of a group on one controller: 65535 for the built-in group, the
// stored mask when it lies in 0..65535, else 0.
Result<std::uint16_t> group_door_mask(db::Connection& conn, std::int64_t group_id,
                                      std::string_view device_key);
// Whether the row lets its person pass on `day` (expiry inclusive); none when the
// stored date is not a calendar date.
std::optional<bool> expiry_allows(const AccessRow& row, NaiveDate day);

}  // namespace veko::roveva
