// The tables of the embedded web interface: which repository files make up the
// administration page, the self-service page and the script bundles, in order.
// Read at build time by tools/embed-assets (which fails the build when a named
// file, bundle or page slot is missing) and at run time by the asset accessors.
// A screen's files are added here when the screen lands; the order of a table is
// the order in which the page loads its scripts.
#pragma once

#include <span>
#include <string_view>

namespace veko::web::assets {

using Paths = std::span<const std::string_view>;

// Both fields are views and own nothing: `members` points into one of the arrays further down,
// which must live as long as the record. Arrays declared `inline constexpr` at namespace scope
// last for the whole program, so a record may be copied freely.
struct SelfLazyBundle {
  std::string_view name;
  Paths members;
};

// Markup and scripts are kept in separate lists, each with its own order. A bundle may lack
// scripts: `scripts` is then an empty span, as in the rows "att_more" and "payroll" of
// `kAdminLazy`, so a reader has to accept a length of zero.
struct AdminLazyBundle {
  std::string_view name;
  Paths views;
  Paths scripts;
};

namespace tables {

// The page templates, kept at the top of the repository.
inline constexpr std::string_view kIndexTemplate = "index.html";
inline constexpr std::string_view kSelfTemplate = "self.html";
inline constexpr std::string_view kLoginTemplate = "slip.html";
inline constexpr std::string_view kServiceWorker = "sw.js";
inline constexpr std::string_view kWebManifest = "manifest.webmanifest";

// The file from which the sign-in page takes the terms of use.
inline constexpr std::string_view kDialogsFile = "ui/views_dialogs.html";
// Listed in none of the part or bundle arrays below, so this constant is the one place in these
// tables that names the file.
inline constexpr std::string_view kWorkbenchView = "attendance_workbench.html";
// The same path is the single entry of `kViewsAttendance`. A renamed or moved file has to be
// changed in both places.
inline constexpr std::string_view kAttendanceView = "ui/views_attendance.html";

// Style sheets, markup and scripts share this one list and are told apart by nothing but their
// path. Position decides the load order, not the number in a file name: "24_branch_host.js" stands
// before "20_boot.js", which closes the list. "ui/views_dialogs.html" is also named by
// `kDialogsFile`.
inline constexpr std::string_view kIndexParts[] = {
    "ui/styles.css",       "ui/notify.css",      "ui/views_shell.html", "ui/views_dialogs.html",
    "ui/js/00_common.js",
    "ui/js/00_twtime.js",  "ui/js/00_notify.js",  "ui/js/01_core.js",    "ui/js/01b_shell_ui.js",
    "ui/js/01c_shared.js", "ui/js/02_nav.js",     "ui/js/03a_shell_data.js", "ui/js/03c_home.js",
    "ui/js/08_log.js", "ui/js/08b_log_actions.js", "ui/js/08c_log_columns.js", "ui/js/08d_log_snapshots.js",
    "ui/js/24_branch_host.js", "ui/js/20_boot.js",
};

// Four of these files, the notify style sheet and the three "ui/js/00_" scripts, are also in
// `kIndexParts`. An edit to one of them therefore reaches both pages and has to work without the
// other administration scripts.
inline constexpr std::string_view kSelfParts[] = {
    "self_ui/self.css", "ui/notify.css", "ui/js/00_common.js", "ui/js/00_twtime.js", "ui/js/00_notify.js",
    "self_ui/i18n.js",  "self_ui/core.js",
};

// An array even for a single file, because `Paths` is a span and needs an array to point at. A
// second file is added as a further entry, with no change to the row in `kSelfLazy`.
inline constexpr std::string_view kSelfApprovals[] = {"self_ui/approvals.js"};
inline constexpr std::string_view kSelfLog[] = {"self_ui/log.js"};
inline constexpr std::string_view kSelfPayslips[] = {"self_ui/payslips.js"};

// Ties a bundle name to its array. A new bundle needs both: an array without a row here cannot be
// found through this table.
inline constexpr SelfLazyBundle kSelfLazy[] = {
    {"approvals", kSelfApprovals},
    {"log", kSelfLog},
    {"payslips", kSelfPayslips},
};

inline constexpr std::string_view kViewsPeople[] = {"ui/views_people.html"};
// The order is set by hand and departs from the numbering: "14_org.js" comes before the three "13"
// files. Sorting the list by name would change the load order.
inline constexpr std::string_view kScriptsPeople[] = {"ui/js/03b_people_data.js", "ui/js/04_people.js", "ui/js/04b_person.js", "ui/js/04c_person_more.js", "ui/js/04d_people_sync.js", "ui/js/04e_people_format.js", "ui/js/04f_person_copy.js", "ui/js/05_enroll.js",
                                                      "ui/js/06_batch.js", "ui/js/14_org.js",
                                                      "ui/js/13_lifts.js", "ui/js/13b_lifts_io.js", "ui/js/13c_lifts_person.js",
                                                      "ui/js/23_mobile_keys.js"};
inline constexpr std::string_view kViewsRoveva[] = {"ui/views_roveva.html"};
// Here too the position counts and not the number: groups, times and holidays (10 to 12) follow
// "18_remote.js". Insert a new file where its load order requires, not where its number would
// fall.
inline constexpr std::string_view kScriptsRoveva[] = {"ui/js/07_devices.js", "ui/js/07a_devices_save.js",
                                                      "ui/js/07b_devices_drawer.js",
                                                      "ui/js/07c_devices_tools.js", "ui/js/07d_devices_settings.js",
                                                      "ui/js/09_sync.js", "ui/js/15_params.js",
                                                      "ui/js/15b_param_readback.js", "ui/js/15c_fingerprints.js",
                                                      "ui/js/15d_fingerprint_jobs.js", "ui/js/16_auto_open.js",
                                                      "ui/js/16b_auto_open_view.js", "ui/js/16c_auto_open_write.js",
                                                      "ui/js/17_bell_duty.js", "ui/js/18_remote.js",
                                                      "ui/js/10_groups.js",
                                                      "ui/js/11_times.js",
                                                      "ui/js/11b_times_edit.js", "ui/js/11c_times_save.js",
                                                      "ui/js/11d_times_plans.js",
                                                      "ui/js/12_holidays.js",
                                                      "ui/js/25_branch.js"};
inline constexpr std::string_view kViewsAttendance[] = {"ui/views_attendance.html"};
inline constexpr std::string_view kScriptsAttendance[] = {"ui/js/02e_att_inbox_close.js"};
inline constexpr std::string_view kViewsAttMore[] = {"ui/views_att_more.html"};
inline constexpr std::string_view kViewsPayroll[] = {"ui/views_payroll.html"};
inline constexpr std::string_view kViewsPunchExport[] = {"ui/views_punch_export.html"};
inline constexpr std::string_view kScriptsPunchExport[] = {"ui/js/19c_punch_export.js"};
inline constexpr std::string_view kViewsRooms[] = {"ui/views_rooms.html"};
inline constexpr std::string_view kScriptsRooms[] = {"ui/js/18b_rooms.js"};
inline constexpr std::string_view kViewsCameras[] = {"ui/views_cameras.html"};
inline constexpr std::string_view kScriptsCameras[] = {"ui/js/26_cameras.js"};
inline constexpr std::string_view kViewsMembers[] = {"ui/views_members.html"};
inline constexpr std::string_view kScriptsMembers[] = {"ui/js/21_members.js"};
inline constexpr std::string_view kViewsSystem[] = {"ui/views_system.html"};
// Two different files carry the prefix "19e", the account editor and "19e_lan.js", so the prefix
// alone does not identify an entry.
inline constexpr std::string_view kScriptsSystem[] = {"ui/js/02b_setup_wizard.js", "ui/js/19_accounts.js",
                                                      "ui/js/19a_modules.js", "ui/js/19b_audit.js",
                                                      "ui/js/19d_account_rows.js", "ui/js/19e_account_editor.js",
                                                      "ui/js/19f_account_batch.js", "ui/js/19e_lan.js"};

// The names are distinct, so a name selects at most one row. `{}` in the last column makes an
// empty span, and a loop over it simply runs zero times.
inline constexpr AdminLazyBundle kAdminLazy[] = {
    {"people", kViewsPeople, kScriptsPeople},
    {"roveva", kViewsRoveva, kScriptsRoveva},
    {"attendance", kViewsAttendance, kScriptsAttendance},
    {"att_more", kViewsAttMore, {}},
    {"payroll", kViewsPayroll, {}},
    {"punch_export", kViewsPunchExport, kScriptsPunchExport},
    {"rooms", kViewsRooms, kScriptsRooms},
    {"cameras", kViewsCameras, kScriptsCameras},
    {"members", kViewsMembers, kScriptsMembers},
    {"system", kViewsSystem, kScriptsSystem},
};

}  // namespace tables
}  // namespace veko::web::assets
