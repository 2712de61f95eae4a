/*
 * Turns a CSV text into approved overtime rows under one batch number, and lists or revokes such
 * batches. Preview and apply both run import_overtime_csv on the text they are given, so apply
 * repeats the checks and does not rely on an earlier preview. Each line is split into six cells,
 * matched to a person and passed to the check that single requests use, together with the lines
 * accepted before it. Apply writes nothing unless the whole file passes. Revoking finds the rows
 * by their batch number and sets them to rejected, so they stay in the table.
 */
#include "attendance_requests/overtime_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "db/month_lock.h"
#include "db/request_caches.h"
#include "people_import/csv.h"

namespace veko::requests {
namespace {

using people_import::trim_unicode_space;

// An empty start or end means that employment has no bound on that side.
struct StaffEntry {
  std::int64_t user_no = 0;
  std::string emp_id, name, start, end;
};

// The number must fill the whole trimmed text: "12a", "+5" and values too large for 64 bits all
// give none.
std::optional<std::int64_t> whole_number(std::string_view s, bool signed_ok) {
  s = trim_unicode_space(s);
  if (s.empty() || (!signed_ok && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2026-12-01", "2026/12/1", "2026.12.1" or a Republic of China year "115/12/01".
std::optional<std::string> import_date(std::string_view cell) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // Runs one step past the last character so that the final part is closed too. Separators may be
  // mixed within one date.
  for (std::size_t i = 0; i <= cell.size(); ++i)
    if (i == cell.size() || cell[i] == '-' || cell[i] == '/' || cell[i] == '.') {
      parts.push_back(cell.substr(from, i - from));
      from = i + 1;
    }
  if (parts.size() != 3) return std::nullopt;
  auto y = whole_number(parts[0], true), m = whole_number(parts[1], false), d = whole_number(parts[2], false);
  // The ranges are checked before the casts below, which would otherwise cut large numbers down to
  // different ones.
  if (!y || !m || !d || *m > 12 || *d > 31 || *y > 9999 || *y < -9999) return std::nullopt;
  // Years 1 to 300 are read as Republic of China years: "115/12/01" becomes 115 + 1911 = 2026, so
  // "2026-12-01".
  const std::int64_t year = *y >= 1 && *y <= 300 ? *y + 1911 : *y;
  auto date = date_from_ymd(static_cast<int>(year), static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  if (!date) return std::nullopt;
  return write_date(*date);
}

// Matches the exact text, so "Regular" is refused. The cell must already be trimmed, which
// data_lines has done; an empty one means "none".
std::optional<std::string> import_pay_class(std::string_view cell) {
  static const std::map<std::string_view, std::string_view> kClasses = {
      {"", "none"},          {"none", "none"},     {"無", "none"},        {"不指定", "none"},
      {"regular", "regular"}, {"一般", "regular"}, {"一般加班費", "regular"}, {"overnight", "overnight"},
      {"過夜", "overnight"}, {"過夜加班費", "overnight"}};
  auto it = kClasses.find(cell);
  if (it == kClasses.end()) return std::nullopt;
  return std::string(it->second);
}

// Four ASCII digits read as HHMM; anything else goes to the time check as it is.
std::string import_time(std::string_view cell) {
  // "0930" becomes "09:30". "930" is passed on unchanged and then refused by the time check,
  // because it has no colon.
  if (cell.size() == 4 && std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fmt::format("{}:{}", cell.substr(0, 2), cell.substr(2));
  return std::string(cell);
}

// Read once for the whole file. People who have left are included, so that person_of_line can tell
// a wrong date from an unknown person.
Result<std::vector<StaffEntry>> load_staff(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(emp_id,''),COALESCE(name,''),"
                                        "COALESCE(employment_start,''),COALESCE(employment_end,'') FROM users WHERE "
                                        "person_kind='staff'"));
  std::vector<StaffEntry> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4)}); }));
  return out;
}

// Both days are inclusive, and the dates are compared as text.
bool employed_on(const StaffEntry& s, const std::string& date) {
  return (s.start.empty() || s.start <= date) && (s.end.empty() || s.end >= date);
}

// The entry of `key` among `staff`; none when nobody matches.
Result<std::optional<StaffEntry>> find_person(const std::vector<const StaffEntry*>& staff, std::string_view key) {
  // An employee number wins over a name, so a key that is one person's number and another's name
  // means the first.
  for (const auto* s : staff)
    if (trim_unicode_space(s->emp_id) == key) return std::optional<StaffEntry>(*s);
  std::vector<const StaffEntry*> named;
  for (const auto* s : staff)
    if (trim_unicode_space(s->name) == key) named.push_back(s);
  // Two people of the same name are refused, since picking either could book the overtime on the
  // wrong person.
  if (named.size() > 1) return fail(fmt::format("姓名「{}」有 {} 人同名，請改填工號", key, named.size()));
  if (named.empty()) return std::optional<StaffEntry>{};
  return std::optional<StaffEntry>(*named.front());
}

// Searches those employed on the date first, so a number or name shared with a former employee
// leads to the person in service that day. The second search, over all staff, serves to explain
// the refusal.
Result<StaffEntry> person_of_line(const std::vector<StaffEntry>& staff, std::string_view key, const std::string& date) {
  // An empty key would match the first person whose employee number is blank.
  if (key.empty()) return fail("沒有填工號或姓名");
  // The pointers refer to elements of `staff`, which stays unchanged meanwhile; the result is
  // returned as a copy.
  std::vector<const StaffEntry*> employed, all;
  for (const auto& s : staff) {
    all.push_back(&s);
    if (employed_on(s, date)) employed.push_back(&s);
  }
  VEKO_TRY_ASSIGN(auto found, find_person(employed, key));
  if (found) return *found;
  VEKO_TRY_ASSIGN(found, find_person(all, key));
  if (!found) return fail(fmt::format("找不到工號或姓名「{}」", key));
  // A person found by the second search alone was not employed on the date, so the message names
  // the bound that was missed.
  if (!found->start.empty() && date < found->start) return fail(fmt::format("{} 早於到職日 {}", date, found->start));
  if (!found->end.empty() && date > found->end) return fail(fmt::format("{} 晚於離職日 {}", date, found->end));
  return *found;
}

// Expects exactly six cells: person, date, start, end, reason and pay class. The date comes first
// because the search for the person depends on it. display_name is filled before the last check,
// so it may be set for a line that is then refused.
Result<ValidatedOvertime> judge_line(db::Connection& conn, const std::vector<StaffEntry>& staff,
                                     const std::vector<std::string>& cells,
                                     const std::vector<ValidatedOvertime>& accepted, std::string& display_name) {
  const auto date = import_date(cells[1]);
  if (!date) return fail(fmt::format("日期「{}」無法辨識，請用 2026-12-01 或 115/12/01", cells[1]));
  VEKO_TRY_ASSIGN(const auto person, person_of_line(staff, cells[0], *date));
  const auto pay = import_pay_class(cells[5]);
  if (!pay) return fail(fmt::format("加班費類別「{}」無效（可填 一般、過夜 或留空）", cells[5]));
  display_name = person.emp_id.empty() ? person.name : fmt::format("{}（{}）", person.name, person.emp_id);
  // The timing is passed as a fixed value, so it does not depend on when the import is run.
  return validate_overtime_request(conn, person.user_no, *date, import_time(cells[2]), import_time(cells[3]), cells[4],
                                   "retroactive", *pay, accepted);
}

Result<std::vector<std::vector<std::string>>> data_lines(std::string_view csv) {
  VEKO_TRY_ASSIGN(auto rows, people_import::parse_csv_text(csv));
  if (rows.empty()) return fail("CSV 沒有資料列");
  // The first row is dropped when one of its cells contains 日期 or 姓名; without such a cell it is
  // kept as data.
  if (std::ranges::any_of(rows.front(), [](const std::string& c) {
        return c.find("日期") != std::string::npos || c.find("姓名") != std::string::npos;
      }))
    rows.erase(rows.begin());
  std::vector<std::vector<std::string>> out;
  for (auto& row : rows) {
    // Short rows are filled up with empty cells and further columns are ignored, so judge_line can
    // index all six without checking.
    std::vector<std::string> cells(6);
    for (std::size_t i = 0; i < cells.size() && i < row.size(); ++i) cells[i] = trim_unicode_space(row[i]);
    // Blank rows are dropped here, so the line numbers shown later count the kept data lines and
    // not the lines of the file.
    if (std::ranges::all_of(row, [](const std::string& c) { return trim_unicode_space(c).empty(); })) continue;
    out.push_back(std::move(cells));
  }
  // Checked after the header and blank rows are gone, so neither counts toward the limit.
  if (out.size() > kOvertimeImportLineLimit)
    return fail(fmt::format("一次最多匯入 {} 列，請分批", kOvertimeImportLineLimit));
  if (out.empty()) return fail("CSV 沒有資料列");
  return out;
}

}  // namespace

// Judges the lines in order and writes nothing. A refused line does not stop the others, so the
// user sees the problems of the whole file at once.
Result<OvertimeImport> import_overtime_csv(db::Connection& conn, std::string_view csv) {
  VEKO_TRY_ASSIGN(const auto lines, data_lines(csv));
  VEKO_TRY_ASSIGN(const auto staff, load_staff(conn));
  OvertimeImport out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = lines[i];
    std::string name;
    // The accepted rows are passed along, so of two overlapping lines in the file the later one is
    // refused. A refused line blocks no time for those after it.
    auto judged = judge_line(conn, staff, c, out.accepted, name);
    if (!judged) {
      // An error without a code is a rule this line broke, and so is a closed month despite its
      // code. Any other code ends the whole import instead of being shown as a fault in the line.
      if (!judged.error().code.empty() && judged.error().code != db::kMonthClosed) return fail(judged.error());
      ++out.refused;
      // Shows the cells as they were typed, so the user can find them again; accepted lines show
      // the normalised values.
      out.items.push_back({{"line", i + 1},        {"ok", false},          {"key", c[0]},
                           {"work_date", c[1]},    {"start_time", c[2]},   {"end_time", c[3]},
                           {"reason", c[4]},       {"error", judged.error().message}});
      continue;
    }
    const auto& v = *judged;
    // Taken before the push, so it is the index the new item will get. With lines accepted,
    // refused, accepted the list is 0, 2, which ties accepted[k] to its entry in `items`.
    out.accepted_items.push_back(out.items.size());
    out.items.push_back({{"line", i + 1},           {"ok", true},                {"user_no", v.user_no},
                         {"name", name},            {"work_date", v.work_date},  {"start_time", v.start_time},
                         {"end_time", v.end_time},  {"minutes", v.minutes},      {"reason", v.reason},
                         {"pay_type", v.pay_type}});
    out.accepted.push_back(v);
  }
  return out;
}

Result<std::string> preview_overtime_import(db::Connection& conn, std::string_view csv) {
  VEKO_TRY_ASSIGN(auto judged, import_overtime_csv(conn, csv));
  // Shared by the whole loop, so the stored minutes of a person's month are queried once. No row
  // is inserted meanwhile, so the sums stay valid.
  OvertimeCapContext ctx;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> running;
  std::int64_t minutes = 0;
  for (std::size_t k = 0; k < judged.accepted.size(); ++k) {
    const auto& v = judged.accepted[k];
    minutes += v.minutes;
    // The file's own rows are not stored yet, so their total so far goes in as the extra. Lines of
    // 120 and 180 minutes for one person and month are measured with 120 and then 300.
    const std::int64_t so_far = running[{v.user_no, v.work_date.substr(0, 7)}] += v.minutes;
    VEKO_TRY_ASSIGN(auto cap, overtime_monthly_cap(ctx, conn, v.user_no, v.work_date, so_far));
    // The cap adds a note to the line and does not refuse it, even for a group whose cap blocks.
    if (cap && cap->used_minutes - cap->limit_minutes > 0)
      judged.items[judged.accepted_items[k]]["cap_text"] = overtime_quota_text(*cap);
  }
  return nlohmann::json{{"ok", true},
                        {"rows", judged.items},
                        {"ok_count", judged.accepted.size()},
                        {"error_count", judged.refused},
                        {"minutes", minutes}}
      .dump();
}

// All or nothing: one refused line stops the import before the first insert. The rows are stored
// as approved, so no approval is started for them.
Result<AppliedOvertimeImport> apply_overtime_import(db::Connection& conn, std::string_view csv, std::int64_t actor) {
  VEKO_TRY_ASSIGN(const auto judged, import_overtime_csv(conn, csv));
  if (judged.refused > 0) {
    // refused is above 0, and each refused line has an item with ok false, so the search finds one
    // and the result can be dereferenced.
    const auto first = std::ranges::find_if(judged.items, [](const nlohmann::json& i) { return !i["ok"].get<bool>(); });
    return fail(fmt::format("有 {} 列未通過檢查，整批沒有寫入（第 {} 列：{}）", judged.refused,
                            (*first)["line"].get<std::int64_t>(), (*first)["error"].get<std::string>()));
  }
  VEKO_TRY_ASSIGN(auto now, now_utc());
  const std::string base = render_to_string(renderable(to_local(now)), "OT%Y%m%d%H%M%S");
  std::string batch = base;
  // Two imports within the same second would share a number, and revoking one would revoke both.
  // The second gets the suffix "-2", the third "-3", always added to the base.
  for (int n = 2;; ++n) {
    VEKO_TRY_ASSIGN(bool used, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_overtime_requests WHERE import_batch=?1)", batch));
    if (!used) break;
    batch = fmt::format("{}-{}", base, n);
  }
  const OvertimeImportTag tag{batch, fmt::format("批次匯入（批號 {}）", batch)};
  // A failing insert ends the loop at once; taking back the rows before it is left to the caller's
  // transaction.
  for (const auto& v : judged.accepted) VEKO_TRY(insert_overtime_request(conn, v, actor, tag));
  const auto count = static_cast<std::int64_t>(judged.accepted.size());
  db::invalidate_db_caches(db::connection_path(conn));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_overtime_import", fmt::format("batch={};rows={}", batch, count),
                             "approved"));
  return AppliedOvertimeImport{batch, count, fmt::format("已匯入 {} 筆核准加班（批號 {}）", count, batch)};
}

// Looks at approved rows only, since those are the ones a revocation would change. Returns the
// earliest closed month, or none when all are open, which is also the answer for a batch without
// approved rows.
Result<std::optional<std::string>> first_closed_month_of_batch(db::Connection& conn, std::string_view batch) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT substr(work_date,1,10) FROM attendance_overtime_requests WHERE "
                                        "import_batch=?1 AND status='approved' ORDER BY 1"));
  st.bind_all(batch);
  std::vector<std::string> dates;
  VEKO_TRY(st.each_row([&](db::Statement& r) { dates.push_back(r.text(0)); }));
  for (const auto& date : dates) {
    auto open = db::ensure_month_open(conn, date);
    if (open) continue;
    // Other failures are passed on, so that a failed read is not taken for a closed month.
    if (!open.error().has_code(db::kMonthClosed)) return fail(open.error());
    return std::optional<std::string>(date.substr(0, 7));
  }
  return std::optional<std::string>{};
}

Result<RevokedOvertimeImport> revoke_overtime_import(db::Connection& conn, std::string_view batch_text,
                                                     std::int64_t actor) {
  const std::string batch(trim_unicode_space(batch_text));
  if (batch.empty()) return fail("批號無效");
  // Checked for the whole batch before the update: one closed month keeps the rows of the open
  // months from being revoked too.
  VEKO_TRY_ASSIGN(auto closed, first_closed_month_of_batch(conn, batch));
  if (closed) return fail(fmt::format("{} 已月結，這批不能整批撤銷；請先重開該月", *closed));
  // Rows already rejected keep their reviewer and note, and are not part of the count.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_overtime_requests SET status='rejected',reviewed_by=?1,"
                                            "reviewed_at=datetime('now','+8 hours'),review_note=?2 WHERE "
                                            "import_batch=?3 AND status='approved'",
                                            actor, fmt::format("整批撤銷匯入（批號 {}）", batch), batch));
  // An unknown batch and one already revoked look the same here and share the message.
  if (changed == 0) return fail("找不到可撤銷的匯入批號，請重新整理");
  db::invalidate_db_caches(db::connection_path(conn));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_overtime_import_revoke",
                             fmt::format("batch={};rows={}", batch, changed), "rejected"));
  return RevokedOvertimeImport{changed, fmt::format("已整批撤銷 {} 筆（批號 {}）", changed, batch)};
}

Result<std::string> overtime_import_batches(db::Connection& conn) {
  // The count covers all rows of the batch, the sum those still approved. The left join keeps a
  // batch whose account no longer exists, and MAX reduces the name to one value per group. The
  // newest 30 batches are listed, ordered by their first id.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT o.import_batch,COUNT(*),SUM(CASE WHEN o.status='approved' THEN 1 ELSE 0 "
                                        "END),MIN(o.work_date),MAX(o.work_date),MIN(o.created_at),"
                                        "COALESCE(MAX(a.username),'') FROM attendance_overtime_requests o LEFT JOIN "
                                        "auth_accounts a ON a.id=o.requested_by WHERE o.import_batch<>'' GROUP BY "
                                        "o.import_batch ORDER BY MIN(o.id) DESC LIMIT 30"));
  nlohmann::json batches = nlohmann::json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    batches.push_back({{"batch", r.text(0)}, {"count", r.int64(1)},      {"approved", r.int64(2)},
                       {"from", r.text(3)},  {"to", r.text(4)},          {"created_at", r.text(5)},
                       {"by", r.text(6)}});
  }));
  // Runs after the list is complete, so the lock queries are not nested inside the reading of the
  // batches.
  for (auto& b : batches) {
    // Stays null while the batch can be revoked; otherwise it holds the reason shown to the user.
    // A batch with some rows still approved stays revocable.
    nlohmann::json lock = nullptr;
    if (b["approved"].get<std::int64_t>() == 0) {
      lock = "已撤銷";
    } else {
      VEKO_TRY_ASSIGN(auto closed, first_closed_month_of_batch(conn, b["batch"].get<std::string>()));
      if (closed) lock = fmt::format("{} 已月結", *closed);
    }
    // Must come before the move below, which empties `lock`.
    b["revocable"] = lock.is_null();
    b["lock"] = std::move(lock);
  }
  return nlohmann::json{{"ok", true}, {"batches", std::move(batches)}}.dump();
}

}  // namespace veko::requests
