/*
 * Stores a raw controller reply, checks it and turns it into an event outcome. store_receipt
 * commits the bytes first and then calls ingest_receipt, which takes the write lock, runs
 * receipt_refusal and either records the refusal or hands the decoded record to
 * record_roveva_event. Camera and export work follows only after the commit and only for a newly
 * inserted event. receipt_state later maps the stored state and detail to a discard reason.
 */
#include "event/receipts.h"

#include <chrono>
#include <string>

#include "clock/datetime.h"
#include "core/device_key.h"
#include "db/feature_modules.h"
#include "server/device_state.h"
#include "event/roveva_events.h"
#include "event/services.h"
#include "protocol/events.h"

namespace veko::event {
namespace {

using protocol::ByteView;
using protocol::EventRecord;

}  // namespace

bool event_time_valid(const EventRecord& r) {
  // The year byte is an offset from 2000, so 24 with month 2 and day 29 passes as a leap day,
  // while 23 with the same day is refused.
  return r.year <= 99 && date_from_ymd(2000 + r.year, r.month, r.day) && r.hour <= 23 && r.minute <= 59 &&
         r.second <= 59;
}

namespace {

bool code_in(unsigned code, std::initializer_list<unsigned> codes) {
  for (unsigned c : codes)
    if (c == code) return true;
  return false;
}

struct Receipt {
  std::string source_device;
  std::uint8_t requested_node = 0;
  std::vector<std::uint8_t> raw_frame;
  std::string state;
  int parser_version = 0;
};

Result<Receipt> load_receipt(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT source_device,requested_node,raw_frame,state,parser_version "
                                        "FROM event_receipts WHERE id=?1"));
  st.bind(1, id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("查無事件收據", "not_found");
  Receipt r;
  r.source_device = st.text(0);
  r.requested_node = static_cast<std::uint8_t>(st.int64(1));
  r.raw_frame = st.blob(2);
  r.state = st.text(3);
  r.parser_version = static_cast<int>(st.int64(4));
  return r;
}

// A denied event qualifies whatever its code; otherwise the code must be in the list.
bool camera_eligible(unsigned code, bool denied) {
  return denied || code_in(code, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 21, 22, 23, 25, 27, 28, 39,
                                  40, 56, 59});
}

// A denied event is never normal, so cameras in 'abnormal' mode also take it.
bool camera_normal(unsigned code, bool denied) { return !denied && code_in(code, {10, 11, 16, 23, 28, 39}); }

std::string database_file(db::Connection& conn) {
  // SQLite may return null or an empty name for a database without a file; both end as an empty
  // string, which trigger_cameras treats as nothing to do.
  const char* f = sqlite3_db_filename(conn.raw(), "main");
  return f ? f : "";
}

// Snapshots for a fresh event; a late reading only counts a drift skip.
void trigger_cameras(db::Connection& conn, const EventRecord& r, std::string_view key, std::int64_t event_id,
                     bool denied) {
  const std::string path = database_file(conn);
  if (path.empty() || path == ":memory:") return;
  if (!camera_eligible(r.func_code, denied)) return;
  const auto& services = neighbour_services();
  const auto ahead = clock_drift_of(r.year, r.month, r.day, r.hour, r.minute, r.second);
  // Both bounds are exclusive, so a drift of 120 or -120 still counts as fresh and 121 does not. A
  // drift that cannot be computed goes the late way too.
  if (ahead && *ahead > -121 && *ahead < 121) {
    // These services are optional hooks, so each is tested before it is called.
    if (!services.cameras_for_event_door || !services.capture_event_snapshot) return;
    auto cameras = services.cameras_for_event_door(conn, path, key);
    if (!cameras) return;
    const bool normal = camera_normal(r.func_code, denied);
    const std::string date = protocol::format_event_clock_text(r);
    for (const auto& cam : *cameras) {
      if (normal && cam.mode == "abnormal") continue;
      services.capture_event_snapshot(cam, path, event_id, date);
    }
    // A fresh event ends here even if no camera was bound to the door, so it is not counted as a
    // drift skip.
    return;
  }
  // The skip is counted only when the camera module is on and a camera is bound to this
  // controller; otherwise no snapshot was missed.
  if (auto modules = db::load_feature_modules(conn); !modules || !modules->cameras) return;
  auto bound = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM camera_doors WHERE device_key=?1)", key);
  if (bound && *bound && services.count_snapshot_skip_drift) services.count_snapshot_skip_drift();
}

void after_new_event(db::Connection& conn, const EventRecord& r, std::string_view key, std::int64_t event_id,
                     bool denied, bool live) {
  // A re-ingest after a restart skips only the cameras; the notification and the export day below
  // still run.
  if (live) trigger_cameras(conn, r, key, event_id, denied);
  // record_roveva_event already signals this while the ingestion transaction is open; this second
  // signal comes after the commit, when other connections can see the event.
  if (r.func_code == kPowerSaver) server::notify_devices_changed();
  if (code_in(r.func_code, {10, 11, 19, 23, 28, 39, 49, 59})) {
    if (auto queue_day = neighbour_services().queue_punch_export_day)
      queue_day(protocol::format_event_clock_text(r));
  }
}

}  // namespace

std::optional<std::string_view> receipt_refusal(int parser_version, ByteView frame, std::uint8_t node) {
  // The order of the checks decides which reason is stored, and later ones rely on earlier ones.
  // Moving one changes the recorded outcome of replies with several defects.
  if (parser_version != kParserVersion) return "parser_version_unknown";
  // The second byte gives the length without the first two bytes: a value of 30 requires a frame
  // of 32. The size test comes first so that this byte exists when it is read.
  if (frame.size() < 2 || static_cast<std::size_t>(frame[1]) + 2 != frame.size()) return "frame_length";
  auto parsed = protocol::parse_short_frame(frame);
  if (!parsed) return "frame_invalid";
  if (parsed->dest != 0) return "response_destination";
  // Must come before the decode: a short reply with one of these codes would otherwise be stored
  // as a rejection for its length instead of as a non-event.
  if (parsed->data.size() <= 20 && code_in(parsed->code, {3, 4, 5})) return "not_event";
  auto record = protocol::decode_event_record(*parsed);
  if (!record) return "event_length";
  if (record->node != node) return "source_mismatch";
  if (!event_time_valid(*record)) return "event_time_invalid";
  return std::nullopt;
}

std::optional<std::string> receipt_reason_code(std::string_view state, std::string_view detail, bool has_event) {
  if (state == "rejected") {
    static constexpr std::string_view kDetails[] = {"parser_version_unknown", "frame_length", "frame_invalid",
                                                    "response_destination", "event_length", "source_mismatch",
                                                    "event_time_invalid"};
    // Only known details become a discard reason. A rejected receipt with any other detail yields
    // nothing and so has to be proven.
    for (auto d : kDetails)
      if (d == detail) return std::string(d);
    return std::nullopt;
  }
  if (state == "non_event" && detail == "not_event") return "not_event";
  // The collision counts as a duplicate only when the receipt is linked to an event, that is, when
  // the existing row was found.
  if (state == "collision" && detail == "different_raw_same_fields" && has_event) return "duplicate_fields";
  if (state == "isolated" && detail == "source_mismatch") return "source_mismatch";
  return std::nullopt;
}

Result<std::optional<std::string>> receipt_state(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT state,detail,event_id FROM event_receipts WHERE id=?1"));
  st.bind(1, id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("查無事件收據", "not_found");
  return receipt_reason_code(st.text(0), st.text(1), !st.is_null(2));
}

Result<bool> ingest_receipt(db::Connection& conn, std::int64_t id, bool live) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const Receipt receipt, load_receipt(conn, id));
  // Makes a repeated call harmless: a receipt that already has an outcome is left alone, and false
  // only means that no new event was recorded.
  if (receipt.state != "received") return false;
  if (auto refusal = receipt_refusal(receipt.parser_version, receipt.raw_frame, receipt.requested_node)) {
    VEKO_TRY(conn.execute("UPDATE event_receipts SET state=?1,detail=?2 WHERE id=?3",
                          *refusal == "not_event" ? "non_event" : "rejected", *refusal, id));
    // A refusal is an outcome too and must be committed, or the receipt would stay 'received' and
    // be checked again.
    VEKO_TRY(tx.commit());
    return false;
  }
  // Both dereferences rely on receipt_refusal having parsed and decoded these same bytes; do not
  // move this above that check.
  const EventRecord record = *protocol::decode_event_record(*protocol::parse_short_frame(receipt.raw_frame));
  const std::string& key = receipt.source_device;
  VEKO_TRY_ASSIGN(bool inserted, record_roveva_event(conn, record, key, "live"));
  // Looked up by its fields because the last inserted row id cannot be used: a duplicate inserts
  // no event, and a new event may be followed by punch and link rows.
  VEKO_TRY_ASSIGN(auto event_id,
                  conn.query_value<std::int64_t>(
                      "SELECT id FROM roveva_events WHERE source_device=?1 AND node=?2 AND event_time=?3 "
                      "AND user_no=?4 AND card_tag=?5 AND func_code=?6 AND port=?7",
                      key, static_cast<int>(record.node), protocol::event_time_text(record),
                      static_cast<int>(record.user_addr), static_cast<std::int64_t>(record.card_tag),
                      static_cast<int>(record.func_code), static_cast<int>(record.port)));
  bool denied = false;
  if (inserted) {
    VEKO_TRY_ASSIGN(auto deny, conn.query_value<std::optional<std::string>>(
                                   "SELECT deny_reason_snapshot FROM roveva_events WHERE id=?1", event_id));
    denied = deny.has_value();
  }
  VEKO_TRY(conn.execute("UPDATE event_receipts SET state=?1,event_id=?2,detail=?3 WHERE id=?4",
                        inserted ? "parsed" : "collision", event_id,
                        inserted ? "" : "different_raw_same_fields", id));
  VEKO_TRY(tx.commit());
  // Runs after the commit, so a snapshot or export is not started for an event that could still be
  // rolled back.
  if (inserted) after_new_event(conn, record, key, event_id, denied, live);
  return inserted;
}

Result<bool> store_receipt(db::Connection& conn, std::string_view address, std::uint8_t node, ByteView frame) {
  // An open transaction is refused because the insert below must commit by itself. A frame of 4096
  // bytes is accepted, one of 4097 is not, and nodes 0 and 255 are refused.
  if (!conn.is_autocommit() || frame.size() > kMaxReceiptFrame || node == 0 || node == 255 || address.empty())
    return fail("Query is not read-only", "invalid_query");
  const std::string key = device_key(address, node);
  // Commits on its own before ingestion, so the raw reply survives even if ingestion fails. The
  // same bytes seen again only raise seen_count.
  VEKO_TRY(conn.execute("INSERT INTO event_receipts(source_device,requested_node,raw_frame,parser_version) "
                        "VALUES(?1,?2,?3,?4)\n"
                        "ON CONFLICT(source_device,raw_frame,parser_version) DO UPDATE SET "
                        "seen_count=seen_count+1,last_seen=datetime('now')",
                        key, static_cast<int>(node), db::Blob{frame}, kParserVersion));
  // The id is queried by the unique key because the conflict path updates an existing row and
  // yields no new row id.
  VEKO_TRY_ASSIGN(auto id, conn.query_value<std::int64_t>(
                               "SELECT id FROM event_receipts WHERE source_device=?1 AND raw_frame=?2 "
                               "AND parser_version=?3",
                               key, db::Blob{frame}, kParserVersion));
  VEKO_TRY_ASSIGN(bool inserted, ingest_receipt(conn, id, true));
  // Reached only when storing and ingesting both succeeded, so an earlier 'save_failed' notice is
  // no longer true.
  VEKO_TRY(conn.execute("DELETE FROM event_collection_notices WHERE source_device=?1 AND kind='save_failed'", key));
  return inserted;
}

}  // namespace veko::event
