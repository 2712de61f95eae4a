// Version operations under the revision counter, the delete checks and the
// configuration answer, on a database file.
#include <gtest/gtest.h>

#include <functional>

#include "attendance_workbench/versions.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// Only the name and segments are given. The first test shows what the checker fills in for the
// rest, such as `window` 120 and `duplicate` 2, so a changed default breaks that expected payload.
const char* kShiftA = R"({"name":"早班","segments":[{"start":540,"end":1080}]})";

class Versions : public ::testing::Test {
 protected:
  // Both tables are emptied after opening, so the exact counts further down (one group using a
  // plan, no archived plans) depend only on rows a test writes itself.
  void SetUp() override {
    auto c = db::open_database(dir_.file("v.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_groups; DELETE FROM attendance_wb_versions;"));
  }

  db::Connection& conn() { return *conn_; }

  // What the route does: check the document, begin, run, commit on success.
  template <class F>
  Result<nlohmann::json> in_tx(F&& op) {
    // Immediate mode asks for the write lock at the start, so the revision an operation compares
    // cannot be moved by another writer before its own write.
    auto tx = db::Transaction::begin(conn(), db::TxMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    auto r = op();
    if (r) {
      auto c = tx->commit();
      if (!c) return std::unexpected(c.error());
    }
    // A failed operation comes back here without a commit and `tx` ends with the function. The
    // refusal tests then compare row, audit and revision counts to see that nothing was kept.
    return r;
  }

  // The revision is read inside the transaction, right before the write, so a save through this
  // helper always carries the current one. Tests for a stale revision must call
  // `save_workbench_version` directly with a number of their own.
  Result<nlohmann::json> save(std::string_view kind, std::string_view payload, std::optional<std::int64_t> family) {
    auto value = parse_json_strict(payload);
    if (!value) return std::unexpected(value.error());
    auto doc = check_version_document(kind, *value, family);
    if (!doc) return std::unexpected(doc.error());
    return in_tx([&] { return save_workbench_version(conn(), 1, *doc, family, revision()); });
  }

  std::int64_t revision() { return read_workbench_revision(conn()).value(); }
  std::int64_t count(const char* sql) { return conn().query_value<std::int64_t>(sql).value(); }
  std::string text(const std::string& sql) { return conn().query_value<std::string>(sql).value(); }

  // The same shift is pasted into all seven days, unescaped, so `shift_json` must be valid JSON
  // already. A plan thus holds its shift seven times, yet the delete checks below expect it to
  // count as one plan.
  std::string plan_with(std::string_view shift_json, std::string_view name = "P") {
    std::string day = R"({"day_type":"work","shifts":[)" + std::string(shift_json) + "]}";
    std::string days;
    for (int i = 0; i < 7; ++i) days += (i ? "," : "") + day;
    return R"({"name":")" + std::string(name) + R"(","mode":"fixed","days":[)" + days + R"(],"cycle_start":""})";
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(Versions, SaveStartsAFamilyAndAppendsToIt) {
  auto first = save("shift", kShiftA, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  const std::int64_t id = (*first)["id"];
  // The first version of a family gives the family its number. Later tests rely on this when they
  // pass the id of a first save as the family.
  EXPECT_EQ((*first)["family"], id);
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*first)["msg"], "已保存新版本，既有指派與歷史設定不變；可從指定日期重新指派。");
  EXPECT_EQ(first->dump().substr(0, 8), R"({"family)");  // answers keep their keys sorted
  // The stored text keeps a fixed field order, unlike the answer with its sorted keys, and puts
  // `family_id` last with the new row's own id. The whole string is compared, so a reordered field
  // fails here too.
  EXPECT_EQ(text("SELECT payload FROM attendance_wb_versions WHERE id=" + std::to_string(id)),
            R"({"name":"早班","segments":[{"start":540,"end":1080}],"breaks":[],"flex":0,"late_grace":0,)"
            R"("early_grace":0,"window":120,"duplicate":2,"devices":[],"color":"","family_id":)" +
                std::to_string(id) + "}");

  // The family given wins over the family_id the client sent.
  auto second = save("shift", R"({"name":"早班2","segments":[{"start":540,"end":1080}],"family_id":9})", id);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GT((*second)["id"].get<std::int64_t>(), id);
  EXPECT_EQ((*second)["family"], id);
  // The closing brace in the searched text pins the end of the number: without it, family 1 would
  // also match a stored 12. It also shows that the client's 9 was replaced and not kept beside the
  // right value.
  EXPECT_NE(text("SELECT payload FROM attendance_wb_versions WHERE id=" + (*second)["id"].dump())
                .find("\"family_id\":" + std::to_string(id) + "}"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_workbench_version' AND outcome='saved'"), 2);
  EXPECT_EQ(text("SELECT target FROM auth_audit WHERE action='attendance_workbench_version' ORDER BY id LIMIT 1"),
            "kind=shift;version=" + std::to_string(id));
}

TEST_F(Versions, RefusalsLeaveNothing) {
  ASSERT_TRUE(save("shift", kShiftA, std::nullopt));
  const std::int64_t rows = count("SELECT COUNT(*) FROM attendance_wb_versions");
  const std::int64_t audits = count("SELECT COUNT(*) FROM auth_audit");
  const std::int64_t rev = revision();
  // The two cases with family 12345 can only fail inside the transaction, since
  // `check_version_document` gets no connection to look the family up with. They are the ones that
  // test that an opened transaction leaves nothing behind.
  struct Case {
    const char* kind;
    std::string payload;
    std::optional<std::int64_t> family;
    const char* error;
  } cases[] = {
      {"plan", plan_with(kShiftA), 12345, "找不到原設定版本"},
      {"shift", kShiftA, 12345, "找不到原設定版本"},
      {"calendar", kShiftA, std::nullopt, "不支援的設定類型"},
      {"shift", R"({"name":"A","segments":[],"x":1})", std::nullopt, "unknown field `x`"},
      {"plan", R"({"name":"P","mode":"weekly","days":[],"cycle_start":""})", std::nullopt, "班表制度無效"},
  };
  for (const auto& c : cases) {
    auto r = save(c.kind, c.payload, c.family);
    ASSERT_FALSE(r) << c.kind << " " << c.payload;
    // Only the start of the message is compared, so a refusal may add detail after it, such as a
    // position in the text.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.payload << ": " << r.error().message;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_wb_versions"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), audits);
  EXPECT_EQ(revision(), rev);
}

TEST_F(Versions, SecondWriterFromTheSameRevisionIsRefused) {
  // The counter gets a known value, so the numbers can be followed: the first save from 7 succeeds
  // and answers 8, and each later writer still holding 7 is refused. The settings row must already
  // exist, as an UPDATE would not create it.
  ASSERT_TRUE(conn().exec_script("UPDATE app_settings SET value='7' WHERE key='attendance_workbench_revision'"));
  auto value = parse_json_strict(kShiftA).value();
  auto doc = check_version_document("shift", value, std::nullopt).value();
  auto first = in_tx([&] { return save_workbench_version(conn(), 1, doc, std::nullopt, 7); });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["revision"], 8);
  const std::int64_t rows = count("SELECT COUNT(*) FROM attendance_wb_versions");
  const std::int64_t audits = count("SELECT COUNT(*) FROM auth_audit");

  const std::int64_t family = (*first)["family"];
  // The family exists and the document is valid, so the old revision is the one thing wrong with
  // these four calls. The lambdas capture locals by reference and must run within this test.
  std::vector<std::function<Result<nlohmann::json>()>> writers = {
      [&] { return save_workbench_version(conn(), 2, doc, std::nullopt, 7); },
      [&] { return clone_workbench_version(conn(), 2, "shift", family, std::nullopt, 7); },
      [&] { return archive_workbench_family(conn(), 2, "shift", family, true, 7); },
      [&] { return delete_workbench_family(conn(), 2, "shift", family, 7); },
  };
  for (auto& w : writers) {
    auto r = in_tx(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kStaleRevision);
  }
  EXPECT_EQ(revision(), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_wb_versions"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), audits);
}

TEST_F(Versions, CloneNamesAndSources) {
  const std::string long_name(38, 'x');
  // The suffix has 5 characters, so a source of 38 is cut to 35 to give 40 in all. The last case
  // shows that characters are counted, not bytes: the part kept is far longer than 35 bytes in
  // UTF-8. A requested name is trimmed and gets no suffix, while a blank one is treated as not
  // given.
  struct Case {
    std::optional<std::string> requested;
    std::string source, expected;
  } cases[] = {
      {std::nullopt, long_name, std::string(35, 'x') + " (複製)"},
      {"  夜班  ", "A", "夜班"},
      {"   ", "早班", "早班 (複製)"},
      {std::nullopt, std::string(12, 'x') + "班班班班班班班班班班班班班班班班班班班班班班班班班班", std::string(12, 'x') + "班班班班班班班班班班班班班班班班班班班班班班班 (複製)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clone_name(c.requested, c.source), c.expected) << c.source;

  auto shift = save("shift", kShiftA, std::nullopt);
  ASSERT_TRUE(shift);
  const std::int64_t sid = (*shift)["id"];
  // The source is archived first so that the check on `archived_at` below means something: the
  // copy must start out active even when its source is hidden.
  ASSERT_TRUE(in_tx([&] { return archive_workbench_family(conn(), 1, "shift", sid, true, revision()); }));
  auto copy = in_tx([&] { return clone_workbench_version(conn(), 1, "shift", sid, " 夜班 ", revision()); });
  ASSERT_TRUE(copy) << copy.error().message;
  const std::int64_t cid = (*copy)["id"];
  EXPECT_EQ((*copy)["family"], cid);
  EXPECT_EQ((*copy)["msg"], "已複製為新項目。");
  const std::string where = " FROM attendance_wb_versions WHERE id=" + std::to_string(cid);
  EXPECT_EQ(text("SELECT name" + where), "夜班");
  EXPECT_EQ(count(("SELECT archived_at IS NULL" + where).c_str()), 1);
  // The name lives both in the `name` column and inside the payload, and a clone has to change the
  // two together. The same goes for `family_id`, which must point to the copy and not to the
  // source.
  EXPECT_NE(text("SELECT payload" + where).find("\"name\":\"夜班\""), std::string::npos);
  EXPECT_NE(text("SELECT payload" + where).find("\"family_id\":" + std::to_string(cid)), std::string::npos);

  const std::int64_t rev = revision();
  // The first pair uses an id that exists but belongs to a shift, so the lookup has to match the
  // kind as well as the id. Both failures give the same message and leave the revision alone.
  for (auto [kind, id] : {std::pair<const char*, std::int64_t>{"plan", sid}, {"shift", 99999}}) {
    auto r = in_tx([&] { return clone_workbench_version(conn(), 1, kind, id, std::nullopt, rev); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "找不到要複製的設定");
  }
  EXPECT_EQ(revision(), rev);
}

TEST_F(Versions, ArchiveAndRestore) {
  auto shift = save("shift", kShiftA, std::nullopt);
  ASSERT_TRUE(shift);
  const std::int64_t family = (*shift)["family"];
  const std::int64_t rev = revision();
  auto missing = in_tx([&] { return archive_workbench_family(conn(), 1, "shift", family + 50, true, rev); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到指定的設定");
  // Family numbers are looked up together with their kind: a shift's family asked for as a plan is
  // reported as not found, just like a number that does not exist.
  auto other_kind = in_tx([&] { return archive_workbench_family(conn(), 1, "plan", family, true, rev); });
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().message, "找不到指定的設定");
  EXPECT_EQ(revision(), rev);

  auto a = in_tx([&] { return archive_workbench_family(conn(), 1, "shift", family, true, rev); });
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["msg"], "已封存，清單預設將隱藏此項目。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_wb_versions WHERE archived_at IS NOT NULL"), 1);
  // The two refusals above did not move the counter and the archive moved it by one, so the
  // restore has to pass `rev + 1` and ends at `rev + 2`.
  auto r = in_tx([&] { return archive_workbench_family(conn(), 1, "shift", family, false, rev + 1); });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["msg"], "已解除封存並恢復顯示。");
  EXPECT_EQ((*r)["revision"], rev + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_wb_versions WHERE archived_at IS NOT NULL"), 0);
  // Newest first, because the archive before it wrote a row with the same action; the restore's
  // row is the one wanted.
  EXPECT_EQ(text("SELECT target FROM auth_audit WHERE action='attendance_workbench_version_archive' ORDER BY id DESC"),
            "kind=shift;family=" + std::to_string(family) + ";archived=false");
}

// Every kind of reference blocks the delete; the configuration answer agrees.
TEST_F(Versions, DeleteChecksCountEveryReference) {
  // `value()` throws on a failed save, so a broken setup stops the test here instead of giving
  // misleading counts later.
  auto id_of = [](const Result<nlohmann::json>& r) { return r.value()["id"].get<std::int64_t>(); };
  const std::int64_t a = id_of(save("shift", kShiftA, std::nullopt));
  const std::int64_t b = id_of(save("shift", R"({"name":"晚班","segments":[{"start":780,"end":1320}]})", std::nullopt));
  const std::int64_t c = id_of(save("shift", R"({"name":"夜班","segments":[{"start":1320,"end":1800}]})", std::nullopt));
  const std::int64_t d = id_of(save("shift", R"({"name":"中班","segments":[{"start":600,"end":1000}]})", std::nullopt));
  const std::int64_t free_shift = id_of(save("shift", R"({"name":"空班","segments":[{"start":600,"end":900}]})", std::nullopt));
  // A copy of shift A without family_id, by an older name of A's family.
  ASSERT_TRUE(save("shift", R"({"name":"早班新","segments":[{"start":540,"end":1080}]})", a));
  // Plan family p1: version 1 used shift B, version 2 (newest) shift A by name only.
  const std::int64_t p1 = id_of(save("plan", plan_with(R"({"name":"晚班","segments":[{"start":780,"end":1320}],"family_id":)" +
                                                   std::to_string(b) + "}"),
                                       std::nullopt));
  const std::int64_t p1v2 = id_of(save("plan", plan_with(R"({"name":"早班","segments":[{"start":540,"end":1080}]})"), p1));
  // With version 2 of p1, this plan and the next bring the plans holding shift A to three. None of
  // them carries a `family_id`, and they use the name from before the rename, so matching on the
  // newest name alone would find none.
  const std::int64_t p2 = id_of(save("plan", plan_with(R"({"name":"早班","segments":[{"start":540,"end":1080}]})", "Q"),
                                       std::nullopt));
  const std::int64_t p3 = id_of(save("plan", plan_with(R"({"name":"早班","segments":[{"start":540,"end":1080}]})", "R"),
                                       std::nullopt));
  const std::string cf = R"({"name":"夜班","segments":[{"start":1320,"end":1800}],"family_id":)" + std::to_string(c) + "}";
  const std::string df = R"({"name":"中班","segments":[{"start":600,"end":1000}],"family_id":)" + std::to_string(d) + "}";
  // Each row aims at one check. Group G holds p2, while H is archived and must not block p3. The
  // assignment ended in 2020 and still blocks p1. The calendar row points to `c + 1000`, not to
  // shift C, so C is held by its published day alone. The `inherit` and `not json` payloads must
  // be passed over without failing the check.
  ASSERT_TRUE(conn().exec_script(
      "INSERT INTO users(user_no,name) VALUES(1,'甲');"
      "INSERT INTO person_identity(id,user_no) VALUES(11,1);"
      "INSERT INTO attendance_groups(name,plan_family) VALUES('G'," + std::to_string(p2) + ");"
      "INSERT INTO attendance_groups(name,plan_family,archived_at) VALUES('H'," + std::to_string(p3) + ",'2025-01-01');"
      "INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,ends_on,created_by) VALUES(11," +
      std::to_string(p1) + ",'2020-01-01','2020-12-31',1);"
      "INSERT INTO attendance_calendar(date,kind,shift_id) VALUES('2025-01-02','shift'," + std::to_string(c + 1000) + ");"
      "INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) VALUES"
      "(11,'2025-01-03','{\"day_type\":\"work\",\"shifts\":[" + cf + "," + df + "]}','r',1),"
      "(11,'2025-01-04','{\"inherit\":true}','r',1),(11,'2025-01-05','not json','r',1);"
      "INSERT INTO attendance_wb_days(person_id,work_date,payload,created_by) VALUES"
      "(11,'2025-01-03','{\"day_type\":\"work\",\"shifts\":[" + df + "]}',1);"));
  // Shift D now has a calendar row besides its published day and its draft. The expected text
  // names only the calendar, so that reason is reported ahead of the other two.
  ASSERT_TRUE(conn().execute("INSERT INTO attendance_calendar(date,kind,shift_id) VALUES('2025-01-06','shift',?1)", d));
  (void)p1v2;

  struct Case {
    const char* kind;
    std::int64_t family;
    std::optional<std::string> blocked;
  } cases[] = {
      {"plan", p2, "此班表方案已被 1 個考勤組使用中，無法刪除。"},
      {"plan", p1, "此班表方案已有 1 筆人員指派或歷史排班紀錄，無法刪除，請改用「封存」隱藏。"},
      {"plan", p3, std::nullopt},  // only an archived group holds it
      {"shift", a, "此班別已被 3 個班表方案（含歷史版本）引用，無法刪除，請改用「封存」隱藏。"},
      {"shift", b, "此班別已被 1 個班表方案（含歷史版本）引用，無法刪除，請改用「封存」隱藏。"},  // an old version only
      {"shift", c, "此班別已被 1 筆排班草稿或已發布排班引用，無法刪除，請改用「封存」隱藏。"},
      {"shift", d, "此班別已被 1 筆公司行事曆單日例外引用，無法刪除，請改用「封存」隱藏。"},
      {"shift", free_shift, std::nullopt},
  };
  auto config = workbench_config(conn(), false);
  ASSERT_TRUE(config) << config.error().message;
  for (const auto& k : cases) {
    auto check = version_delete_check(conn(), k.kind, k.family);
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_EQ(*check, k.blocked) << k.kind << " " << k.family;
    // Without this flag, a family absent from the configuration would pass unnoticed, because the
    // inner loop would have compared nothing.
    bool listed = false;
    for (const auto& e : (*config)[std::string(k.kind) + "s"]) {
      if (e["family"] != k.family) continue;
      listed = true;
      EXPECT_EQ(e["can_delete"], !k.blocked) << k.family;
      EXPECT_EQ(e["delete_block_reason"], k.blocked ? nlohmann::json(*k.blocked) : nlohmann::json(nullptr)) << k.family;
    }
    EXPECT_TRUE(listed) << k.family;
  }

  // Without the calendar row, shift D is held by one draft and one published day.
  ASSERT_TRUE(conn().exec_script("DELETE FROM attendance_calendar;"));
  EXPECT_EQ(version_delete_check(conn(), "shift", d).value(),
            "此班別已被 2 筆排班草稿或已發布排班引用，無法刪除，請改用「封存」隱藏。");

  const std::int64_t rev = revision();
  // The delete repeats the reference check itself: B is used only by the old version of p1 and is
  // still refused. The counter stays at `rev`, which is why the next delete can pass the same
  // number.
  auto refused = in_tx([&] { return delete_workbench_family(conn(), 1, "shift", b, rev); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(revision(), rev);
  auto gone = in_tx([&] { return delete_workbench_family(conn(), 1, "shift", free_shift, rev); });
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ((*gone)["msg"], "已永久刪除。");
  EXPECT_EQ(count(("SELECT COUNT(*) FROM attendance_wb_versions WHERE family=" + std::to_string(free_shift)).c_str()), 0);
  // The delete of the free shift moved the counter by one. Archived group H still names p3 at this
  // point, and that does not stop the delete.
  auto plan_gone = in_tx([&] { return delete_workbench_family(conn(), 1, "plan", p3, rev + 1); });
  ASSERT_TRUE(plan_gone) << plan_gone.error().message;
}

TEST_F(Versions, ConfigListsArchivedOnlyWhenAsked) {
  auto s = save("shift", kShiftA, std::nullopt);
  ASSERT_TRUE(s);
  const std::int64_t family = (*s)["family"];
  ASSERT_TRUE(save("plan", plan_with(R"({"name":"早班","segments":[{"start":540,"end":1080}]})"), std::nullopt));
  ASSERT_TRUE(in_tx([&] { return archive_workbench_family(conn(), 1, "shift", family, true, revision()); }));
  // The archived counts must be the same in both rounds; the flag changes only whether the
  // archived shift appears in the list.
  for (bool include : {false, true}) {
    auto c = workbench_config(conn(), include);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)["archived_shifts_count"], 1);
    EXPECT_EQ((*c)["archived_plans_count"], 0);
    EXPECT_EQ((*c)["shifts"].size(), include ? 1u : 0u);
    EXPECT_EQ((*c)["plans"].size(), 1u);
    EXPECT_EQ((*c)["revision"], revision());
    EXPECT_TRUE((*c)["closed_through_month"].is_null());
  }
  auto c = workbench_config(conn(), true);
  // Index 0 is valid only because archived entries were asked for. The plan embeds the shift
  // without a `family_id`, so the use is found through its content, and archiving the shift does
  // not hide it.
  EXPECT_EQ((*c)["shifts"][0]["in_use_plans"], 1);
  EXPECT_EQ((*c)["shifts"][0]["data"]["family_id"], family);
}

}  // namespace
}  // namespace veko::attendance_workbench
