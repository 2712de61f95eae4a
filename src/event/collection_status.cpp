/*
 * Builds the JSON answers about event collection from the database. The ingestion report and the
 * link monitor each gather their parts with separate queries and assemble one object at the end,
 * and the isolation list filters refused receipts through the same check that decides whether they
 * may be isolated. A failed query ends the whole answer with its error, so a caller never gets a
 * partial report. The objects keep their insertion order, so the order of the assignments is the
 * order of the keys in the text.
 */
#include "event/collection_status.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/people_services.h"
#include "event/event_display.h"
#include "event/holds.h"
#include "protocol/events.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using nlohmann::ordered_json;

// Keeps a missing value apart from an empty text: NULL becomes JSON null, an empty string stays
// "".
ordered_json text_or_null(const db::Statement& st, int col) {
  return st.is_null(col) ? ordered_json(nullptr) : ordered_json(st.text(col));
}

// Lists every row of `sql` through `row`.
template <class F>
Result<ordered_json> rows_of(db::Connection& conn, std::string_view sql, F&& row) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  // Starts as an array so that a query without rows gives [] and not null.
  ordered_json out = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) { out.push_back(row(s)); }));
  return out;
}

// The inner query picks the highest id per controller, so each controller appears once, with the
// state of its latest stored receipt, whatever last_seen says. The raw frame itself is not sent,
// only its length.
Result<ordered_json> newest_receipts(db::Connection& conn) {
  return rows_of(conn,
                 "SELECT r.source_device,r.state,r.detail,r.seen_count,r.last_seen,length(r.raw_frame),r.id "
                 "FROM event_receipts r WHERE r.id=(SELECT MAX(id) FROM event_receipts WHERE "
                 "source_device=r.source_device) ORDER BY r.source_device",
                 [](db::Statement& s) {
                   return ordered_json{{"device", s.text(0)},   {"state", s.text(1)},
                                       {"detail", s.text(2)},   {"seen", s.int64(3)},
                                       {"last_seen", s.text(4)}, {"bytes", s.int64(5)},
                                       {"receipt_id", s.int64(6)}};
                 });
}

// Joins two sources in one list of the same shape: the save failures noted per controller, newest
// first, and after them at most one entry for the backup.
Result<ordered_json> collection_warnings(db::Connection& conn) {
  VEKO_TRY_ASSIGN(
      ordered_json warnings,
      rows_of(conn,
              "SELECT source_device,detail,last_seen,seen_count FROM event_collection_notices "
              "WHERE kind='save_failed' ORDER BY last_seen DESC",
              [](db::Statement& s) {
                return ordered_json{{"device", s.text(0)},    {"kind", "save_failed"},
                                    {"detail", s.text(1)},    {"last_seen", s.text(2)},
                                    {"seen_count", s.int64(3)}};
              }));
  // Runs still in progress are skipped, so the last finished one decides. A failure on the 1st is
  // reported until a later run finishes otherwise; after a success on the 2nd the warning is gone.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT run_date,detail,status FROM scheduled_backup_runs "
                                        "WHERE status<>'running' ORDER BY run_date DESC LIMIT 1"));
  VEKO_TRY_ASSIGN(bool row, st.step());
  // The entry has no controller, so a fixed label stands in the device field, and last_seen
  // carries the run's date.
  if (row && st.text(2) == "failed")
    warnings.push_back(ordered_json{{"device", "資料備份"},
                                    {"kind", "backup_failed"},
                                    {"detail", st.text(1)},
                                    {"last_seen", st.text(0)},
                                    {"seen_count", 1}});
  return warnings;
}

// The reason shown can differ from the stored one: it is worked out from the controller's newest
// receipt at query time, and the row in queue_holds stays as it is.
Result<ordered_json> queue_model(db::Connection& conn) {
  VEKO_TRY_ASSIGN(std::int64_t confirmed,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'"));
  // A hold for an unverified receipt whose newest receipt names another station
  // is the case an administrator may isolate, so it is shown as such.
  VEKO_TRY_ASSIGN(
      ordered_json holds,
      rows_of(conn,
              "SELECT h.device,CASE WHEN h.reason='receipt_not_verified' AND (SELECT r.detail FROM "
              "event_receipts r WHERE r.source_device=h.device ORDER BY r.id DESC LIMIT 1)="
              "'source_mismatch' THEN 'receipt_source_mismatch' ELSE h.reason END,h.held_at "
              "FROM queue_holds h ORDER BY h.device",
              [](db::Statement& s) {
                return ordered_json{
                    {"device", s.text(0)}, {"reason", s.text(1)}, {"held_at", s.text(2)}};
              }));
  return ordered_json{{"enabled", true}, {"confirmed", confirmed}, {"holds", std::move(holds)}};
}

Result<std::string> ingestion_body(db::Connection& conn) {
  ordered_json out{{"ok", true}, {"mode", "continuous"}};
  VEKO_TRY_ASSIGN(auto receipts, newest_receipts(conn));
  VEKO_TRY_ASSIGN(std::int64_t pending,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM event_receipts WHERE state='received'"));
  // Counts receipts over all controllers, including retired ones, unlike the transport list below.
  VEKO_TRY_ASSIGN(std::int64_t blocked,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM event_receipts WHERE state IN ('rejected','collision')"));
  // Covers the last 24 hours in UTC. The comparison is between texts, so finished_at has to be in
  // SQLite's "YYYY-MM-DD HH:MM:SS" form to sort correctly.
  VEKO_TRY_ASSIGN(std::int64_t discarded,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed' AND "
                      "reason LIKE 'discarded:%' AND finished_at>=datetime('now','-1 day')"));
  VEKO_TRY_ASSIGN(auto warnings, collection_warnings(conn));
  // The inner join leaves out health rows of retired controllers and of those no longer
  // configured.
  VEKO_TRY_ASSIGN(
      auto transport,
      rows_of(conn,
              "SELECT h.source_device,h.state,h.failures,h.checked_at,h.last_response_at FROM "
              "event_transport_health h JOIN configured_devices d ON d.device_key=h.source_device "
              "WHERE d.retired_at IS NULL ORDER BY h.source_device",
              [](db::Statement& s) {
                return ordered_json{{"device", s.text(0)},
                                    {"state", s.text(1)},
                                    {"failures", s.int64(2)},
                                    {"checked_at", s.text(3)},
                                    {"last_response_at", text_or_null(s, 4)}};
              }));
  VEKO_TRY_ASSIGN(auto model, queue_model(conn));
  out["pending"] = pending;
  out["blocked"] = blocked;
  out["discarded_recent"] = discarded;
  out["warnings"] = std::move(warnings);
  out["receipts"] = std::move(receipts);
  out["transport"] = std::move(transport);
  out["queue_model"] = std::move(model);
  return out.dump();
}

// Totals of one controller over the asked period; the zeros stand for a controller without
// statistics in that time.
struct PollSums {
  std::int64_t ok = 0, fail = 0, drops = 0;
};

// Numbers of person uploads to one controller that are waiting or have failed.
struct SyncCounts {
  std::int64_t pending = 0, failed = 0;
};

// Turns the per-person upload states into totals per controller. With no person given, the lookup
// covers everybody. State 1 adds to pending and state 2 to failed; other states add nothing, so a
// controller with neither has no entry. Two persons waiting and one failed on the same controller
// give pending 2, failed 1.
Result<std::map<std::string, SyncCounts>> sync_counts(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto states, db::latest_upload_attempts(conn, std::nullopt));
  std::map<std::string, SyncCounts> out;
  for (const auto& [user_no, person] : states)
    for (const auto& c : person.controllers) {
      if (c.state == 1) ++out[c.device_key].pending;
      if (c.state == 2) ++out[c.device_key].failed;
    }
  return out;
}

// A controller that no restricting group reaches while persons use such groups
// and nobody uses the built-in group: its doors open for nobody.
constexpr std::string_view kNoGroup =
    "(SELECT COUNT(*) FROM configured_devices WHERE retired_at IS NULL)>1 "
    "AND EXISTS(SELECT 1 FROM user_roveva ur JOIN roveva_groups g ON g.id=ur.group_id "
    "WHERE COALESCE(g.builtin,'')<>'all') "
    "AND NOT EXISTS(SELECT 1 FROM roveva_group_devices gd JOIN roveva_groups g ON g.id=gd.group_id "
    "WHERE gd.device_key=d.device_key AND COALESCE(g.builtin,'')<>'all' AND gd.door_bits<>0) "
    "AND NOT EXISTS(SELECT 1 FROM user_roveva ur JOIN roveva_groups g ON g.id=ur.group_id "
    "WHERE g.builtin='all')";

// Loads the poll sums and the upload totals into maps first, then makes one pass over the
// controllers and looks both up by device key. This keeps the large query free of further
// grouping.
Result<std::string> monitor_body(db::Connection& conn, std::int64_t hours) {
  std::map<std::string, PollSums> polls;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT source_device,SUM(ok),SUM(fail),SUM(drops) FROM "
                                          "device_poll_stats WHERE bucket>=datetime('now',?1) "
                                          "GROUP BY source_device"));
    // Bound as an SQLite time modifier: 24 gives "-24 hours", so buckets from that moment on are
    // summed.
    st.bind_all(fmt::format("-{} hours", hours));
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      polls[s.text(0)] = PollSums{s.int64(1), s.int64(2), s.int64(3)};
    }));
  }
  VEKO_TRY_ASSIGN(auto sync, sync_counts(conn));
  // MAX over no rows is NULL, so monitor_at becomes null when no active controller has been
  // checked yet.
  VEKO_TRY_ASSIGN(auto monitor_at,
                  conn.query_value<std::optional<std::string>>(
                      "SELECT MAX(h.checked_at) FROM event_transport_health h JOIN configured_devices d "
                      "ON d.device_key=h.source_device WHERE d.retired_at IS NULL"));
  // The left joins keep a controller that has no health, hold, clock or probe row; its fields come
  // out as null. They count on at most one row per controller in each joined table, or the
  // controller would be listed twice. The group condition is put in as column 21 and refers to the
  // alias d, so that alias must stay. The row reader below uses column positions, so a new column
  // belongs at the end.
  const std::string sql = fmt::format(
      "SELECT d.device_key,d.name,d.area,d.model,d.retired_at,h.state,COALESCE(h.failures,0),"
      "h.checked_at,q.reason,c.drift,c.read_at,d.address,d.node,p.state,p.detail,p.checked_at,"
      "t.detail,h.last_response_at,(SELECT MAX(last_seen) FROM event_receipts r WHERE "
      "r.source_device=d.device_key),d.door_name,d.direction,({}),d.power_saver,d.mobile_open "
      "FROM configured_devices d "
      "LEFT JOIN event_transport_health h ON h.source_device=d.device_key "
      "LEFT JOIN queue_holds q ON q.device=d.device_key "
      "LEFT JOIN device_clock c ON c.device_key=d.device_key "
      "LEFT JOIN device_probe_health p ON p.device_key=d.device_key "
      "LEFT JOIN event_transport_detail t ON t.source_device=d.device_key "
      "ORDER BY d.area,d.name,d.device_key",
      kNoGroup);
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  ordered_json devices = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    // A controller stored without a model is shown as "E".
    const std::string key = s.text(0), model = s.is_null(3) ? "E" : s.text(3);
    // Tests for the key first, because operator[] alone would add an empty entry to the map.
    const PollSums p = polls.count(key) ? polls[key] : PollSums{};
    const SyncCounts n = sync.count(key) ? sync[key] : SyncCounts{};
    // The field hold is the stored reason why the queue is held, while held asks the running
    // process whether the controller's address is busy right now. The power saver is reported only
    // for model "H", even if the flag is stored for another model.
    devices.push_back(ordered_json{
        {"key", key},
        {"name", s.text(1)},
        {"area", s.text(2)},
        {"model", model},
        {"retired_at", text_or_null(s, 4)},
        {"link", text_or_null(s, 5)},
        {"failures", s.int64(6)},
        {"checked_at", text_or_null(s, 7)},
        {"hold", text_or_null(s, 8)},
        {"pending", n.pending},
        {"failed", n.failed},
        {"drift", s.is_null(9) ? ordered_json(nullptr) : ordered_json(s.int64(9))},
        {"clock_at", text_or_null(s, 10)},
        {"address", s.text(11)},
        {"node", s.int64(12)},
        {"probe_state", text_or_null(s, 13)},
        {"probe_detail", text_or_null(s, 14)},
        {"probe_at", text_or_null(s, 15)},
        {"link_detail", text_or_null(s, 16)},
        {"last_response_at", text_or_null(s, 17)},
        {"last_event_at", text_or_null(s, 18)},
        {"door_name", s.text(19)},
        {"direction", s.text(20)},
        {"no_group", s.int64(21) != 0},
        {"power_saver", s.int64(22) != 0 && model == "H"},
        {"mobile_open", s.int64(23) != 0},
        {"held", server::device_busy(s.text(11))},
        {"poll_ok", p.ok},
        {"poll_fail", p.fail},
        {"poll_drops", p.drops}});
  }));
  ordered_json out{{"ok", true},
                   {"monitor_at", monitor_at ? ordered_json(*monitor_at) : ordered_json(nullptr)},
                   {"devices", std::move(devices)}};
  return out.dump();
}

}  // namespace

Result<std::string> ingestion_status(db::Connection& conn) { return ingestion_body(conn); }

Result<std::string> isolation_candidates_json(db::Connection& conn) {
  // Takes only receipts rejected for a source mismatch whose controller is still held for a
  // receipt reason. Once the hold is gone, its old receipts no longer appear.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT r.id,r.source_device,r.requested_node,r.raw_frame FROM "
                               "event_receipts r JOIN queue_holds h ON h.device=r.source_device AND "
                               "h.reason IN ('receipt_not_verified','receipt_source_mismatch') "
                               "WHERE r.state='rejected' AND r.detail='source_mismatch' ORDER BY r.id"));
  ordered_json receipts = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    const auto raw = s.blob(3);
    const auto node = static_cast<std::uint8_t>(s.int64(2));
    // Drops just this row and goes on with the next; the same holds for a frame that cannot be
    // parsed or decoded below.
    if (!check_queue_isolation(raw, node)) return;
    auto frame = protocol::parse_short_frame(raw);
    if (!frame) return;
    auto e = protocol::decode_event_record(*frame);
    if (!e) return;
    // Gives both station numbers, node for the one that was asked and source_node for the one
    // named in the frame, so the mismatch can be seen.
    receipts.push_back(ordered_json{{"id", s.int64(0)},
                                    {"device", s.text(1)},
                                    {"node", s.int64(2)},
                                    {"source_node", e->node},
                                    {"time", protocol::event_time_text(*e)},
                                    {"event", event_name_for(e->func_code, e->extra)}});
  }));
  return ordered_json{{"ok", true}, {"receipts", std::move(receipts)}}.dump();
}

Result<std::string> transport_monitor_json(db::Connection& conn, std::int64_t hours) {
  return monitor_body(conn, hours);
}

}  // namespace veko::event
