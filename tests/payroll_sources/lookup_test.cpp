// Which reviewed version of an official table a payroll month uses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/sha256.h"
#include "db/open.h"
#include "payroll_sources.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

// Checks which stored version of an official table answers for a month, and how the public
// catalogue's address and entries are read. The fixture writes versions with a chosen status,
// start date and review, each with a correct digest, and chosen returns the winning id or the
// error message as text. Tests change rows afterwards to show that the answer follows the stored
// state. The catalogue tests use no database; they work on an environment variable and on JSON
// held in the test.
class SourceLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message; }

  // A version of labor_grade whose payload names it.
  std::int64_t version(const std::string& status, const std::string& applicable_from,
                       std::optional<std::int64_t> reviewer = 1, const std::string& reviewed_at = "2025-01-01 09:00:00") {
    // The counter makes each payload different, for example [{"v":1}] and then [{"v":2}]. The
    // digest bound below is taken from this same text, so a version passes the integrity check
    // until a test alters it.
    const std::string payload = fmt::format("[{{\"v\":{}}}]", ++made_);
    auto r = conn_->execute(
        "INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,record_count,"
        "applicable_from,status,reviewed_by,reviewed_at) VALUES('labor_grade','t','u',?1,?2,10,?3,?4,?5,?6)",
        payload, sha256_hex(payload), applicable_from, status, reviewer, reviewed_at);
    EXPECT_TRUE(r) << r.error().message;
    return conn_->last_insert_rowid();
  }
  std::string chosen(const std::string& month) {
    auto got = approved_source_for_month(*conn_, "labor_grade", month);
    // Ids and messages share one text form, so a case can expect either.
    return got ? std::to_string(got->id) : got.error().message;
  }

  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("veko.db"));
  int made_ = 0;
};

TEST_F(SourceLookup, MonthChoosesTheLatestApprovedVersion) {
  const auto march = version("superseded", "2025-03-01");
  const auto june = version("active", "2025-06-01");
  // This row and the next two must never be chosen: one is pending, one has no start date, one has
  // no reviewer. The pending and unreviewed ones start after March, so they would win for May if
  // the start date alone decided.
  version("pending", "2025-04-01");
  version("superseded", "", 1);
  version("active", "2025-05-01", std::nullopt);  // never reviewed
  struct Case {
    std::string month, answer;
  } cases[] = {
      {"2025-02", "官方資料「labor_grade」尚無已核准且適用於 2025-02 的版本；請確認版本適用起日並核准"},
      {"2025-03", std::to_string(march)},
      {"2025-05", std::to_string(march)},
      {"2025-06", std::to_string(june)},
      {"2026-01", std::to_string(june)},
      {"2025-3", "月份格式必須為 YYYY-MM"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.month), c.answer) << c.month;

  // A revoked newer version lets the older one apply again.
  ASSERT_TRUE(conn_->execute("UPDATE payroll_source_versions SET status='revoked' WHERE id=?1", june));
  EXPECT_EQ(chosen("2026-01"), std::to_string(march));
}

TEST_F(SourceLookup, ActiveWinsATieOfDates) {
  // The review times run against the status: the superseded version was reviewed in September, the
  // active one in February. The active one wins first, and once both are superseded the later
  // review decides.
  const auto later_review = version("superseded", "2025-03-01", 1, "2025-09-01 00:00:00");
  const auto active = version("active", "2025-03-01", 1, "2025-02-01 00:00:00");
  EXPECT_EQ(chosen("2025-04"), std::to_string(active));
  ASSERT_TRUE(conn_->execute("UPDATE payroll_source_versions SET status='superseded' WHERE id=?1", active));
  EXPECT_EQ(chosen("2025-04"), std::to_string(later_review)) << "then the latest review";
}

TEST_F(SourceLookup, MidMonthVersionStopsTheMonth) {
  version("superseded", "2025-01-01");
  // A start on the 15th blocks March alone. The January version could cover that month but is not
  // used as a fallback. February and April are checked just for not giving this refusal.
  version("active", "2025-03-15");
  const std::string refused = "官方資料「labor_grade」於 2025-03 月中有新版本；本版不會套用未核定的月中拆算，已停止試算";
  EXPECT_EQ(chosen("2025-03"), refused);
  EXPECT_NE(chosen("2025-02"), refused);
  EXPECT_NE(chosen("2025-04"), refused);
}

TEST_F(SourceLookup, ChangedPayloadByteFailsEveryLookup) {
  const auto id = version("active", "2025-01-01");
  // The update turns the 1 in the payload into a 2 and leaves the stored digest alone. The text is
  // still valid JSON of the same length, so the digest is what gives the change away.
  ASSERT_TRUE(conn_->execute(
      "UPDATE payroll_source_versions SET payload=CAST(replace(CAST(payload AS TEXT),'1','2') AS BLOB) WHERE id=?1",
      id));
  for (std::string month : {"2025-01", "2030-12"})
    EXPECT_EQ(chosen(month), "官方資料「labor_grade」完整性驗證失敗；已停止試算") << month;
}

}  // namespace
}  // namespace veko::payroll

namespace veko::payroll {
namespace {

TEST(Catalogue, AddressOverrideOnlyForALoopbackPort) {
  // The comma operator clears the variable before the default address is read. That default is the
  // expected answer for each refused value below.
  const std::string built = (::unsetenv("VEKO_ROVEVA_CATALOGUE_URL"), catalogue_base_url());
  EXPECT_TRUE(built.starts_with("https://")) << built;
  // The accepted value loses its outer spaces and the final slash. Refused are an empty port, a
  // letter in the port, another loopback address, https with another host, and the name localhost.
  struct Case {
    std::string env, base;
  } cases[] = {
      {" http://127.0.0.1:8787/ ", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:", built},
      {"http://127.0.0.1:87a7", built},
      {"http://127.0.0.2:8787", built},
      {"https://evil.example:8787", built},
      {"http://localhost:8787", built},
  };
  for (const auto& c : cases) {
    ::setenv("VEKO_ROVEVA_CATALOGUE_URL", c.env.c_str(), 1);
    // The variable changes between calls in one process, so the address has to be worked out anew
    // on each call for these cases to hold.
    EXPECT_EQ(catalogue_base_url(), c.base) << c.env;
  }
  ::unsetenv("VEKO_ROVEVA_CATALOGUE_URL");
}

TEST(Catalogue, ResourcesOfTheDefinitionWithTheirYearAndMonth) {
  // Three entries are dropped: the one whose format is in lower case, the one whose address is a
  // number, and the bare string, which is no object.
  const auto entries = nlohmann::json::parse(R"([
    {"resourceDescription":"中華民國114年3月起勞工退休金月提繳分級表","resourceFormat":"JSON","resourceDownloadUrl":"a"},
    {"resourceDescription":"勞工退休金月提繳分級表114年","resourceFormat":"JSON","resourceDownloadUrl":"b"},
    {"resourceDescription":"勞工退休金月提繳分級表","resourceFormat":"JSON","resourceDownloadUrl":"c"},
    {"resourceDescription":"勞工退休金月提繳分級表","resourceFormat":"json","resourceDownloadUrl":"d"},
    {"resourceDescription":"勞工退休金月提繳分級表","resourceFormat":"JSON","resourceDownloadUrl":5},
    {"resourceDescription":"99999999999年1月勞工退休金月提繳分級表","resourceFormat":"JSON","resourceDownloadUrl":"e"},
    "x"])");
  const auto& def = *find_source_def("labor_pension_grade");
  std::string got;
  for (const auto& r : read_catalogue_resources(entries, def)) got += fmt::format("{}:{}/{} ", r.url, r.year, r.month);
  // A year or month that the description does not give is 0. The year is found before or after the
  // title, as a and b show. The overlong year becomes 0 while its month 1 is still read.
  EXPECT_EQ(got, "a:114/3 b:114/0 c:0/0 e:0/1 ");
}

}  // namespace
}  // namespace veko::payroll
