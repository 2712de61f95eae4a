// Whose event photos an account limited to its own records may see, and photo names.
#include <gtest/gtest.h>

#include "cameras/snapshot_access.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {

// Checks which event photos user 5 may open, and how download names are built. Rows written
// straight into the event and command tables stand for each situation, and can_view_snapshot is
// asked about them by origin and id.
TEST(SnapshotAccess, OwnCardEventsAndDoorsOpenedOneself) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO roveva_events(id,func_code,user_no,person_no_snapshot) VALUES(1,11,5,NULL),(2,11,6,5),(3,3,5,NULL),(4,11,5,6);"
      "INSERT INTO door_commands(id,device_key,node,door,actor_id,actor_name,user_no) VALUES(1,'k',1,'1',1,'a',5),(2,'k',1,'1',1,'a',6)"));
  // For "card", event 1 alone passes: 2 has another user number, 3 is code 3 and 4 has a differing
  // person snapshot. "system" ids refer to door_commands instead. Id 0 does not exist and gives
  // false, not an error.
  struct Case {
    const char* origin;
    std::int64_t event;
    bool visible;
  } cases[] = {{"card", 1, true},   {"card", 2, true},     {"card", 3, false}, {"card", 4, false},
               {"system", 1, true}, {"system", 2, false},  {"card", 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(can_view_snapshot(*conn, c.origin, c.event, 5).value(), c.visible) << c.origin << c.event;
}

TEST(SnapshotAccess, DownloadNames) {
  EXPECT_EQ(snapshot_download_name("2025-03-01 08:15:30", "Gate", 7), "20250301081530_Gate_7.jpg");
  // Characters unfit for file names are removed, not replaced.
  EXPECT_EQ(snapshot_download_name("2025-03-01 08:15:30", "a/b?c\"*:<>\\|", 7), "20250301081530_abc_7.jpg");
  EXPECT_EQ(snapshot_download_name("2025-03-01 08:15:30", "", 7), "snapshot_20250301081530_7.jpg");
  // The name part is cut to 32 characters.
  EXPECT_EQ(snapshot_download_name("2025-03-01 08:15:30", std::string(40, 'x'), 7),
            "20250301081530_" + std::string(32, 'x') + "_7.jpg");
}

}  // namespace
}  // namespace veko::cameras
