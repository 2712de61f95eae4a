/*
 * Applies import texts to a database of three stored persons and reads the result back with SQL.
 * The apply helper opens a transaction, calls apply_people_import and commits when that succeeds,
 * so a failed import must leave the tables as they were. The tests cover the choice of free
 * positions, cards that change hands, the fill modes, blank against absent columns, and door
 * groups taken over from the 701 system. Tests with a table of cases open a new file for each
 * case, since one import would change what the next one sees.
 */
#include "people_import/apply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::people_import {
namespace {

// Passes the floor text through unchanged, so 3F is stored as written.
Result<std::string> any_floor(db::Connection&, std::string_view s) { return std::string(s); }
Result<std::optional<std::string>> no_limit(db::Connection&, std::uint32_t) { return std::optional<std::string>(); }

class ImportApply : public ::testing::Test {
 protected:
  void SetUp() override { open_fresh("veko.db"); }
  // Each case of a table starts from the same stored persons in a new file.
  void open_fresh(const std::string& name) {
    conn_.reset();
    auto c = db::open_database(dir_.file(name));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Positions 3 and 4 are left free, which the numbering test relies on. Tag 2601791679 is 39700
    // * 65536 + 12479. HR assignments are found through the person_identity rows.
    exec("INSERT INTO users(user_no,name,emp_id,card_tag,card_display,pin) VALUES"
         "(1,'甲','E1',NULL,'',NULL),(2,'乙','E2',NULL,'',NULL),(5,'王','E5',2601791679,'39700:12479',1234);"
         "INSERT INTO person_identity(user_no) VALUES(1),(2),(5);"
         "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(5,2,1,1);"
         "INSERT INTO hr_positions(name) VALUES('專員')");
  }
  void exec(const std::string& sql) {
    auto r = conn_->exec_script(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }
  std::string one(const std::string& sql) {
    // SQL NULL and a failed query become text, so a comparison prints what went wrong instead of
    // ending the test.
    auto v = conn_->query_value<std::optional<std::string>>(sql);
    if (!v) return "<error " + v.error().message + ">";
    return v->value_or("<null>");
  }
  // One apply in its own immediate transaction, committed only on success.
  Result<std::string> apply(std::string_view text, bool update = true, FillMode fill = FillMode::none,
                            std::vector<LegacyDoorGroup> groups = {}) {
    // 9 is the acting user's id, which the audit row and the queued delete must show.
    ImportOptions options{update, fill, 9, std::move(groups)};
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn_, db::TxMode::Immediate));
    // A failed import returns here, before the commit.
    VEKO_TRY_ASSIGN(auto summary, apply_people_import(*conn_, text, options, {any_floor, no_limit}));
    VEKO_TRY(tx.commit());
    return summary;
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(ImportApply, NumbersSkipNamedHeldAndBlockedPositions) {
  // Positions 1, 2 and 5 are held, so two new persons get 3 and 4. With a pending clear on 3 they
  // get 4 and then 6, as 5 is taken; a verified clear no longer blocks.
  struct Case {
    const char* blocked;  // extra SQL
    const char* want;
  } cases[] = {
      {"", "3:新甲,4:新乙"},
      // A clear still waiting on a controller blocks its position.
      {"INSERT INTO pending_clear(person_id,user_no,device_key,state) VALUES(77,3,'10.0.0.9@1','pending')",
       "4:新甲,6:新乙"},
      {"INSERT INTO pending_clear(person_id,user_no,device_key,state) VALUES(77,3,'10.0.0.9@1','verified')",
       "3:新甲,4:新乙"},
  };
  for (const auto& c : cases) {
    // The address of the case gives a file name that differs from case to case.
    open_fresh(fmt::format("{}.db", static_cast<const void*>(&c)));
    if (*c.blocked) exec(c.blocked);
    const auto done = apply("user_no,name\n,新甲\n,新乙\n1,甲\n");
    ASSERT_TRUE(done) << done.error().message << " " << c.blocked;
    EXPECT_EQ(one("SELECT group_concat(user_no||':'||name) FROM (SELECT * FROM users WHERE name LIKE '新%' "
                  "ORDER BY user_no)"),
              c.want)
        << c.blocked;
  }
}

TEST_F(ImportApply, SummaryAuditTakeoverAndDefaults) {
  // Person 7 takes the card that person 5 holds, so 5 ends with tag 0 and an empty display text.
  // As the file has no policy columns, 7 gets mode 1, zone 0 and the built-in group of all doors.
  const auto done = apply("user_no,name,card,department,position\n7,丙,39700:12479,研發,專員\n1,甲一,,,\n");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done,
            "已匯入 1 位、更新 1 位、略過 0 位。姓名、工號、別名、卡號與開門密碼已存入系統；"
            "701 通行模式、門組／時段與有效期限只保存為舊系統參考資料，不覆寫既有人員的門禁權限。"
            "1 位新人檔案沒有通行設定，已照新增人員預設（讀卡、時段 0、全部門 ALL）。"
            "1 筆工號／卡號以匯入檔為主，已從原持有人移除。其他 701 補充欄位保留供查閱。"
            "預覽數量：新增 1、更新 1、略過 0。尚未寫入卡機，要另外按「同步卡機」。");
  EXPECT_EQ(one("SELECT card_tag||'|'||card_display FROM users WHERE user_no=5"), "0|");
  EXPECT_EQ(one("SELECT card_tag||'|'||card_display FROM users WHERE user_no=7"), "2601791679|39700:12479");
  EXPECT_EQ(one("SELECT mode||','||zone||','||(group_id=(SELECT id FROM roveva_groups WHERE builtin='all')) "
                "FROM user_roveva WHERE user_no=7"),
            "1,0,1");
  // The inner joins give no row if the assignment, its department, position or history entry is
  // missing.
  EXPECT_EQ(one("SELECT d.name||'/'||p.name||'/'||h.changed_by FROM hr_person_assignments a "
                "JOIN person_identity i ON i.id=a.person_id JOIN hr_departments d ON d.id=a.department_id "
                "JOIN hr_positions p ON p.id=a.position_id JOIN hr_assignment_history h ON h.person_id=i.id "
                "WHERE i.user_no=7"),
            "研發/專員/人員匯入");
  EXPECT_EQ(one("SELECT actor_id||' '||action||' '||target||' '||outcome FROM auth_audit"),
            "9 people_import created=1;updated=1;skipped=0;legacy_roveva=not_imported ok");
  // Without update mode the stored person is left alone and counted as skipped.
  const auto again = apply("user_no,name\n1,甲二\n", false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->starts_with("已匯入 0 位、更新 0 位、略過 1 位。")) << *again;
  EXPECT_EQ(one("SELECT name FROM users WHERE user_no=1"), "甲一");
}

TEST_F(ImportApply, ALaterFailingLineKeepsTheOldHoldersCard) {
  // The preview passes; the clear still waiting on position 9 refuses it only when written.
  exec("INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(70,9,'10.0.0.9@1')");
  // Row 7 is valid and would take the card from person 5. Row 9 then fails, so the new person, the
  // moved card and the audit entry must all be undone.
  const auto done = apply("user_no,name,card\n7,丙,39700:12479\n9,丁,\n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "用戶位置仍有設備待清除，不能重用");
  EXPECT_EQ(one("SELECT card_display FROM users WHERE user_no=5"), "39700:12479");
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit"), "0");
}

TEST_F(ImportApply, LeavingTwiceWritesOneHistoryRow) {
  const std::string text = "user_no,name,employment_status,employment_end\n5,王,已離職,2026-06-30\n";
  ASSERT_TRUE(apply(text));
  // Being marked as left also turns the stored access mode from 2 to 0.
  EXPECT_EQ(one("SELECT mode FROM user_roveva WHERE user_no=5"), "0");
  EXPECT_EQ(one("SELECT employment_status||' '||employment_end FROM users WHERE user_no=5"), "inactive 2026-06-30");
  const std::string history = "SELECT group_concat(old_status||'>'||new_status||' '||new_end||' '||changed_by) "
                              "FROM employment_history WHERE user_no=5";
  EXPECT_EQ(one(history), "active>inactive 2026-06-30 人員匯入");
  // The second run finds the same status and end date already stored, so it adds no history row.
  ASSERT_TRUE(apply(text));
  EXPECT_EQ(one(history), "active>inactive 2026-06-30 人員匯入");
}

TEST_F(ImportApply, FillRules) {
  // Stored PIN 1234 meets 999 in the file: empty fills blanks and so keeps 1234, while none
  // overwrites it. Under clear a blank cell empties the stored PIN, to 0 and not to NULL.
  struct Case {
    FillMode fill;
    const char* text;
    const char* want;  // pin of 5 and 8
  } cases[] = {
      {FillMode::empty, "user_no,name,pin\n5,王,999\n8,新,\n", "1234,<null>"},
      {FillMode::none, "user_no,name,pin\n5,王,999\n8,新,\n", "999,<null>"},
      {FillMode::clear, "user_no,name,pin\n5,王,\n8,新,\n", "0,<null>"},
  };
  for (const auto& c : cases) {
    open_fresh(fmt::format("{}.db", static_cast<const void*>(&c)));
    const auto done = apply(c.text, true, c.fill);
    ASSERT_TRUE(done) << done.error().message;
    // NULL and 0 count as the same for the new person 8, but are told apart for person 5.
    EXPECT_EQ(one("SELECT COALESCE(pin,'<null>') FROM users WHERE user_no=5") + "," +
                  one("SELECT CASE WHEN pin IS NULL OR pin=0 THEN '<null>' ELSE pin END FROM users WHERE user_no=8"),
              c.want)
        << c.text;
  }
}

TEST_F(ImportApply, ClearDeletesAndEmptiesBlankCells) {
  exec("INSERT INTO legacy_user_profiles(user_no,phone,address) VALUES(2,'0912','台北')");
  // The first row has a position and nothing else, which under clear queues person 1 for deletion.
  // In the second row the blank phone becomes NULL and the blank emp_id an empty text.
  const auto done = apply("user_no,name,emp_id,phone,address\n1\n2,乙,,,新竹\n", true, FillMode::clear);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_NE(done->find("整列只有用戶位置的 1 位已排入刪除（幾秒內完成，下次同步卡機時移除）。"), std::string::npos);
  EXPECT_EQ(one("SELECT user_no||' '||actor||' '||actor_id||' '||(token LIKE 'import-%') FROM pending_user_deletes"),
            "1 人員匯入 9 1");
  EXPECT_EQ(one("SELECT emp_id||'|'||COALESCE(p.phone,'<null>')||'|'||p.address FROM users u "
                "JOIN legacy_user_profiles p USING(user_no) WHERE user_no=2"),
            "|<null>|新竹");
}

TEST_F(ImportApply, StoredValuesTheFileLeavesOutStay) {
  exec("INSERT INTO legacy_user_profiles(user_no,phone,address,door_group) VALUES(2,'0912','台北',4)");
  ASSERT_TRUE(apply("user_no,name,department,position\n2,乙,研發,專員\n"));
  // This file has no phone, department or position column; an absent column leaves the stored
  // value alone, unlike a blank cell under clear.
  const auto done = apply("user_no,name,address,person_kind,lift_floors\n2,乙,新竹,會員,3F\n");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(one("SELECT phone||'|'||address||'|'||door_group FROM legacy_user_profiles WHERE user_no=2"),
            "0912|新竹|4");
  EXPECT_EQ(one("SELECT person_kind||'|'||lift_floors FROM users WHERE user_no=2"), "member|3F");
  const std::string assignment = "SELECT COALESCE(d.name,'-')||'/'||COALESCE(p.name,'-') FROM hr_person_assignments a "
                                 "JOIN person_identity i ON i.id=a.person_id LEFT JOIN hr_departments d ON "
                                 "d.id=a.department_id LEFT JOIN hr_positions p ON p.id=a.position_id "
                                 "WHERE i.user_no=2";
  EXPECT_EQ(one(assignment), "研發/專員");
  // Under "fill=clear" a blank position clears only that part of the assignment.
  ASSERT_TRUE(apply("user_no,name,department,position\n2,乙,研發,\n", true, FillMode::clear));
  EXPECT_EQ(one(assignment), "研發/-");
  // Three imports give two history rows, because the middle one did not touch the assignment.
  EXPECT_EQ(one("SELECT COUNT(*) FROM hr_assignment_history h JOIN person_identity i ON i.id=h.person_id "
                "WHERE i.user_no=2"),
            "2");
}

TEST_F(ImportApply, PolicyKeepsWhatTheFileLeavesUnset) {
  exec("UPDATE user_roveva SET patrol=1,antipassback=1,guest=1,expire_enable=1,expire_y=27,expire_m=3,expire_d=4 "
       "WHERE user_no=5");
  const auto done = apply("user_no,name,policy_mode,policy_group,policy_zone,policy_card_only\n5,王,3,1,7,1\n");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_NE(done->find("1 位的通行設定（管制模式、門組、時段）已依檔案更新。"), std::string::npos);
  // In query order: mode 3, zone 7, patrol, antipassback and guest 1, fp_card_omit 0, card_fp_omit
  // 1, expire_enable 1, then 27-3-4. The file set mode, zone and card_fp_omit; the other values
  // shown are the stored ones.
  EXPECT_EQ(one("SELECT mode||zone||patrol||antipassback||guest||fp_card_omit||card_fp_omit||expire_enable||"
                "expire_y||'-'||expire_m||'-'||expire_d FROM user_roveva WHERE user_no=5"),
            "3711101127-3-4");
}

TEST_F(ImportApply, LegacyDoorGroups) {
  // Node 1 belongs to one device, node 2 to two and node 3 to none: the door is joined, left for
  // the user to choose, or reported as not found.
  exec("INSERT INTO configured_devices(device_key,address,node,name) VALUES('10.0.0.1@1','10.0.0.1',1,'甲'),"
       "('10.0.0.2@2','10.0.0.2',2,'乙'),('10.0.0.3@2','10.0.0.3',2,'丙')");
  const std::vector<LegacyDoorGroup> groups{{5, "正門", {{1, "大門"}, {2, ""}, {3, "後門"}, {300, ""}}}};
  // Person 20 keeps group, mode and zone. Mode 9 and zone 99 of person 21 fall back to 0, group 0
  // of person 22 means all doors, and group 6, absent from the list, is created without devices.
  const auto done = apply(
      "user_no,name,door_group,roveva_mode,time_zone\n20,甲,5,2,3\n21,乙,5,9,99\n22,丙,0,1,0\n23,丁,6,1,0\n", true,
      FillMode::none, groups);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_NE(done->find("既有人員的門禁權限不覆寫。4 位新人照 701 原本的門組、管制模式與時段（701 門組 000＝全部門 "
                       "ALL）。已建立門組「701 正門」：站號 1「大門」。未加入：站號 2（有 2 台卡機同站號，請自行勾選）、"
                       "站號 3「後門」（找不到這個站號的卡機）、站號 300（找不到這個站號的卡機）；請到「門禁 → 門組」"
                       "補上。已建立門組「701 門組 006」：沒有對應到卡機。"),
            std::string::npos)
      << *done;
  EXPECT_EQ(one("SELECT group_concat(x,';') FROM (SELECT r.user_no||':'||r.mode||','||r.zone||','||g.name AS x "
                "FROM user_roveva r JOIN roveva_groups g ON g.id=r.group_id WHERE r.user_no>=20 ORDER BY r.user_no)"),
            "20:2,3,701 正門;21:0,0,701 正門;22:1,0,全部門（ALL）;23:1,0,701 門組 006");
  EXPECT_EQ(one("SELECT group_concat(device_key||'/'||door_bits) FROM roveva_group_devices"), "10.0.0.1@1/65535");
  // Of the doors not added, 3 is recorded here; 2 has devices to choose from, and 300 appears in
  // the summary but not in this table.
  EXPECT_EQ(one("SELECT group_concat(node) FROM legacy_group_missing_doors"), "3");
  EXPECT_EQ(one("SELECT group_concat(source_group) FROM legacy_roveva_group_map ORDER BY source_group"), "5,6");

  // As a door number 300 was merely reported, but as a person's door group it refuses the import.
  const auto refused = apply("user_no,name,door_group,roveva_mode\n30,戊,300,1\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "701 門組 300 超出 1～255");
}

}  // namespace
}  // namespace veko::people_import
