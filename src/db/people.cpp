/*
 * Serves the people list as JSON and holds the writes and checks on single persons. list_people
 * fills temp.people_list_sync, counts the matches, then reads one page and renders it row by row.
 * Its queries share kFrom and kWhere, so count and page agree on who matches, and the temp table
 * must exist before they are prepared. insert_user calls create_person_identity first, so a number
 * still waiting to be cleared is refused before users changes.
 */
#include "db/people.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "db/people_services.h"

namespace veko::db {
namespace {

constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// The retired_at test belongs in the ON clause: in kWhere it would drop a person whose identities
// are all retired.
constexpr std::string_view kFrom =
    "FROM users u LEFT JOIN user_roveva a ON a.user_no=u.user_no LEFT JOIN person_identity pi ON "
    "pi.user_no=u.user_no AND pi.retired_at IS NULL LEFT JOIN hr_person_assignments pa ON "
    "pa.person_id=pi.id "
    "LEFT JOIN hr_departments hd ON hd.id=pa.department_id LEFT JOIN hr_positions hp ON "
    "hp.id=pa.position_id "
    "LEFT JOIN roveva_groups pg ON pg.id=a.group_id LEFT JOIN temp.people_list_sync ps ON "
    "ps.user_no=u.user_no";

// Each filter has a value that turns it off: '' for search and departments, 'all' for status and
// access, 0 for the bounds. A ten-digit search is also compared as a number, so 0001234567 finds
// card_tag 1234567. The added commas keep department 1 from matching the list 12,3. A person
// without a department counts as department 0.
constexpr std::string_view kWhere =
    "WHERE (?1='' OR CAST(u.user_no AS TEXT) LIKE ?2 OR COALESCE(u.name,'') LIKE ?2 COLLATE NOCASE "
    "OR "
    "COALESCE(u.alias,'') LIKE ?2 COLLATE NOCASE OR COALESCE(u.emp_id,'') LIKE ?2 COLLATE NOCASE "
    "OR "
    "COALESCE(u.card_display,'') LIKE ?2 COLLATE NOCASE OR (length(?1)=10 AND ?1 NOT GLOB "
    "'*[^0-9]*' AND "
    "u.card_tag=CAST(?1 AS INTEGER)) OR COALESCE(hd.name,'') LIKE ?2 COLLATE NOCASE) AND (?3='all' "
    "OR "
    "u.employment_status=?3) AND (?4='all' OR (?4='unset' AND a.mode IS NULL) OR (?4='blocked' AND "
    "a.mode=0) "
    "OR (?4='allowed' AND a.mode>0) OR (?4='unsynced' AND ps.rank IS NOT NULL)) AND (?5=0 OR "
    "u.user_no>=?5) "
    "AND (?6=0 OR u.user_no<=?6) AND (?7='' OR instr(','||?7||',', "
    "','||COALESCE(pa.department_id,0)||',')>0) "
    "AND NOT EXISTS (SELECT 1 FROM pending_user_deletes pd WHERE pd.user_no=u.user_no)";

// Ranks 1 and 2 come from people_list_sync, so a pending device write outranks an employment
// status; 9 means no reminder.
constexpr std::string_view kStatusRank =
    "CASE u.employment_status WHEN 'leave_pending' THEN 3 WHEN 'inactive' THEN 4 ELSE 9 END";

const std::string& count_sql() {
  static std::once_flag once;
  static std::string sql;
  std::call_once(once, [] { sql = fmt::format("SELECT COUNT(*) {} {}", kFrom, kWhere); });
  return sql;
}

// The result is pasted into the SQL, so an unknown key becomes u.user_no instead of passing
// through. The people_ collations are not built into SQLite and must be registered on the
// connection.
std::string_view order_expression(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kSorts[] = {
      {"name", "u.name COLLATE people_strokes"},
      {"department", "hd.name COLLATE people_strokes"},
      {"title", "hp.name COLLATE people_strokes"},
      {"alias", "u.alias COLLATE people_strokes"},
      {"group", "pg.name COLLATE people_strokes"},
      {"emp_id", "u.emp_id COLLATE people_natural"},
      {"card", "u.card_tag"},
      {"roveva", "CASE WHEN a.mode=0 THEN 1 WHEN a.mode IS NULL THEN 2 ELSE 3 END"},
      {"reminder", "reminder_rank"},
      {"start", "u.employment_start"},
      {"lift", "u.lift_floors"},
  };
  for (const auto& [k, expr] : kSorts)
    if (k == key) return expr;
  return "u.user_no";
}

// The leading (reminder_rank=9) keeps persons without a reminder last in both directions: ranks 1,
// 9, 4 sorted descending give 4, 1, 9. The closing u.user_no settles ties, so equal keys do not
// shift persons between pages.
std::string order_by(const PeopleQuery& q) {
  return fmt::format("{}{} {}, u.user_no ASC", q.sort == "reminder" ? "(reminder_rank=9), " : "",
                     order_expression(q.sort), q.descending ? "DESC" : "ASC");
}

std::string opt_int(const Statement& r, int col) {
  return r.is_null(col) ? "null" : std::to_string(r.int64(col));
}

// Columns are read by position, so this order must follow the final SELECT in list_people. With
// show_pin off, the PIN is written as null and has_pin alone tells whether it is nonzero.
std::string people_row_json(const Statement& r, bool show_pin) {
  const std::int64_t pin = r.int64(5);
  return fmt::format(
      R"({{"user_no":{},"card":"{}","emp_id":"{}","name":"{}","alias":"{}","pin":{},"has_pin":{},)"
      R"("roveva_mode":{},"zone":{},"group_id":{},"zone2":{},"patrol":{},"fp_card_omit":{},"card_fp_omit":{},)"
      R"("expire_enable":{},"guest":{},"pwd_change":{},"antipassback":{},"expire_y":{},"expire_m":{},"expire_d":{},)"
      R"("employment_status":"{}","employment_end":"{}","employment_start":"{}","department":"{}","position":"{}",)"
      R"("department_id":{},"reminder":{},"group_name":"{}","lift_floors":"{}","person_kind":"{}"}})",
      r.int64(0), escape_quoted_text(r.text(1)), escape_quoted_text(r.text(2)),
      escape_quoted_text(r.text(3)), escape_quoted_text(r.text(4)),
      show_pin ? std::to_string(pin) : "null", pin != 0, opt_int(r, 6), opt_int(r, 7),
      opt_int(r, 8), r.int64(9), r.int64(10), r.int64(11), r.int64(12), r.int64(13), r.int64(14),
      r.int64(15), r.int64(16), r.int64(17), r.int64(18), r.int64(19),
      escape_quoted_text(r.text(20)), escape_quoted_text(r.text(21)),
      escape_quoted_text(r.text(22)), escape_quoted_text(r.text(23)),
      escape_quoted_text(r.text(24)), r.int64(25), r.int64(26), escape_quoted_text(r.text(27)),
      escape_quoted_text(r.text(28)), escape_quoted_text(r.text(29)));
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The argument order is the numbering in kWhere, from search as ?1 to depts as ?7; the page
// queries add limit and offset as ?8 and ?9.
template <class... A>
void bind_filters(Statement& st, const PeopleQuery& q, const std::string& search,
                  const std::string& depts, const A&... paging) {
  st.bind_all(search, fmt::format("%{}%", search), q.status, q.access, q.user_no_from, q.user_no_to,
              depts, paging...);
}

}  // namespace

Result<void> fill_people_list_sync(Connection& conn, bool compute,
                                   const std::optional<std::vector<std::int64_t>>& user_nos) {
  // Made even when no ranks are wanted, because kFrom joins it. The DELETE clears ranks left by an
  // earlier list on this connection.
  VEKO_TRY(conn.exec_script(
      "CREATE TEMP TABLE IF NOT EXISTS people_list_sync(user_no INTEGER PRIMARY KEY, "
      "rank INTEGER NOT NULL); DELETE FROM temp.people_list_sync"));
  if (!compute) return {};
  VEKO_TRY_ASSIGN(auto states, latest_upload_attempts(conn, user_nos));
  for (const auto& [user_no, person] : states) {
    int rank = 0;
    // One controller in state 2 outweighs the rest: states 1, 0, 2 give rank 2, then 1.
    for (const auto& d : person.controllers) {
      if (d.state == 2)
        rank = 1;
      else if (d.state == 1 && rank == 0)
        rank = 2;
    }
    // Persons in sync get no row, since the unsynced filter tests only whether a rank is present.
    if (rank != 0)
      VEKO_TRY(conn.execute("INSERT INTO temp.people_list_sync VALUES (?1, ?2)", user_no, rank));
  }
  return {};
}

Result<std::string> list_people(Connection& conn, const PeopleQuery& q) {
  std::int64_t page = 1, per_page = kUnbounded;
  if (q.paging) {
    page = std::max<std::int64_t>(1, q.paging->first);
    per_page = std::clamp<std::int64_t>(q.paging->second, 1, 100);
  }
  // Dividing first avoids overflow in the product. Page 3 at 50 per page gives 100; a page too
  // large to multiply gets the largest offset.
  const std::int64_t offset =
      (page - 1) > kUnbounded / per_page ? kUnbounded : (page - 1) * per_page;
  const std::string search = trim(q.search);
  const std::string depts = !q.department_ids.empty() ? q.department_ids
                            : q.department_id != 0    ? std::to_string(q.department_id)
                                                      : std::string();
  // Everyone's rank is needed only when ranks decide who is on the page, by filter or by sort.
  const bool all_ranks = q.access == "unsynced" || (q.reminders && q.sort == "reminder");
  VEKO_TRY(fill_people_list_sync(conn, all_ranks, std::nullopt));
  const std::string order = order_by(q);
  // MIN with two arguments is SQLite's scalar function: sync rank 2 on an inactive person (4)
  // gives 2.
  const std::string rank_expr = q.reminders
                                    ? fmt::format("MIN(COALESCE(ps.rank, 9), {})", kStatusRank)
                                    : std::string(kStatusRank);

  std::int64_t total = 0;
  {
    VEKO_TRY_ASSIGN(auto count_st, conn.prepare(count_sql()));
    bind_filters(count_st, q, search, depts);
    VEKO_TRY_ASSIGN(bool has_count, count_st.step());
    if (has_count) total = count_st.int64(0);
  }

  // Neither filter nor sort reads the ranks here, so the page is chosen first and ranks are
  // computed for its persons alone. A sort by reminder_rank, which this query does not select,
  // sets all_ranks and skips this step.
  if (q.reminders && !all_ranks) {
    VEKO_TRY_ASSIGN(
        auto st, conn.prepare(fmt::format("SELECT u.user_no {} {} ORDER BY {} LIMIT ?8 OFFSET ?9",
                                          kFrom, kWhere, order)));
    bind_filters(st, q, search, depts, per_page, offset);
    std::vector<std::int64_t> shown;
    VEKO_TRY(st.each_row([&](Statement& r) { shown.push_back(r.int64(0)); }));
    // The numbers are collected before this call empties the joined table. An empty page passes an
    // empty list, not none, which would mean everyone.
    VEKO_TRY(fill_people_list_sync(conn, true, shown));
  }

  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(fmt::format(
          "SELECT u.user_no,COALESCE(u.card_display,''),COALESCE(u.emp_id,''),COALESCE(u.name,''),"
          "COALESCE(u.alias,''),COALESCE(u.pin,0),a.mode,a.zone,a.group_id,COALESCE(a.zone2,0),"
          "COALESCE(a.patrol,0),"
          "COALESCE(a.fp_card_omit,0),COALESCE(a.card_fp_omit,0),COALESCE(a.expire_enable,0),"
          "COALESCE(a.guest,0),"
          "COALESCE(a.pwd_change,0),COALESCE(a.antipassback,0),COALESCE(a.expire_y,0),COALESCE(a."
          "expire_m,0),"
          "COALESCE(a.expire_d,0),u.employment_status,COALESCE(u.employment_end,''),COALESCE(u."
          "employment_start,''),"
          "COALESCE(hd.name,''),COALESCE(hp.name,''),COALESCE(pa.department_id,0), {} AS "
          "reminder_rank, "
          "COALESCE(pg.name,''), COALESCE(u.lift_floors,''),u.person_kind {} {} ORDER BY {} LIMIT "
          "?8 OFFSET ?9",
          rank_expr, kFrom, kWhere, order)));
  bind_filters(st, q, search, depts, per_page, offset);
  std::string users;
  VEKO_TRY(st.each_row([&](Statement& r) {
    if (!users.empty()) users += ',';
    users += people_row_json(r, q.show_pin);
  }));
  // Rounds up: 101 persons at 50 per page give (101+49)/50 = 3. Without paging, adding kUnbounded
  // could overflow, so the sum is avoided.
  const std::int64_t pages = q.paging ? (total + per_page - 1) / per_page : (total > 0 ? 1 : 0);
  return fmt::format(R"({{"ok":true,"total":{},"page":{},"pages":{},"users":[{}]}})", total, page,
                     pages, users);
}

std::string escape_quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the 0x20 test
    // below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  return out;
}

Result<void> create_person_identity(Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(
      bool waiting,
      conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM pending_clear WHERE user_no=?1 AND state!='verified')",
          user_no));
  if (waiting) return fail("用戶位置仍有設備待清除，不能重用");
  // Retired identities do not block the insert, so a reused number gets a new id, while a repeated
  // call keeps the active one. created_at is UTC; the backfill in person_link.cpp adds 8 hours
  // before comparing.
  VEKO_TRY(conn.execute(
      "INSERT INTO person_identity(user_no,created_at) SELECT ?1,datetime('now') WHERE NOT "
      "EXISTS(SELECT 1 FROM person_identity WHERE user_no=?1 AND retired_at IS NULL)",
      user_no));
  return {};
}

Result<void> insert_user(Connection& conn, std::uint32_t user_no, std::int64_t card_tag,
                         std::string_view card_display, std::string_view emp_id,
                         std::string_view name, std::string_view alias, std::uint16_t pin,
                         std::uint8_t dept1, std::uint8_t dept2) {
  VEKO_TRY(create_person_identity(conn, user_no));
  VEKO_TRY(conn.execute(
      "INSERT INTO users (user_no, card_tag, card_display, emp_id, name, alias, pin, dept1, dept2, "
      "updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now','+8 hours'))\n"
      "ON CONFLICT(user_no) DO UPDATE SET\n"
      "card_tag=?2, card_display=?3, emp_id=?4, name=?5, alias=?6, pin=?7, dept1=?8, dept2=?9,\n"
      "updated_at=datetime('now','+8 hours')",
      static_cast<std::int64_t>(user_no), card_tag, card_display, emp_id, name, alias,
      static_cast<std::int64_t>(pin), static_cast<std::int64_t>(dept1),
      static_cast<std::int64_t>(dept2)));
  return {};
}

Result<std::int64_t> active_person_id(Connection& conn, std::int64_t user_no) {
  return conn.query_value<std::int64_t>(
      "SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL", user_no);
}

Result<std::optional<PinOwner>> find_pin_owner(Connection& conn, std::uint16_t pin,
                                               std::int64_t asking_user_no) {
  // 0 stands for no PIN, so it cannot clash.
  if (pin == 0) return std::optional<PinOwner>{};
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT user_no,COALESCE(name,'') FROM users WHERE pin=?1 AND user_no<>?2 "
                   "ORDER BY user_no LIMIT 1"));
  st.bind_all(static_cast<std::int64_t>(pin), asking_user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<PinOwner>{};
  return std::optional<PinOwner>(PinOwner{st.int64(0), st.text(1)});
}

Result<void> check_user_delete_allowed(Connection& conn, std::int64_t user_no) {
  static constexpr std::pair<std::string_view, std::string_view> kPayrollTables[] = {
      {"payroll_profiles", "薪資設定"},
      {"payroll_items", "薪資項目"},
      {"payroll_month_overrides", "薪資當月例外"}};
  for (const auto& [table, label] : kPayrollTables) {
    // Querying a missing table would fail, so absent ones are passed over.
    VEKO_TRY_ASSIGN(
        bool exists,
        conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table));
    if (!exists) continue;
    // A table name cannot be bound, so it is formatted in from the fixed list above. The first
    // table in use decides the message.
    VEKO_TRY_ASSIGN(
        bool used,
        conn.query_value<bool>(
            fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE user_no=?1)", table), user_no));
    if (used)
      return fail(fmt::format(
          "#{} 有{}，刪除會讓薪資歷史對不上；請改把在職狀態設為「離職」（不會再出現在排班與試算）",
          user_no, label));
  }
  return {};
}

}  // namespace veko::db
