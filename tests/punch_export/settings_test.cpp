/*
 * Checks how punch export settings are read from JSON text, written back, validated and loaded
 * from the database. Text goes through read_saved_settings into a SavedSettings value, and
 * saved_settings_text takes the reverse path. The two settings validators return an empty optional
 * on success and the message of the broken rule otherwise, so the tables compare exact messages.
 * Loading joins these steps: stored text that fails to parse or to validate comes back as no
 * settings, not as an error.
 */
#include "punch_export/settings.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace veko::punch_export {
namespace {

TEST(ExportSettingsRead, MissingKeysTakeTheirDefaultsAndUnknownOnesRefuse) {
  auto only_format = read_saved_settings(R"({"format":"excel"})");
  ASSERT_TRUE(only_format) << only_format.error().message;
  SavedSettings expected;
  expected.format = ExportFormat::excel;
  EXPECT_EQ(*only_format, expected);
  EXPECT_EQ(*read_saved_settings("{}"), default_saved_settings());

  // An unknown key inside shift is ignored, unlike one placed directly in software, which the
  // table below refuses. Giving only duty_on leaves duty_off at its default "2".
  auto extra_shift = read_saved_settings(R"({"software":{"shift":{"duty_on":"A","spare":"x"}}})");
  ASSERT_TRUE(extra_shift) << extra_shift.error().message;
  EXPECT_EQ(extra_shift->software.shift.duty_on, "A");
  EXPECT_EQ(extra_shift->software.shift.duty_off, "2");

  // Values are not coerced: 3.0 is refused for date_format although it is whole, and the number 1
  // is refused for no_year. Lists of the wrong length, four user strings or five zones, are
  // refused instead of being padded or cut.
  const char* refused[] = {
      R"({"software":{"colour":1}})",             // unknown key in a record
      R"({"format":"excel","format":"software"})",  // a key twice
      R"({"software":{"encoding":"big5"}})",      // only the listed names
      R"({"software":{"date_format":256}})",      // wider than 8 bits
      R"({"software":{"date_format":-1}})",
      R"({"software":{"date_format":3.0}})",
      R"({"software":{"no_year":1}})",
      R"({"software":{"user_strings":["a","b","c","d"]}})",
      R"({"software":{"zones":[[1,2],[1,2],[1,2],[1,2],[1,2]]}})",
      R"({"auto":{"dir":"/mnt/x","extra":true}})",
      R"([])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_saved_settings(text)) << text;
}

TEST(ExportSettingsRead, StoredTextRoundTripsInTableOrder) {
  SavedSettings s;
  s.software.order = {0, 21};
  s.software.fixed_file_name = "PUNCH.TXT";
  s.auto_export.dir = "/mnt/hr";
  const std::string text = saved_settings_text(s);
  // The test sets neither number, so 3 and 1 are the defaults. Matching the raw prefix pins the
  // key order and the lack of spaces.
  EXPECT_TRUE(text.starts_with(R"({"format":"software","software":{"date_format":3,"time_format":1,)")) << text;
  EXPECT_NE(text.find(R"(},"auto":{"dir":"/mnt/hr","realtime":false,)"), std::string::npos) << text;
  EXPECT_EQ(*read_saved_settings(text), s);
}

TEST(ExportSettingsCheck, FirstFailingMessage) {
  // Rows sit on the edges of the ranges. The order list holds at most 10 fields numbered 0 to 28,
  // so eleven zeros and a lone 29 both fail while an empty list passes. The week table counts
  // characters, not bytes: seven Chinese characters pass, six digits fail. A zone may start after
  // it ends, as {1439, 0} does, but 1440 is out of range.
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(ExportSettings&);
    // The row order of the length rules matters for the file name: 117 + 4 = 121 characters breaks
    // the 120 limit and reports that first, while 96 + 4 = 100 passes it and then fails the
    // 64-character limit on custom strings.
    const char* message;  // "" passes
  } cases[] = {
      {[](ExportSettings&) {}, ""},
      {[](ExportSettings& s) { s.order.clear(); }, ""},
      {[](ExportSettings& s) { s.date_format = 21; }, "日期格式無效"},
      {[](ExportSettings& s) { s.time_format = 5; }, "時間格式無效"},
      {[](ExportSettings& s) { s.separator = 13; }, "插入間隔無效"},
      {[](ExportSettings& s) { s.node_digits = 0; }, "門號位數要是 1～4"},
      {[](ExportSettings& s) { s.order = std::vector<std::uint8_t>(11, 0); }, "排列順序無效（最多 10 格，欄位編號 0～28）"},
      {[](ExportSettings& s) { s.order = {29}; }, "排列順序無效（最多 10 格，欄位編號 0～28）"},
      {[](ExportSettings& s) { s.week_table = "日一二三四五六"; }, ""},
      {[](ExportSettings& s) { s.week_table = "712345"; }, "星期表要剛好 7 個字（週日～週六）"},
      {[](ExportSettings& s) { s.zones[0] = {1439, 0}; }, ""},
      {[](ExportSettings& s) { s.zones[0] = {0, 1440}; }, "區段時間無效"},
      {[](ExportSettings& s) { s.fixed_file_name = "PUNCH.TXT"; }, ""},
      {[](ExportSettings& s) { s.fixed_file_name = "   "; }, ""},
      {[](ExportSettings& s) { s.fixed_file_name = "p.xls"; }, "固定檔名的副檔名只能是 .txt、.csv 或 .dat"},
      {[](ExportSettings& s) { s.fixed_file_name = "a/b.txt"; }, "檔名不可含 \\ / : * ? \" < > |，也不可為 . 或 .."},
      {[](ExportSettings& s) { s.fixed_file_name = "CON.txt"; }, "「CON.txt」是系統保留名稱，請換一個固定檔名"},
      {[](ExportSettings& s) { s.fixed_file_name = std::string(117, 'a') + ".txt"; }, "固定檔名最多 120 個字"},
      {[](ExportSettings& s) { s.fixed_file_name = std::string(96, 'a') + ".txt"; }, "自訂字串最多 64 個字"},
      {[](ExportSettings& s) { s.file_prefix = "AT_"; }, ""},
      {[](ExportSettings& s) { s.file_prefix = "A:"; }, "檔名不可含 \\ / : * ? \" < > |，也不可為 . 或 .."},
      {[](ExportSettings& s) { s.file_prefix = std::string(65, 'a'); }, "自訂字串最多 64 個字"},
      {[](ExportSettings& s) {
         // The virtual node number is checked even when mobile punches are left out, so 0 still
         // fails.
         s.mobile_node = 0;
         s.include_mobile = false;
       },
       "虛擬門號要是 1～9999"},
      {[](ExportSettings& s) { s.user_strings[4] = std::string(65, 'x'); }, "自訂字串最多 64 個字"},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh default object, so no edit leaks into the next row.
    ExportSettings s;
    c.edit(s);
    const auto got = validate_export_settings(s);
    EXPECT_EQ(got.value_or(""), c.message) << c.message;
  }
}

TEST(ExportSettingsCheck, AutomaticSettings) {
  // The folder may be empty while every mode is off, but a folder that is given must be absolute
  // even then. Surrounding blanks do not count against it. The slash plus 400 letters makes 401
  // characters, one over the limit.
  struct Case {
    std::string dir;
    // Realtime excludes interval, while realtime together with daily is accepted.
    bool realtime, daily, interval;
    // The time and the minutes are checked even when their modes are off: "0:10" lacks a digit,
    // "24:00" is past the last valid "23:59", and 0 and 1441 fall just outside 1 to 1440.
    std::string daily_time;
    std::uint16_t minutes;
    const char* message;
  } cases[] = {
      {"", false, false, false, "00:10", 10, ""},
      {"", false, true, false, "00:10", 10, "啟用自動轉存前，請先填寫轉存資料夾路徑"},
      {"D:\\701_Output", false, false, false, "00:10", 10, "轉存路徑必須是絕對路徑，例如 /mnt/hr/701_Output"},
      {"  /mnt/hr  ", true, false, false, "00:10", 10, ""},
      {"/mnt/hr", true, false, true, "00:10", 10, "「即時轉存」與「每隔幾分鐘自動轉存」請二選一"},
      {"/mnt/hr", true, true, false, "00:10", 10, ""},
      {"/mnt/\x01hr", false, false, false, "00:10", 10, "轉存路徑不可包含控制字元"},
      {"/" + std::string(400, 'a'), false, false, false, "00:10", 10, "轉存路徑最多 400 個字"},
      {"", false, false, false, "0:10", 10, "定時轉存時間格式須為 HH:MM（例如 00:10）"},
      {"", false, false, false, "24:00", 10, "定時轉存時間格式須為 HH:MM（例如 00:10）"},
      {"", false, false, false, "23:59", 10, ""},
      {"", false, false, false, "00:10", 0, "自動轉存間隔須介於 1 到 1440 分鐘"},
      {"", false, false, false, "00:10", 1441, "自動轉存間隔須介於 1 到 1440 分鐘"},
      {"", false, false, false, "00:10", 1440, ""},
  };
  for (const auto& c : cases) {
    AutoExportSettings a;
    a.dir = c.dir;
    a.realtime = c.realtime;
    a.daily = c.daily;
    a.interval = c.interval;
    a.daily_time = c.daily_time;
    a.interval_minutes = c.minutes;
    EXPECT_EQ(validate_auto_export_settings(a).value_or(""), c.message) << c.dir;
  }
  // On success the directory check hands back the trimmed path, which is the form to use. Called
  // directly, it refuses a blank path.
  EXPECT_EQ(*validate_export_dir("  /mnt/hr/out "), "/mnt/hr/out");
  EXPECT_EQ(validate_export_dir(" ").error().message, "請填寫轉存資料夾路徑");
}

TEST(ExportSettingsLoad, UnusableStoredDocumentsCountAsAbsent) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  auto loaded = load_export_settings(*conn);
  ASSERT_TRUE(loaded);
  // The result has two layers: the outer one tells whether the load worked, the inner one whether
  // usable settings exist.
  EXPECT_FALSE(loaded->has_value());

  // The last text is well-formed JSON with known keys and fails only because daily export is on
  // with a blank folder, so loading must validate as well as parse.
  const char* absent[] = {"not json", R"({"software":{"colour":1}})",
                          R"({"auto":{"daily":true,"dir":"   "}})"};
  for (const char* text : absent) {
    ASSERT_TRUE(db::write_setting(*conn, kSettingsKey, text));
    auto again = load_export_settings(*conn);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value()) << text;
  }
  // Good text under the same key loads again, which shows that the absences above came from the
  // content.
  ASSERT_TRUE(db::write_setting(*conn, kSettingsKey, R"({"format":"excel"})"));
  auto excel = load_export_settings(*conn);
  ASSERT_TRUE(excel && excel->has_value());
  EXPECT_EQ((*excel)->format, ExportFormat::excel);
}

}  // namespace
}  // namespace veko::punch_export
