// The payroll route group through the real local router on a loopback listener,
// with the open-data catalogue stood in for on 127.0.0.1.
#include "web/routes/payroll.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "clock/clock.h"
#include "core/sha256.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/catalogue.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/ports.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::RawResponse;

// SetUp pastes this into a JSON body without escaping it, so it has to stay free of quotes and
// backslashes.
constexpr const char* kAdminPassword = "first admin pass";
// Ascending, twelve entries. labour_json indexes this array with its row counter, so a caller may
// ask for at most 12 rows. The grade suggestion test relies on 30300 being the first grade above a
// 30000 minimum wage and on 45800 being the last one.
constexpr std::int64_t kLabourGrades[] = {27470, 28800, 30300, 31800, 33300, 34800,
                                          36300, 38200, 40100, 42000, 43900, 45800};

// Labour grades as the catalogue's API gives them; `junk` rows never count.
std::string labour_json(std::size_t valid, bool junk = false) {
  // The json type keeps object keys sorted, so equal arguments give byte-identical text. The
  // digest checks depend on that: they call this function again instead of keeping the string that
  // was served.
  json rows = json::array();
  // Rows alternate between two spellings of the amount, so the importer has to read both. Index 0
  // is the text "27,470元" and index 1 the plain number 28800. The {:03} keeps three digits after
  // the comma for any remainder.
  for (std::size_t i = 0; i < valid; ++i)
    rows.push_back({{"適用起日", "114年1月1日"}, {"級距", i + 1}, {"月投保薪資", i % 2 ? json(kLabourGrades[i]) : json(fmt::format("{},{:03}元", kLabourGrades[i] / 1000, kLabourGrades[i] % 1000))}});
  // Five rows, each unusable in its own way: a zero amount, a word for the amount, a fraction, no
  // start date, and an element that is no object. With 9 good rows they must not lift the count to
  // the accepted 10, and with 10 they must not spoil the import.
  if (junk) {
    rows.push_back({{"適用起日", "114年1月1日"}, {"月投保薪資", 0}});
    rows.push_back({{"適用起日", "114年1月1日"}, {"月投保薪資", "無"}});
    rows.push_back({{"適用起日", "114年1月1日"}, {"月投保薪資", 45800.5}});
    rows.push_back({{"月投保薪資", 48200}});
    rows.push_back("not a row");
  }
  return rows.dump();
}

// Health insured amounts 27,470, 28,970, 30,470 ... with a byte-order mark and a blank record.
std::string health_csv() {
  // The last hex escape stops at 組 because that is no hex digit. A heading that began with a digit
  // or a letter from A to F would be swallowed into the escape and break the mark.
  std::string csv = "\xEF\xBB\xBF組別級距,投保等級,月投保金額（元）,實際薪資月額\r\n";
  for (int i = 0; i < 22; ++i) {
    // The last amount is 27470 + 1500 * 21 = 58970, the ceiling that the grade suggestion test
    // expects for high wages. The range column is filled to match, for example 25971~27470 in the
    // first row.
    const int amount = 27470 + 1500 * i;
    csv += fmt::format("第一組,{},\"{}\",\"{}~{}\"\r\n", i + 1, amount, amount - 1499, amount);
  }
  // Only commas and spaces, so this record must not be counted: the sync reports 22 records and
  // not 23.
  return csv + ",,  ,\r\n";
}

// Pension contribution wages 1,500 to 90,000 in steps of 1,500.
std::string pension_json() {
  // Sixty rows, reaching from 1500 to 90000. The range goes far above the labour and health
  // tables, which is what lets the suggestion test see where each of those stops.
  json rows = json::array();
  for (int i = 1; i <= 60; ++i)
    rows.push_back({{"實際工資/執行業務所得", fmt::format("{}以下", 1500 * i)},
                    {"月提繳工資金額/月提繳執行業務所得金額", fmt::format("{}", 1500 * i)},
                    {"生效日", "114年1月1日"}});
  return rows.dump();
}

// Each test gets its own catalogue, server and database. The members are built before the
// constructor body runs, so the catalogue already has its address when that goes into the
// environment. The server exists by then too, so the variable has to be read when a sync runs and
// not while the server is being built.
class PayrollRoutes : public ::testing::Test {
 protected:
  PayrollRoutes() { ::setenv("VEKO_ROVEVA_CATALOGUE_URL", catalogue.base_url().c_str(), 1); }
  // Runs before the members are destroyed. Without it the process would keep the address of a
  // listener that is gone.
  ~PayrollRoutes() override { ::unsetenv("VEKO_ROVEVA_CATALOGUE_URL"); }

  // The order matters: setup creates the account and hands out the cookie, the cookie lets
  // /api/auth/me answer with the CSRF token, and later requests carry both. send() leaves out
  // whatever is still empty, so it also serves these first two calls. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    RawResponse r = send("POST", "/api/auth/setup",
                         fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                                     R"("password":"{}","email":""}})",
                                     kAdminPassword));
    ASSERT_EQ(r.status, "200 OK") << r.body;
    const std::string set = r.header("Set-Cookie");
    // Keeps only name=value and drops the attributes after the first semicolon, since a Cookie
    // request header carries no attributes. With no semicolon, find gives npos and the whole value
    // is kept.
    cookie_ = set.substr(0, set.find(';'));
    RawResponse me = send("GET", "/api/auth/me");
    csrf_ = json::parse(me.body).value("csrf", "");
    ASSERT_FALSE(csrf_.empty()) << me.body;
    // The labour table of the catalogue, as the tests mostly want it.
    publish("6258", "114年1月起適用勞工保險投保薪資分級表", "JSON", "/files/labour.json", labour_json(12));
  }

  // Opens another connection to the file the running server uses, so a test can seed rows for the
  // server and read what it has committed.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Returns the single integer a query yields, so it serves for ids as well as counts. A query
  // that gives no value becomes -1, which cannot pass for a true count of 0.
  std::int64_t count(const std::string& sql) {
    auto c = db();
    return c.query_value<std::int64_t>(sql).value_or(-1);
  }

  // Builds one request as the signed-in browser would send it, with an Origin that names the
  // server's own port. POST bodies are labelled as a form throughout, even the JSON one from
  // SetUp.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!cookie_.empty()) extra += "Cookie: " + cookie_ + "\r\n";
    if (!csrf_.empty()) extra += "X-CSRF-Token: " + csrf_ + "\r\n";
    if (method == "POST") extra += "Content-Type: application/x-www-form-urlencoded\r\n";
    return test::exchange(server.port(), test::simple_request(method, target, server.port(), extra, body));
  }
  RawResponse post(std::string_view path, std::string_view body) { return send("POST", path, body); }
  // Parses with exceptions off, so a body that is no JSON comes back as it is. An object without
  // msg gives the whole body behind "(no msg) ". Either way a failed comparison prints what the
  // server said.
  static std::string msg(const RawResponse& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() ? doc.value("msg", "(no msg) " + r.body) : r.body;
  }

  // One dataset with one resource served by the stand-in.
  void publish(const std::string& dataset, const std::string& description, const std::string& format,
               const std::string& path, std::string bytes) {
    // The format both labels the resource in the listing and picks the content type, so the two
    // agree. The listing points back at the local catalogue through url(path).
    catalogue.set_file(path, std::move(bytes), format == "CSV" ? "text/csv" : "application/json");
    catalogue.set_dataset(dataset, {{description, format, catalogue.url(path)}});
  }
  // The key goes into the form body unescaped, which suits the plain lower-case source names used
  // here.
  RawResponse sync(const std::string& source) { return post("/api/payroll/sources/sync", "source=" + source); }
  // Returns void because the ASSERT macros need that. A fatal failure leaves only this helper, and
  // the calling test runs on.
  void sync_and_activate(const std::string& source, const std::string& from) {
    RawResponse s = sync(source);
    ASSERT_EQ(s.status, "200 OK") << s.body;
    // The highest id of the source is the row just imported, as long as its bytes were new. An
    // unchanged sync adds no row, so the newest one could then be another version.
    const auto id = count("SELECT MAX(id) FROM payroll_source_versions WHERE source_key='" + source + "'");
    RawResponse a = post("/api/payroll/sources/activate", fmt::format("id={}&applicable_from={}", id, from));
    ASSERT_EQ(a.status, "200 OK") << a.body;
  }

  test::FakeClock fake;  // 2027: ROC year 116
  // Declaration order sets lifetimes: fake outlives scoped, and both outlive the catalogue and the
  // server, which are built after them and destroyed before them.
  ScopedClock scoped{fake};
  test::StandInCatalogue catalogue;
  test::TestServer server;
  // Both stay empty until SetUp fills them, and send() tests for that.
  std::string cookie_, csrf_;
};

// Syncs the same file twice. The second run must recognise the bytes by their digest, reuse
// version 1 and still leave it pending.
TEST_F(PayrollRoutes, SyncImportsAPendingVersionOnceAndNeverActivatesIt) {
  RawResponse first = sync("labor_grade");
  EXPECT_EQ(first.status, "200 OK") << first.body;
  EXPECT_EQ(msg(first), "已匯入官方資料為待確認版本 #1：12 筆；未自動套用");
  // One request for the dataset listing and one for the file. The repeat adds two more, so
  // "unchanged" is decided after a full download and not from the listing.
  EXPECT_EQ(catalogue.request_count(), 2u);

  RawResponse again = sync("labor_grade");
  EXPECT_EQ(again.status, "200 OK") << again.body;
  const std::string digest = sha256_hex(std::string_view(labour_json(12)));
  EXPECT_EQ(msg(again), "官方資料未變更；沿用版本 #1，12 筆，SHA-256 " + digest);
  EXPECT_EQ(catalogue.request_count(), 4u);
  // Entries 0 and 1 belong to the first sync, so 2 and 3 show the order within the second: listing
  // first, then the file it names.
  const auto log = catalogue.requests();
  EXPECT_EQ(log[2].target, "/api/v2/rest/dataset/6258");
  EXPECT_EQ(log[3].target, "/files/labour.json");

  auto c = db();
  // group_concat runs over the whole table, so a second row of any status would lengthen the
  // string and fail the comparison. The start date is the text from the rows' 適用起日 column, stored
  // unconverted.
  EXPECT_EQ(c.query_value<std::string>("SELECT group_concat(id||':'||status||':'||effective_from||':'||sha256) FROM "
                                       "payroll_source_versions")
                .value_or("?"),
            "1:pending:114年1月1日:" + digest);
  // One audit row for each sync, the first with outcome pending_review and the second with
  // unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='payroll_source_sync' AND outcome IN "
                  "('pending_review','unchanged')"),
            2);
}

// The stored payload and its digest must cover the raw download, byte-order mark and blank record
// included, although parsing passes over both. This CSV has no start-date column, so
// effective_from takes the resource description instead.
TEST_F(PayrollRoutes, CsvWithByteOrderMarkIsStoredAsDownloaded) {
  publish("20251", "114年1月起全民健康保險投保金額分級表", "CSV", "/files/health.csv", health_csv());
  RawResponse r = sync("health_grade");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(msg(r), "已匯入官方資料為待確認版本 #1：22 筆；未自動套用");
  auto c = db();
  auto st = c.prepare("SELECT payload,sha256,effective_from FROM payroll_source_versions WHERE id=1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  const auto payload = st->blob(0);
  const std::string stored(payload.begin(), payload.end());
  EXPECT_EQ(stored, health_csv());
  EXPECT_EQ(st->text(1), sha256_hex(std::string_view(health_csv())));
  EXPECT_EQ(st->text(2), "114年1月起全民健康保險投保金額分級表") << "the catalogue's version text";
}

// Runs one server through eight refusals and checks after each that the version table is still
// empty. They cover the source key, the transfer, the encoding, the shape of the JSON and the
// number of usable rows.
TEST_F(PayrollRoutes, FailedSyncsStoreNothing) {
  test::UntrustedTlsPeer tls;
  const std::string closed = fmt::format("http://127.0.0.1:{}/files/x.json", test::closed_loopback_port());
  // An empty url means the file served by the local catalogue, and a filled one replaces the
  // address in the listing. The size case is 2 * 1024 * 1024 + 1 = 2,097,153 spaces, one byte over
  // the size its label names. An unknown source key also answers 502, like a failed download.
  struct Case {
    std::string what;
    std::string source;
    std::string url;    // the listed download; "" keeps the served file
    std::string bytes;  // served at /files/labour.json
    std::string status;
    std::string message;  // a trailing "…" compares the beginning only
  } cases[] = {
      {"unknown source", "bogus", "", labour_json(12), "502 Bad Gateway", "薪資資料來源無效"},
      {"nine valid rows", "labor_grade", "", labour_json(9, true), "502 Bad Gateway",
       "勞保 API 有效級距資料筆數不足或欄位不符；未匯入"},
      {"over 2 MiB", "labor_grade", "", std::string(2 * 1024 * 1024 + 1, ' '), "502 Bad Gateway",
       "讀取官方來源失敗：…"},
      {"closed port", "labor_grade", closed, "", "502 Bad Gateway", "官方來源連線失敗：…"},
      {"file URL", "labor_grade", "file:///etc/hostname", "", "502 Bad Gateway", "官方來源連線失敗：…"},
      {"untrusted certificate", "labor_grade", tls.base_url() + "/files/labour.json", "", "502 Bad Gateway",
       "官方來源連線失敗：…"},
      {"not UTF-8", "labor_grade", "", "[\xFF]", "502 Bad Gateway", "官方資料不是 UTF-8；未匯入"},
      {"not an array", "labor_grade", "", "{}", "502 Bad Gateway", "官方 JSON 頂層不是陣列（勞保投保薪資分級表）；未匯入"},
  };
  for (const auto& c : cases) {
    const std::string url = c.url.empty() ? catalogue.url("/files/labour.json") : c.url;
    catalogue.set_file("/files/labour.json", c.bytes);
    catalogue.set_dataset("6258", {{"114年1月起適用勞工保險投保薪資分級表", "JSON", url}});
    RawResponse r = sync(c.source);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The ellipsis marks messages whose tail depends on the system, such as a connection error. It
    // takes three bytes in UTF-8, so its own size is cut off and not one character. The answer
    // must also be longer than the lead, so some detail has to follow it.
    if (c.message.ends_with("…")) {
      const std::string lead = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(msg(r).starts_with(lead) && msg(r).size() > lead.size()) << c.what << ": " << msg(r);
    } else {
      EXPECT_EQ(msg(r), c.message) << c.what;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM payroll_source_versions"), 0) << c.what;
  }
  // The closed port and the untrusted certificate share the same message beginning, so the table
  // alone cannot show that the TLS case got as far as a handshake.
  EXPECT_GE(tls.handshakes(), 1) << "the download reached the TLS peer and was refused there";

  // The counterpart of the nine-row case: the same junk with one more good row goes through, which
  // puts the lower limit at ten. The version number #1 also confirms that no refused sync left a
  // row before it.
  catalogue.set_file("/files/labour.json", labour_json(10, true));
  catalogue.set_dataset("6258", {{"114年1月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/labour.json")}});
  RawResponse ten = sync("labor_grade");
  EXPECT_EQ(msg(ten), "已匯入官方資料為待確認版本 #1：10 筆；未自動套用");
}

TEST_F(PayrollRoutes, CatalogueChoosesTheNewestResourceOfAnAllowedYear) {
  // The three files differ in row count, so the number in the reply tells which one was chosen: 10
  // for old, 11 for new, 12 for future.
  catalogue.set_file("/files/old.json", labour_json(10));
  catalogue.set_file("/files/new.json", labour_json(11));
  catalogue.set_file("/files/future.json", labour_json(12));
  // Only the third entry may win. The first is older, the second has the newest allowed date but
  // is CSV, the fourth ties on date and format but is listed later, the fifth lies beyond the
  // clock's ROC year 116, and the last has no date. The reply must therefore say 11.
  catalogue.set_dataset("6258", {{"113年7月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/old.json")},
                                 {"114年1月起適用勞工保險投保薪資分級表", "CSV", catalogue.url("/files/future.json")},
                                 {"114年1月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/new.json")},
                                 {"114年1月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/old.json")},
                                 {"117年1月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/future.json")},
                                 {"勞工保險投保薪資分級表", "JSON", catalogue.url("/files/future.json")}});
  EXPECT_EQ(msg(sync("labor_grade")), "已匯入官方資料為待確認版本 #1：11 筆；未自動套用");

  // From here each listing fails one stage earlier than the one before: a matching title with a
  // year that is not allowed, no matching title, JSON without a resource list, and text that is no
  // JSON. Each stage has its own message.
  catalogue.set_dataset("6258", {{"117年1月起適用勞工保險投保薪資分級表", "JSON", catalogue.url("/files/new.json")}});
  EXPECT_EQ(msg(sync("labor_grade")), "勞保投保薪資分級表 尚無本年度或較新的官方版本；未匯入");
  catalogue.set_dataset("6258", {{"其他資料", "JSON", catalogue.url("/files/new.json")}});
  EXPECT_EQ(msg(sync("labor_grade")), "政府資料目錄找不到「勞保投保薪資分級表」下載資源；未匯入");
  catalogue.set_dataset_body("6258", R"({"result":{}})");
  EXPECT_EQ(msg(sync("labor_grade")), "政府資料目錄缺少下載資源；未匯入");
  catalogue.set_dataset_body("6258", "<html>");
  EXPECT_EQ(msg(sync("labor_grade")), "政府資料目錄格式無法辨識；未匯入");
}

TEST_F(PayrollRoutes, WithholdingTableNeedsAStartThreshold) {
  // Twenty brackets; the zero-dependant column starts withholding only when `taxed`.
  auto table = [](bool taxed) {
    // The brackets join without gaps, 84001~85500 and then 85501~87000. When taxed, the
    // zero-dependant column runs 1990, 2000, 2010 and so on. Otherwise it is 0 throughout, and no
    // bracket marks where withholding starts.
    std::string csv = "每月薪資所得,配偶及受扶養親屬計0人,配偶及受扶養親屬計1人\n";
    for (int i = 0; i < 20; ++i)
      csv += fmt::format("\"{}~{}\",\"{}\",0\n", 84001 + 1500 * i, 85500 + 1500 * i, taxed ? 1990 + 10 * i : 0);
    return csv;
  };
  // Any resource counts for this table, dated or not, and the newest wins.
  catalogue.set_file("/files/w-old.csv", table(true), "text/csv");
  // The newer file gets the unusable table on purpose. The older one would import, so the refusal
  // below proves that the 118 resource was picked and that there is no falling back to the next
  // one. Year 118 also lies after the clock's 116, which the labour table would not accept.
  catalogue.set_file("/files/w-new.csv", table(false), "text/csv");
  catalogue.set_dataset("25627", {{"薪資所得扣繳稅額表", "CSV", catalogue.url("/files/w-old.csv")},
                                  {"118年薪資所得扣繳稅額表", "CSV", catalogue.url("/files/w-new.csv")}});
  RawResponse refused = sync("withholding_table");
  EXPECT_EQ(refused.status, "502 Bad Gateway");
  EXPECT_EQ(msg(refused), "扣繳稅額表內容無法判讀（扣繳表無法判斷零扶養欄起扣標準；停止試算）；未匯入");
  // Same address and listing with only the bytes changed, so the earlier refusal came from the
  // content.
  catalogue.set_file("/files/w-new.csv", table(true), "text/csv");
  EXPECT_EQ(msg(sync("withholding_table")), "已匯入官方資料為待確認版本 #1：20 筆；未自動套用");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payroll_source_versions WHERE source_url LIKE '%w-new.csv'"), 1);
}

// Walks one version through its states: pending, active, held by an approved run, revoked, and
// then closed to further activation.
TEST_F(PayrollRoutes, ActivationAndRevocation) {
  ASSERT_EQ(sync("labor_grade").status, "200 OK");
  // The date has to be the first of a month and written with two-digit parts, so both 2025-03-15
  // and 2025-3-01 fail with the same text. An id that is no number and an id that does not exist
  // get different messages.
  struct Case {
    std::string body, message;
  } refusals[] = {
      {"id=1&applicable_from=2025-03-15", "請輸入有效的計薪適用起日，且必須是每月 1 日（YYYY-MM-01）"},
      {"id=1&applicable_from=2025-3-01", "請輸入有效的計薪適用起日，且必須是每月 1 日（YYYY-MM-01）"},
      {"id=x&applicable_from=2025-03-01", "資料版本編號無效"},
      {"id=9&applicable_from=2025-03-01", "找不到此官方資料版本"},
  };
  for (const auto& c : refusals) {
    RawResponse r = post("/api/payroll/sources/activate", c.body);
    EXPECT_EQ(r.status, "400 Bad Request") << c.body;
    EXPECT_EQ(msg(r), c.message) << c.body;
  }
  // After four refusals the row must still be pending with an empty start month, so nothing was
  // written before the checks had finished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payroll_source_versions WHERE status='pending' AND applicable_from=''"), 1);

  RawResponse ok = post("/api/payroll/sources/activate", "id=1&applicable_from=2025-03-01");
  EXPECT_EQ(msg(ok), "已將此官方資料版本設為待薪資計算使用；舊版本保留");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payroll_source_versions WHERE status='active' AND "
                  "applicable_from='2025-03-01' AND reviewed_by IS NOT NULL"),
            1);

  // An approved run that used version 1 keeps it; a preview does not.
  auto c = db();
  // Three runs separate the conditions: 2025-05 uses version 1 but is a preview, 2025-04 uses it
  // and is approved, and 2025-06 is approved but names version 2. Only 2025-04 may block the
  // revocation, and the refusal names that month alone.
  ASSERT_TRUE(c.execute("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by) "
                        "VALUES('2025-05',1,'preview',?1,'x',1),('2025-04',1,'approved',?1,'x',1),"
                        "('2025-06',1,'approved','{\"source_versions\":{\"labor_grade\":{\"id\":2}}}','x',1)",
                        R"({"source_versions":{"labor_grade":{"id":1,"effective_from":"2025-03-01"}}})"));
  RawResponse used = post("/api/payroll/sources/revoke", "id=1&reason=承辦手動撤銷");
  EXPECT_EQ(used.status, "400 Bad Request");
  EXPECT_EQ(msg(used), "2025-04 已定稿薪資用到此官方版本，不能撤銷");
  // Reopening the run lifts its hold, so the same request that was just refused now succeeds.
  ASSERT_TRUE(c.execute("UPDATE payroll_runs SET status='reopened' WHERE month='2025-04'"));
  EXPECT_EQ(msg(post("/api/payroll/sources/revoke", "id=1&reason=承辦手動撤銷")),
            "已撤銷此官方資料版本；未定稿月份不再使用此版本");
  EXPECT_EQ(msg(post("/api/payroll/sources/revoke", "id=1&reason=again")), "此官方資料版本已撤銷");
  EXPECT_EQ(msg(post("/api/payroll/sources/activate", "id=1&applicable_from=2025-03-01")),
            "已撤銷的官方資料版本不能再啟用");

  // The same bytes again refresh the revoked row and leave it revoked.
  EXPECT_EQ(msg(sync("labor_grade")).substr(0, std::string("官方資料未變更；沿用版本 #1").size()),
            "官方資料未變更；沿用版本 #1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payroll_source_versions WHERE status='revoked'"), 1);
}

TEST_F(PayrollRoutes, VersionListHasEveryDefinitionAndTwentyRowsAtMost) {
  auto c = db();
  // Ids follow insertion: 1 is active, 2 to 5 are revoked and 6 to 25 are pending. The twenty
  // pending rows alone would fill the list, so finding id 1 in it shows that an active version
  // keeps its place whatever its age.
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(c.execute("INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,"
                          "record_count,effective_from,status) VALUES('health_grade','健保投保金額分級表','u',x'00',"
                          "'d',20,'114年3月1日起',?1)",
                          i == 0 ? "active" : i < 5 ? "revoked" : "pending"));
  RawResponse r = send("GET", "/api/payroll/sources");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  const json doc = json::parse(r.body);
  std::string keys;
  // Joins the keys with a space after each, so one comparison checks number, names and order, and
  // the expected text ends in a space as well.
  for (const auto& m : doc["meta"]) keys += m["key"].get<std::string>() + " ";
  EXPECT_EQ(keys,
            "labor_grade labor_share labor_disaster_rate labor_pension_grade health_grade health_share "
            "withholding_table ");
  // The key used for syncing and the key used in a run's snapshot can differ: labor_disaster_rate
  // is labor_disaster there.
  EXPECT_EQ(doc["meta"][2]["snapshot_key"], "labor_disaster");
  ASSERT_EQ(doc["sources"].size(), 20u);
  EXPECT_EQ(doc["sources"][19]["id"], 1) << "the active row is kept, the old revoked ones are left out";
  // Derived from the text 114年3月1日起: ROC year 114 + 1911 = 2025, giving 2025-03-01.
  EXPECT_EQ(doc["sources"][0]["suggested_applicable_from"], "2025-03-01");
  EXPECT_EQ(doc["sources"][0]["reviewed"], "");
  EXPECT_EQ(doc["ok"], true);
}

// Takes the route through its prerequisites in order: labour table still pending, all tables
// active but no minimum wage, and then the full calculation.
TEST_F(PayrollRoutes, GradeSuggestionFloorsToTheMinimumWage) {
  publish("20251", "114年1月起全民健康保險投保金額分級表", "CSV", "/files/health.csv", health_csv());
  publish("6274", "114年1月勞工退休金月提繳分級表", "JSON", "/files/pension.json", pension_json());
  sync_and_activate("health_grade", "2025-01-01");
  sync_and_activate("labor_pension_grade", "2025-01-01");
  ASSERT_EQ(sync("labor_grade").status, "200 OK");

  // Health and pension are active and labour is only synced, so the refusal must name the labour
  // table. A pending version does not count as usable.
  RawResponse pending = send("GET", "/api/payroll/grade-suggest?month=2025-03&wage=20000");
  EXPECT_EQ(pending.status, "400 Bad Request");
  EXPECT_EQ(msg(pending),
            "還沒核准 2025-03 適用的官方勞保投保薪資分級表，先到「薪資設定 → 官方費率與基本工資」同步並核准");

  const auto labour_id = count("SELECT id FROM payroll_source_versions WHERE source_key='labor_grade'");
  ASSERT_EQ(post("/api/payroll/sources/activate", fmt::format("id={}&applicable_from=2025-01-01", labour_id)).status,
            "200 OK");
  // Without a minimum wage the route still answers, but below_minimum_wage is null instead of
  // false, because there is nothing to compare with.
  RawResponse unset = send("GET", "/api/payroll/grade-suggest?month=2025-03&wage=20000");
  ASSERT_EQ(unset.status, "200 OK") << unset.body;
  EXPECT_EQ(json::parse(unset.body)["below_minimum_wage"], nullptr);
  EXPECT_EQ(json::parse(unset.body)["warnings"][0], "尚未設定基本工資參數，級距沒有套用基本工資下限");

  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO payroll_minimum_wages(effective_from,monthly,hourly,source_note,created_by) "
                        "VALUES('2025-01-01',30000,190,'勞動部公告',1)"));
  // A recurring wage allowance of the person counts; a deduction does not.
  ASSERT_TRUE(c.execute("INSERT INTO person_identity(user_no) VALUES(7)"));
  // Has to be read before the next INSERT, which would move the last row id. The wage items are
  // keyed by this person id, while the query names the person by user_no 7.
  const std::int64_t person = c.last_insert_rowid();
  ASSERT_TRUE(c.execute("INSERT INTO users(user_no,name) VALUES(7,'林')"));
  ASSERT_TRUE(c.execute("INSERT INTO payroll_recurring_items(person_id,kind,label,amount,counts_as_wage,from_month,"
                        "created_by) VALUES(?1,'allowance','職務加給',2000,1,'2025-01',1),"
                        "(?1,'deduction','福利金',500,0,'2025-01',1),(?1,'meal','伙食津貼',2400,1,'2025-04',1)",
                        person));

  // With a 30000 floor, 20000 gives labour 30300 and health 30470, while pension follows the real
  // wage to 21000. Part-time frees only the labour grade, down to 27470. Person 7 adds 2000 and
  // reaches pension 22500; the meal item starts a month later. At 60000, labour stops at 45800 and
  // health at 58970, and the disaster grade follows the pension table.
  struct Case {
    std::string query;
    std::string grades;  // labor disaster health pension | below minimum | wage base
  } cases[] = {
      {"wage=20000&work_time_type=full_time", "30300 30300 30470 21000 | true | 20000"},
      {"wage=20000&work_time_type=part_time", "27470 30300 30470 21000 | false | 20000"},
      {"wage=0", "30300 30300 30470 1500 | true | 0"},
      {"wage=20000&user_no=7", "30300 30300 30470 22500 | true | 22000"},
      {"wage=60000", "45800 60000 58970 60000 | false | 60000"},
      {"wage=90000", "45800 72000 58970 90000 | false | 90000"},
  };
  for (const auto& k : cases) {
    RawResponse r = send("GET", "/api/payroll/grade-suggest?month=2025-03&" + k.query);
    ASSERT_EQ(r.status, "200 OK") << k.query << ": " << r.body;
    const json d = json::parse(r.body);
    const json& g = d["grades"];
    // dump() keeps JSON types visible: a grade sent as text would show its quotes, and a null flag
    // would read null and not false.
    EXPECT_EQ(fmt::format("{} {} {} {} | {} | {}", g["labor"].dump(), g["disaster"].dump(), g["health"].dump(),
                          g["pension"].dump(), d["below_minimum_wage"].dump(), d["wage_base"].dump()),
              k.grades)
        << k.query;
    EXPECT_EQ(d["minimum_wage"], 30000) << k.query;
  }
  // The disaster limit of 72,800 falls between the pension grades 72000 and 73500, which is why a
  // wage of 90000 gives 72000 in the table above.
  const json high = json::parse(send("GET", "/api/payroll/grade-suggest?month=2025-03&wage=90000").body);
  EXPECT_EQ(high["warnings"][0], "職災級距：勞保上限以上取勞退表同額級距，上限 72,800（待核對官方職災分級表）");
  EXPECT_EQ(high["sources"]["labor_grade"], labour_id);

  // Zero is accepted above, so the empty value is refused as no number and is not read as 0.
  for (std::string bad : {"wage=-1", "wage=100000001", "wage=1.5", "wage="})
    EXPECT_EQ(msg(send("GET", "/api/payroll/grade-suggest?month=2025-03&" + bad)), "薪資金額無效") << bad;
  EXPECT_EQ(msg(send("GET", "/api/payroll/grade-suggest?month=2025-3&wage=1")), "月份格式必須為 YYYY-MM");
}

// The suggestions are offered even when no item is stored. Comparing the whole first object means
// that an added or renamed field fails here, while key order does not matter.
TEST_F(PayrollRoutes, RecurringListOnAnEmptyTable) {
  RawResponse r = send("GET", "/api/payroll/recurring");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["items"], json::array());
  ASSERT_EQ(doc["suggestions"].size(), 5u);
  EXPECT_EQ(doc["suggestions"][0], json::parse(R"({"counts_as_wage":true,"kind":"meal","label":"伙食津貼"})"));
  EXPECT_EQ(doc["suggestions"][4]["counts_as_wage"], false);
}

// The setting is written straight to the database of a running server and must take effect without
// a restart. The path that names no route gets the same message, so the module check comes before
// route lookup.
TEST_F(PayrollRoutes, ModuleOffClosesEveryPayrollPath) {
  auto c = db();
  ASSERT_TRUE(c.execute("INSERT INTO app_settings(key,value) VALUES('module_payroll','off')"));
  for (std::string path : {"/api/payroll/sources", "/api/payroll/recurring", "/api/payroll/whatever"}) {
    RawResponse r = send("GET", path);
    EXPECT_EQ(msg(r), "薪資功能未啟用；請到「設定 → 一般與外觀」開啟") << path << ": " << r.body;
  }
  EXPECT_EQ(msg(sync("labor_grade")), "薪資功能未啟用；請到「設定 → 一般與外觀」開啟");
  // The refused sync must stop before any outside request, not merely throw the download away.
  EXPECT_EQ(catalogue.request_count(), 0u);
}

// Calls the route handler directly, without server or sign-in. An empty optional means the pair is
// not this group's, so the test fixes which method and path pairs it claims. It checks that an
// answer exists, not what it says.
TEST(PayrollRouteTable, OnlyItsOwnPairsAreAnswered) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.db"));
  ASSERT_TRUE(conn);
  Headers headers;
  auth::Session session;
  session.id = 1;
  db::FeatureModules modules;
  // ApiRequest is filled by position, so a field added in the middle of it needs its value at the
  // same place here.
  auto ask = [&](std::string_view method, std::string_view path) {
    const ApiRequest r{dir.file("veko.db"), method, path, "", path, "", "", headers, *conn,
                       session, modules, false, std::nullopt};
    return handle_payroll_routes(r).has_value();
  };
  EXPECT_FALSE(ask("PUT", "/api/payroll/calculate"));
  EXPECT_FALSE(ask("GET", "/api/payroll/calculate"));
  EXPECT_FALSE(ask("POST", "/api/payroll/sources"));
  // A trailing slash makes a different path; there is no normalising to /api/payroll/sources.
  EXPECT_FALSE(ask("GET", "/api/payroll/sources/"));
  EXPECT_FALSE(ask("PUT", "/api/payroll/sources"));
  EXPECT_TRUE(ask("GET", "/api/payroll/sources"));
  EXPECT_TRUE(ask("GET", "/api/payroll/recurring"));
}

}  // namespace
}  // namespace veko::web
