// The people import, format and export routes through the real local router:
// files converted to import CSV, the 701 person file, the guarded apply with
// its restore points, the access-column check on the parsed header, the text
// format and the export files read back by outside tools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "people/people_db.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/libreoffice.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "xlsx/xlsx_writer.h"

namespace veko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The default people text layout: tab separated, M empty, CR LF.
const std::vector<std::string> kHeaderCells{"Addres", "Card #", "Name",  "PIN",     "Dep.(1)", "Group",
                                            "Zone",   "UserID", "Car #", "Level",   "Begin",   "Expiry",
                                            "",       "Mode",   "VISA_ID", "Address", "TEL#1", "TEL#2"};

// The 18 cells must stay in the order of kHeaderCells, since text files without a header line are
// read by position alone. Number 7 gives "00007" in the first cell and "E7" as the user ID.
std::vector<std::string> person_cells(int no, std::string_view card, std::string_view name) {
  return {fmt::format("{:05}", no), std::string(card), std::string(name), "4321", "", "001", "05",
          fmt::format("E{}", no), "", "00", "20240101", "20311231Y", "", "1GxTD", "", "", "0912", "0922"};
}

// Puts tabs between cells and adds no line end, which callers append themselves. Nothing is
// quoted, so a cell must not contain a tab.
std::string tab_line(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "\t" : "") + cells[i];
  return out;
}

std::string text_line(int no, std::string_view card, std::string_view name) {
  return tab_line(person_cells(no, card, name));
}

std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Binary mode keeps CR LF and zero bytes as they are. The temporary stream closes at the end of
// the statement, so the file is complete before the next request reads it. An existing file is
// replaced.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Members are built in the order written: the server must run before the first administrator is
// set up on it, and the two further accounts sign in after that. One of them holds only the people
// right, the other only the roveva right, so a test can tell a missing right from a missing role.
class PeopleImportRoutes : public ::testing::Test {
 protected:
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);
  test::SignedClient people_only_ = test::sign_in_account(server_, "hr", {"people"});
  test::SignedClient no_people_ = test::sign_in_account(server_, "door", {"roveva"});
  test::TempDir work_;

  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  // The backups folder is expected beside the database file, and one test blocks it there.
  fs::path data_dir() const { return fs::path(server_.database_path()).parent_path(); }

  // A wrong status is reported without ending the test, and a body that is no JSON becomes a
  // discarded value instead of an exception. The default status fits many refusals too: the import
  // and export routes often answer 200 with ok false and the reason in msg.
  json post_json(const test::SignedClient& as, std::string_view target, std::string_view body,
                 std::string_view status = "200 OK") {
    const auto r = as.post(target, body);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get_json(const test::SignedClient& as, std::string_view target, std::string_view status = "200 OK") {
    const auto r = as.get(target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The upload travels as base64 in the body with its file name in the query. The name goes in
  // unescaped, so it must hold nothing with a meaning in a URL.
  json convert(const test::SignedClient& as, std::string_view name, const std::string& bytes) {
    return post_json(as, fmt::format("/api/people/import/convert?name={}", name), base64_encode(bytes));
  }
  // The reverse way for exports, which carry the file in b64. Undecodable data is reported and
  // gives an empty string, so the caller can go on.
  std::string file_bytes(const json& answer) {
    const auto decoded = decode_base64(answer.value("b64", ""));
    EXPECT_TRUE(decoded);
    return decoded ? bytes_of(*decoded) : std::string();
  }
};

// Sends one person as text, CSV and workbook. The formatted flag must be true for files in the
// 18-column people layout and false for a CSV that already has import column names.
TEST_F(PeopleImportRoutes, ConvertsTextCsvAndSpreadsheetFiles) {
  const std::string data = text_line(7, "00007:00123", "王小明");
  const std::string book = xlsx::write_xlsx({xlsx::XlsxSheet{.name = "人員",
                                                             .rows = {kHeaderCells, person_cells(7, "00007:00123", "王小明")},
                                                             .validations = {}, .column_widths = {},
                                                             .header_row = 0, .hidden = false}});
  // holds is a piece of the resulting CSV, written with the quotes that the converter puts around
  // its values.
  struct Case {
    const char* name;
    std::string bytes;
    bool formatted;
    const char* holds;
  } cases[] = {
      {"UserCard.txt", tab_line(kHeaderCells) + "\r\n" + data + "\r\n", true, "\"王小明\""},
      // Without the header line the letters come from the format's order.
      {"Plain.txt", data + "\r\n", true, "\"王小明\""},
      {"people.csv", "name,user_no\n王,3\n", false, "\"王\",\"3\""},
      {"people.xlsx", book, true, "\"王小明\""},
  };
  for (const auto& c : cases) {
    const json r = convert(admin_, c.name, c.bytes);
    ASSERT_EQ(r.value("ok", false), true) << c.name << r.dump();
    EXPECT_EQ(r["formatted"], c.formatted) << c.name;
    EXPECT_NE(r["csv"].get<std::string>().find(c.holds), std::string::npos) << c.name << r["csv"];
    // Clean input must give no notes, so a stray warning fails here as well as a wrong value.
    EXPECT_TRUE(r["notes"].empty()) << c.name << r["notes"];
  }

  // The 250 lines without a name give one note each. The answer lists 200 of them and closes with
  // one line for the other 250 - 200 = 50, which makes 201 entries. The repeated card adds no
  // notes of its own.
  std::string noisy;
  for (int i = 1; i <= 250; ++i) noisy += text_line(i, "00001:00001", "") + "\r\n";
  noisy += text_line(251, "00002:00002", "有名") + "\r\n";
  const json capped = convert(admin_, "noisy.txt", noisy);
  ASSERT_EQ(capped["notes"].size(), 201u) << capped.dump();
  EXPECT_EQ(capped["notes"].back(), "還有 50 則提醒未列出");

  EXPECT_EQ(convert(admin_, "x.txt", "").value("ok", true), false);
  // Posts directly because convert() would encode the text, and the aim is a body that is not
  // base64.
  const auto bad = admin_.post("/api/people/import/convert?name=a.txt", "###");
  EXPECT_EQ(json::parse(bad.body).value("ok", true), false) << bad.body;
}

// The converter leaves the policy columns out for an account without access rights. If it wrote
// them, the account's own converted file would be refused at the preview. The administrator's
// conversion of the same line must still contain them.
TEST_F(PeopleImportRoutes, AccountWithoutAccessRightsImportsItsConvertedFile) {
  const json converted = convert(people_only_, "UserCard.txt", text_line(7, "00007:00123", "王小明") + "\r\n");
  ASSERT_EQ(converted.value("ok", false), true) << converted.dump();
  const std::string csv = converted["csv"];
  EXPECT_EQ(csv.find("policy_"), std::string::npos) << csv;
  const json preview = post_json(people_only_, "/api/people/import/preview?mode=update", csv);
  EXPECT_EQ(preview.value("ok", false), true) << preview.dump();
  EXPECT_NE(convert(admin_, "UserCard.txt", text_line(7, "00007:00123", "王小明") + "\r\n")["csv"]
                .get<std::string>()
                .find("policy_mode"),
            std::string::npos);
}

// Tries preview and apply with the same bodies. Access columns need more than the people right,
// and an account without the people right is refused even for a plain name and phone list.
TEST_F(PeopleImportRoutes, AccessColumnsOfTheParsedHeaderNeedAccessRights) {
  struct Case {
    const char* body;
    const test::SignedClient* as;
    const char* status;
  } cases[] = {
      {"name,policy_mode,policy_group,policy_zone\n王,1,1,0\n", &people_only_, "403 Forbidden"},
      // The first physical line shows no access column; the parsed header does.
      {"\"姓\n名\",policy_mode,policy_group,policy_zone\n王,1,1,0\n", &people_only_, "403 Forbidden"},
      {"name,phone\n王,0912\n", &people_only_, "200 OK"},
      {"name,policy_mode,policy_group,policy_zone\n王,1,1,0\n", &admin_, "200 OK"},
      {"name,phone\n王,0912\n", &no_people_, "403 Forbidden"},
  };
  // Preview writes nothing and a refused apply must write nothing, so of all these requests just
  // two leave a person behind: the plain list from the people-only account and the access columns
  // from the administrator.
  for (const auto& c : cases)
    for (const char* path : {"/api/people/import/preview", "/api/people/import/apply"}) {
      const auto r = c.as->post(path, c.body);
      EXPECT_EQ(r.status, c.status) << path << " " << c.body << r.body;
      if (r.status == "403 Forbidden") {
        EXPECT_EQ(json::parse(r.body)["msg"], "需要管理者權限");
      }
    }
  // One apply each by the administrator and the people-only account.
  EXPECT_EQ(one("SELECT COUNT(*) FROM users WHERE name='王'"), "2");
  // The reading routes need the people right as well, not only those that change data.
  EXPECT_EQ(no_people_.get("/api/people/format").status, "403 Forbidden");
  EXPECT_EQ(no_people_.get("/api/people/import/template").status, "403 Forbidden");
}

TEST_F(PeopleImportRoutes, ApplyBetweenTwoVerifiedRestorePoints) {
  // The stored tag combines both halves of the card number: 39700 * 65536 + 12479 = 2601791679. It
  // has to match the displayed form, because the import is meant to find this holder through the
  // card.
  exec("INSERT INTO users(user_no,name,card_tag,card_display) VALUES(5,'王',2601791679,'39700:12479');"
       "INSERT INTO person_identity(user_no) VALUES(5)");
  // The three rows cover a person without a number, one with a number, and one who takes the card
  // of #5. Rows are counted without the header, so the takeover is reported for row 3.
  const std::string csv = "user_no,name,card\n,甲,\n8,乙,\n7,丙,39700:12479\n";
  const json preview = post_json(admin_, "/api/people/import/preview?mode=update", csv);
  EXPECT_EQ(preview["takeovers"][0], "第 3 列：卡號 39700:12479 原屬 #5（王），匯入後改給 #7，#5 的卡號會清空");

  const json applied = post_json(admin_, "/api/people/import/apply?mode=update", csv);
  ASSERT_EQ(applied.value("ok", false), true) << applied.dump();
  // The reply quotes the ids of both restore points, so they are read back from the table to build
  // the expected ending.
  const std::string before = one("SELECT id FROM migration_backups WHERE kind='import_before'");
  const std::string after = one("SELECT id FROM migration_backups WHERE kind='import_after'");
  const std::string msg = applied["msg"];
  // Person 5 loses the card but is not counted as updated, because the counts follow the rows of
  // the file.
  EXPECT_TRUE(msg.starts_with("已匯入 3 位、更新 0 位、略過 0 位。")) << msg;
  EXPECT_TRUE(msg.ends_with(fmt::format("\n安全備份已完成並驗證：匯入前 #{}、匯入完成 #{}。", before, after))) << msg;
  // The inner query sorts the rows before they are joined. The row without a number received 1,
  // and the card moved from 5 to 7.
  EXPECT_EQ(one("SELECT group_concat(user_no||':'||COALESCE(card_display,''),' ') FROM (SELECT * FROM users "
                "ORDER BY user_no)"),
            "1: 5: 7:39700:12479 8:");
  // The first copy was taken before the change, the second after it.
  for (const auto& [kind, users] : {std::pair{"import_before", "1"}, std::pair{"import_after", "4"}}) {
    // Opens each copy as a database of its own. The first holds only person 5, the second holds 1,
    // 5, 7 and 8.
    const std::string path = one(fmt::format("SELECT path FROM migration_backups WHERE kind='{}'", kind));
    auto copy = db::open_database(path);
    ASSERT_TRUE(copy) << path;
    EXPECT_EQ(copy->query_value<std::string>("SELECT COUNT(*) FROM users").value(), users) << kind;
  }

  // A file that no longer previews cleanly takes no restore point.
  const json refused = post_json(admin_, "/api/people/import/apply?mode=update", "user_no,name\n9,甲\n9,乙\n");
  EXPECT_EQ(refused["msg"], "人員資料檢查未通過；沒有建立備份或匯入資料，請重新預覽");
  EXPECT_EQ(one("SELECT COUNT(*) FROM migration_backups"), "2");
}

// An import must not start when the restore point before it cannot be made. The file holds both a
// change and a new person, so either kind of write would show up in the check of the table.
TEST_F(PeopleImportRoutes, UnwritableBackupsFolderChangesNobody) {
  exec("INSERT INTO users(user_no,name,pin) VALUES(5,'王',1234)");
  // A file where the backups folder belongs: not even root can create the folder.
  spit(data_dir() / "backups", "not a folder");
  const json r = post_json(admin_, "/api/people/import/apply?mode=update", "user_no,name,pin\n5,王五,999\n,新,\n");
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("匯入前安全備份失敗，因此沒有匯入資料：")) << r.dump();
  // Joins number, name and PIN of all users, so a changed value and an added row would both alter
  // the string.
  EXPECT_EQ(one("SELECT group_concat(user_no||name||pin) FROM users"), "5王1234");
  EXPECT_EQ(one("SELECT COUNT(*) FROM migration_backups"), "0");
}

// Reads Default.usr from the folder in the settings. The file is a run of 576-byte records, and
// the person's number comes from the record's position, counted from 0.
TEST_F(PeopleImportRoutes, DefaultUsrFromTheConfiguredFolder) {
  const fs::path folder = work_.path() / "701Vuzodo";
  fs::create_directories(folder);
  exec(fmt::format("INSERT INTO app_settings(key,value) VALUES('people_import_701_folder','{}')", folder.string()));
  // Record 1 from the byte table: PIN 1234, card 39700:12479, name 王 in UTF-16LE.
  std::string person(576, '\0');
  // Numbers are stored low byte first: 1234 is 0x04D2, so D2 comes before 04. The card is split,
  // with its second half 12479 at offset 2 and its first half 39700 at offset 12. 王 is U+738B,
  // hence 8B and then 73.
  person[0] = static_cast<char>(1234 & 0xFF);
  person[1] = static_cast<char>(1234 >> 8);
  person[2] = static_cast<char>(12479 & 0xFF);
  person[3] = static_cast<char>(12479 >> 8);
  person[12] = static_cast<char>(39700 & 0xFF);
  person[13] = static_cast<char>(39700 >> 8);
  person[56] = static_cast<char>(0x8B);
  person[57] = static_cast<char>(0x73);
  // The good file starts with an empty record, so the person sits in record 1 and the row begins
  // with 1. The empty record alone yields nobody, and 577 bytes cannot be divided into whole
  // records.
  struct Case {
    std::string bytes;
    const char* status;
    const char* holds;
  } cases[] = {
      {std::string(576, '\0') + person, "200 OK", "\r\n1,王,"},
      {std::string(576, '\0'), "400 Bad Request", "Default.usr 沒有找到可匯入的人員"},
      {std::string(577, '\0'), "400 Bad Request", "Default.usr 格式不符（檔案長度不是 576 位元組紀錄的整數倍）"},
  };
  for (const auto& c : cases) {
    // Replaces the same file for each case, so every request has to read it afresh.
    spit(folder / "Default.usr", c.bytes);
    const auto r = admin_.get("/api/people/import/default-usr");
    EXPECT_EQ(r.status, c.status) << c.bytes.size();
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.bytes.size() << r.body;
    if (r.status == "200 OK") {
      EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
      EXPECT_NE(r.body.find("39700:12479"), std::string::npos) << r.body;
    }
  }
  fs::remove(folder / "Default.usr");
  const auto missing = admin_.get("/api/people/import/default-usr");
  EXPECT_EQ(missing.status, "400 Bad Request");
  // rfind with position 0 tests the beginning only: the message must open with the full path, and
  // the system's own reason may follow.
  EXPECT_EQ(json::parse(missing.body)["msg"].get<std::string>().rfind(
                fmt::format("無法讀取 {}：", (folder / "Default.usr").string()), 0),
            0u)
      << missing.body;
  // The file is gone by now, so 400 shows that the people right was enough to get as far as
  // reading. The account without it stops earlier with 403.
  EXPECT_EQ(people_only_.get("/api/people/import/default-usr").status, "400 Bad Request");
  EXPECT_EQ(no_people_.get("/api/people/import/default-usr").status, "403 Forbidden");
}

// Shows the default format, refuses broken ones without storing anything, and then saves a changed
// one from the people-only account.
TEST_F(PeopleImportRoutes, FormatShowAndSave) {
  const json shown = get_json(admin_, "/api/people/format");
  EXPECT_EQ(shown["slots"], 18);
  EXPECT_EQ(shown["fields"].size(), 23u);
  EXPECT_EQ(shown["fields"][4]["label"], "部門 1");
  // With nothing saved yet, the current format has to equal the default.
  EXPECT_EQ(shown["format"], shown["default"]);
  std::vector<std::string> keys;
  // Object keys come out sorted, so the expected list is alphabetical whatever order the server
  // wrote.
  for (const auto& [k, v] : shown["default"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"encoding", "from", "headers", "order", "separator", "to"}));
  // The usage scenario changes the label of a field, not its place: entry 4 turns from 部門 1 into
  // 房號.
  exec("INSERT INTO app_settings(key,value) VALUES('usage_scenario','lodging')");
  EXPECT_EQ(get_json(admin_, "/api/people/format")["fields"][4]["label"], "房號");

  json good = shown["default"];
  // One of the two headings equals its default, since B is "Card #" already. Only C differs, and
  // the stored format below must contain C alone.
  good["headers"] = {{"B", "Card #"}, {"C", "姓名欄"}};
  good["separator"] = "comma";
  json short_order = good;
  // Removing the first entry leaves 17 of the 18 slots.
  short_order["order"].erase(0);
  json no_name = good;
  // Slot 2 holds C, the name. Blanking it keeps the length right, so this case reaches the check
  // for a name column and not the one for the length.
  no_name["order"][2] = "";
  struct Case {
    std::string body;
    const char* msg;
  } refusals[] = {
      {"not json", "格式設定內容無效"},
      {"[]", "格式設定內容無效"},
      {R"({"order":[],"separator":"tab"})", "格式設定內容無效"},
      {short_order.dump(), "排列順序必須是 18 格"},
      {no_name.dump(), "排列順序要包含 C（姓名），匯入時才能核對人員"},
  };
  for (const auto& c : refusals) EXPECT_EQ(post_json(admin_, "/api/people/format/save", c.body)["msg"], c.msg) << c.body;
  // None of the refused bodies may leave a setting behind, not even a partial one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key='people_io_format_v1'"), "0");

  const json saved = post_json(people_only_, "/api/people/format/save", good.dump());
  EXPECT_EQ(saved["msg"], "匯出入格式已儲存") << saved.dump();
  const json stored = json::parse(one("SELECT value FROM app_settings WHERE key='people_io_format_v1'"));
  EXPECT_EQ(stored["headers"], json({{"C", "姓名欄"}}));
  EXPECT_EQ(stored["separator"], "comma");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='people_format_save'"), "ok");
}

// Reuses the server and accounts of the import fixture and adds two persons: 7 with every kind of
// value filled in, and 8 with almost everything empty.
class PeopleExportRoutes : public PeopleImportRoutes {
 protected:
  void SetUp() override {
    // Tag 458875 is 7 * 65536 + 123, matching 00007:00123. The emoji in the name lies outside
    // Big5. Expiry years are stored as two digits, so 31 stands for 2031 in the exported text.
    exec("INSERT INTO users(user_no,name,emp_id,card_tag,card_display,pin) VALUES"
         "(7,'王😀明','E7',458875,'00007:00123',4321),(8,'林',NULL,NULL,'',NULL);"
         "INSERT INTO person_identity(user_no) VALUES(7),(8);"
         "INSERT INTO user_roveva(user_no,mode,zone,group_id,patrol,fp_card_omit,card_fp_omit,expire_enable,"
         "expire_y,expire_m,expire_d) VALUES(7,1,5,1,1,0,1,1,31,12,31),(8,1,0,1,0,1,1,0,0,0,0);"
         "INSERT INTO legacy_user_profiles(user_no,phone) VALUES(7,'0912')");
  }
  // Puts the values that must survive a round trip into one string per person. COALESCE is needed
  // because joining with NULL gives NULL, and group_concat would then silently leave that person
  // out. The digits are mode, zone, group, patrol, card_fp_omit and expire_enable.
  std::string persons() {
    return one("SELECT group_concat(x,';') FROM (SELECT u.user_no||','||u.name||','||COALESCE(u.card_tag,0)||','||"
               "COALESCE(u.pin,0)||','||COALESCE(u.emp_id,'')||','||r.mode||r.zone||r.group_id||r.patrol||"
               "r.card_fp_omit||r.expire_enable||'-'||r.expire_y||'-'||r.expire_m||'-'||r.expire_d AS x "
               "FROM users u JOIN user_roveva r USING(user_no) ORDER BY u.user_no)");
  }
};

TEST_F(PeopleExportRoutes, UserCardTextInBig5WithCrLf) {
  const json r = get_json(admin_, "/api/people/export?type=txt");
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  // The date in the name is the day at UTC+8, so the expected value is computed with the same
  // shift and not from the machine's time zone.
  EXPECT_EQ(r["name"], fmt::format("UserCard_{}.txt", one("SELECT date('now','+8 hours')")));
  EXPECT_EQ(r["mime"], "text/plain");
  EXPECT_EQ(r["count"], 2);
  // The emoji counts as one character although it takes four bytes, and it becomes a single
  // question mark.
  EXPECT_EQ(r["notes"], json::array({"1 個字不在 Big5 字集，已換成「?」；需要保留請在格式設定改用 UTF-8"}));
  const fs::path path = work_.path() / r["name"].get<std::string>();
  spit(path, file_bytes(r));
  // An outside tool decodes the file, so an error in the program's own Big5 tables cannot cancel
  // itself out. iconv also exits with an error on bytes that are not valid Big5.
  const auto iconv = test::run_process({"/usr/bin/iconv", "-f", "BIG5", "-t", "UTF-8", path.string()});
  ASSERT_EQ(iconv.status, 0) << iconv.err;
  const std::string& text = iconv.out;
  // Empty values have fixed spellings: person 8 has no card and gets 00000:00000, and without an
  // expiry date gets 20791231N. Person 7 has one and gets 20311231Y. Some cells carry a trailing
  // space before the tab.
  EXPECT_NE(text.find("00007 \t00007:00123\t王?明"), std::string::npos) << text;
  EXPECT_NE(text.find("00008 \t00000:00000\t林"), std::string::npos) << text;
  EXPECT_NE(text.find("\t20791231N \t"), std::string::npos) << text;
  EXPECT_NE(text.find("\t20311231Y \t"), std::string::npos) << text;
  // Three line ends belong to the header and two persons. The count of line feeds must be the
  // same, so none stands without its carriage return.
  std::size_t crlf = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++crlf;
  EXPECT_EQ(crlf, 3u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // An export without from and to covers 1 to 65535, and the audit row records that range.
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='people_export'"), "1-65535 txt");

  struct Case {
    const char* query;
    const char* msg;
  } refusals[] = {
      {"type=txt&from=100&to=50", "匯出範圍要在 1 到 65535 之間，起始不能大於結束"},
      {"type=txt&from=0", "匯出範圍要在 1 到 65535 之間，起始不能大於結束"},
      {"type=pdf", "匯出檔案類型無效"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(get_json(admin_, fmt::format("/api/people/export?{}", c.query))["msg"], c.msg) << c.query;
  // Still one row: refused exports are not recorded under this action.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='people_export'"), "1");
  EXPECT_EQ(no_people_.get("/api/people/export?type=txt").status, "403 Forbidden");
}

// Exports the same directory as rows and as a workbook, and compares the two through LibreOffice
// instead of the program's own reader.
TEST_F(PeopleExportRoutes, DirectoryAsRowsAndAsAWorkbookLibreOfficeReads) {
  const std::string date = one("SELECT strftime('%Y%m%d','now','+8 hours')");
  const json rows = get_json(admin_, "/api/people/export?type=directory&format=csv");
  ASSERT_EQ(rows.value("ok", false), true) << rows.dump();
  EXPECT_EQ(rows["name"], fmt::format("人員名單-{}.csv", date));
  EXPECT_EQ(rows["count"], 2);
  // A header row and two persons, while count gives the persons alone.
  ASSERT_EQ(rows["rows"].size(), 3u);
  // Both persons have numbers above 3, so the content stays the same as in the full list and only
  // the recorded range differs.
  const json book = get_json(admin_, "/api/people/export?type=directory&format=xlsx&from=3");
  ASSERT_EQ(book.value("ok", false), true) << book.dump();
  EXPECT_EQ(book["name"], fmt::format("人員名單-{}.xlsx", date));
  EXPECT_EQ(book["mime"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(one("SELECT group_concat(target||' '||outcome,';') FROM auth_audit WHERE action='people_export'"),
            "1-65535 directory_csv 2;3-65535 directory 2");

  const fs::path path = work_.path() / "directory.xlsx";
  spit(path, file_bytes(book));
  // Everything above has been checked by now, so a machine without LibreOffice skips just the
  // comparison of the contents.
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  std::string error;
  const auto sheets = test::libreoffice_sheets_csv(path, work_.path(), &error);
  ASSERT_TRUE(sheets) << error;
  ASSERT_EQ(sheets->size(), 1u);
  // The rows go through a helper that writes them in LibreOffice's CSV style, so both sides use
  // the same quoting and differ only if a cell does.
  EXPECT_EQ(sheets->begin()->second,
            test::libreoffice_style_csv(rows["rows"].get<std::vector<std::vector<std::string>>>()));
}

// Exports, deletes everyone, converts the file and applies it, once for each file type. Since each
// round starts from what the previous one imported, a loss in one type would also show in the
// next.
TEST_F(PeopleExportRoutes, ExportedFilesImportBackToTheSamePersons) {
  // The emoji has to go first: the Big5 text file would turn it into a question mark, and the
  // names could not match.
  exec("UPDATE users SET name='王明' WHERE user_no=7");
  const std::string want = persons();
  // Pins the starting state, so the later comparisons cannot pass on two equally empty strings.
  // For person 7, 151111 reads as mode 1, zone 5, group 1, patrol 1, card_fp_omit 1 and
  // expire_enable 1.
  ASSERT_EQ(want, "7,王明,458875,4321,E7,151111-31-12-31;8,林,0,0,,101010-0-0-0");
  for (const char* type : {"txt", "xlsx", "csv"}) {
    const json exported = get_json(admin_, fmt::format("/api/people/export?type={}&from=7&to=8", type));
    ASSERT_EQ(exported.value("ok", false), true) << exported.dump();
    // With all four tables emptied, the persons found afterwards can only come from the file.
    exec("DELETE FROM user_roveva; DELETE FROM legacy_user_profiles; DELETE FROM users; DELETE FROM "
         "person_identity");
    const json converted = convert(admin_, exported["name"].get<std::string>(), file_bytes(exported));
    ASSERT_EQ(converted.value("ok", false), true) << type << converted.dump();
    // Exported files have to be recognised as the people layout, including the CSV, unlike a CSV
    // with import column names.
    EXPECT_EQ(converted["formatted"], true) << type;
    const json applied =
        post_json(admin_, "/api/people/import/apply?mode=update", converted["csv"].get<std::string>());
    ASSERT_EQ(applied.value("ok", false), true) << type << applied.dump();
    EXPECT_EQ(persons(), want) << type;
    // The phone number lives in another table that persons() does not read, so it is checked by
    // itself.
    EXPECT_EQ(one("SELECT phone FROM legacy_user_profiles WHERE user_no=7"), "0912") << type;
  }
}

}  // namespace
}  // namespace veko
