/*
 * Turns membership requests into stored people, and pasted or uploaded text into checked requests.
 * read_member_batch splits the text into lines and cells, and check_row validates each row against
 * the active plans and builds a MemberIssue; nothing is saved at that stage. issue_member_in takes
 * such a MemberIssue, allocates a card number, saves the person through the general person form,
 * then writes the plan, an audit entry and the end time to the member's profile. The profile row
 * is shared with the expiry steps, which read valid_until and set auto_revoked_at.
 */
#include "members/issue.h"

#include <set>

#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "people/person_save.h"
#include "protocol/big5.h"
#include "roveva.h"
#include "protocol/events.h"

namespace veko::members {
namespace {

// Blank lines and the heading line do not count towards this limit.
constexpr std::size_t kMaxBatchRows = 500;

std::string date_text(NaiveDate d) { return write_date(d); }

// One line's cells: tabs when it holds one, else commas; a double quote toggles
// quoting and two of them inside quotes give one.
std::vector<std::string> split_cells(std::string_view line) {
  // Decided for each line separately, and a tab inside quotes counts too; commas are then ordinary
  // text.
  const char sep = line.find('\t') != std::string_view::npos ? '\t' : ',';
  // Starting with one cell makes the count one more than the number of separators: "a,,b" gives
  // three cells, the middle one empty.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // The cell "a ""b""" in its outer quotes reads as a "b"; the extra step skips the second
      // quote of the pair.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else {
        // A quote may open in the middle of a cell. One left open makes the rest of the line,
        // separators included, part of that cell.
        quoted = !quoted;
      }
    } else if (c == sep && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  // Happens after quotes are removed, so spaces at the edges of a quoted cell go as well.
  for (auto& cell : cells) cell = std::string(trim_space(cell));
  return cells;
}

// Spaces and line ends only: a leading tab is an empty first cell.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string slashes_to_dashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

// The row's problem as text, or nothing; fills row.issue when it has none.
std::optional<std::string> check_row(db::Connection& conn, const MemberSettings& settings, BatchRow& row,
                                     std::set<std::string>& names, const NaiveDateTime& now) {
  // Counts characters, not bytes, so 40 Chinese characters are accepted although they take 120
  // bytes in UTF-8.
  const std::size_t name_chars = utf8_chars(row.name);
  if (name_chars == 0 || name_chars > 40) return "姓名必填（40 字內）";
  // The name is recorded before the later checks, so a row refused for its phone or plan still
  // makes a second row of that name a duplicate.
  if (!names.insert(row.name).second) return "檔案裡有同名的人，請確認是不是重複";
  if (utf8_chars(row.phone) > 30) return "電話太長";
  const MemberPlan* plan = nullptr;
  // The file gives the plan's name, not its id; the first active plan with exactly that name wins.
  for (const auto& p : settings.plans)
    if (p.active && p.name == row.plan) {
      plan = &p;
      break;
    }
  if (plan == nullptr) return fmt::format("找不到方案「{}」（要和會員設定裡啟用中的方案名稱一樣）", row.plan);
  // Also confirms that the plan's group exists, so that problem shows up in the row's check and
  // not at issue time.
  auto resolved = resolve_plan(conn, settings, plan->id);
  if (!resolved) return resolved.error().message;
  NaiveDate start = now.date;
  if (!row.start.empty()) {
    auto d = parse_date_with(slashes_to_dashes(row.start), "%Y-%m-%d");
    if (!d) return "開始日格式要 YYYY-MM-DD";
    if (*d < now.date) return "開始日不能早於今天";
    start = *d;
  }
  // An empty cell becomes today's date, and other accepted forms are rewritten in one format, even
  // if a later check refuses the row.
  row.start = date_text(start);
  // Hour terms count from the later of now and the start day's midnight.
  NaiveDateTime from = now;
  if (start > now.date) from = NaiveDateTime{start, {}};
  const std::string cell = slashes_to_dashes(row.until);
  // A placeholder, since Result needs a value; each branch below that goes on replaces it.
  Result<PassEnd> end = fail("");
  // The cell's form picks the rule: empty uses the plan's own length, "3h" passes "3" as hours,
  // "2026/12/01 21:30" becomes dashes and is a moment, and a bare date is a day. The colon test
  // must precede the date parse, which accepts a day alone.
  if (cell.empty()) {
    end = compute_pass_end("plan", plan->days, plan->hours, start, from, "", "", std::nullopt);
  } else if (cell.ends_with('h') || cell.ends_with('H')) {
    end = compute_pass_end("hours", plan->days, plan->hours, start, from, cell.substr(0, cell.size() - 1), "",
                           std::nullopt);
  } else if (cell.find(':') != std::string::npos) {
    end = compute_pass_end("until", plan->days, plan->hours, start, from, "", cell, std::nullopt);
  } else {
    auto d = parse_date_with(cell, "%Y-%m-%d");
    if (!d) return "到期欄要填日期、日期＋時刻（2026-12-01 21:30）或小時（3h）";
    // No time of day: write_valid_until then stores NULL, and the automatic revoke does not select
    // the member.
    end = PassEnd{*d, std::nullopt};
  }
  if (!end) return end.error().message;
  if (end->day < start) return "到期日不能早於開始日";
  row.until = pass_end_text(*end);
  row.issue = MemberIssue{row.name, row.phone, *resolved, start, *end};
  return std::nullopt;
}

}  // namespace

Result<ResolvedPlan> resolve_plan(db::Connection& conn, const MemberSettings& settings, std::string_view plan_id) {
  const MemberPlan* p = find_plan(settings, plan_id);
  if (!p || !p->active) return fail("找不到這個方案，或方案已停用");
  ResolvedPlan r{*p, p->group_id};
  // Group id 0 in a plan stands for the all-doors group, whose real id is looked up on each call.
  if (r.group_id == 0) {
    VEKO_TRY_ASSIGN(const auto all, roveva::all_group_id(conn));
    if (!all) return fail("找不到全部門的門組");
    r.group_id = *all;
  } else {
    // The stored settings stay in force after a group is deleted; only this plan is refused.
    VEKO_TRY_ASSIGN(const std::int64_t exists, conn.query_value<std::int64_t>(
                                                   "SELECT EXISTS(SELECT 1 FROM roveva_groups WHERE id=?1)", r.group_id));
    if (exists == 0) return fail(fmt::format("「{}」的門組已不存在，請重選", p->name));
  }
  return r;
}

Result<void> write_plan_profile(db::Connection& conn, std::uint32_t user_no, const MemberPlan& plan) {
  // The update branch touches only the plan and issue time, so an existing valid_until survives.
  // SQLite's 'now' is UTC, hence the eight hours for local time.
  VEKO_TRY(conn.execute("INSERT INTO member_profiles(user_no,plan_id,plan_name) VALUES(?1,?2,?3) ON CONFLICT(user_no) "
                        "DO UPDATE SET plan_id=excluded.plan_id,plan_name=excluded.plan_name,"
                        "issued_at=datetime('now','+8 hours')",
                        static_cast<std::int64_t>(user_no), plan.id, plan.name));
  return {};
}

// An end without a time of day stores NULL, replacing any earlier time. Clearing auto_revoked_at
// lets a renewed pass be revoked again when it ends.
Result<void> write_valid_until(db::Connection& conn, std::uint32_t user_no, const PassEnd& end) {
  std::optional<std::string> text;
  if (end.until) text = render_to_string(renderable(*end.until), "%Y-%m-%d %H:%M:%S");
  VEKO_TRY(conn.execute("INSERT INTO member_profiles(user_no,valid_until) VALUES(?1,?2) ON CONFLICT(user_no) DO "
                        "UPDATE SET valid_until=excluded.valid_until,auto_revoked_at=NULL",
                        static_cast<std::int64_t>(user_no), text));
  return {};
}

// Finds the longest prefix of whole characters that fits 16 bytes in Big5 by dropping one
// character at a time. Ten Chinese characters take 20 bytes, so eight remain; an empty name gives
// an empty alias.
std::string member_alias(std::string_view name) {
  for (std::size_t n = utf8_chars(name); n > 0; --n) {
    std::string prefix = utf8_prefix(name, n);
    if (protocol::encode_big5(prefix).size() <= 16) return prefix;
  }
  return {};
}

// Opens no transaction in its own body. The caller must hold one if a failure halfway is to undo
// the person already saved.
Result<std::uint32_t> issue_member_in(db::Connection& conn, const MemberIssue& issue, std::int64_t actor_id,
                                      std::string_view actor_name) {
  VEKO_TRY_ASSIGN(const std::uint32_t card, allocate_qr_card_number(conn));
  // The form carries only the day of the end; an exact time is stored by write_valid_until below.
  people::FormMap form{
      {"name", issue.name},
      {"alias", member_alias(issue.name)},
      {"card", protocol::card_site_code_text(card)},
      {"employment_status", "active"},
      {"employment_start", date_text(issue.start)},
      {"person_kind", "member"},
      {"roveva_mode", "1"},
      {"group_id", std::to_string(issue.plan.group_id)},
      {"zone", std::to_string(issue.plan.plan.zone)},
      {"zone2", "0"},
      {"expire_enable", "1"},
      {"expire_until", date_text(issue.end.day)},
      {"fp_card_omit", "1"},
      {"card_fp_omit", "1"},
      {"antipassback", "0"},
  };
  // Without a phone number, both the phone and the profile field stay out of the form.
  if (!issue.phone.empty()) {
    // Inserted, not assigned: GCC 12 release builds warn of an overlap in the assignment.
    form.emplace("phone", issue.phone);
    form.emplace("profile", "1");
  }
  auto saved = people::save_person_in(conn, form, actor_name);
  if (!saved) return fail(saved.error().message.empty() ? "未儲存" : saved.error().message);
  // Checked before the cast, which would turn a negative number into a large valid-looking one.
  if (saved->user_no <= 0) return fail("儲存結果沒有會員編號");
  const auto user_no = static_cast<std::uint32_t>(saved->user_no);
  VEKO_TRY(write_plan_profile(conn, user_no, issue.plan.plan));
  VEKO_TRY(auth::write_audit(conn, actor_id, "member_issue", fmt::format("user_no={}", user_no),
                             fmt::format("{} until {}", issue.plan.plan.id, date_text(issue.end.day))));
  VEKO_TRY(write_valid_until(conn, user_no, issue.end));
  return user_no;
}

// A bad row does not fail the call: it is returned with its error text. Only more than 500 rows or
// no rows at all refuse the whole text.
Result<std::vector<BatchRow>> read_member_batch(db::Connection& conn, std::string_view text,
                                                const NaiveDateTime& now) {
  const MemberSettings settings = load_member_settings(conn);
  std::vector<BatchRow> rows;
  std::set<std::string> names;
  std::size_t line_no = 0;
  std::size_t at = 0;
  // `<=` allows a last, empty line after a final newline; it is skipped below. Once the end is
  // reached, `at` becomes size + 1 and the loop stops.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line(text.substr(at, end - at));
    at = end + 1;
    // Counted before blank lines are skipped, so row.line matches the line number in the user's
    // file.
    ++line_no;
    if (line.empty()) continue;
    if (line_no == 1 && line.starts_with("姓名")) continue;
    // Tested before the row is added: 500 rows pass, and the next one refuses the file.
    if (rows.size() == kMaxBatchRows) return fail("一次最多 500 位；請分批");
    const auto cells = split_cells(line);
    // Short lines are allowed: a missing cell reads as empty, so start and end may simply be left
    // off.
    auto cell = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string(); };
    BatchRow row;
    row.line = line_no;
    row.name = cell(0);
    row.phone = cell(1);
    row.plan = cell(2);
    row.start = cell(3);
    row.until = cell(4);
    if (auto problem = check_row(conn, settings, row, names, now)) row.error = *problem;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return fail("沒有讀到任何資料列");
  return rows;
}

}  // namespace veko::members
