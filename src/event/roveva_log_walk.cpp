#include "event/roveva_log_walk.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

namespace veko::event {
namespace {

// The recorded time of an event row; idx_events_recorded holds it in this form.
constexpr std::string_view kEventRecorded = "COALESCE(e.created_at,e.event_time,'')";

// A date of ten printable ASCII characters settles both comparisons within the
// time's first ten characters, so the character-wise substr test adds nothing to
// the byte range beside it; any other text keeps it.
bool plain_date(std::string_view d) {
  return d.size() == 10 &&
         std::all_of(d.begin(), d.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::vector<std::string> date_parts(const LogDates& d, std::string_view col,
                                    std::vector<std::string>& binds) {
  std::vector<std::string> parts;
  if (!d.from.empty()) {
    binds.push_back(d.from);
    parts.push_back(plain_date(d.from)
                        ? fmt::format("{0}>=?{1}", col, binds.size())
                        : fmt::format("{0}>=?{1} AND substr({0},1,10)>=?{1}", col, binds.size()));
  }
  if (!d.to.empty()) {
    binds.push_back(d.to);
    parts.push_back(plain_date(d.to) ? fmt::format("{0}<=?{1}||'~'", col, binds.size())
                                     : fmt::format("{0}<=?{1}||'~' AND substr({0},1,10)<=?{1}", col,
                                                   binds.size()));
  }
  return parts;
}

// The date condition on `col` (a WHERE clause or empty); appends its dates to `binds`.
std::string log_date_condition(const LogDates& d, std::string_view col,
                               std::vector<std::string>& binds) {
  return sql_where(date_parts(d, col, binds));
}

Result<db::Statement> prepared(db::Connection& conn, const std::string& sql,
                               const std::vector<std::string>& binds) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
  return st;
}

// Rows to skip and to take, bound as the statement's last two parameters.
struct Slice {
  std::int64_t skip = 0, take = 0;
};

// One table's rows in walk order: id and recorded time.
struct Cursor {
  std::optional<db::Statement> st;
  bool command = false;
  bool live = false;
  std::string rec;
  std::int64_t id = 0;

  Result<void> open(db::Connection& conn, const std::string& sql,
                    const std::vector<std::string>& binds, std::optional<Slice> slice) {
    const auto n = static_cast<int>(binds.size());
    VEKO_TRY_ASSIGN(
        auto s,
        prepared(conn, slice ? fmt::format("{} LIMIT ?{} OFFSET ?{}", sql, n + 1, n + 2) : sql,
                 binds));
    if (slice) s.bind(n + 1, slice->take).bind(n + 2, slice->skip);
    st.emplace(std::move(s));
    return advance();
  }
  Result<void> advance() {
    VEKO_TRY_ASSIGN(live, st->step());
    if (live) id = st->int64(0), rec = st->text(1);
    return {};
  }
  auto key() const { return std::tie(rec, command, id); }
};

// The recorded-time span of the events on the days the dates allow, from a few
// seeks per day on idx_events_day_recorded rather than a read of every row in
// the range. The rows within the dates lie on those days, so the span holds them.
std::string recorded_span_sql(const LogDates& d, std::vector<std::string>& binds) {
  constexpr std::string_view kDay = "substr(e.event_time,1,10)";
  binds.push_back(d.from);  // empty: every day
  const auto from = binds.size();
  std::string upper;
  if (!d.to.empty()) {
    binds.push_back(d.to);
    upper = fmt::format(" AND {}<=?{}", kDay, binds.size());
  }
  return fmt::format(
      "WITH RECURSIVE days(d) AS (SELECT MIN({0}) FROM roveva_events e WHERE {0}>=?{1}{2}\n"
      "UNION ALL SELECT (SELECT MIN({0}) FROM roveva_events e WHERE {0}>days.d{2}) FROM days "
      "WHERE days.d IS NOT NULL)\n"
      "SELECT MIN((SELECT MIN({3}) FROM roveva_events e WHERE {0}=days.d)),"
      "MAX((SELECT MAX({3}) FROM roveva_events e WHERE {0}=days.d)) FROM days WHERE days.d IS NOT "
      "NULL",
      kDay, from, upper, kEventRecorded);
}

// The events cursor, bounded to that span so the recorded-time index is walked
// only over its stretch; no rows on those days leaves it closed.
Result<void> open_events(Cursor& c, db::Connection& conn, const LogDates& d, const char* dir,
                         std::optional<Slice> slice) {
  std::vector<std::string> binds;
  auto parts = date_parts(d, "e.event_time", binds);
  if (!parts.empty()) {
    std::vector<std::string> span_binds;
    VEKO_TRY_ASSIGN(auto st, prepared(conn, recorded_span_sql(d, span_binds), span_binds));
    VEKO_TRY(st.step());
    if (st.is_null(0)) return {};
    binds.push_back(st.text(0));
    parts.push_back(fmt::format("{}>=?{}", kEventRecorded, binds.size()));
    binds.push_back(st.text(1));
    parts.push_back(fmt::format("{}<=?{}", kEventRecorded, binds.size()));
  }
  VEKO_TRY(c.open(conn,
                  fmt::format("SELECT e.id,{0} FROM roveva_events e{1} ORDER BY {0} {2},e.id {2}",
                              kEventRecorded, sql_where(parts), dir),
                  binds, slice));
  return {};
}

Result<void> open_commands(Cursor& c, db::Connection& conn, const LogDates& d, const char* dir) {
  c.command = true;
  std::vector<std::string> binds;
  const std::string where = log_date_condition(d, "c.created_at", binds);
  return c.open(conn,
                fmt::format("SELECT c.id,c.created_at FROM door_commands c{0} ORDER BY "
                            "c.created_at {1},c.id {1}",
                            where, dir),
                binds, std::nullopt);
}

}  // namespace

std::string sql_where(const std::vector<std::string>& parts) {
  return parts.empty() ? std::string() : " WHERE " + fmt::format("{}", fmt::join(parts, " AND "));
}

Result<std::int64_t> count_log_range(db::Connection& conn, const LogDates& d, bool events,
                                     bool commands) {
  std::int64_t total = 0;
  auto count = [&](std::string_view table, std::string_view col) -> Result<void> {
    std::vector<std::string> binds;
    VEKO_TRY_ASSIGN(auto st, prepared(conn,
                                      fmt::format("SELECT COUNT(*) FROM {}{}", table,
                                                  log_date_condition(d, col, binds)),
                                      binds));
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) total += st.int64(0);
    return {};
  };
  if (events) VEKO_TRY(count("roveva_events", "event_time"));
  if (commands) VEKO_TRY(count("door_commands", "created_at"));
  return total;
}

Result<std::vector<LogRowRef>> walk_log_page(db::Connection& conn, const LogDates& d,
                                             const LogWalk& w) {
  std::int64_t skip = w.offset, take = w.limit;
  bool desc = w.descending;
  const bool backwards = w.total && w.offset > *w.total / 2;
  if (backwards) {
    if (w.offset >= *w.total) return std::vector<LogRowRef>{};
    const std::int64_t end = std::min(*w.total, w.offset + w.limit);
    skip = *w.total - end, take = end - w.offset, desc = !desc;
  }
  const char* dir = desc ? "DESC" : "ASC";
  Cursor ev, cmd;
  if (w.commands) VEKO_TRY(open_commands(cmd, conn, d, dir));
  // With no commands in the range the events skip to the page inside SQLite.
  const bool events_alone = w.events && !cmd.live;
  if (w.events)
    VEKO_TRY(open_events(ev, conn, d, dir,
                         events_alone ? std::optional<Slice>(Slice{skip, take}) : std::nullopt));
  if (events_alone) skip = 0;
  std::vector<LogRowRef> page;
  while (static_cast<std::int64_t>(page.size()) < take && (ev.live || cmd.live)) {
    const bool event_first =
        !cmd.live || (ev.live && (desc ? ev.key() > cmd.key() : ev.key() < cmd.key()));
    Cursor& next = event_first ? ev : cmd;
    if (skip > 0) {
      --skip;
    } else {
      page.push_back({next.command, next.id});
    }
    VEKO_TRY(next.advance());
  }
  if (backwards) std::reverse(page.begin(), page.end());
  return page;
}

}  // namespace veko::event
