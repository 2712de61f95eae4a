/*
 * Connects event collection to the modules above it by filling one table of functions, so that the
 * event code can call them without including their headers. Where the signatures already agree the
 * function is assigned directly; otherwise a small adapter here converts between the event types
 * and those of the cameras or attendance modules. The same call also registers the named steps of
 * the branch maintenance pass.
 */
#include "event_neighbours.h"

#include "attendance_exceptions/exceptions.h"
#include "attendance_ip/host_state.h"
#include "attendance_month_close.h"
#include "attendance_policy/webhook.h"
#include "branch/maintenance.h"
#include "cameras/event_snapshots.h"
#include "cameras/snapshot_store.h"
#include "cloud_sync.h"
#include "event/apply_dispatcher.h"
#include "event/fingerprint_jobs.h"
#include "event/scheduler.h"
#include "event/services.h"
#include "members/expiry.h"
#include "punch_export/auto_export.h"

namespace veko {
namespace {

// The braces fill EventCamera by position, so the order here must follow its field order; swapping
// two text fields would still compile.
Result<std::vector<event::EventCamera>> event_cameras(db::Connection& conn, const std::string& path,
                                                     std::string_view key) {
  VEKO_TRY_ASSIGN(auto cameras, cameras::cameras_for_event_door(conn, path, key));
  std::vector<event::EventCamera> out;
  for (const auto& c : cameras)
    out.push_back({c.id, c.mode, c.name, c.snapshot_url, c.username, c.password, c.delay_ms, c.allow_insecure_tls});
  return out;
}

// The reverse of `event_cameras`: the same eight fields are copied back into a camera record. A
// field added to one direction has to be added to the other, or it is lost between lookup and
// capture.
void capture(const event::EventCamera& camera, const std::string& path, std::int64_t event_id,
             std::string_view date) {
  cameras::Camera record;
  record.id = camera.id;
  record.mode = camera.mode;
  record.name = camera.name;
  record.snapshot_url = camera.snapshot_url;
  record.username = camera.username;
  record.password = camera.password;
  record.delay_ms = camera.delay_ms;
  record.allow_insecure_tls = camera.allow_insecure_tls;
  cameras::queue_snapshot_capture(cameras::enqueue_event_snapshots(std::move(record), path, "card", event_id, date));
}

// Parses the day's rows first, because the exception rules work on them, then flattens each
// resulting item into a DigestRow by position. Every item must carry the six keys with these
// types, since `get` throws on a value of another type.
Result<std::vector<event::DigestRow>> day_exception_rows(db::Connection& conn, const std::string& date) {
  VEKO_TRY_ASSIGN(auto rows, attendance_exceptions::parse_daily_rows(conn, date, ""));
  VEKO_TRY_ASSIGN(auto items, attendance_exceptions::month_exception_rows(conn, rows));
  std::vector<event::DigestRow> out;
  for (const auto& i : items)
    out.push_back({i["open"].get<bool>(), i["kind"].get<std::string>(), i["name"].get<std::string>(),
                   i["user_no"].get<std::int64_t>(), i["kind_label"].get<std::string>(), i["reason"].get<std::string>()});
  return out;
}

}  // namespace

void install_event_neighbours() {
  event::NeighbourServices s;
  s.queue_punch_export_day = queue_punch_export_day;
  s.cameras_for_event_door = event_cameras;
  s.capture_event_snapshot = capture;
  // Wrapped in a lambda because the service is a plain call, whereas the cameras module exposes
  // the counter itself.
  s.count_snapshot_skip_drift = [] { cameras::snapshot_skip_drift()++; };
  s.note_late_punch_for_closed_month = note_late_punch_for_closed_month;
  s.send_attendance_webhook = attendance_policy::send_webhook_now;
  s.record_notify_error = attendance_policy::record_notify_error;
  s.day_exception_rows = day_exception_rows;
  s.recover_apply_queue = event::recover_apply_queue;
  s.recover_fingerprint_jobs = event::recover_fingerprint_jobs;
  s.run_scheduler = event::run_scheduler;
  s.auto_export_worker = auto_export_worker;
  s.snapshot_pruner_loop = cameras::snapshot_pruner_loop;
  event::install_neighbour_services(s);
  // Pairs a display label with a step function. The last step needs no pass information, so a
  // lambda accepts that argument and drops it to fit the common signature.
  branch::install_maintenance_steps(
      {{"雲端連線", run_cloud_link_step},
       {"會員時間到撤銷", members::run_member_auto_revoke},
       {"會員個資匿名化", members::run_member_anonymize},
       {"主機對外網路", [](db::Connection& c, const branch::MaintenancePass&) {
          return attendance_ip::refresh_host_network_step(c);
        }}});
}

}  // namespace veko
