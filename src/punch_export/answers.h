// The JSON answers that carry the punch export settings and the automatic
// export's state to the screen (keys in ascending order). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "punch_export/auto_export.h"
#include "punch_export/settings.h"

namespace veko::punch_export {

nlohmann::json export_options_json(const SavedSettings& settings, std::string_view source,
                                   const AutoExportStatus& status, const nlohmann::json& devices);
nlohmann::json auto_status_json(const AutoExportStatus& status);
Result<nlohmann::json> auto_export_status_json(db::Connection& conn);

}  // namespace veko::punch_export
