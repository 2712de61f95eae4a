/*
 * Helpers that open the test server's database anew for each call, or send a request and hand back
 * the parsed JSON.
 */
#include "support/http/route_fixture.h"

#include <optional>

#include "db/open.h"

namespace veko::test {

void RouteTest::exec(const std::string& sql) {
  auto c = db::open_database(server_.database_path());
  // A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_TRUE(c) << c.error().message;
  auto r = c->exec_script(sql);
  ASSERT_TRUE(r) << r.error().message;
}

std::string RouteTest::one(const std::string& sql) {
  auto c = db::open_database(server_.database_path());
  if (!c) return "<error " + c.error().message + ">";
  auto v = c->query_value<std::optional<std::string>>(sql);
  return v ? v->value_or("<null>") : "<error " + v.error().message + ">";
}

nlohmann::json RouteTest::post(std::string_view path, const std::string& form) {
  auto r = admin_.post(path, form);
  EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
  // EXPECT does not stop here, and a body that isn't JSON gives a discarded value instead of an
  // exception.
  return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json RouteTest::get(const SignedClient& who, std::string_view target) {
  auto r = who.get(target);
  EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace veko::test
