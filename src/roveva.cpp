/*
 * Answers access-right questions for one person or group. The built-in group is found by its
 * builtin value 'all', never by name or id, and gives default rows their group and a mask of every
 * door.
 */
#include "roveva.h"

namespace veko::roveva {

Result<std::optional<std::int64_t>> all_group_id(db::Connection& conn) {
  return conn.query_optional<std::int64_t>("SELECT id FROM roveva_groups WHERE builtin='all'");
}

Result<AccessRow> default_roveva_row(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto all, all_group_id(conn));
  if (!all) return fail("找不到內建門組「全部門（ALL）」，未儲存門禁設定");
  AccessRow row;
  row.user_no = user_no;
  row.group_id = *all;
  return row;
}

Result<std::uint16_t> group_door_mask(db::Connection& conn, std::int64_t group_id,
                                      std::string_view device_key) {
  VEKO_TRY_ASSIGN(auto builtin, conn.query_optional<std::string>(
                                    "SELECT builtin FROM roveva_groups WHERE id=?1", group_id));
  if (builtin && *builtin == "all") return static_cast<std::uint16_t>(0xFFFF);
  VEKO_TRY_ASSIGN(
      auto bits,
      conn.query_optional<std::int64_t>(
          "SELECT door_bits FROM roveva_group_devices WHERE group_id=?1 AND device_key=?2",
          group_id, device_key));
  // No stored row opens no door. The range is checked before the cast, which would otherwise turn
  // 65537 into mask 1.
  if (!bits || *bits < 0 || *bits > 0xFFFF) return static_cast<std::uint16_t>(0);
  return static_cast<std::uint16_t>(*bits);
}

std::optional<bool> expiry_allows(const AccessRow& row, NaiveDate day) {
  if (!row.expire_enable) return true;
  // Values below these limits are refused before the casts to unsigned; date_from_ymd then sorts
  // out dates such as 30 February. Year 25 stands for 2025.
  if (row.expire_y < 0 || row.expire_m < 1 || row.expire_d < 1) return std::nullopt;
  auto until = date_from_ymd(2000 + row.expire_y, static_cast<unsigned>(row.expire_m),
                             static_cast<unsigned>(row.expire_d));
  if (!until) return std::nullopt;
  return day <= *until;
}

}  // namespace veko::roveva
