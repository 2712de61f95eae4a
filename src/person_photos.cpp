#include "person_photos.h"

#include <fmt/format.h>

#include "auth/rights.h"
#include "core/base64.h"
#include "db/people.h"

namespace veko {

bool photos_feature_enabled(db::Connection& conn) {
  return auth::read_self_service_setting(conn, "photos");
}

std::string jpeg_data_url(std::string_view bytes) {
  return "data:image/jpeg;base64," + base64_encode(bytes);
}

Result<std::string> person_photo_json(db::Connection& conn, std::int64_t user_no) {
  if (!photos_feature_enabled(conn))
    return std::string(R"({"ok":true,"enabled":false,"photo":null})");
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT photo,updated_at FROM person_photos WHERE user_no=?1"));
  st.bind_all(user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::string(R"({"ok":true,"enabled":true,"photo":null})");
  auto photo = st.blob(0);
  return fmt::format(
      R"({{"ok":true,"enabled":true,"photo":"{}","updated_at":"{}"}})",
      jpeg_data_url(std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size())),
      db::escape_quoted_text(st.text(1)));
}

Result<void> save_person_photo(db::Connection&, std::int64_t, std::string_view, std::string_view,
                               std::string_view) {
  return fail("人員照片上傳尚未開放，照片沒有儲存");
}

}  // namespace veko
