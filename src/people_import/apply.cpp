/*
 * Writes an uploaded people list into the database, between two restore points. The guarded entry
 * previews the text again, takes the first restore point, runs apply_people_import in one
 * transaction and takes the second after the commit. Cards and employee ids are released from
 * their old holders and new departments created before ImportRun writes the planned rows, which
 * share one Numbering and one set of counts. apply_people_import begins no transaction, so a
 * direct caller must hold one for a failed row to undo earlier writes.
 */
#include "people_import/apply.h"

#include <fmt/format.h>

#include "auth/audit.h"
#include "backup/restore_point.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "db/user_capacity.h"
#include "lift.h"
#include "people/person_save.h"
#include "people_import/apply_internal.h"
#include "person_copy.h"

namespace veko::people_import {
namespace {

using apply_detail::ApplyCounts;
using apply_detail::json_text;

// The lowest numbers from 1 upward that the file names nowhere and nobody
// holds, waits to have cleared on a controller (unverified clears included) or
// keeps as an active identity. One pass over the taken set, so numbering many
// new persons stays linear.
class Numbering {
 public:
  static Result<Numbering> load(db::Connection& conn, const std::vector<PeopleImportRow>& rows,
                                std::int64_t capacity) {
    Numbering n;
    // One slot more than the capacity, so the index is the user number and slot 0 stays unused. A
    // capacity of 0 leaves one slot, and next(), starting at 1, finds nothing.
    n.taken_.assign(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)) + 1, false);
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users UNION "
                                          "SELECT user_no FROM person_identity WHERE retired_at IS NULL UNION "
                                          "SELECT user_no FROM pending_clear WHERE state<>'verified'"));
    VEKO_TRY(st.each_row([&](db::Statement& s) { n.mark(s.int64(0)); }));
    for (const auto& r : rows)
      if (r.user_no) n.mark(*r.user_no);
    return n;
  }
  // The cursor only moves forward, and a number handed out is marked at once. With 1 and 3 taken
  // and a capacity of 4 it gives 2, then 4, then nothing.
  std::optional<std::uint32_t> next() {
    while (cursor_ < taken_.size() && taken_[cursor_]) ++cursor_;
    if (cursor_ >= taken_.size()) return std::nullopt;
    taken_[cursor_] = true;
    return static_cast<std::uint32_t>(cursor_);
  }

 private:
  void mark(std::int64_t no) {
    if (no >= 1 && static_cast<std::size_t>(no) < taken_.size()) taken_[static_cast<std::size_t>(no)] = true;
  }
  std::vector<bool> taken_;
  std::size_t cursor_ = 1;
};

Result<bool> stored(db::Connection& conn, std::uint32_t no) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", no);
}

Result<void> release_takeovers(db::Connection& conn, const std::vector<ImportTakeover>& takeovers) {
  for (const auto& t : takeovers)
    VEKO_TRY(conn.execute(t.card ? "UPDATE users SET card_tag=0,card_display='',"
                                   "updated_at=datetime('now','+8 hours') WHERE user_no=?1"
                                 : "UPDATE users SET emp_id='',updated_at=datetime('now','+8 hours') WHERE user_no=?1",
                          t.holder));
  return {};
}

Result<void> create_departments(db::Connection& conn, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (auto done = conn.execute("INSERT INTO hr_departments(code,name,active) VALUES('',?1,1)", name); !done)
      return fail(fmt::format("無法建立部門「{}」：{}", name, done.error().message));
  return {};
}

// State of one import run, shared by its rows. conn and options are references and must outlive
// it; apply_people_import fills the members by position, so their order matters.
struct ImportRun {
  db::Connection& conn;
  const ImportOptions& options;
  Numbering numbers;
  std::int64_t capacity;
  std::string token;
  std::int64_t now_seconds;
  std::string today;
  ApplyCounts counts;

  Result<void> queue_delete(std::uint32_t no) {
    // A bare position deletes only when updating is on and the fill mode is clear; otherwise the
    // row is passed over without being counted.
    if (!options.update_existing || options.fill != FillMode::clear) return {};
    VEKO_TRY_ASSIGN(const bool exists, stored(conn, no));
    if (!exists) return {};
    // An ignored insert changes no row, so a position already queued keeps its first entry and is
    // not counted again.
    VEKO_TRY_ASSIGN(const int added,
                    conn.execute("INSERT OR IGNORE INTO pending_user_deletes(user_no,token,due_at,actor_id,actor) "
                                 "VALUES(?1,?2,?3,?4,?5)",
                                 no, token, now_seconds, options.actor_id, kImportActor));
    counts.deletes += added > 0 ? 1 : 0;
    return {};
  }

  Result<void> write(const PeopleImportRow& r) {
    if (r.delete_only) return queue_delete(*r.user_no);
    bool is_stored = false;
    if (r.user_no) {
      VEKO_TRY_ASSIGN(is_stored, stored(conn, *r.user_no));
    }
    if (is_stored && !options.update_existing) {
      ++counts.skipped;
      return {};
    }
    auto no = r.user_no ? r.user_no : numbers.next();
    if (!no) return fail(fmt::format("用戶位置已用完；{}，未匯入任何資料", check_user_position(conn, capacity)));
    // is_stored was read before these writes and is reused: asking again after the person is
    // stored would report a new one as existing.
    VEKO_TRY(apply_detail::write_person_fields(conn, r, *no, !is_stored, options.fill, today));
    VEKO_TRY(apply_detail::write_person_access(conn, r, *no, !is_stored, options, counts));
    ++(is_stored ? counts.updated : counts.created);
    return {};
  }
};

std::string summary_text(const ApplyCounts& c, const ImportClassification& preview, std::size_t takeovers) {
  std::string notes;
  if (c.policies > 0)
    notes += fmt::format("{} 位的通行設定（管制模式、門組、時段）已依檔案更新。", c.policies);
  else if (c.legacy > 0)
    notes += "既有人員的門禁權限不覆寫。";
  else
    notes += "701 通行模式、門組／時段與有效期限只保存為舊系統參考資料，不覆寫既有人員的門禁權限。";
  if (c.defaults > 0)
    notes += fmt::format("{} 位新人檔案沒有通行設定，已照新增人員預設（讀卡、時段 0、全部門 ALL）。", c.defaults);
  if (c.legacy > 0)
    notes += fmt::format("{} 位新人照 701 原本的門組、管制模式與時段（701 門組 000＝全部門 ALL）。", c.legacy);
  for (const auto& n : c.group_notes) notes += n;
  if (c.deletes > 0)
    notes += fmt::format("整列只有用戶位置的 {} 位已排入刪除（幾秒內完成，下次同步卡機時移除）。", c.deletes);
  if (takeovers > 0) notes += fmt::format("{} 筆工號／卡號以匯入檔為主，已從原持有人移除。", takeovers);
  return fmt::format("已匯入 {} 位、更新 {} 位、略過 {} 位。姓名、工號、別名、卡號與開門密碼已存入系統；{}"
                     "其他 701 補充欄位保留供查閱。預覽數量：新增 {}、更新 {}、略過 {}。"
                     "尚未寫入卡機，要另外按「同步卡機」。",
                     c.created, c.updated, c.skipped, notes, preview.create, preview.update, preview.skip);
}

std::string answer(bool ok, std::string_view msg) {
  // The message goes in without quotes here, so json_text must return a complete quoted JSON
  // string.
  return fmt::format(R"({{"ok":{},"msg":{}}})", ok ? "true" : "false", json_text(msg));
}

}  // namespace

ImportChecks system_import_checks() {
  return {
      [](db::Connection& conn, std::string_view floors) { return lift::check_lift_floor_name(conn, floors); },
      [](db::Connection& conn, std::uint32_t user_no) -> Result<std::optional<std::string>> {
        // A refused position comes back as message text in a successful result: it is a finding
        // about one row, not a failure of the check itself.
        if (auto ok = people::check_position_capacity(conn, user_no); !ok)
          return std::optional<std::string>(ok.error().message);
        return std::optional<std::string>();
      },
  };
}

Result<std::string> apply_people_import(db::Connection& conn, std::string_view text, const ImportOptions& options,
                                        const ImportChecks& checks) {
  VEKO_TRY_ASSIGN(const auto rows, resolve_import_rows(conn, text, options.fill, checks.floors));
  // Classification and takeovers are worked out before the first change, so both see cards and
  // employee ids with their stored holders.
  VEKO_TRY_ASSIGN(const auto classified,
                  classify_import_row(conn, rows, options.update_existing, options.fill, checks.capacity));
  VEKO_TRY_ASSIGN(const auto takeovers, find_import_takeovers(conn, rows, options.update_existing, options.fill));
  VEKO_TRY(release_takeovers(conn, takeovers));
  VEKO_TRY_ASSIGN(const auto departments, find_new_departments(conn, rows));
  VEKO_TRY(create_departments(conn, departments));

  const std::int64_t capacity = db::effective_user_capacity(conn);
  VEKO_TRY_ASSIGN(auto numbers, Numbering::load(conn, rows, capacity));
  const std::int64_t now_ms = clock().now_unix_ms();
  // One clock reading serves the whole run: 1700000000123 ms gives the token
  // "import-1700000000123" and 1700000000 seconds, the due time of its deletes.
  ImportRun run{conn, options, std::move(numbers), capacity, fmt::format("import-{}", now_ms), now_ms / 1000,
                today_text(), {}};
  for (const auto& plan : classified.plans) VEKO_TRY(run.write(plan.row));

  const auto& c = run.counts;
  // Written on the same connection, so inside the caller's transaction the entry commits or rolls
  // back together with the rows.
  VEKO_TRY(auth::write_audit(
      conn, options.actor_id, "people_import",
      fmt::format("created={};updated={};skipped={};legacy_roveva=not_imported", c.created, c.updated, c.skipped),
      "ok"));
  return summary_text(c, classified, takeovers.size());
}

std::string apply_people_import_guarded(db::Connection& conn, std::string_view text, const ImportOptions& options,
                                        const ImportChecks& checks) {
  const std::string preview =
      preview_people_import(conn, text, options.update_existing, options.fill, checks.floors, checks.capacity);
  // Compares the literal start of the JSON, so the preview must put ok first and without blanks;
  // any other spelling refuses the import.
  if (!preview.starts_with(R"({"ok":true)"))
    return answer(false, "人員資料檢查未通過；沒有建立備份或匯入資料，請重新預覽");
  const auto before = backup::create_restore_point(conn, "人員匯入前", "import_before");
  if (!before) return answer(false, fmt::format("匯入前安全備份失敗，因此沒有匯入資料：{}", before.error().message));
  // The lambda gives VEKO_TRY a Result to return, since the outer function returns a plain string,
  // and ends the transaction's scope before the second restore point. Immediate mode takes
  // SQLite's write lock at the start rather than at the first write.
  auto applied = [&]() -> Result<std::string> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(auto summary, apply_people_import(conn, text, options, checks));
    VEKO_TRY(tx.commit());
    return summary;
  }();
  if (!applied) return answer(false, applied.error().message);
  const auto after = backup::create_restore_point(conn, "人員匯入完成", "import_after");
  // The data is committed by now, so the answer stays ok:true with a warning; reporting failure
  // would invite a second import.
  if (!after)
    return answer(true, fmt::format("{}\n人員匯入已成功提交；匯入前安全備份 #{} 可用，但完成快照建立失敗：{}。"
                                    "請勿重複匯入，先檢查備份清單。",
                                    *applied, *before, after.error().message));
  return answer(true, fmt::format("{}\n安全備份已完成並驗證：匯入前 #{}、匯入完成 #{}。", *applied, *before, *after));
}

}  // namespace veko::people_import
