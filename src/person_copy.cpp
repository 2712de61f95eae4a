#include "person_copy.h"

#include <fmt/format.h>

#include "db/user_capacity.h"

namespace veko {

std::string check_user_position(db::Connection& conn, std::int64_t capacity) {
  if (capacity == db::kHSeriesCapacity) {
    auto h = db::h_series_names(conn);
    if (h && !h->empty())
      return fmt::format("用戶位置只能 1～{}：系統有 H 系列卡機（AR-721H），卡機存不下更多人",
                         capacity);
  }
  return fmt::format("用戶位置只能 1～{}（卡機人數上限，可在「系統設定 → 使用情境與功能」調整）",
                     capacity);
}

Result<std::string> copy_person_range(db::Connection&, const PersonCopyRequest&) {
  return fail("複製人員設定功能尚未開放，沒有修改任何人員");
}

}  // namespace veko
