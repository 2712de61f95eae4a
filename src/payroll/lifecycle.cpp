/*
 * Moves a month's payroll run between the states preview, approved and reopened. Calculating
 * stores the snapshot text with its SHA-256 digest and overwrites the newest version while that is
 * still a preview; approving asks payroll_run_staleness for reasons against the stored figures
 * before it locks them; reopening frees the month for a higher version. The three steps share one
 * shape: begin an immediate transaction, check the stored status, update with that status repeated
 * in the WHERE clause, write the audit row, commit. A return before the commit leaves the step
 * uncommitted and hands the caller an error text.
 */
#include "payroll/lifecycle.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "auth/sign_in.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "payroll/diff_health.h"
#include "payroll/snapshot.h"

namespace veko::payroll {
namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The text 重開
// is six bytes long and counts as 2, so the length rule for a reason works on characters and not
// on bytes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Strips ASCII white space only; a full-width space stays and counts as a character. The result is
// a view into the caller's bytes and must not outlive them.
std::string_view trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Self-approval of a one-person office: the setting is exactly "1" and the
// account is an enabled administrator or holds `system` through a group.
Result<bool> may_self_approve(db::Connection& conn, std::int64_t actor) {
  if (!auth::single_admin_self_approve(conn)) return false;
  VEKO_TRY_ASSIGN(const auto ok, conn.query_value<std::int64_t>(
                                     "SELECT EXISTS(SELECT 1 FROM auth_accounts a WHERE a.id=?1 AND a.enabled=1 AND "
                                     "(a.role='admin' OR EXISTS(SELECT 1 FROM auth_account_groups g JOIN "
                                     "auth_group_permissions p ON p.group_id=g.group_id WHERE g.account_id=a.id AND "
                                     "p.permission='system')))",
                                     actor));
  return ok != 0;
}

}  // namespace

std::string payroll_local_now() {
  auto now = now_utc();
  if (!now) return {};
  return render_to_string(renderable(to_local(*now)), "%Y-%m-%d %H:%M:%S");
}

Result<CalculatedRun> calculate_payroll_run(db::Connection& conn, std::string_view month, std::int64_t actor) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const auto snapshot, compute_payroll_snapshot(conn, month));
  const std::string text = snapshot_text(snapshot);
  // Taken from the very text that is stored below, so that hashing the stored column again gives
  // the same digest.
  const std::string digest = sha256_hex(std::string_view(text));
  std::optional<std::int64_t> newest_id;
  std::int64_t newest_version = 0;
  std::string newest_status;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,version,status FROM payroll_runs WHERE month=?1 ORDER BY version "
                                          "DESC LIMIT 1"));
    st.bind(1, month);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (row) {
      newest_id = st.int64(0);
      newest_version = st.int64(1);
      newest_status = st.text(2);
    }
  }
  CalculatedRun run;
  std::string outcome;
  // A preview is replaced in place and keeps its id and version. created_by becomes the latest
  // actor, so the self-approval check in approve_payroll_run applies to whoever calculated last.
  if (newest_id && newest_status == "preview") {
    VEKO_TRY_ASSIGN(const int changed,
                    conn.execute("UPDATE payroll_runs SET snapshot_json=?1,snapshot_sha256=?2,created_by=?3,created_at=?4 "
                                 "WHERE id=?5 AND status='preview'",
                                 text, digest, actor, payroll_local_now(), *newest_id));
    if (changed != 1) return fail("找不到待覆核薪資試算");
    run.id = *newest_id;
    run.version = newest_version;
    outcome = "recalculated";
  } else if (newest_id && newest_status == "approved") {
    return fail("此月份已有正式薪資版本；請由系統管理者重開後再試算");
  } else {
    // Reached when the month has no run yet, which gives version 1, or when the newest run is
    // neither preview nor approved: after a reopened v2 the new row is v3 and the v2 row stays.
    run.version = newest_version + 1;
    VEKO_TRY(conn.execute("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by,"
                          "created_at) VALUES(?1,?2,'preview',?3,?4,?5,?6)",
                          month, run.version, text, digest, actor, payroll_local_now()));
    // Has to be read before write_audit, whose own inserted row would otherwise be the last one on
    // this connection.
    run.id = conn.last_insert_rowid();
    outcome = "preview";
  }
  VEKO_TRY(auth::write_audit(conn, actor, "payroll_calculate",
                             fmt::format("month={};run={};version={};sha256={}", month, run.id, run.version, digest),
                             outcome));
  VEKO_TRY(tx.commit());
  run.sha256 = digest;
  run.message = fmt::format("試算已保存為 v{}；尚未定稿。", run.version);
  return run;
}

Result<std::string> approve_payroll_run(db::Connection& conn, std::int64_t run_id, std::int64_t actor) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::string month;
  std::int64_t created_by = 0;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT month,created_by FROM payroll_runs WHERE id=?1 AND status='preview'"));
    st.bind(1, run_id);
    VEKO_TRY_ASSIGN(const bool row, st.step());
    if (!row) return fail("找不到待覆核薪資試算");
    month = st.text(0);
    created_by = st.int64(1);
  }
  bool self = false;
  if (created_by == actor) {
    VEKO_TRY_ASSIGN(self, may_self_approve(conn, actor));
    if (!self) return fail("試算人不能自己覆核，須由另一位薪資管理者定稿");
  }
  // Comes after the cheap checks because it recomputes the whole month, and runs inside this
  // transaction so that the data it compared is the data being approved.
  VEKO_TRY_ASSIGN(const auto reasons, payroll_run_staleness(conn, run_id));
  if (!reasons.empty()) return fail(fmt::format("不能定稿：{}", fmt::join(reasons, "；")));
  // This run is a preview, yet another version of the same month may already be approved; two
  // approved versions of one month must not exist side by side.
  VEKO_TRY_ASSIGN(const auto approved, conn.query_value<std::int64_t>(
                                           "SELECT EXISTS(SELECT 1 FROM payroll_runs WHERE month=?1 AND status='approved')",
                                           month));
  if (approved != 0) return fail("此月份已有正式薪資版本；請由系統管理者重開後再定稿");
  // The placeholders are numbered, so the arguments follow ?1, ?2, ?3 and not the order in which
  // they appear in the statement.
  VEKO_TRY_ASSIGN(const int changed, conn.execute("UPDATE payroll_runs SET status='approved',approved_by=?1,approved_at=?3 "
                                                  "WHERE id=?2 AND status='preview'",
                                                  actor, run_id, payroll_local_now()));
  if (changed != 1) return fail("找不到待覆核薪資試算");
  VEKO_TRY(auth::write_audit(conn, actor, "payroll_approve",
                             self ? fmt::format("month={};run={};self_approved=true", month, run_id)
                                  : fmt::format("month={};run={}", month, run_id),
                             self ? "self_approved" : "approved"));
  VEKO_TRY(tx.commit());
  return std::string("覆核完成；薪資版本已鎖定並保留快照。");
}

Result<std::string> reopen_payroll_run(db::Connection& conn, std::int64_t run_id, std::string_view reason,
                                       std::int64_t actor) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Trimmed before it is measured and stored, so blanks cannot make up the five characters.
  const std::string why(trimmed(reason));
  if (code_points(why) < 5) return fail("重開原因至少 5 個字");
  VEKO_TRY_ASSIGN(const auto month, conn.query_optional<std::string>(
                                        "SELECT month FROM payroll_runs WHERE id=?1 AND status='approved'", run_id));
  if (!month) return fail("找不到已定稿薪資版本");
  // Only the status and the reason change. The snapshot stays in the row, and later calculations
  // for other months still read it as an earlier run.
  VEKO_TRY_ASSIGN(const int changed, conn.execute("UPDATE payroll_runs SET status='reopened',reopen_reason=?1 WHERE id=?2 "
                                                  "AND status='approved'",
                                                  why, run_id));
  if (changed != 1) return fail("找不到已定稿薪資版本");
  VEKO_TRY(auth::write_audit(conn, actor, "payroll_reopen", fmt::format("month={};run={};reason={}", *month, run_id, why),
                             "reopened"));
  VEKO_TRY(tx.commit());
  return std::string("薪資月份已重開；舊版本保留，重新試算會建立新版本。");
}

}  // namespace veko::payroll
