/*
 * Builds the JSON the screen reads for punch export: the full options answer, the bare state, and
 * a status summary. The first two only reshape records handed to them, while the summary loads
 * settings and state from the database itself. Missing settings are replaced by the defaults
 * there; a failed settings read is passed on as an error.
 */
#include "punch_export/answers.h"

namespace veko::punch_export {
namespace {

using nlohmann::json;

// N is deduced from the label table, so tables of different lengths share this helper and their
// order is kept.
template <std::size_t N>
json text_array(const std::array<std::string_view, N>& items) {
  json a = json::array();
  for (auto t : items) a.push_back(t);
  return a;
}

}  // namespace

json auto_status_json(const AutoExportStatus& s) {
  return json{{"status", s.status},
              {"last_run_at", s.last_run_at},
              {"last_ok_at", s.last_ok_at},
              {"last_trigger", s.last_trigger},
              {"last_files", s.last_files},
              {"last_rows", s.last_rows},
              {"detail", s.detail},
              {"last_daily_date", s.last_daily_date},
              {"last_interval_at", s.last_interval_at},
              {"pending_days", s.pending_days}};
}

json export_options_json(const SavedSettings& settings, std::string_view source, const AutoExportStatus& status,
                         const json& devices) {
  json options{{"date_formats", text_array(kDateFormatPatterns)},
               {"time_formats", text_array(kTimeFormatPatterns)},
               {"separators", text_array(kSeparatorLabels)},
               {"fields", text_array(kExportFieldLabels)},
               {"skip_field", kSkipField},
               {"excel_header", text_array(kExcelHeader)},
               {"devices", devices.is_array() ? devices : json::array()}};
  return json{{"ok", true},
              {"settings",
               {{"format", format_name(settings.format)},
                {"software", export_settings_json(settings.software)},
                {"auto", auto_export_settings_json(settings.auto_export)}}},
              {"source", source},
              {"auto_status", auto_status_json(status)},
              {"factory", export_settings_json(default_export_settings())},
              {"options", std::move(options)}};
}

Result<json> auto_export_status_json(db::Connection& conn) {
  // An error returns from here; an empty stored value is no error and leads to the defaults below.
  VEKO_TRY_ASSIGN(const auto stored, load_export_settings(conn));
  const AutoExportStatus status = load_auto_export_status(conn);
  const AutoExportSettings a = stored ? stored->auto_export : default_auto_export_settings();
  return json{{"ok", true},
              {"enabled", a.any_mode() && !trim_blank(a.dir).empty()},
              {"dir", a.dir},
              {"realtime", a.realtime},
              {"daily", a.daily},
              {"daily_time", a.daily_time},
              {"interval", a.interval},
              {"interval_minutes", a.interval_minutes},
              {"status", status.status.empty() ? std::string("idle") : status.status},
              {"last_run_at", status.last_run_at},
              {"last_ok_at", status.last_ok_at},
              {"last_trigger", status.last_trigger},
              {"last_files", status.last_files},
              {"last_rows", status.last_rows},
              {"detail", status.detail},
              {"pending_days", status.pending_days}};
}

}  // namespace veko::punch_export
