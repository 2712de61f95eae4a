// The access-log workbook: the column table with its headers per usage scenario
// and language, the 100,000-record limit, the sheet and the file name.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "event/roveva_log.h"

namespace veko::web {

inline constexpr std::int64_t kLogExportLimit = 100000;

// The known keys of `cols` (split at ","), each once, in order; the default columns when none.
std::vector<std::string> export_columns(std::string_view cols);

struct LogExportRequest {
  event::RovevaLogFilter filter;
  std::vector<std::string> columns;
  std::string description;  // as shown on the screen, at most 500 characters
  bool english = false;
  std::string account;
  std::string scenario;  // usage_scenario
};

struct LogExportFile {
  std::string name;
  std::string bytes;
  std::int64_t count = 0;
};

// Refuses more than kLogExportLimit matching records before reading them.
Result<LogExportFile> build_log_export(db::Connection& conn, const LogExportRequest& request);

}  // namespace veko::web
