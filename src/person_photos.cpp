/*
 * Hands out a person's stored JPEG as JSON and replaces it on upload. Both paths ask the feature
 * switch first, so while it is off no picture is shown or changed. An upload passes decoding, the
 * format test, the size limits and the user lookup before the single upsert, so a refusal returns
 * before the table is touched.
 */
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

// The size test has to come first: on an empty span b.size() - 2 would wrap round. Five bytes is
// the shortest length at which the start and end markers do not overlap.
bool is_jpeg(std::span<const std::uint8_t> b) {
  return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[b.size() - 2] == 0xFF &&
         b.back() == 0xD9;
}

Result<void> save_person_photo(db::Connection& conn, std::int64_t user_no, std::string_view photo,
                               std::string_view thumb, std::string_view updated_by) {
  if (!photos_feature_enabled(conn)) return fail("人員照片功能未啟用");
  VEKO_TRY_ASSIGN(auto photo_bytes, decode_base64(photo));
  VEKO_TRY_ASSIGN(auto thumb_bytes, decode_base64(thumb));
  if (!is_jpeg(photo_bytes) || !is_jpeg(thumb_bytes)) return fail("照片格式無效，請重新選擇圖片");
  // The limits count decoded bytes, not Base64 text; exactly 204800 bytes still passes.
  if (photo_bytes.size() > kMaxPhotoBytes || thumb_bytes.size() > kMaxThumbBytes)
    return fail("照片檔案過大，請重新選擇圖片");
  VEKO_TRY_ASSIGN(bool known, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", user_no));
  if (!known) return fail("找不到這位人員");
  // The insert leaves updated_at to the column's definition, while a replacement sets it to UTC
  // plus 8 hours.
  VEKO_TRY(conn.execute(
      "INSERT INTO person_photos(user_no,photo,thumb,updated_by) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(user_no) DO UPDATE SET photo=?2,thumb=?3,updated_by=?4,"
      "updated_at=datetime('now','+8 hours')",
      user_no, db::Blob{photo_bytes}, db::Blob{thumb_bytes}, updated_by));
  return {};
}

}  // namespace veko
