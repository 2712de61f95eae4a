// The access route table answers its paths only with their own methods.
#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/access.h"

namespace veko::web {
namespace {

// Calls the route handler directly, with no server in between, and checks only whether it answers
// a given method and path. An empty result means the request is passed on.
TEST(AccessDispatch, OtherMethodsAndPathsPassOn) {
  test::TempDir dir;
  const std::string path = dir.file("a.sqlite");
  auto conn = db::open_database(path);
  ASSERT_TRUE(conn);
  const Headers headers;
  const auth::Session session;
  const db::FeatureModules modules;
  // The match is exact: /api/roveva is answered, while the same path with a trailing slash is not.
  struct Case {
    std::string_view method, path;
    // True says only that an answer came back, not that it succeeded; the group delete case sends
    // no id.
    bool handled;
  } cases[] = {
      {"POST", "/api/roveva", false},       {"GET", "/api/roveva/group/save", false},
      {"GET", "/api/roveva/", false},       {"GET", "/api/door/open", false},
      {"POST", "/api/mobile-keys", false},  {"GET", "/api/roveva", true},
      {"GET", "/api/timezones", true},      {"POST", "/api/roveva/group/delete", true},
  };
  for (const auto& c : cases) {
    ApiRequest r{path, c.method, c.path, "", c.path, "", "", headers, *conn, session, modules, false, std::nullopt};
    EXPECT_EQ(handle_roveva_routes(r).has_value(), c.handled) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace veko::web
