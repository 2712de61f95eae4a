/*
 * Checks how a request to sync controllers becomes rows, and how those rows are reported. Creating
 * a job writes apply_jobs, a status row per target controller in apply_run_devices, and
 * apply_items for the work that can be sent. The tests read these back without running the items,
 * so whatever is queued stays open for the rest of the test. Later tests cover the person
 * fingerprint, the summary texts and the JSON listings, for which they insert rows by hand.
 */
#include "event/apply_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "event/apply_fixture.h"
#include "event/apply_listing.h"
#include "event/apply_signal.h"

namespace veko::event {
namespace {

using test::run_until_idle;

using test::PersonRow;

class ApplyJobs : public test::ApplyFixture {
 protected:
  std::string run_row(std::int64_t job, const std::string& key) {
    auto st = conn().prepare(
        "SELECT status,pending,msg FROM apply_run_devices WHERE job_id=?1 AND device_key=?2");
    EXPECT_TRUE(st);
    st->bind_all(job, key);
    if (!st->step().value_or(false)) return "<none>";
    return fmt::format("{}|{}|{}", st->text(0), st->int64(1), st->text(2));
  }
  std::string label(std::int64_t job) {
    return conn()
        .query_value<std::string>("SELECT label FROM apply_jobs WHERE id=?1", job)
        .value_or("<none>");
  }
};

TEST_F(ApplyJobs, SelectionLabels) {
  // The first five flags decide the word: all five give 全部, exactly one gives its own name, and
  // none or several give 選取項目. The sixth, set only in the second case, does not change the word.
  struct Case {
    ApplySelection s;
    std::string word;
  } cases[] = {
      {{true, true, true, true, true, false}, "全部"},
      {{true, false, false, false, false, true}, "時鐘"},
      {{true, false, false, false, true, false}, "選取項目"},
      {{}, "選取項目"},
      {{false, true, false, false, false, false}, "時段"},
      {{false, false, true, false, false, false}, "假日"},
      {{false, false, false, true, false, false}, "人員卡片"},
      {{false, false, false, false, true, false}, "電梯樓層"},
      {{false, false, true, true, false, false}, "選取項目"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selection_label(c.s), c.word)
        << c.s.clock << c.s.timezones << c.s.holidays << c.s.persons << c.s.lift;
}

TEST_F(ApplyJobs, ListJobNamesItsOneUsablePersonAndReportsTheFirstFailure) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 2, .name = "陳美"});
  // This person has no card and therefore cannot be applied.
  ASSERT_TRUE(conn().execute("INSERT INTO users(user_no,name) VALUES(1,'無卡')"));
  // With nobody usable in the list, the call fails with the first person's reason and leaves no
  // job row behind.
  auto none = create_apply_job(conn(), 1, {}, {}, std::vector<std::uint32_t>{1}, {key});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "#1：人員尚未設定卡號或卡片資料不完整，無法建立卡機套用工作");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_jobs"), 0);

  std::uint64_t wakes = apply_wake_generation();
  // One usable person is enough. Number 1 is left out without an error, and the label names number
  // 2 because only that one remains.
  auto job = create_apply_job(conn(), 1, {}, {}, std::vector<std::uint32_t>{1, 2}, {key});
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(label(job->job_id), "同步卡機：#2 陳美");
  EXPECT_EQ(job->queued, 1u);
  EXPECT_EQ(run_row(job->job_id, key), "queued|1|");
  // Queueing must raise the wake counter, the signal that new work is there.
  EXPECT_GT(apply_wake_generation(), wakes);
  // An empty person list is an error, unlike std::nullopt, which other tests pass when the job
  // concerns no persons.
  EXPECT_FALSE(create_apply_job(conn(), 1, {}, {}, std::vector<std::uint32_t>{}, {key}));
}

TEST_F(ApplyJobs, OpenItemIsNotQueuedTwice) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 5});
  ASSERT_TRUE(create_apply_job(conn(), 1, {}, {}, std::vector<std::uint32_t>{5}, {key}));
  // The item of the first job is still queued, so this job is created but gets no item. The
  // controller counts as unchanged, and its row says that one entry was already open.
  auto second = create_apply_job(conn(), 1, {}, {}, std::vector<std::uint32_t>{5}, {key});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unchanged, 1u);
  EXPECT_EQ(run_row(second->job_id, key), "nothing|1|1 筆已有進行中或需處理的項目，未重複排入");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items"), 1);
  EXPECT_EQ(apply_summary_text(*second), "已排入 0 台；1 台無變更");
}

TEST_F(ApplyJobs, OfflineControllerGetsARunRowAndNoItems) {
  std::string key = add_controller(sim::Series::H);
  // The transport_error state is what makes the controller count as offline. The lift car and the
  // zone added next give the job something to apply.
  ASSERT_TRUE(conn().execute(
      "INSERT INTO event_transport_health(source_device,state) VALUES(?1,'transport_error')", key));
  ASSERT_TRUE(conn().execute("INSERT INTO lift_cars(name,device_key) VALUES('A',?1)", key));
  ASSERT_TRUE(conn().execute("INSERT INTO time_zones(idx) VALUES(1)"));
  ApplySelection s{.timezones = true, .lift = true};
  auto job = create_apply_job(conn(), std::nullopt, s, {}, std::nullopt, {key});
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->offline, 1u);
  // Time zones are reported under the word shared with holidays. The pending count stays 0 because
  // no person is in this job.
  EXPECT_EQ(run_row(job->job_id, key), "offline|0|時段／假日、樓層待套用");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items"), 0);
  EXPECT_EQ(apply_summary_text(*job), "已排入 0 台；1 台離線待套用");
  auto reason = device_skip_reason(conn(), key);
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // there is a reason to skip. Both must be checked before the text is read.
  ASSERT_TRUE(reason && *reason);
  EXPECT_EQ(**reason, "卡機離線，已略過（待套用）：尚未傳送；恢復連線後請再按「同步卡機」。");
}

// The same retired controller is handled in two ways: a job for that one controller is refused,
// while a job for a list is created and counts it as offline. The reason to skip also differs from
// that of a lost connection, since it asks for the controller to be enabled again.
TEST_F(ApplyJobs, RetiredTargetFailsASingleControllerJobButIsOfflineInAList) {
  std::string key = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1});
  ASSERT_TRUE(conn().execute("UPDATE configured_devices SET retired_at=datetime('now')"));
  auto single = create_person_apply_job(conn(), 1, key, {1}, "x");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "卡機已停用或不在設定內");
  auto many = create_apply_job(conn(), 1, {.clock = true}, {}, std::nullopt, {key});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->offline, 1u);
  EXPECT_EQ(**device_skip_reason(conn(), key),
            "卡機離線，已略過（待套用）：設備已停用，尚未傳送；重新啟用後請再按「同步卡機」。");
}

TEST_F(ApplyJobs, TargetsComeFromTheMarkedActiveControllers) {
  std::string key = add_controller(sim::Series::E);
  ASSERT_TRUE(conn().execute("UPDATE configured_devices SET apply_target=0"));
  // With no controller marked, the call must fail with a hint; an empty job would look like
  // success.
  auto none = queue_apply_for_targets(conn(), std::nullopt, {.clock = true}, {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "尚未勾選要套用的卡機；請在「同步卡機」頁勾選目標卡機");
  ASSERT_TRUE(conn().execute("UPDATE configured_devices SET apply_target=1"));
  auto job = queue_apply_for_targets(conn(), std::nullopt, {.clock = true}, {}, std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(label(job->job_id), "同步卡機：時鐘");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE kind='clock' AND fingerprint='clock'"),
            1);
  // The pending count is 0 although a clock item was queued, so it does not count such items; in
  // the person jobs above it is 1.
  EXPECT_EQ(run_row(job->job_id, key), "queued|0|");
}

TEST_F(ApplyJobs, PurgeNeedsBothBoundsAndKeepsTheRange) {
  std::string key = add_controller(sim::Series::E);
  auto job = create_apply_job(conn(), 1, {}, {1, 500, true}, std::nullopt, {key});
  ASSERT_TRUE(job);
  // The range is kept in one item, with its first number in user_no and its last in lift_to.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM apply_items WHERE kind='purge' AND user_no=1 AND lift_to=500"),
      1);
  // Without an upper bound the job is still created, but the purge count stays at 1, so an open
  // range never becomes an item.
  ASSERT_TRUE(create_apply_job(conn(), 1, {}, {1, std::nullopt, true}, std::nullopt, {key}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE kind='purge'"), 1);
}

TEST_F(ApplyJobs, RemovalJobQueuesOneClearPerPendingController) {
  std::string a = add_controller(sim::Series::E);
  std::string b = add_controller(sim::Series::E);
  ASSERT_TRUE(conn().execute(
      "INSERT INTO event_transport_health(source_device,state) VALUES(?1,'transport_error')", b));
  for (const auto& k : {a, b})
    ASSERT_TRUE(conn().execute(
        "INSERT INTO pending_clear(person_id,user_no,device_key) VALUES(7,7,?1)", k));
  // Both controllers have a removal pending, but only the one that can be reached gets a clear
  // item. The offline one keeps a row with a pending count of 1, so the removal still owed there
  // stays visible.
  auto job = queue_pending_clears(conn(), std::nullopt, 7, "離職者");
  ASSERT_TRUE(job);
  EXPECT_EQ(label(job->job_id), "從卡機移除：#7 離職者");
  EXPECT_EQ(run_row(job->job_id, a), "queued|1|");
  EXPECT_EQ(run_row(job->job_id, b), "offline|1|待移除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_items WHERE kind='clear'"), 1);
}

TEST_F(ApplyJobs, FingerprintChangesWithEveryPartOfTheRecord) {
  std::string a = add_controller(sim::Series::E);
  std::string b = add_controller(sim::Series::E);
  add_person(PersonRow{.user_no = 1});
  auto plan = build_person_apply(conn(), server::list_active_devices(conn()).value(), 1).value();
  const auto& e = plan.devices[0];
  std::string base = person_fingerprint(plan, e);
  EXPECT_EQ(base.size(), 24u);
  EXPECT_NE(base, person_fingerprint(plan, plan.devices[1]));  // the device key is part of it
  // Edits a fresh copy of the plan and digests that copy's first device, so each check differs
  // from the base in one aspect only and the edits do not add up.
  auto changed = [&](auto&& edit) {
    PersonApplyPlan p = plan;
    edit(p, p.devices[0]);
    return person_fingerprint(p, p.devices[0]);
  };
  EXPECT_NE(base, changed([](auto& p, auto&) { p.name = "別人"; }));
  EXPECT_NE(base, changed([](auto&, auto& d) { d.allowed = !d.allowed; }));
  EXPECT_NE(base, changed([](auto&, auto& d) { d.user.doors ^= 1; }));
  EXPECT_NE(base, changed([](auto&, auto& d) { d.user.zone2 = 5; }));
  EXPECT_NE(base, changed([](auto&, auto& d) { d.user.guest = !d.user.guest; }));
  EXPECT_NE(base, changed([](auto&, auto& d) {
              d.has_lift = true;
              d.lift_mask = 3;
            }));
  // Pins the text form of a record letter by letter. Fields left unset are written with their
  // defaults, and the expiry date appears as a list of three numbers.
  EXPECT_EQ(ctrl_user_text(CtrlUser{.user_addr = 1, .card_tag = 2, .expire = {26, 12, 31}}),
            "CtrlUser { user_addr: 1, card_tag: 2, pin: 0, roveva_mode: 0, zone: 0, doors: 0, "
            "expire: [26, 12, 31], "
            "level: 0, zone2: 0, patrol: false, fp_card_omit: false, card_fp_omit: false, "
            "expire_enable: false, "
            "guest: false, pwd_change: false, antipassback: false }");
}

TEST_F(ApplyJobs, SummaryAndAnswer) {
  EXPECT_EQ(apply_summary_text({}), "已排入 0 台");
  // The values are job, queued, offline and unchanged, but the text puts unchanged before offline.
  // The line above shows that zero counts are left out, except the queued one.
  EXPECT_EQ(apply_summary_text({1, 2, 1, 3}), "已排入 2 台；3 台無變更；1 台離線待套用");
  EXPECT_EQ(apply_job_answer_json({9, 1, 0, 0}, "已排入 \"1\" 台"),
            R"({"ok":true,"job":9,"queued":1,"offline":0,"unchanged":0,"msg":"已排入 \"1\" 台"})");
}

TEST_F(ApplyJobs, ListingKeepsJobsThatNeedAttentionAndTheTwentyNewest) {
  std::string key = add_controller(sim::Series::E);
  // Inserts a job with items already in the given states, so the listing can be checked without a
  // runner.
  auto add_job = [&](const std::string& label,
                     std::vector<std::pair<std::string, std::string>> items) {
    EXPECT_TRUE(conn().execute("INSERT INTO apply_jobs(label) VALUES(?1)", label));
    std::int64_t job = conn().last_insert_rowid();
    for (const auto& [state, msg] : items)
      EXPECT_TRUE(
          conn().execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state,msg) "
                         "VALUES(?1,1,?2,'x',?3,?4)",
                         job, key, state, msg));
    return job;
  };
  add_job("需要處理", {{"review", ""}});
  add_job("已完成", {{"verified", ""}});
  add_job("空的", {});
  // The jobs get ids 1 to 23, and the twenty newest are 4 to 23. Of the older three only job 1 is
  // still listed, because its item awaits review; the finished and the empty one drop out.
  for (int i = 0; i < 20; ++i) add_job(fmt::format("新 {}", i), {{"verified", ""}});
  auto json = apply_jobs_json(conn());
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_NE(json->find(R"("label":"需要處理")"), std::string::npos);
  EXPECT_EQ(json->find("已完成"), std::string::npos);
  EXPECT_EQ(json->find("空的"), std::string::npos);
  // Searching backwards from position 0 makes this a test of the beginning: the newest job comes
  // first.
  EXPECT_EQ(json->rfind(R"({"ok":true,"jobs":[{"id":23,)", 0), 0u);

  // Of the two skipped items, the one with the offline message counts under offline_wait and not
  // under skipped, so the three items give 1 queued, 1 skipped and 1 waiting. That message is the
  // text device_skip_reason gives for an offline controller, and the two must stay the same.
  std::int64_t mixed =
      add_job("引號\"在內",
              {{"skipped", "卡機離線，已略過（待套用）：尚未傳送；恢復連線後請再按「同步卡機」。"},
               {"skipped", "其他原因"},
               {"queued", ""}});
  std::int64_t empty = add_job("沒項目", {});
  json = apply_jobs_json(conn());
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(fmt::format(R"({{"id":{},"label":"引號\"在內","created_at":)", mixed)),
            std::string::npos);
  EXPECT_NE(
      json->find(
          R"("queued":1,"running":0,"verified":0,"failed":0,"review":0,"skipped":1,"cancelled":0,"total":3,"paused":0,"offline_wait":1,"resolved":0})"),
      std::string::npos);
  EXPECT_NE(json->find(fmt::format(R"({{"id":{},"label":"沒項目")", empty)), std::string::npos);
  // SUM over no rows is NULL in SQL, yet a job without items must still show zeros.
  EXPECT_NE(json->find(R"("total":0,"paused":0,"offline_wait":0,"resolved":0})"),
            std::string::npos);
}

TEST_F(ApplyJobs, FingerprintJobRowsCountTheirItems) {
  ASSERT_TRUE(conn().execute(
      "INSERT INTO fingerprint_jobs(mode,source_device,label) VALUES('copy','a@1','批次\"派送')"));
  std::int64_t user = 0;
  for (const char* state : {"verified", "queued", "reconcile_queued", "failed"})
    ASSERT_TRUE(
        conn().execute("INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) "
                       "VALUES(1,?1,'b@1',?2)",
                       ++user, state));
  // The order of the columns matters, because the function gets only the statement and must read
  // them by position. Each SUM adds up comparisons that are 1 or 0, and the LEFT JOIN keeps jobs
  // that have no items.
  auto st = conn().prepare(
      "SELECT "
      "j.id,j.mode,j.source_device,j.label,j.created_at,COUNT(i.id),SUM(i.state='verified'),SUM(i."
      "state='skipped'),"
      "SUM(i.state='failed'),SUM(i.state='review'),SUM(i.state='paused'),SUM(i.state IN "
      "('queued','running','reconcile_queued')) FROM fingerprint_jobs j LEFT JOIN "
      "fingerprint_job_items i ON "
      "i.job_id=j.id GROUP BY j.id");
  ASSERT_TRUE(st);
  // The statement must stand on a row before it is turned into JSON.
  ASSERT_TRUE(st->step().value());
  std::string row = fingerprint_job_row_json(*st);
  EXPECT_EQ(
      row.rfind(R"({"id":1,"mode":"copy","source":"a@1","label":"批次\"派送","created_at":")", 0),
      0u)
      << row;
  // Both queued and reconcile_queued count as active, so the four items give 1 success, 1 failed
  // and 2 active.
  EXPECT_NE(
      row.find(R"("total":4,"success":1,"skipped":0,"failed":1,"review":0,"paused":0,"active":2})"),
      std::string::npos)
      << row;
}

}  // namespace
}  // namespace veko::event
