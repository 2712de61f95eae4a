// Steps from the start of the immediate transaction up to the seeded wizard state:
// event indexes, controllers, device snapshots, account tables and settings.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "db/auth_services.h"
#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "db/schema.h"

namespace veko::db::steps {
namespace {

// Copies the controller's name and node into event and command rows, so they stay readable without
// a join to configured_devices. Safe to repeat, since only rows with an empty name are filled.
Result<void> fill_device_snapshots(Connection& conn) {
  VEKO_TRY(add_column_if_missing(conn, "roveva_events", "device_name_snapshot",
                                 "TEXT NOT NULL DEFAULT ''"));
  VEKO_TRY(add_column_if_missing(conn, "roveva_events", "device_node_snapshot", "INTEGER"));
  VEKO_TRY(add_column_if_missing(conn, "door_commands", "device_name_snapshot",
                                 "TEXT NOT NULL DEFAULT ''"));
  VEKO_TRY(add_column_if_missing(conn, "door_commands", "device_node_snapshot", "INTEGER"));
  // A row whose controller is gone keeps a readable name built from its node.
  for (auto [table, key] :
       {std::pair{"roveva_events", "source_device"}, std::pair{"door_commands", "device_key"}}) {
    // {0} is the table and {1} its column with the device key. If the controller is missing and
    // node is 3, the name becomes '已刪除的卡機 #3'; with a null node the name ends in #0 while the node
    // snapshot stays null. The WHERE keeps a name once filled, even after the controller is
    // renamed.
    VEKO_TRY(
        conn.exec_script(fmt::format("UPDATE {0} SET "
                                     "device_name_snapshot=COALESCE((SELECT d.name FROM "
                                     "configured_devices d WHERE d.device_key={0}.{1}),"
                                     " '已刪除的卡機 #' || COALESCE(node,0)),"
                                     "device_node_snapshot=COALESCE((SELECT d.node FROM "
                                     "configured_devices d WHERE d.device_key={0}.{1}), node) "
                                     "WHERE device_name_snapshot=''",
                                     table, key)));
  }
  return {};
}

// Byte 17 of the stored reply tells which power-saver event it was.
Result<void> name_power_saver_events(Connection& conn) {
  // Without this table there are no stored replies to decide by, and the UPDATE below would fail
  // on the missing name.
  VEKO_TRY_ASSIGN(bool receipts, table_exists(conn, "event_receipts"));
  if (!receipts) return {};
  // The receipt with the lowest id whose byte is 00 or 01 decides. EXISTS demands such a receipt,
  // so ELSE can only mean 00, and events without one keep the general name. Renamed rows no longer
  // match the WHERE, so a second run finds nothing to do.
  VEKO_TRY(conn.execute(
      "UPDATE roveva_events SET event_name=CASE (SELECT substr(r.raw_frame,17,1) FROM "
      "event_receipts r "
      "WHERE r.event_id=roveva_events.id AND substr(r.raw_frame,17,1) IN (x'00',x'01') ORDER BY "
      "r.id LIMIT 1) "
      "WHEN x'01' THEN '節電器｜啟動' ELSE '節電器｜關閉' END "
      "WHERE func_code=49 AND event_name='節電器｜插拔卡' AND EXISTS(SELECT 1 FROM event_receipts "
      "r "
      "WHERE r.event_id=roveva_events.id AND substr(r.raw_frame,17,1) IN (x'00',x'01'))"));
  return {};
}

// Returns a view into the caller's text, which must outlive it. The casts matter because isspace()
// is undefined for negative char values, as bytes of UTF-8 text can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool plausible_email(std::string_view s) {
  // At most 254 characters pass.
  if (s.size() >= 255) return false;
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they fall under
    // the first test, as positive ones under the second.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  const auto at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.empty() || domain.empty() || domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  // Walks the domain label by label and refuses an empty one: 'b.c' passes, 'b..c' and '.c' do
  // not. After a trailing dot, start equals the length, substr() gives an empty view and the
  // address is refused too.
  for (;;) {
    const auto dot = domain.find('.', start);
    const auto label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

// Fills the new email column from what is already known. Rows are read completely before the
// updates, since both touch auth_accounts.
Result<void> backfill_account_emails(Connection& conn) {
  struct Row {
    std::int64_t id;
    std::string username, profile_email;
  };
  std::vector<Row> rows;
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT a.id, a.username, COALESCE((SELECT l.email FROM auth_account_people p "
          "JOIN legacy_user_profiles l ON l.user_no=p.user_no WHERE p.account_id=a.id),'') "
          "FROM auth_accounts a ORDER BY a.id"));
  VEKO_TRY(st.each_row([&](Statement& r) { rows.push_back({r.int64(0), r.text(1), r.text(2)}); }));
  for (const auto& row : rows) {
    // The username has priority over the profile's address, and the first plausible one wins. If
    // neither passes, the column keeps its empty default.
    for (std::string_view candidate : {trim(row.username), trim(row.profile_email)}) {
      if (!plausible_email(candidate)) continue;
      VEKO_TRY(conn.execute("UPDATE auth_accounts SET email=?1 WHERE id=?2", candidate, row.id));
      break;
    }
  }
  return {};
}

Result<void> account_columns(Connection& conn) {
  VEKO_TRY_ASSIGN(auto columns, table_columns(conn, "auth_accounts"));
  // Must be taken before the column is added. The backfill then runs only when the column is new,
  // so an address that was later changed or emptied is not overwritten by another run.
  const bool had_email = std::ranges::find(columns, "email") != columns.end();
  VEKO_TRY(add_column_if_absent(columns, conn, "auth_accounts", "disabled_reason", "TEXT"));
  VEKO_TRY(add_column_if_absent(columns, conn, "auth_accounts", "last_login_at", "TEXT"));
  VEKO_TRY(
      add_column_if_absent(columns, conn, "auth_accounts", "email", "TEXT NOT NULL DEFAULT ''"));
  if (!had_email) VEKO_TRY(backfill_account_emails(conn));
  return add_column_if_absent(columns, conn, "auth_accounts", "must_change_password",
                              "INTEGER NOT NULL DEFAULT 0");
}

// The former tables are needed only as a source for the moves in permission_groups() and
// collection_jobs_and_hr(). With all five markers applied, nothing creates them here any more;
// with even one open, the script runs so that the move has tables to read.
Result<void> former_account_tables(Connection& conn) {
  VEKO_TRY_ASSIGN(auto applied,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM app_settings WHERE value='applied' AND key IN "
                      "('auth_permissions_compat_v1','auth_admin_payroll_default_v1',"
                      "'auth_groups_v1','approval_v1','approval_v2')"));
  if (applied == 5) return {};
  return conn.exec_script(schema::kFormerAuthTables);
}

// A database that already held data starts from {true, 3}, a new one from {false, 1}. OR IGNORE
// protects a state that is already stored.
Result<void> seed_wizard_state(Connection& conn, bool pre_existing) {
  const WizardState state = pre_existing ? WizardState{true, 3, "{}"} : WizardState{false, 1, "{}"};
  VEKO_TRY(conn.execute(
      "INSERT OR IGNORE INTO app_settings(key,value) VALUES('setup_wizard_state_v1',?1)",
      wizard_state_json(state)));
  return {};
}

}  // namespace

// Several steps feed the next. source_device must exist before the snapshots look up controllers
// by it, configured_devices before it is read or gets columns, and app_settings before
// former_account_tables() counts markers and the wizard state is written.
Result<void> events_devices_accounts(Connection& conn, bool pre_existing) {
  VEKO_TRY(add_column_if_missing(conn, "roveva_events", "source_device", "TEXT"));
  VEKO_TRY(conn.exec_script(schema::kEventIndexBatch));
  VEKO_TRY(conn.exec_script(schema::kDeviceTables));
  VEKO_TRY(fill_device_snapshots(conn));
  VEKO_TRY(name_power_saver_events(conn));
  VEKO_TRY(add_column_if_missing(conn, "configured_devices", "retired_at", "TEXT"));
  VEKO_TRY(add_column_if_missing(conn, "configured_devices", "model", "TEXT NOT NULL DEFAULT 'E'"));
  VEKO_TRY(conn.exec_script(schema::kAuthTables));
  VEKO_TRY(account_columns(conn));
  VEKO_TRY(conn.exec_script(schema::kSettingsTables));
  VEKO_TRY(former_account_tables(conn));
  return seed_wizard_state(conn, pre_existing);
}

}  // namespace veko::db::steps
