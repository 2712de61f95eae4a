/*
 * Builds the import plan from the two legacy folders. The folder rules run before anything is
 * read, the time zones are checked next and dropped as one set if a link is broken, and persons
 * and punches follow. Notes from each of these steps collect in the one `skipped` list of the
 * plan's data, so they stand in the order of the steps.
 */
#include "legacy_migration/plan.h"

#include <fmt/format.h>

#include "legacy_migration/persons.h"
#include "platform/folder_paths.h"

namespace veko::legacy_migration {

std::vector<std::string> first_texts(const std::vector<std::string>& texts, std::size_t n) {
  return std::vector<std::string>(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(n, texts.size())));
}

Result<ImportPlan> plan_701_import(db::Connection& conn, const std::string& database_path,
                                   const legacy::LegacyImportSource& source, bool update) {
  for (const std::string* dir : {&source.client_dir, &source.server_dir}) {
    // A folder left blank counts as not given and is not held to the folder rules.
    if (dir->find_first_not_of(" \t") == std::string::npos) continue;
    if (auto ok = platform::validate_output_folder(database_path, *dir, true); !ok)
      return fail(fmt::format("701 資料夾「{}」不可使用：{}", *dir, ok.error().message));
  }
  VEKO_TRY_ASSIGN(legacy::LegacyImportData data, legacy::import_701_range(source));
  ImportPlan plan;
  plan.data = std::move(data);
  auto& d = plan.data;

  // A zone chain that would end nowhere changes who may pass: no zone is taken then.
  if (d.zones) {
    // The indexes are collected before any link is checked, because a zone may link to one that
    // comes later in the set.
    std::set<unsigned> imported;
    for (const auto& z : *d.zones) imported.insert(z.idx);
    for (const auto& z : *d.zones) {
      if (z.link == 0 || z.link == 127) continue;
      std::string problem;
      if (z.link == z.idx) {
        problem = fmt::format("701 時段 #{:02} 連結到自身；未套用任何資料", z.idx);
      } else if (!imported.contains(z.link)) {
        // The table is asked only for links the import itself does not satisfy; a zone already
        // stored is a valid target.
        VEKO_TRY_ASSIGN(auto stored, conn.query_value<std::int64_t>(
                                         "SELECT EXISTS(SELECT 1 FROM time_zones WHERE idx=?1)",
                                         static_cast<std::int64_t>(z.link)));
        if (!stored) problem = fmt::format("701 時段 #{:02} 連結到不存在的時段 #{:02}；請先修正舊系統設定", z.idx, z.link);
      }
      if (!problem.empty()) {
        d.skipped.push_back(problem + "（通行時段略過）");
        // The reset destroys the set this loop walks, so `z` is gone after it. The message is
        // built beforehand, and the loop must end here.
        d.zones.reset();
        break;
      }
    }
  }
  if (d.users_csv) {
    VEKO_TRY_ASSIGN(d.users_csv,
                    prepare_701_persons(conn, *d.users_csv, update, plan.adjusted, d.skipped, plan.dropped_cards));
  }
  plan.punches = legacy::parse_daily_punch_rows(d.punch_csv, d.skipped);
  return plan;
}

Result<void> create_legacy_batch_devices_table(db::Connection& conn) {
  VEKO_TRY(conn.execute("CREATE TEMP TABLE IF NOT EXISTS legacy_701_batch_devices(device_key TEXT PRIMARY KEY)"));
  return {};
}

}  // namespace veko::legacy_migration
