/*
 * Builds the SQL for a combined log of controller events and door commands, runs it by one of two
 * paths and turns the result into rows and JSON. roveva_log_json counts first, clamps the page
 * number, then asks query_roveva_log for the rows. That picks fast_page, which walks row
 * identities and reads each row by id, or the general path, which filters, numbers and sorts the
 * union in one statement. Both paths deliver the same column order, which read_row takes by
 * position, so the SELECT lists and read_row have to change together. Filter parameters are shared
 * by number between roveva_log_cte, kFilter and bind_params.
 */
#include "event/roveva_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "event/roveva_log_walk.h"
#include "protocol/card.h"
#include "server/card_format_setting.h"

namespace veko::event {
namespace {

// These names have to match the results of kKindExpr, because the exclude list is reduced to them
// and then compared with the kind column.
constexpr std::string_view kKinds[] = {"pass", "remote", "device", "system"};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Blank input stays empty instead of becoming "%%", since kFilter reads '' as "filter off".
std::string like_pattern(std::string_view s) {
  const std::string t = trim(s);
  return t.empty() ? std::string() : "%" + t + "%";
}

// Reduces a typed number list to what the instr() tests in kFilter can match: "12, 34" becomes
// "12,34", without the space that would hide 34.
std::string digits_and_commas(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= '0' && c <= '9') || c == ',') out.push_back(c);
  return out;
}

// Splits at commas, trims each item and keeps the known kinds: "pass, foo,device" gives
// "pass,device". A list with no known name gives "", which counts as no exclusion both in kFilter
// and in filters_trivial.
std::string known_kinds(std::string_view exclude) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const auto comma = exclude.find(',', start);
    const std::string item = trim(exclude.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (std::find(std::begin(kKinds), std::end(kKinds), item) != std::end(kKinds))
      kept.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fmt::format("{}", fmt::join(kept, ","));
}

// A blank origin means both sources. An unknown word is passed on unchanged and matches no row,
// since kFilter compares it with 'card' and 'system'.
std::string origin_of(const RovevaLogFilter& f) {
  const std::string o = trim(f.origin);
  return o.empty() ? "all" : o;
}

// Any value other than exactly "desc", including a blank one, sorts ascending.
bool descending(const RovevaLogFilter& f) {
  return trim(f.sort) == "desc";
}

// The columns are addressed as ev.*, so this works only in a SELECT whose source is named ev. The
// first matching arm wins: a door command carries func_code -1 and would land in 'system' through
// the last test if its origin were not checked first.
const std::string kKindExpr =
    "CASE WHEN ev.origin='system' OR ev.func_code IN (12,13) THEN 'remote'\n"
    " WHEN ev.func_code IN (0,1,2,3,4,5,6,7,8,10,11,16,23,28,39,40,56,59) THEN 'pass'\n"
    " WHEN ev.func_code IN (33,34) OR ev.func_code<0 THEN 'system' ELSE 'device' END";

// Produces the controller half of the union. It ends right after the FROM clause so that callers
// can append their own WHERE.
std::string event_branch() {
  const std::string pno = person_no_expr("e");
  // True for rows that must not show a person: codes 0 and 3 unless the stored reason is
  // 'no_door', code 16, and the person numbers 0 and 65535. With a NULL func_code and an ordinary
  // number the test yields NULL, which CASE treats as not true, so the person stays visible.
  const std::string anon = fmt::format(
      "((e.func_code IN (0,3) AND COALESCE(e.deny_reason_snapshot,'')<>'no_door') OR "
      "e.func_code=16 OR ({}) IN (0,65535))",
      pno);
  // Wraps one identity column so that anonymous rows give the blank value. A new column that
  // identifies a person has to go through here too, or it would show on rows where the name is
  // hidden.
  auto id_col = [&](std::string_view blank, std::string_view value, std::string_view name) {
    return fmt::format("CASE WHEN {} THEN {} ELSE {} END {}", anon, blank, value, name);
  };
  // UNION ALL pairs columns by position and takes the names from this first SELECT, so the order
  // must equal that of kCommandBranch. The 'no_door' text begins with '拒絕｜' because the deny
  // filter looks for that prefix. A missing func_code becomes -1, which kKindExpr files under
  // 'system'.
  return fmt::format(
      "SELECT COALESCE(e.created_at,e.event_time,'') recorded,e.event_time time,COALESCE(e.node,0) "
      "node,{},"
      "CASE WHEN e.card_tag IS NULL OR e.card_tag IN (0,4294967295) THEN '—' ELSE "
      "COALESCE(NULLIF(e.card_display,''),'—') END card,"
      "{},"
      "CASE WHEN e.deny_reason_snapshot='no_door' THEN '拒絕｜沒有此門權限（卡機回報卡片無效）' "
      "WHEN COALESCE(e.event_name,'')<>'' THEN e.event_name WHEN e.func_code=56 THEN '讀卡' "
      "WHEN e.func_code=59 THEN '拒絕' ELSE '其他事件' END event,"
      "COALESCE(e.source_device,'') source_device,"
      "COALESCE(NULLIF(e.device_name_snapshot,''),'已刪除的卡機 #'||COALESCE(e.node,0)) "
      "device_name,"
      "CASE WHEN e.source_device IS NULL THEN 0 ELSE 1 END source_known,COALESCE(e.func_code,-1) "
      "func_code,"
      "e.card_tag raw_card_tag,'card' origin,e.id id,COALESCE(e.area_snapshot,'') area,"
      "COALESCE(e.device_direction_snapshot,'') direction,COALESCE(e.door_name_snapshot,'') "
      "door_name,"
      "{},{},{},{},{},COALESCE(e.deny_reason_snapshot,'') reason FROM roveva_events e",
      id_col("0", pno, "user_no"), id_col("''", "COALESCE(e.name_snapshot,'')", "name"),
      id_col("''", "COALESCE(e.alias_snapshot,'')", "alias"),
      id_col("''", "COALESCE(e.emp_id_snapshot,'')", "emp_id"),
      id_col("''", "COALESCE(e.dept_name_snapshot,'')", "dept"),
      id_col("0", "COALESCE(e.dept_id_snapshot,0)", "dept_id"),
      id_col("''", "COALESCE(e.title_snapshot,'')", "title"));
}

// The door-command half, with the same columns in the same order as event_branch. Commands have no
// card and no function code, so '—', -1 and NULL fill those places. The name falls back to the
// acting administrator when no person was stored.
const std::string kCommandBranch =
    "SELECT c.created_at recorded,c.created_at time,COALESCE(c.device_node_snapshot,c.node) node,"
    "COALESCE(c.user_no,0) user_no,'—' card,"
    "CASE WHEN COALESCE(c.name_snapshot,'')<>'' THEN c.name_snapshot "
    "WHEN COALESCE(c.actor_name,'')<>'' THEN c.actor_name||'（管理者）' ELSE '' END name,"
    "'本系統｜'||CASE WHEN c.key_id IS NOT NULL THEN '手機開門' ELSE '遠端開門' "
    "END||'（'||c.door||'）'||"
    "CASE c.state WHEN 'confirmed' THEN '卡機已回覆' WHEN 'sent_unconfirmed' THEN "
    "'已送出，卡機未回覆確認' "
    "WHEN 'failed' THEN '失敗或結果不明' ELSE '結果不明' END event,"
    "c.device_key source_device,"
    "COALESCE(NULLIF(c.device_name_snapshot,''),'已刪除的卡機 "
    "#'||COALESCE(c.device_node_snapshot,c.node)) device_name,"
    "1 source_known,-1 func_code,NULL raw_card_tag,'system' origin,c.id "
    "id,COALESCE(c.area_snapshot,'') area,"
    "COALESCE(c.direction_snapshot,'') direction,COALESCE(c.door_name_snapshot,'') door_name,"
    "'' alias,c.emp_id_snapshot emp_id,c.dept_snapshot dept,c.dept_id_snapshot dept_id,'' title,'' "
    "reason "
    "FROM door_commands c";

// Built on the first call and then shared; C++ guarantees that this initialisation runs once even
// if threads arrive together.
const std::string& event_branch_sql() {
  static const std::string s = event_branch();
  return s;
}

// Conditions over the CTE x. Each parameter has an "off" value ('', 0 or 'all') that makes its own
// test true, so one fixed text serves any mix of filters. Lists are matched with commas on both
// sides: ",12,34," contains ",12," but not ",1,". Once a number bound is set, user_no>0 is also
// required, because an upper bound of 50 alone would let rows without a person (0) through. The
// last test refers to x.origin and x.id, so the source must keep the name x.
const std::string kFilter =
    "(?1='' OR substr(time,1,10)>=?1) AND (?2='' OR substr(time,1,10)<=?2)\n"
    "AND (?3='' OR source_device=?3)\n"
    "AND (?4='' OR name LIKE ?4 OR alias LIKE ?4 OR emp_id LIKE ?4 OR dept LIKE ?4 OR title LIKE "
    "?4 OR card LIKE ?4 OR "
    "replace(card,':','') LIKE ?4\n"
    "OR event LIKE ?4 OR door_name LIKE ?4 OR area LIKE ?4 OR device_name LIKE ?4 OR source_device "
    "LIKE ?4)\n"
    "AND (?5='all' OR origin=?5) AND (?6=0 OR user_no=?6) AND (?7='' OR area=?7)\n"
    "AND (?8='all' OR (?8='allow' AND event LIKE '允許｜%') OR (?8='deny' AND event LIKE "
    "'拒絕｜%'))\n"
    "AND (?9='' OR instr(','||?9||',',','||source_device||',')>0)\n"
    "AND (?10=0 OR dept_id=?10) AND (?11='' OR direction=?11)\n"
    "AND (?12='' OR instr(','||?12||',',','||kind||',')=0)\n"
    "AND (?13='' OR card LIKE ?13 OR replace(card,':','') LIKE ?13)\n"
    "AND (?14='' OR instr(','||?14||',',','||user_no||',')>0) AND (?15=0 OR user_no>=?15) AND "
    "(?16=0 OR user_no<=?16) "
    "AND ((?15=0 AND ?16=0) OR user_no>0)\n"
    "AND (?17='' OR (user_no>0 AND instr(','||?17||',',','||dept_id||',')>0))\n"
    "AND (?18=0 OR EXISTS(SELECT 1 FROM event_snapshots s WHERE s.event_origin=x.origin AND "
    "s.event_id=x.id))";

// Returns the WITH clause that defines ev (the union) and x (ev plus kind), left open so that
// callers can add further CTEs. The dates are applied here inside each branch, on the stored
// columns, and again in kFilter on the first ten characters of the time.
std::string roveva_log_cte(const RovevaLogFilter& f) {
  const std::string origin = origin_of(f);
  std::vector<std::string> ev, cmd;
  // The constant condition 0 empties the unwanted branch while the union keeps its shape and
  // column names.
  if (origin == "system") ev.push_back("0");
  if (origin == "card") cmd.push_back("0");
  if (!trim(f.from).empty()) {
    ev.push_back("e.event_time>=?1");
    cmd.push_back("c.created_at>=?1");
  }
  if (!trim(f.to).empty()) {
    // A time that continues the end date with a space or 'T' sorts below that date followed by
    // '~', so the whole last day is included. A plain <=?2 would drop all times on that day.
    ev.push_back("e.event_time<=?2||'~'");
    cmd.push_back("c.created_at<=?2||'~'");
  }
  return "WITH ev AS (\n" + event_branch_sql() + sql_where(ev) + "\nUNION ALL\n" + kCommandBranch +
         sql_where(cmd) + "\n), x AS (SELECT ev.*," + kKindExpr + " kind FROM ev)";
}

// Returns the ORDER BY terms with p before each column. The filter's words merely select among
// fixed texts and never enter the SQL. Unknown or blank orders sort by seq, which also breaks ties
// so that paging stays stable.
std::string roveva_log_order(const RovevaLogFilter& f, std::string_view p) {
  const std::string order = trim(f.order);
  const char* d = descending(f) ? "DESC" : "ASC";
  if (order == "date" || order == "time") return fmt::format("{0}time {1},{0}seq {1}", p, d);
  // The leading ='' test is ascending in both directions, which keeps rows without a value at the
  // end; name and user_no do the same. A row without a door name sorts by its device name.
  if (order == "door")
    return fmt::format(
        "(COALESCE(NULLIF({0}door_name,''),{0}device_name)='') ASC,"
        "COALESCE(NULLIF({0}door_name,''),{0}device_name) COLLATE NOCASE {1},{0}seq ASC",
        p, d);
  if (order == "name")
    return fmt::format("({0}name='') ASC,{0}name COLLATE NOCASE {1},{0}seq ASC", p, d);
  if (order == "user_no") return fmt::format("({0}user_no=0) ASC,{0}user_no {1},{0}seq ASC", p, d);
  return fmt::format("{}seq {}", p, d);
}

// The card text searched for: the canonical form of a ten-digit ABA number when
// the installation uses them, else the text as typed.
std::string card_search(db::Connection& conn, const RovevaLogFilter& f) {
  const std::string t = trim(f.card);
  if (t.size() == 10 &&
      std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      server::read_card_display_format(conn)) {
    // A number that fails to parse or yields no card is not an error: it falls through to a search
    // for the text as typed.
    if (auto c = protocol::parse_card_number(t, true); c && *c) return like_pattern((*c)->text);
  }
  return like_pattern(t);
}

// Binds ?1 to ?18 in the meaning kFilter gives them; ?19 and ?20 are left to the paging query. A
// direction other than in or out is bound as '' and so ignored, whereas an unknown result is bound
// as typed and matches no row.
void bind_params(db::Statement& st, db::Connection& conn, const RovevaLogFilter& f) {
  const std::string direction = trim(f.direction);
  const std::string result = trim(f.result);
  st.bind(1, trim(f.from)).bind(2, trim(f.to)).bind(3, trim(f.device)).bind(4, like_pattern(f.q));
  st.bind(5, origin_of(f))
      .bind(6, f.user_no)
      .bind(7, trim(f.area))
      .bind(8, result.empty() ? "all" : result);
  st.bind(9, trim(f.devices))
      .bind(10, f.dept_id)
      .bind(11, direction == "in" || direction == "out" ? direction : "");
  st.bind(12, known_kinds(f.exclude))
      .bind(13, card_search(conn, f))
      .bind(14, digits_and_commas(f.users));
  // Negative bounds become 0, the "off" value, in line with the <= 0 tests in filters_trivial.
  st.bind(15, std::max<std::int64_t>(f.user_from, 0))
      .bind(16, std::max<std::int64_t>(f.user_to, 0));
  st.bind(17, digits_and_commas(f.depts)).bind(18, f.has_photo ? 1 : 0);
}

LogDates dates_of(const RovevaLogFilter& f) {
  return {trim(f.from), trim(f.to)};
}

// Together with commands_branch this turns the origin into two switches: blank or "all" sets both,
// "card" just this one, "system" just the other. Other words would set both too, but
// filters_trivial keeps them off the fast path.
bool events_branch(const RovevaLogFilter& f) {
  return origin_of(f) != "system";
}
bool commands_branch(const RovevaLogFilter& f) {
  return origin_of(f) != "card";
}

// Takes the same dates and branches as fast_page, so the total it gives fits the descending
// numbers computed there. Other filters are ignored, hence the filters_trivial check before it is
// used.
Result<std::int64_t> fast_count(db::Connection& conn, const RovevaLogFilter& f) {
  return count_log_range(conn, dates_of(f), events_branch(f), commands_branch(f));
}

// The columns of RovevaLogRow in order, with the prefix p.
std::string row_columns(std::string_view p) {
  return fmt::format(
      "{0}time,{0}node,{0}user_no,{0}card,{0}name,{0}event,{0}source_device,{0}device_name,{0}"
      "source_known,"
      "{0}func_code,{0}card_owner,{0}origin,{0}id,{0}area,{0}direction,{0}door_name,{0}alias,{0}"
      "emp_id,{0}dept,"
      "{0}dept_id,{0}title,{0}kind",
      p);
}

// Reads strictly by position: the 22 columns of row_columns, then card_owner_name, reason, seq and
// orphan. A column added or moved in one of the three row queries shifts all later fields unless
// the others and this function follow. Snapshot fields keep their defaults until attach_snapshots.
RovevaLogRow read_row(const db::Statement& st) {
  RovevaLogRow r;
  int i = 0;
  r.time = st.text(i++);
  r.node = st.int64(i++);
  r.user_no = st.int64(i++);
  r.card = st.text(i++);
  r.name = st.text(i++);
  r.event = st.text(i++);
  r.source_device = st.text(i++);
  r.device_name = st.text(i++);
  r.source_known = st.int64(i++) != 0;
  r.func_code = st.opt_int64(i++);
  r.card_owner = st.int64(i++);
  r.origin = st.text(i++);
  r.id = st.int64(i++);
  r.area = st.text(i++);
  r.direction = st.text(i++);
  r.door_name = st.text(i++);
  r.alias = st.text(i++);
  r.emp_id = st.text(i++);
  r.dept = st.text(i++);
  r.dept_id = st.int64(i++);
  r.title = st.text(i++);
  r.kind = st.text(i++);
  r.card_owner_name = st.text(i++);
  r.reason = st.text(i++);
  r.seq = st.int64(i++);
  r.orphan = st.int64(i++) != 0;
  return r;
}

// Template for today's card holder, with {0} as the column prefix. If several users share a tag
// the lowest user_no is taken, which keeps the result to one owner per row; 0 means no owner. Tags
// 0 and 4294967295 count as no card.
constexpr std::string_view kOwnerExpr =
    "CASE WHEN {0}origin='card' AND {0}raw_card_tag IS NOT NULL AND {0}raw_card_tag NOT IN "
    "(0,4294967295) "
    "THEN COALESCE((SELECT MIN(u.user_no) FROM users u WHERE u.card_tag={0}raw_card_tag),0) ELSE 0 "
    "END card_owner";

// Reads one event by id (?1). The caller's row number goes in as ?2 and comes back as the seq
// column, so read_row can treat the result like a row of the general query. The LEFT JOIN keeps
// the row when the card has no owner.
const std::string& event_row_sql() {
  static const std::string s =
      "WITH ev AS (" + event_branch_sql() + " WHERE e.id=?1),\nrow_owner AS (SELECT ev.*," +
      kKindExpr + " kind," + fmt::format(fmt::runtime(kOwnerExpr), "ev.") + " FROM ev)\nSELECT " +
      row_columns("r.") +
      ",COALESCE(o.name,'') card_owner_name,r.reason,?2 seq,"
      "CASE WHEN r.user_no>0 AND NOT EXISTS(SELECT 1 FROM users p WHERE p.user_no=r.user_no) THEN "
      "1 ELSE 0 END orphan "
      "FROM row_owner r LEFT JOIN users o ON r.card_owner>0 AND o.user_no=r.card_owner";
  return s;
}

// The same for one door command. Owner and orphan are constants, matching the general query, which
// computes both just for origin 'card'.
const std::string& command_row_sql() {
  static const std::string s = "WITH ev AS (" + kCommandBranch +
                               " WHERE c.id=?1),\nrow_owner AS (SELECT ev.*," + kKindExpr +
                               " kind,0 card_owner FROM ev)\nSELECT " + row_columns("r.") +
                               ",'' card_owner_name,r.reason,?2 seq,0 orphan FROM row_owner r";
  return s;
}

// Gets the page's identities from walk_log_page, then runs one query by id for each. Requires a
// filter that passes filters_trivial; known_total, when given, must be the count for that same
// filter and database state, or the descending numbers are off.
Result<std::vector<RovevaLogRow>> fast_page(db::Connection& conn, const RovevaLogFilter& f,
                                            std::int64_t limit, std::int64_t offset,
                                            std::optional<std::int64_t> known_total) {
  const bool desc = descending(f);
  // Newest-first numbering counts down from the total.
  std::optional<std::int64_t> total = known_total;
  if (desc && !total) {
    VEKO_TRY_ASSIGN(total, fast_count(conn, f));
  }
  const LogWalk walk{.events = events_branch(f),
                     .commands = commands_branch(f),
                     .descending = desc,
                     .limit = limit,
                     .offset = offset,
                     .total = total};
  VEKO_TRY_ASSIGN(const auto page, walk_log_page(conn, dates_of(f), walk));
  std::vector<RovevaLogRow> rows;
  rows.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    // With a total of 250 and an offset of 100, the first row gets 250-100-0 = 150 when descending
    // and 100+0+1 = 101 when ascending. total is dereferenced only when descending, where it was
    // filled above.
    const auto seq = desc ? *total - offset - static_cast<std::int64_t>(i)
                          : offset + static_cast<std::int64_t>(i) + 1;
    VEKO_TRY_ASSIGN(auto st, conn.prepare(page[i].command ? command_row_sql() : event_row_sql()));
    st.bind(1, page[i].id).bind(2, seq);
    VEKO_TRY_ASSIGN(bool row, st.step());
    // The walk listed this id but the row no longer exists. The call fails as a whole, because
    // leaving the row out would put a gap in the numbering.
    if (!row) return fail("存取紀錄讀取時資料已變更，請重新整理", "not_found");
    rows.push_back(read_row(st));
  }
  return rows;
}

// Best effort: a failure leaves the rows without snapshot counts.
void attach_snapshots(db::Connection& conn, std::vector<RovevaLogRow>& rows) {
  // Events and commands are numbered by separate tables, so event 7 and command 7 can both be on a
  // page. Handling one origin at a time keeps their snapshots apart.
  for (std::string_view origin : {"card", "system"}) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows)
      if (r.origin == origin) ids.push_back(r.id);
    if (ids.empty()) continue;
    // One grouped query per origin instead of one per row. The ids are integers read from the
    // database, so they can be joined into the text. MIN(id) selects the lowest snapshot id of
    // each row; rows without snapshots do not come back and keep null and 0.
    auto st =
        conn.prepare(fmt::format("SELECT event_id, MIN(id), COUNT(*) FROM event_snapshots WHERE "
                                 "event_origin=?1 AND event_id IN ({}) GROUP BY event_id",
                                 fmt::join(ids, ",")));
    if (!st) continue;
    st->bind(1, origin);
    (void)st->each_row([&](db::Statement& row) {
      for (auto& r : rows)
        if (r.origin == origin && r.id == row.int64(0)) {
          r.snapshot_id = row.int64(1);
          r.snapshot_count = row.int64(2);
        }
    });
  }
}

}  // namespace

// Prefers the number stored with the event. Without one, codes 0 and 3 give 0 rather than the
// row's user_no, and other codes fall back to user_no. The alias is placed in the SQL as it is, so
// pass a name fixed in code.
std::string person_no_expr(std::string_view a) {
  return fmt::format(
      "COALESCE({0}.person_no_snapshot,CASE WHEN {0}.func_code IN (0,3) THEN 0 ELSE "
      "COALESCE({0}.user_no,0) END)",
      a);
}

// Newest means highest id, that is insertion order, not event time. A NULL card tag makes the
// EXISTS test false. The identity columns are returned as stored, without the blanking that
// event_branch applies.
const std::string& latest_roveva_events_sql() {
  static const std::string s =
      "SELECT event_time, COALESCE(device_node_snapshot,node), " + person_no_expr("roveva_events") +
      ", card_display, name_snapshot, func_code,source_device,\n"
      "  COALESCE(NULLIF(device_name_snapshot,''),'已刪除的卡機 #'||COALESCE(node,0)),\n"
      "  COALESCE(created_at,event_time,''),\n"
      "  EXISTS(SELECT 1 FROM users u WHERE u.card_tag=roveva_events.card_tag AND "
      "roveva_events.card_tag NOT IN "
      "(0,4294967295))\n"
      "  FROM roveva_events ORDER BY id DESC LIMIT ?1";
  return s;
}

// Decides whether the fast path may be used, so a value has to count as unset here exactly when
// bind_params turns it into an "off" value: direction "up" or exclude "foo" is trivial, result
// "foo" is not. A new filter field must be tested here too, or the fast path would ignore it.
// Dates and sort are left out because that path honours them.
bool filters_trivial(const RovevaLogFilter& f) {
  const std::string origin = trim(f.origin);
  const std::string result = trim(f.result);
  const std::string direction = trim(f.direction);
  auto blank = [](const std::string& s) { return trim(s).empty(); };
  return blank(f.device) && blank(f.q) && blank(f.area) && blank(f.devices) && blank(f.card) &&
         f.user_no == 0 && f.dept_id == 0 && f.user_from <= 0 && f.user_to <= 0 &&
         (result.empty() || result == "all") && direction != "in" && direction != "out" &&
         known_kinds(f.exclude).empty() && digits_and_commas(f.users).empty() &&
         digits_and_commas(f.depts).empty() && !f.has_photo &&
         (origin.empty() || origin == "all" || origin == "card" || origin == "system");
}

// Counts by the date range alone when nothing else is set, else by running the full filter over
// the union.
Result<std::int64_t> count_roveva_log_rows(db::Connection& conn, const RovevaLogFilter& f) {
  std::int64_t n = 0;
  if (filters_trivial(f)) {
    VEKO_TRY_ASSIGN(n, fast_count(conn, f));
  } else {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare(roveva_log_cte(f) + "\nSELECT COUNT(*) FROM x WHERE " + kFilter));
    bind_params(st, conn, f);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) n = st.int64(0);
  }
  return std::max<std::int64_t>(n, 0);
}

// Numbers, pages and decorates the filtered rows in successive CTEs. It accepts any filter, order
// and limit and needs no total.
Result<std::vector<RovevaLogRow>> query_roveva_log_general(db::Connection& conn,
                                                           const RovevaLogFilter& f,
                                                           std::int64_t limit,
                                                           std::int64_t offset) {
  // seq is assigned in chronological order before sorting and paging, so a row keeps its number
  // whichever column the page is sorted by; at equal times events come before commands. Card
  // owners are looked up after LIMIT, for the page's rows only. The ORDER BY is repeated at the
  // end because SQL does not promise to keep a CTE's order through a join.
  const std::string sql = roveva_log_cte(f) +
                          ",\ny AS (SELECT x.*,ROW_NUMBER() OVER (ORDER BY "
                          "recorded,origin='system',id) seq FROM x WHERE " +
                          kFilter + "),\npage AS (SELECT * FROM y ORDER BY " +
                          roveva_log_order(f, "") +
                          " LIMIT ?19 OFFSET ?20),\npage_owner AS (SELECT page.*," +
                          fmt::format(fmt::runtime(kOwnerExpr), "page.") + " FROM page)\nSELECT " +
                          row_columns("page_owner.") +
                          ",COALESCE(o.name,'') card_owner_name,page_owner.reason,page_owner.seq,"
                          "CASE WHEN page_owner.origin='card' AND page_owner.user_no>0 AND NOT "
                          "EXISTS(SELECT 1 FROM users p WHERE "
                          "p.user_no=page_owner.user_no) THEN 1 ELSE 0 END orphan\n"
                          "FROM page_owner LEFT JOIN users o ON page_owner.card_owner>0 AND "
                          "o.user_no=page_owner.card_owner\nORDER BY " +
                          roveva_log_order(f, "page_owner.");
  std::vector<RovevaLogRow> rows;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    bind_params(st, conn, f);
    st.bind(19, limit).bind(20, offset);
    VEKO_TRY(st.each_row([&](db::Statement& row) { rows.push_back(read_row(row)); }));
  }
  attach_snapshots(conn, rows);
  return rows;
}

// Picks the path and adds the snapshot data, which fast_page leaves out. known_total matters just
// for the fast path.
Result<std::vector<RovevaLogRow>> query_roveva_log(db::Connection& conn, const RovevaLogFilter& f,
                                                   std::int64_t limit, std::int64_t offset,
                                                   std::optional<std::int64_t> known_total) {
  const std::string order = trim(f.order);
  const bool sorted = order == "date" || order == "time" || order == "door" || order == "name" ||
                      order == "user_no";
  // fast_page follows chronological order only, so an explicit column sort needs the general
  // query. It also runs a query per row, so its cost grows with the limit.
  if (!filters_trivial(f) || sorted || limit > 500)
    return query_roveva_log_general(conn, f, limit, offset);
  VEKO_TRY_ASSIGN(auto rows, fast_page(conn, f, limit, offset, known_total));
  attach_snapshots(conn, rows);
  return rows;
}

Result<std::string> roveva_log_json(db::Connection& conn, const RovevaLogFilter& f,
                                    std::int64_t requested) {
  // One read snapshot for the count and the page, so the numbering cannot shift between them.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Deferred));
  VEKO_TRY_ASSIGN(std::int64_t total, count_roveva_log_rows(conn, f));
  // Rounds up: 250 rows give (250+99)/100 = 3 pages. An empty log still has one page, which keeps
  // the clamp range valid and turns any request into page 1.
  const std::int64_t pages =
      std::max<std::int64_t>(1, (total + kRovevaLogPageSize - 1) / kRovevaLogPageSize);
  const std::int64_t page = std::clamp<std::int64_t>(requested, 1, pages);
  std::vector<RovevaLogRow> rows;
  if (total > 0) {
    VEKO_TRY_ASSIGN(rows, query_roveva_log(conn, f, kRovevaLogPageSize,
                                           (page - 1) * kRovevaLogPageSize, total));
  }
  // Nothing was written, so rolling back loses nothing and ends the read snapshot before the JSON
  // is built.
  tx.rollback();
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["total"] = total;
  out["page"] = page;
  out["page_size"] = kRovevaLogPageSize;
  // Starting from an explicit array makes an empty result "[]" instead of null; the three option
  // lists below rely on the same.
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    j["seq"] = r.seq;
    j["time"] = r.time;
    j["node"] = r.node;
    j["user_no"] = r.user_no;
    j["card"] = r.card;
    j["name"] = r.name;
    j["event"] = r.event;
    j["source_device"] = r.source_device;
    j["device_name"] = r.device_name;
    j["source_known"] = r.source_known;
    j["func_code"] =
        r.func_code ? nlohmann::ordered_json(*r.func_code) : nlohmann::ordered_json(nullptr);
    j["card_assigned"] = r.card_owner > 0;
    j["card_owner"] = r.card_owner;
    j["card_owner_name"] = r.card_owner_name;
    j["reason"] = r.reason;
    j["origin"] = r.origin;
    j["id"] = r.id;
    j["area"] = r.area;
    j["direction"] = r.direction;
    j["door_name"] = r.door_name;
    j["orphan"] = r.orphan;
    j["alias"] = r.alias;
    j["emp_id"] = r.emp_id;
    j["dept"] = r.dept;
    j["dept_id"] = r.dept_id;
    j["title"] = r.title;
    j["kind"] = r.kind;
    j["snapshot_id"] =
        r.snapshot_id ? nlohmann::ordered_json(*r.snapshot_id) : nlohmann::ordered_json(nullptr);
    j["snapshot_count"] = r.snapshot_count;
    list.push_back(std::move(j));
  }
  out["rows"] = std::move(list);
  return out.dump();
}

// Lists active departments only, although log rows keep the department stored with them, so old
// rows may carry an id that is absent here.
Result<nlohmann::ordered_json> roveva_log_departments(db::Connection& conn) {
  auto list = nlohmann::ordered_json::array();
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT id,name FROM hr_departments WHERE active=1 ORDER BY name COLLATE NOCASE"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    list.push_back({{"id", r.int64(0)}, {"name", r.text(1)}});
  }));
  return list;
}

// Retired controllers are left out. The key is the device_key, the same value that door commands
// expose as source_device.
Result<nlohmann::ordered_json> roveva_log_controllers(db::Connection& conn) {
  auto list = nlohmann::ordered_json::array();
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT device_key,name,door_name,direction,area,node FROM configured_devices "
                   "WHERE retired_at IS NULL ORDER BY area,door_name,node"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    list.push_back({{"key", r.text(0)},
                    {"name", r.text(1)},
                    {"door_name", r.text(2)},
                    {"direction", r.text(3)},
                    {"area", r.text(4)},
                    {"node", r.int64(5)}});
  }));
  return list;
}

// The LEFT JOINs keep people who have no current identity record or no department; their dept is
// ''. A number that does not exist gives an empty array, not an error.
Result<nlohmann::ordered_json> roveva_log_people(db::Connection& conn, std::int64_t user_no) {
  auto list = nlohmann::ordered_json::array();
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT u.user_no,COALESCE(u.name,''),COALESCE(hd.name,''),u.employment_status "
                   "FROM users u "
                   "LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS NULL "
                   "LEFT JOIN hr_person_assignments ha ON ha.person_id=pi.id LEFT JOIN "
                   "hr_departments hd ON hd.id=ha.department_id "
                   "WHERE (?1<0 OR u.user_no=?1) ORDER BY u.user_no"));
  st.bind(1, user_no);
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    list.push_back({{"user_no", r.int64(0)},
                    {"name", r.text(1)},
                    {"dept", r.text(2)},
                    {"inactive", r.text(3) == "inactive"}});
  }));
  return list;
}

}  // namespace veko::event
