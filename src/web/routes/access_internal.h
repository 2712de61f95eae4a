// What the files of the access route group share: the handlers by family and the
// small helpers every access route uses (parameters, answers, controller names).
// Thread-safety: plain functions over the request's data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "server/registry.h"
#include "web/routes/api.h"

namespace veko::web::access {

// GET parameters from the query, POST parameters from the form body.
QueryMap params_of(const ApiRequest& r);
std::string roveva_param(const QueryMap& q, std::string_view name);
// The trimmed text as a whole number; none when absent or not a number.
std::optional<std::int64_t> int_param(const QueryMap& q, std::string_view name);
bool flag_param(const QueryMap& q, std::string_view name);

ApiResponse message(bool ok, std::string_view text);
ApiResponse ok_body(std::string body);
// The body, or json_message false with the error text.
ApiResponse body_or_message(const Result<std::string>& body);

Result<std::vector<server::ActiveDevice>> active_devices(db::Connection& conn);
std::optional<server::ActiveDevice> find_device_entry(const std::vector<server::ActiveDevice>& active,
                                                      std::string_view key);
// The door name, else the name, else the key itself.
std::string controller_display_name(db::Connection& conn, std::string_view key);
std::string readback_outcome_text(int code);
std::string controller_result_json(std::string_view status, std::string_view label, std::string_view detail);

// Families of the table, each answering one path.
ApiResponse roveva_overview(const ApiRequest& r);
ApiResponse rule_impact(const ApiRequest& r);
ApiResponse diagnose_options(const ApiRequest& r);
ApiResponse diagnose(const ApiRequest& r);
ApiResponse why(const ApiRequest& r);
ApiResponse group_save(const ApiRequest& r);
ApiResponse group_delete(const ApiRequest& r);
ApiResponse group_add_device(const ApiRequest& r);

ApiResponse timezones_list(const ApiRequest& r);
ApiResponse timezones_pending(const ApiRequest& r);
ApiResponse timezones_workspace(const ApiRequest& r);
ApiResponse timezones_edit(const ApiRequest& r);
ApiResponse timezones_file(const ApiRequest& r);
ApiResponse timezone_save(const ApiRequest& r);
ApiResponse timezone_apply(const ApiRequest& r);
ApiResponse device_timezones_apply(const ApiRequest& r);

ApiResponse holidays_list(const ApiRequest& r);
ApiResponse holiday_national(const ApiRequest& r);
ApiResponse holiday_save(const ApiRequest& r);
ApiResponse holiday_delete(const ApiRequest& r);
ApiResponse holiday_apply(const ApiRequest& r);
ApiResponse lifts_list(const ApiRequest& r);
ApiResponse lifts_export(const ApiRequest& r);
ApiResponse lifts_save(const ApiRequest& r);
ApiResponse lifts_write(const ApiRequest& r);
ApiResponse lifts_read(const ApiRequest& r);
ApiResponse lifts_delete(const ApiRequest& r);

ApiResponse door_status(const ApiRequest& r);
ApiResponse door_held(const ApiRequest& r);
ApiResponse door_open(const ApiRequest& r);
ApiResponse mobile_keys_list(const ApiRequest& r);
ApiResponse mobile_keys_issue(const ApiRequest& r);
ApiResponse mobile_keys_revoke(const ApiRequest& r);

}  // namespace veko::web::access
