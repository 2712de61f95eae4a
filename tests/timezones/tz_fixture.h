// A migrated database in a temporary folder with a few zones and people, for the
// time-zone tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/open.h"
#include "support/temp_dir.h"
#include "timezones.h"

namespace veko::timezones::test {

// Builds the stored form of a week, fourteen numbers with Sunday first. Days not given are closed:
// {{480, 1080}} yields 480,1080 and then six times 0,0, and an empty list yields fourteen zeros.
// More than seven days are not cut.
inline std::string week(std::initializer_list<std::pair<int, int>> days) {
  std::string out;
  std::size_t n = 0;
  for (auto [s, e] : days) {
    out += fmt::format("{}{},{}", n++ ? "," : "", s, e);
  }
  // The comma depends on n, so that an empty list does not start with one.
  for (; n < 7; ++n) out += n ? ",0,0" : "0,0";
  return out;
}

class TzDb : public ::testing::Test {
 protected:
  TzDb() {
    auto c = db::open_database(dir_.file("veko.sqlite"));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    conn_.emplace(std::move(*c));
  }
  db::Connection& conn() { return *conn_; }

  // Inserts directly, without the checks an operation makes, so a test can seed states such as a
  // retired row. A failed ASSERT here leaves only this helper, not the test that called it.
  void zone(int idx, int link, const std::string& days, const std::string& name = "", int level = 0,
            bool holiday_pass = false) {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO time_zones(idx,name,holiday_pass,link,level,days) VALUES(?1,?2,?3,?4,?5,?6)",
        idx, name.empty() ? fmt::format("時段{}", idx) : name, holiday_pass ? 1 : 0, link, level,
        days));
  }
  void person(int user_no, int zone, int zone2 = 0) {
    ASSERT_TRUE(conn().execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,?3)", user_no,
                               1000 + user_no, fmt::format("人員{}", user_no)));
    ASSERT_TRUE(conn().execute(
        "INSERT INTO user_roveva(user_no,mode,zone,group_id,zone2) VALUES(?1,1,?2,1,?3)", user_no,
        zone, zone2));
  }
  // The part of the key before '@' becomes the address. The node is fixed at 1, so keys should end
  // in @1.
  void controller(const std::string& key) {
    ASSERT_TRUE(
        conn().execute("INSERT INTO configured_devices(device_key,address,node,name,model) "
                       "VALUES(?1,?2,1,'門','E')",
                       key, key.substr(0, key.find('@'))));
  }
  std::string token() { return timezone_workspace_json(conn()).value(); }
  // Runs an operation with the current token added to `payload`.
  Result<nlohmann::json> run(nlohmann::json payload, bool with_token = true) {
    // Read right before the call, so writes made earlier in the test do not make it stale. It
    // replaces a token already in the payload.
    if (with_token) payload["token"] = token();
    auto r = timezone_plan_operation(conn(), payload.dump());
    if (!r) return fail(r.error());
    return nlohmann::json::parse(*r);
  }
  std::int64_t count(const std::string& sql) {
    return conn().query_value<std::int64_t>(sql).value();
  }
  // Text to compare before and after an operation. It spells out zones, editor slots and people in
  // a fixed order but only counts plans and retired numbers, so a renamed plan does not show.
  std::string table_dump() {
    std::string out;
    auto st = conn()
                  .prepare(
                      "SELECT idx||':'||name||':'||holiday_pass||':'||link||':'||level||':'||days "
                      "FROM time_zones ORDER BY idx")
                  .value();
    (void)st.each_row([&](db::Statement& r) { out += r.text(0) + "\n"; });
    auto e = conn().prepare("SELECT root||slots FROM timezone_editors ORDER BY root").value();
    (void)e.each_row([&](db::Statement& r) { out += r.text(0) + "\n"; });
    auto u = conn()
                 .prepare("SELECT user_no||':'||zone||':'||zone2 FROM user_roveva ORDER BY user_no")
                 .value();
    (void)u.each_row([&](db::Statement& r) { out += r.text(0) + "\n"; });
    out +=
        fmt::format("retired {} refs {} plans {}", count("SELECT COUNT(*) FROM timezone_retired"),
                    count("SELECT COUNT(*) FROM timezone_retired_refs"),
                    count("SELECT COUNT(*) FROM timezone_profiles"));
    return out;
  }

 private:
  // Declared before conn_ and so destroyed after it: the connection goes before the folder that
  // holds its database.
  veko::test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

// Gives all seven days the same interval, with level 0. A test that wants a single day changes
// days afterwards.
inline Zone plain_zone(std::uint8_t idx, std::uint8_t link,
                       std::pair<std::uint16_t, std::uint16_t> every_day,
                       bool holiday_pass = false) {
  return Zone{idx,
              fmt::format("時段{}", idx),
              holiday_pass,
              link,
              0,
              std::vector<std::pair<std::uint16_t, std::uint16_t>>(7, every_day)};
}

}  // namespace veko::timezones::test
