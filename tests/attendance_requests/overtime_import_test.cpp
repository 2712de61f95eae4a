// Overtime import: reading the CSV lines, the preview with cap notes, the
// all-or-nothing apply under a batch code, revoking a batch and the batch list.
#include "attendance_requests/overtime_import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/in_transaction.h"
#include "request_db.h"

namespace veko::requests {
namespace {

// Tests the import of overtime from CSV text, from reading the lines to revoking what was written.
// Preview judges the lines and stores nothing; apply writes approved requests under a batch code
// only if no line fails; that code is then the handle for revoking and for the batch list. apply()
// and revoke() each run in a transaction with 190 as the acting user, while preview() and
// batches() parse the JSON the functions return. Batch codes come from the fixture's clock, so the
// tests can state them exactly.
class OvertimeImportTest : public test::RequestDb {
 protected:
  nlohmann::json preview(const std::string& csv) {
    auto r = preview_overtime_import(conn, csv);
    EXPECT_TRUE(r) << r.error().message;
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  Result<AppliedOvertimeImport> apply(const std::string& csv) {
    return test::in_transaction(conn, [&] { return apply_overtime_import(conn, csv, 190); });
  }
  Result<RevokedOvertimeImport> revoke(const std::string& batch) {
    return test::in_transaction(conn, [&] { return revoke_overtime_import(conn, batch, 190); });
  }
  nlohmann::json batches() {
    auto r = overtime_import_batches(conn);
    EXPECT_TRUE(r) << r.error().message;
    return r ? nlohmann::json::parse(*r)["batches"] : nlohmann::json();
  }
};

TEST_F(OvertimeImportTest, EachLineIsJudgedOnItsOwn) {
  // Lines are also checked against accepted lines above them: 王小明 is E001, so 19:00 to 21:00
  // clashes with the 18:00 to 20:00 two rows earlier in this table. Years may be given in the
  // Republic of China calendar, where 115 + 1911 is 2026.
  const struct {
    const char* line;
    const char* error;  // empty: accepted
  } cases[] = {
      {"E001,115/03/02,1830,2000,月底結帳,", ""},
      {"E001,2026.3.3,18:00,20:00,月底結帳,一般", ""},
      {"E001,12/01,18:00,20:00,月底結帳,", "日期「12/01」無法辨識，請用 2026-12-01 或 115/12/01"},
      {"E001,2026-13-01,18:00,20:00,月底結帳,", "日期「2026-13-01」無法辨識，請用 2026-12-01 或 115/12/01"},
      {",2026-03-04,18:00,20:00,月底結帳,", "沒有填工號或姓名"},
      {"林大同,2026-03-04,18:00,20:00,月底結帳,", "姓名「林大同」有 2 人同名，請改填工號"},
      {"E002,2026-03-04,18:00,20:00,月底結帳,過夜", ""},
      {"無此人,2026-03-04,18:00,20:00,月底結帳,", "找不到工號或姓名「無此人」"},
      {"周離職,2026-03-04,18:00,20:00,月底結帳,", "2026-03-04 晚於離職日 2026-02-28"},
      {"E001,2026-03-05,18:00,20:00,月底結帳,加給", "加班費類別「加給」無效（可填 一般、過夜 或留空）"},
      {"E001,2026-03-05,18:00,18:3,月底結帳,", "加班結束時間格式無效"},
      {"E001,2026-03-05,18:00,20:00,月底結帳,無", ""},
      {"王小明,2026-03-05,19:00,21:00,月底結帳,", "這個出勤日或相鄰出勤日已有加班時段重疊"},
      {"王小明,2026-03-05,20:00,21:00,短", "加班原因請填 3 至 300 個字"},
  };
  std::string csv = "工號,日期,開始,結束,事由,加班費類別\r\n\r\n";
  for (const auto& c : cases) csv += std::string(c.line) + "\r\n";
  const auto doc = preview(csv);
  ASSERT_EQ(doc["rows"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& row = doc["rows"][i];
    EXPECT_EQ(row["line"], i + 1) << cases[i].line;
    EXPECT_EQ(row.value("error", ""), cases[i].error) << cases[i].line;
  }
  EXPECT_EQ(doc["ok_count"], 4);
  EXPECT_EQ(doc["error_count"], 10);
  // Only accepted lines are summed: 18:30 to 20:00 gives 90, and the other three give 120 each,
  // 450 in all.
  EXPECT_EQ(doc["minutes"], 90 + 120 + 120 + 120);
  const auto& first = doc["rows"][0];
  EXPECT_EQ(first["work_date"], "2026-03-02");
  EXPECT_EQ(first["start_time"], "18:30");
  EXPECT_EQ(first["name"], "王小明（E001）");
  // An empty pay class is stored as none, and 一般 as regular.
  EXPECT_EQ(first["pay_type"], "none");
  EXPECT_EQ(doc["rows"][1]["work_date"], "2026-03-03");
  EXPECT_EQ(doc["rows"][1]["pay_type"], "regular");
  // A refused line keeps the key and date as typed, so that the user can find it in the source.
  EXPECT_EQ(doc["rows"][2]["key"], "E001");
  EXPECT_EQ(doc["rows"][2]["work_date"], "12/01");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_overtime_requests"), "0\n");
}

TEST_F(OvertimeImportTest, HeaderLineLimitAndEmptyText) {
  // Without 日期 or 姓名 in any cell the first line is data.
  auto doc = preview("E001,2026-03-02,18:00,20:00,月底結帳\n");
  EXPECT_EQ(doc["rows"].size(), 1u);
  EXPECT_EQ(doc["ok_count"], 1);

  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "E001,bad,18:00,20:00,月底結帳\n";
  // The limit applies to data lines: the header is extra, and lines that are refused count as
  // well. One line more refuses the whole text instead of cutting it off.
  auto at_limit = import_overtime_csv(conn, "姓名\n" + lines);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->items.size(), 2000u);
  EXPECT_EQ(at_limit->refused, 2000);
  EXPECT_EQ(test::refusal_of(import_overtime_csv(conn, lines + "E001,bad,18:00,20:00,月底結帳\n")),
            "一次最多匯入 2000 列，請分批");
  // A line whose cells are all blank is no data line, so this text is treated like an empty one.
  EXPECT_EQ(test::refusal_of(import_overtime_csv(conn, "工號或姓名,出勤日期\n , \n")), "CSV 沒有資料列");
  EXPECT_EQ(test::refusal_of(import_overtime_csv(conn, "")), "CSV 沒有資料列");
}

TEST_F(OvertimeImportTest, PreviewNotesTheLinesOverTheCap) {
  attendance_groups::AttendanceGroup g;
  g.ot_cap_mode = "monthly";
  g.ot_cap_minutes = 240;
  g.ot_cap_action = "block";
  group(g);
  // The stored 120 minutes and the first line reach exactly 240, which is not over the cap. The
  // second line adds 1 minute and is noted at 241, shown in hours as 4 and 0. The April line
  // starts a new month.
  overtime(1, "2026-03-01", "08:00", "10:00");
  const auto doc = preview("E001,2026-03-02,18:00,20:00,月底結帳\nE001,2026-03-03,18:00,18:01,月底結帳\n"
                           "E001,2026-04-03,18:00,20:00,月底結帳\n");
  EXPECT_FALSE(doc["rows"][0].contains("cap_text"));
  EXPECT_EQ(doc["rows"][1]["cap_text"], "本月加班已 4／上限 4 小時，超過 0 小時");
  EXPECT_FALSE(doc["rows"][2].contains("cap_text"));
  EXPECT_EQ(doc["error_count"], 0);  // caps never refuse an imported line
}

TEST_F(OvertimeImportTest, ApplyIsAllOrNothingUnderOneBatchCode) {
  const std::string bad = "E001,2026-03-02,18:00,20:00,月底結帳\nE001,2026-03-02,19:00,21:00,月底結帳\n";
  // The second line overlaps the first of the same text. The valid first line is not written
  // either, and the message names the failing line.
  EXPECT_EQ(test::refusal_of(apply(bad)), "有 1 列未通過檢查，整批沒有寫入（第 2 列：這個出勤日或相鄰出勤日已有加班時段重疊）");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_overtime_requests"), "0\n");

  auto first = apply("E001,2026-03-02,18:00,20:00,月底結帳\nE002,2026-03-02,18:00,20:00,月底結帳,過夜\n");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->batch, "OT20260310100000");
  EXPECT_EQ(first->msg, "已匯入 2 筆核准加班（批號 OT20260310100000）");
  auto second = apply("E001,2026-03-03,18:00,20:00,月底結帳\n");
  ASSERT_TRUE(second) << second.error().message;
  // The clock has not moved between the two imports, so the same second would give the same code;
  // the suffix keeps them apart.
  EXPECT_EQ(second->batch, "OT20260310100000-2");
  EXPECT_EQ(rows("SELECT user_no,status,requested_by,reviewed_by,review_note,apply_timing,pay_type,import_batch FROM "
                 "attendance_overtime_requests ORDER BY id"),
            "1|approved|190|190|批次匯入（批號 OT20260310100000）|retroactive|none|OT20260310100000\n"
            "2|approved|190|190|批次匯入（批號 OT20260310100000）|retroactive|overnight|OT20260310100000\n"
            "1|approved|190|190|批次匯入（批號 OT20260310100000-2）|retroactive|none|OT20260310100000-2\n");
  // Imported overtime is approved on writing and creates no approval steps.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attendance_request_steps"), "0\n");
  EXPECT_EQ(rows("SELECT target,outcome FROM auth_audit WHERE action='attendance_overtime_import' ORDER BY id"),
            "batch=OT20260310100000;rows=2|approved\nbatch=OT20260310100000-2;rows=1|approved\n");
}

TEST_F(OvertimeImportTest, RevokeAWholeBatchAndTheBatchList) {
  auto march = apply("E001,2026-03-02,18:00,20:00,月底結帳\nE002,2026-03-03,18:00,20:00,月底結帳\n");
  ASSERT_TRUE(march);
  // A second later the next import gets a code of its own, without a suffix.
  clock.advance(std::chrono::seconds(1));
  auto february = apply("E001,2026-02-20,18:00,20:00,月底結帳\n");
  ASSERT_TRUE(february);
  close_month("2026-02");

  EXPECT_EQ(test::refusal_of(revoke("  ")), "批號無效");
  // One closed month among its dates locks the batch, and nothing in it changes.
  EXPECT_EQ(test::refusal_of(revoke(february->batch)), "2026-02 已月結，這批不能整批撤銷；請先重開該月");
  // Spaces around the code are trimmed, while a code of spaces only is refused above.
  auto done = revoke(" " + march->batch + " ");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->msg, "已整批撤銷 2 筆（批號 OT20260310100000）");
  // Revoking keeps the rows and turns them to rejected; a single distinct row shows that both were
  // treated alike.
  EXPECT_EQ(rows("SELECT DISTINCT status,reviewed_by,review_note FROM attendance_overtime_requests WHERE import_batch='" +
                 march->batch + "'"),
            "rejected|190|整批撤銷匯入（批號 OT20260310100000）\n");
  EXPECT_EQ(test::refusal_of(revoke(march->batch)), "找不到可撤銷的匯入批號，請重新整理");

  const auto list = batches();
  ASSERT_EQ(list.size(), 2u);
  // Batches are listed by time of import, latest first, and not by work date: the February batch
  // was imported last.
  EXPECT_EQ(list[0]["batch"], "OT20260310100001");
  EXPECT_EQ(list[0]["lock"], "2026-02 已月結");
  EXPECT_EQ(list[0]["revocable"], false);
  EXPECT_EQ(list[1]["lock"], "已撤銷");
  // The count still includes revoked rows, and only the approved number falls to 0.
  EXPECT_EQ(list[1]["count"], 2);
  EXPECT_EQ(list[1]["approved"], 0);
  EXPECT_EQ(list[1]["from"], "2026-03-02");
  EXPECT_EQ(list[1]["by"], "staff");

  sql("DELETE FROM attendance_period_closes;");
  // The lock is worked out when the list is read, so the batch becomes revocable once the closing
  // is gone.
  EXPECT_TRUE(batches()[0]["lock"].is_null());
  EXPECT_EQ(batches()[0]["revocable"], true);
}

}  // namespace
}  // namespace veko::requests
