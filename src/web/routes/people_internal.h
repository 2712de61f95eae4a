// Shared pieces of the people route group's files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/routes/api.h"

namespace veko::web::people_routes {

inline bool holds(const auth::Session& s, std::string_view permission) {
  return std::find(s.permissions.begin(), s.permissions.end(), permission) != s.permissions.end();
}

inline ApiResponse ok_json(std::string body) {
  return json_answer("200 OK", std::move(body));
}
inline ApiResponse refusal(std::string_view msg) {
  return ok_json(json_message(false, msg));
}

// "1, 2,,3" → {1,2,3} in the given order; none when a piece is not a whole number.
std::optional<std::vector<std::int64_t>> user_no_list(std::string_view text);

ApiResponse batch_hr(const ApiRequest& r);
ApiResponse batch_roveva(const ApiRequest& r);
ApiResponse copy_range(const ApiRequest& r);
// The organisation writes under /api/hr/; nothing for other paths.
RouteAnswer hr_write(const ApiRequest& r);
RouteAnswer hr_organization(const ApiRequest& r);
// Photos and person logins under /api/people/; nothing for other paths.
RouteAnswer photo_and_login(const ApiRequest& r);
// Preview, upload and clear of one person on the controllers.
RouteAnswer single_person_device(const ApiRequest& r);
// The card compare-and-swap, the enrolment lists and the card QR code.
RouteAnswer card_and_enrolment(const ApiRequest& r);
// The read-only lists and one person's profile and history.
RouteAnswer people_lists(const ApiRequest& r);
// Import, template and text format under /api/people/import and /api/people/format.
RouteAnswer people_import_files(const ApiRequest& r);
// GET /api/people/export.
RouteAnswer people_export(const ApiRequest& r);

}  // namespace veko::web::people_routes
