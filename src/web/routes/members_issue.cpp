// The member routes that create or remove members: the single issue, the batch
// issue with its preview, and the recycle of a position.
#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/user_capacity.h"
#include "members/issue.h"
#include "members/members.h"
#include "members/settings.h"
#include "people/person_delete.h"
#include "web/routes/members_internal.h"

namespace veko::web {
namespace {

// Issue dates are judged in local time: in a zone eight hours ahead, 17:00 UTC already belongs to
// the next local day, so the raw UTC date would lag by one.
Result<NaiveDateTime> local_now() {
  VEKO_TRY_ASSIGN(const auto now, now_utc());
  return to_local(now);
}

// Serves both the preview and the apply answer; the error key is present only on a row that has an
// error, so a reader tests for the key.
OrderedJson batch_row_json(const members::BatchRow& row) {
  OrderedJson o = OrderedJson::object();
  o["line"] = row.line;
  o["name"] = row.name;
  o["phone"] = row.phone;
  o["plan"] = row.plan;
  o["start"] = row.start;
  o["until"] = row.until;
  if (!row.error.empty()) o["error"] = row.error;
  return o;
}

// One member in its own immediate transaction; a refusal leaves nothing behind.
Result<std::uint32_t> issue_one(db::Connection& conn, const members::MemberIssue& issue,
                                const auth::Session& session) {
  // Immediate mode takes SQLite's write lock at the start, so what issue_member_in reads cannot be
  // changed by another writer before the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, members::issue_member_in(conn, issue, session.id, session.username));
  VEKO_TRY(tx.commit());
  return user_no;
}

}  // namespace

// Checks the input, stores the member, then asks for the apply job. Refusals of the input come
// before the first write, so they need no undo.
Result<std::string> member_issue(db::Connection& conn, const QueryMap& params, const auth::Session& session) {
  const std::string name = member_param(params, "name");
  const std::string phone = member_param(params, "phone");
  // Length is counted in characters, not bytes: 40 Chinese characters take 120 bytes in UTF-8 and
  // still pass.
  if (name.empty() || utf8_chars(name) > 40) return fail("姓名必填（40 字內）");
  if (utf8_chars(phone) > 30) return fail("電話太長");
  VEKO_TRY_ASSIGN(const members::ResolvedPlan plan,
                  members::resolve_plan(conn, members::load_member_settings(conn), member_param(params, "plan")));
  VEKO_TRY_ASSIGN(const NaiveDateTime now, local_now());
  NaiveDate start = now.date;
  if (const std::string text = member_param(params, "start"); !text.empty()) {
    auto d = parse_date_with(text, "%Y-%m-%d");
    if (!d) return fail("開始日格式須為 YYYY-MM-DD");
    if (*d < now.date) return fail("開始日不能早於今天");
    start = *d;
  }
  // Needs the final start date, so it follows the block above, where a missing start means today.
  VEKO_TRY_ASSIGN(const members::PassEnd end,
                  members::compute_pass_end(member_param(params, "term"), plan.plan.days, plan.plan.hours, start, now,
                                            member_param(params, "hours"), member_param(params, "until"),
                                            std::nullopt));
  // issue_one has committed when it returns, so the job below is made for a member number that is
  // already stored.
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, issue_one(conn, {name, phone, plan, start, end}, session));
  const std::string until = members::pass_end_text(end);
  OrderedJson out = apply_members_answer(
      conn, {user_no}, session.id, fmt::format("已發給 {}（#{}），{}到 {}", name, user_no, plan.plan.name, until));
  out["until"] = until;
  return dump_compact(out);
}

Result<std::string> member_recycle(db::Connection& conn, std::optional<std::uint32_t> param_no, std::string_view today,
                                   const auth::Session& session, const std::string& database_path) {
  VEKO_TRY_ASSIGN(const std::uint32_t user_no, require_member_no(conn, param_no));
  VEKO_TRY_ASSIGN(const members::MemberRow row, members::find_member_row(conn, user_no));
  const std::int64_t days = members::load_member_settings(conn).recycle_days;
  if (!members::is_recyclable(row, today, days))
    return fail(fmt::format("#{} 還不能回收：要先撤銷，或到期滿 {} 天", user_no, days));
  // The JSON answer goes back to the caller unchanged, a refusal included; it is parsed below only
  // to read its ok flag.
  const std::string answer =
      people::delete_person_now(database_path, {{"user_no", std::to_string(user_no)}, {"name", row.name}});
  // Only a deletion that happened is recorded as a recycle.
  if (auto parsed = parse_json_strict(answer); parsed && parsed->value("ok", false))
    VEKO_TRY(auth::write_audit(conn, session.id, "member_recycle", fmt::format("user_no={}", user_no), "ok"));
  return answer;
}

// Preview and apply both parse and check the text afresh, so apply does not rely on an earlier
// preview still being true.
Result<std::string> member_batch(db::Connection& conn, const QueryMap& params, const auth::Session& session,
                                 bool apply) {
  VEKO_TRY_ASSIGN(const NaiveDateTime now, local_now());
  auto found = params.find("text");
  VEKO_TRY_ASSIGN(auto rows,
                  members::read_member_batch(conn, found == params.end() ? std::string_view() : found->second, now));
  std::size_t bad = 0;
  for (const auto& row : rows)
    if (!row.error.empty()) ++bad;
  OrderedJson list = OrderedJson::array();
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  if (!apply) {
    for (const auto& row : rows) list.push_back(batch_row_json(row));
    VEKO_TRY_ASSIGN(const std::int64_t persons, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users"));
    out["rows"] = std::move(list);
    out["good"] = rows.size() - bad;
    out["bad"] = bad;
    // Free places before this batch, with the good rows not subtracted: capacity 100 and 95
    // persons give 5, even when 8 rows are good.
    out["free"] = db::effective_user_capacity(conn) - persons;
    return dump_compact(out);
  }
  // One bad row stops the batch before the first member is stored.
  if (bad > 0) return fail(fmt::format("有 {} 列有問題；請先修正檔案再發行（整批未建立）", bad));
  std::vector<std::uint32_t> created;
  for (const auto& row : rows) {
    OrderedJson o = batch_row_json(row);
    // Each row commits by itself, so a row failing here leaves the earlier ones stored and the
    // loop goes on. The dereference relies on read_member_batch filling issue for a row without an
    // error.
    auto user_no = issue_one(conn, *row.issue, session);
    if (user_no) created.push_back(*user_no);
    o["result"] = user_no ? fmt::format("#{}", *user_no) : fmt::format("失敗：{}", user_no.error().message);
    list.push_back(std::move(o));
  }
  const std::size_t failed = rows.size() - created.size();
  VEKO_TRY(auth::write_audit(conn, session.id, "member_batch_issue", fmt::format("{} 位", created.size()),
                             fmt::format("failed {}", failed)));
  const std::string head =
      fmt::format("已建立 {} 位{}", created.size(), failed > 0 ? fmt::format("，{} 位失敗", failed) : "");
  // With nobody created no job is requested; the empty object then takes the else branch below.
  OrderedJson job = created.empty() ? OrderedJson::object() : apply_members_answer(conn, created, session.id, head);
  out["rows"] = std::move(list);
  out["created"] = created.size();
  out["failed"] = failed;
  if (job.contains("job") && !job["job"].is_null()) {
    out["job"] = job["job"];
    out["queued"] = job["queued"];
    out["msg"] = job["msg"];
  } else {
    out["job"] = nullptr;
    out["queued"] = 0;
    out["msg"] = fmt::format("{}；尚未寫入卡機（沒有勾選要套用的卡機）", head);
  }
  return dump_compact(out);
}

}  // namespace veko::web
