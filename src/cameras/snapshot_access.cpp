/*
 * Turns a stored photo's id into its bytes and a download name, and decides whether an account may
 * see it. The row is read first because the ownership check needs its event origin and id. For
 * restricted callers that check comes next, then the path check, and only then is the file opened.
 */
#include "cameras/snapshot_access.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cameras/snapshot_store.h"
#include "core/text_units.h"
#include "event/roveva_log.h"

namespace veko::cameras {

Result<bool> can_view_snapshot(db::Connection& conn, std::string_view origin, std::int64_t event_id,
                               std::int64_t user_no) {
  if (event_id < 1) return false;
  if (origin == "card")
    return conn.query_value<bool>(
        fmt::format("SELECT EXISTS(SELECT 1 FROM roveva_events e WHERE e.id=?1 AND {}=?2)", event::person_no_expr("e")),
        event_id, user_no);
  // Every origin other than "card" is looked up as a door command.
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM door_commands c WHERE c.id=?1 AND c.user_no=?2)",
                                event_id, user_no);
}

std::string snapshot_download_name(std::string_view captured_at, std::string_view camera_name, std::int64_t id) {
  // "2024-05-01 08:30:00" becomes "20240501083000".
  std::string digits;
  for (char c : captured_at)
    if (c != ' ' && c != ':' && c != '-') digits += c;
  std::string camera;
  for (char c : camera_name)
    if (std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos) camera += c;
  camera = utf8_prefix(camera, 32);
  // A camera name that is empty, or made up only of dropped characters, falls back to "snapshot".
  return camera.empty() ? fmt::format("snapshot_{}_{}.jpg", digits, id) : fmt::format("{}_{}_{}.jpg", digits, camera, id);
}

Result<SnapshotFile> download_event_snapshot(db::Connection& conn, std::string_view database_path,
                                             std::int64_t snapshot_id, bool restricted, std::int64_t user_no) {
  std::string origin, camera, rel, captured;
  std::int64_t event_id = 0;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT event_origin,event_id,camera_name_snapshot,rel_path,captured_at "
                                          "FROM event_snapshots WHERE id=?1"));
    st.bind_all(snapshot_id);
    VEKO_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail("找不到指定的抓拍照片");
    origin = st.text(0), event_id = st.int64(1), camera = st.text(2), rel = st.text(3), captured = st.text(4);
  }
  if (restricted) {
    VEKO_TRY_ASSIGN(bool mine, can_view_snapshot(conn, origin, event_id, user_no));
    if (!mine) return fail("沒有權限查看這張照片");
  }
  // Joining an absolute path with operator/ would replace the snapshots folder, so the stored path
  // is checked before the join.
  if (!is_safe_snapshot_path(rel)) return fail("照片路徑無效");
  std::ifstream in(std::filesystem::path(snapshots_dir(database_path)) / rel, std::ios::binary);
  std::ostringstream bytes;
  // An empty file fails here too: inserting a buffer that yields no characters sets the stream's
  // failbit.
  if (!in || !(bytes << in.rdbuf())) return fail("照片檔案已被清理或不存在");
  return SnapshotFile{std::move(bytes).str(), snapshot_download_name(captured, camera, snapshot_id)};
}

}  // namespace veko::cameras
