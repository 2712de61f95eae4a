/*
 * Connects the router's key pages to the mobile_keys module, mostly by passing calls straight on.
 * It adds the local time to the door lookup and the database file name to an opening. The one
 * piece of state kept here is the share-page counter, a table of clients with their count for the
 * current clock minute.
 */
#include "web/middleware/key_services.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>

#include "clock/clock.h"

namespace veko::web {
namespace {

struct MinuteCount {
  std::int64_t minute = 0;
  int count = 0;
};

struct RateTable {
  std::mutex mutex;
  std::unordered_map<std::string, MinuteCount> counts;
};

RateTable share_uses;

std::int64_t current_minute() { return clock().now_unix_seconds() / 60; }

// Requires: the table's mutex held.
void prune(RateTable& t, std::size_t limit, std::int64_t minute) {
  // Cleans up only once the table has reached the limit, and drops only entries of other minutes,
  // so no running count is lost. Many clients within one minute can still push it past the limit.
  if (t.counts.size() < limit) return;
  std::erase_if(t.counts, [minute](const auto& e) { return e.second.minute != minute; });
}

}  // namespace

bool key_use_limited(const std::string& client) { return mobile_keys::key_use_limited(client); }

void count_key_use(const std::string& client) { mobile_keys::count_key_use(client); }

// Counts first, then judges: the 30th request in a minute returns true, the 31st false. Refused
// requests count too.
bool share_link_minutes_left(const std::string& client) {
  std::lock_guard lock(share_uses.mutex);
  const auto minute = current_minute();
  prune(share_uses, 5001, minute);
  MinuteCount& c = share_uses.counts[client];
  // A new or outdated entry starts again at zero for this minute.
  if (c.minute != minute) c = MinuteCount{minute, 0};
  ++c.count;
  return c.count < 31;
}

bool is_mobile_key_token(std::string_view text) { return mobile_keys::is_mobile_key_token(text); }

std::string door_display_name(db::Connection& conn, std::string_view device_key) {
  return mobile_keys::door_display_name(conn, device_key);
}

std::optional<mobile_keys::MobileKeyPage> mobile_key_doors(db::Connection& conn, std::string_view key) {
  return mobile_keys::mobile_key_doors(conn, key, mobile_keys::local_now());
}

bool mobile_key_exists(db::Connection& conn, std::string_view key) { return mobile_keys::mobile_key_exists(conn, key); }

KeyOpenOutcome mobile_key_open(db::Connection& conn, std::string_view key, std::string_view device_key,
                               const std::string& client) {
  // The door command opens connections of its own on the same database file.
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  // SQLite may return null for a database without a file; the empty string stands in for it.
  const auto a = mobile_keys::mobile_key_open(conn, file ? file : "", key, device_key, client);
  return KeyOpenOutcome{a.ok, a.status, a.msg, a.code, a.state};
}

}  // namespace veko::web
