/*
 * Fills an in-memory database through insert_user and plain SQL, then checks the JSON pages that
 * list_people returns and the guards around PINs, reused positions and deletes. The fixture opens
 * a new database for each of its tests, so numbers and totals start from nothing. A listing test
 * sets up a PeopleQuery, sends it through list, and compares user numbers, counts or single fields
 * of the parsed page.
 */
#include "db/people.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "raw_db.h"

namespace veko::db {
namespace {

class People : public ::testing::Test {
 protected:
  // The open can fail, and a fatal assertion here keeps the test body from running, which a
  // constructor cannot do. That is why conn_ is an optional filled at this point.
  void SetUp() override {
    auto c = open_database(":memory:");
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  Connection& conn() { return *conn_; }

  void add(std::uint32_t no, std::string_view name, std::int64_t card = 0, std::uint16_t pin = 0) {
    auto r = insert_user(conn(), no, card, "", fmt::format("E{}", no), name, "", pin, 0, 0);
    ASSERT_TRUE(r) << r.error().message;
  }

  // On an error the failure is recorded and an empty object is parsed, so the parser does not
  // throw on top of it.
  nlohmann::json list(const PeopleQuery& q) {
    auto text = list_people(conn(), q);
    EXPECT_TRUE(text) << (text ? "" : text.error().message);
    return nlohmann::json::parse(text ? *text : "{}");
  }

  static std::vector<std::int64_t> numbers(const nlohmann::json& page) {
    std::vector<std::int64_t> out;
    for (const auto& u : page["users"]) out.push_back(u["user_no"]);
    return out;
  }

 private:
  std::optional<Connection> conn_;
};

TEST_F(People, Paging) {
  for (std::uint32_t i = 1; i <= 120; ++i) add(i, fmt::format("P{}", i));
  struct Case {
    std::optional<std::pair<std::int64_t, std::int64_t>> paging;
    std::int64_t page, pages;
    std::size_t rows;
  };
  // pages is 120 divided by the effective size, rounded up: 500 is cut to 100 and gives 2, 50
  // gives 3. A page past the end keeps its number and comes back without rows.
  const Case cases[] = {
      {std::pair<std::int64_t, std::int64_t>{0, 10}, 1, 12, 10},   // page 0 is page 1
      {std::pair<std::int64_t, std::int64_t>{1, 500}, 1, 2, 100},  // capped at 100
      {std::pair<std::int64_t, std::int64_t>{3, 0}, 3, 120, 1},    // size 0 is 1
      {std::pair<std::int64_t, std::int64_t>{99, 50}, 99, 3, 0},  {std::nullopt, 1, 1, 120},
  };
  for (const auto& c : cases) {
    PeopleQuery q;
    q.paging = c.paging;
    auto page = list(q);
    const std::string label =
        c.paging ? fmt::format("{}x{}", c.paging->first, c.paging->second) : "none";
    EXPECT_EQ(page["total"], 120) << label;
    EXPECT_EQ(page["page"], c.page) << label;
    EXPECT_EQ(page["pages"], c.pages) << label;
    EXPECT_EQ(page["users"].size(), c.rows) << label;
  }
  PeopleQuery none;
  none.search = "nobody";
  EXPECT_EQ(list(none)["pages"], 0);
}

TEST_F(People, SearchFiltersAndHiddenDeletes) {
  add(1, "王小明", 1234567890);
  add(2, "林美華", 123456789);
  add(3, "陳大文");
  ASSERT_TRUE(
      conn().execute("INSERT INTO pending_user_deletes(user_no,token,due_at) VALUES(3,'t',0)"));
  struct Case {
    const char* search;
    std::vector<std::int64_t> found;
  };
  const Case cases[] = {
      {"", {1, 2}},           // the pending delete is neither listed nor counted
      {" 1234567890 ", {1}},  // ten digits: also the card number
      {"123456789", {}},      // nine digits never look at the card
      {"美", {2}},
      {"e2", {2}},  // employee number, any case
      {"陳", {}},
  };
  for (const auto& c : cases) {
    PeopleQuery q;
    q.search = c.search;
    auto page = list(q);
    EXPECT_EQ(numbers(page), c.found) << c.search;
    EXPECT_EQ(page["total"], c.found.size()) << c.search;
  }
}

TEST_F(People, SortKeys) {
  add(1, "陳");
  add(2, "王");
  add(3, "Amy");
  add(4, "林");
  ASSERT_TRUE(conn().execute("UPDATE users SET employment_status='inactive' WHERE user_no=4"));
  ASSERT_TRUE(conn().execute("UPDATE users SET employment_status='leave_pending' WHERE user_no=1"));
  struct Case {
    const char* sort;
    bool descending, reminders;
    std::vector<std::int64_t> order;
  };
  // Names do not sort by code point, which would put Amy first and 林 before 王. Persons 1 and 4
  // have reminders from their employment_status; descending swaps those two, while 2 and 3 stay in
  // ascending order at the end. An unknown key falls back to the user number.
  const Case cases[] = {
      {"name", false, false, {2, 4, 1, 3}},
      {"name", true, false, {3, 1, 4, 2}},
      {"reminder", false, true, {1, 4, 2, 3}},
      {"reminder", true, true, {4, 1, 2, 3}},  // no reminder stays last either way
      {"bogus", true, false, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    PeopleQuery q;
    q.sort = c.sort;
    q.descending = c.descending;
    q.reminders = c.reminders;
    EXPECT_EQ(numbers(list(q)), c.order) << c.sort << (c.descending ? " desc" : "");
  }
}

TEST_F(People, RowShowsPinOnlyWhenAllowed) {
  add(7, "王\"小\"明", 42, 1234);
  PeopleQuery q;
  auto row = list(q)["users"][0];
  // A stored PIN is reported as present even when its digits are held back.
  EXPECT_TRUE(row["pin"].is_null());
  EXPECT_EQ(row["has_pin"], true);
  EXPECT_EQ(row["name"], "王\"小\"明");
  EXPECT_TRUE(row["roveva_mode"].is_null());
  q.show_pin = true;
  EXPECT_EQ(list(q)["users"][0]["pin"], 1234);
}

TEST(PeopleText, EscapeQuotedText) {
  // The carriage return is dropped, a control character without a short form becomes a four-digit
  // escape, and UTF-8 text passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},          {"x\r\ny", "x\\ny"}, {"t\tab", "t\\tab"},
      {std::string("\x07", 1), "\\u0007"}, {"王", "王"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_quoted_text(in), out) << in;
}

TEST_F(People, IdentitiesPinsAndDeleteGuard) {
  add(5, "王", 0, 4321);
  // Inserting the same person again succeeds and keeps the one identity; a second active one would
  // leave the holder of the position unclear.
  add(5, "王", 0, 4321);
  EXPECT_EQ(
      test::value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM person_identity WHERE user_no=5"),
      1);
  auto id = active_person_id(conn(), 5);
  ASSERT_TRUE(id);

  // The last argument is the number to leave out of the search. The result has two layers, the
  // query error outside and an optional owner inside, so both are tested before the access.
  auto owner = find_pin_owner(conn(), 4321, 6);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->user_no, 5);
  EXPECT_FALSE(find_pin_owner(conn(), 4321, 5).value());  // one's own PIN is no clash
  add(6, "林");
  EXPECT_FALSE(find_pin_owner(conn(), 0, 5).value());  // PIN 0 means none

  // This row makes position 8 wait for a device, and insert_user must then refuse the number
  // without leaving a users row behind.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(99,8,'10.0.0.5:1621@1')"));
  auto refused = insert_user(conn(), 8, 0, "", "", "新人", "", 0, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "用戶位置仍有設備待清除，不能重用");
  EXPECT_EQ(test::value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM users WHERE user_no=8"), 0);

  EXPECT_TRUE(check_user_delete_allowed(conn(), 5));  // no payroll rows of #5
  ASSERT_TRUE(conn().exec_script(
      "INSERT INTO payroll_items(month,user_no,kind,label,amount,created_by) "
      "VALUES('2025-01',5,'earning','津貼',100,1)"));
  auto blocked = check_user_delete_allowed(conn(), 5);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(
      blocked.error().message,
      "#5 "
      "有薪資項目，刪除會讓薪資歷史對不上；請改把在職狀態設為「離職」（不會再出現在排班與試算）");
}

}  // namespace
}  // namespace veko::db
