/*
 * Splits the collected items into active and snoozed by matching them with the stored rows.
 * Dismissals are applied first and take items out; snoozes are then matched against what remains.
 * Both passes also delete rows that no longer hold, so building the list writes to the database.
 * Rows of a domain the caller may not see are left alone, and rows without an item go only when
 * the collection was complete.
 */
#include "todos/todo_list.h"

#include <map>

#include "todos/json_read.h"

namespace veko::todos {

using nlohmann::json;

namespace {

bool allowed(std::string_view domain, bool access, bool system) {
  return (access && domain == "roveva") || (system && domain == "system");
}

struct StoredRow {
  std::string key, domain, signature, until, reason, account, created_at;
};

// Reads all rows into memory before returning, so the callers' deletes do not run while the select
// is still stepping. Columns 3 to 6 exist only in the snooze query, hence the flag.
Result<std::vector<StoredRow>> read_rows(db::Connection& conn, std::string_view sql, bool snoozes) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<StoredRow> rows;
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    StoredRow r{s.text(0), s.text(1), s.text(2), {}, {}, {}, {}};
    if (snoozes) r.until = s.text(3), r.reason = s.text(4), r.account = s.text(5), r.created_at = s.text(6);
    rows.push_back(std::move(r));
  }));
  return rows;
}

Result<void> delete_row(db::Connection& conn, std::string_view table, const std::string& key) {
  const std::string sql = std::string("DELETE FROM ") + std::string(table) + " WHERE todo_key=?1";
  VEKO_TRY(conn.execute(sql, key));
  return {};
}

}  // namespace

Result<TodoList> build_todo_list(db::Connection& conn, bool access, bool system, std::vector<TodoItem> items,
                                 bool complete, const NaiveDateTime& now, bool want_snoozed) {
  std::map<std::string, std::size_t> by_key;
  // `emplace` keeps the first index when two items share a key.
  for (std::size_t i = 0; i < items.size(); ++i) by_key.emplace(items[i].key, i);

  std::vector<bool> dismissed(items.size(), false);
  VEKO_TRY_ASSIGN(auto dismissals, read_rows(conn, "SELECT todo_key,domain,signature FROM todo_dismissals", false));
  for (const StoredRow& row : dismissals) {
    // The caller's items lack this domain, so its rows would wrongly look stale.
    if (!allowed(row.domain, access, system)) continue;
    auto it = by_key.find(row.key);
    // Equal text hides the item and different text deletes the row. With no item at all, the row
    // goes only if `complete`, since a failed builder may have left the item out.
    if (it != by_key.end() && serialize_todo_item(items[it->second]) == row.signature)
      dismissed[it->second] = true;
    else if (it != by_key.end() || complete)
      VEKO_TRY(delete_row(conn, "todo_dismissals", row.key));
  }
  std::vector<TodoItem> remaining;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!dismissed[i]) remaining.push_back(std::move(items[i]));
  // Removing items shifts the positions: with A, B, C and B dismissed, C moves from 2 to 1, so the
  // index is built again.
  by_key.clear();
  for (std::size_t i = 0; i < remaining.size(); ++i) by_key.emplace(remaining[i].key, i);

  std::map<std::string, StoredRow> active_snoozes;
  VEKO_TRY_ASSIGN(auto snoozes,
                  read_rows(conn,
                            "SELECT s.todo_key,s.domain,s.signature,s.until,s.reason,COALESCE(a.username,''),"
                            "s.created_at FROM todo_snoozes s LEFT JOIN auth_accounts a ON a.id=s.account_id",
                            true));
  for (StoredRow& row : snoozes) {
    if (!allowed(row.domain, access, system)) continue;
    auto it = by_key.find(row.key);
    bool valid = true;
    if (it != by_key.end()) {
      const TodoItem& item = remaining[it->second];
      valid = item.snoozable && item.signature == row.signature;
    } else {
      // With an incomplete collection the missing item may still exist, so its snooze stays until
      // it expires.
      valid = !complete;
    }
    auto until = parse_stored_time(row.until);
    // An end equal to `now` has already expired, and a time that does not parse also costs the row
    // its place.
    if (valid && until && *until > now)
      active_snoozes.emplace(row.key, std::move(row));
    else
      VEKO_TRY(delete_row(conn, "todo_snoozes", row.key));
  }

  TodoList out;
  for (TodoItem& item : remaining) {
    auto it = active_snoozes.find(item.key);
    if (it == active_snoozes.end()) {
      out.active.push_back(std::move(item));
      continue;
    }
    if (!want_snoozed) continue;
    const StoredRow& row = it->second;
    // The dereference relies on the loop above, which kept only rows whose `until` parsed.
    out.snoozed.push_back(json{{"account", row.account},
                               {"created_at", row.created_at},
                               {"reason", row.reason},
                               {"todo", todo_json(item)},
                               {"until", utc_text(*parse_stored_time(row.until))}});
  }
  return out;
}

}  // namespace veko::todos
