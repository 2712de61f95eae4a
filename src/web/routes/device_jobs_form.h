// Form helpers shared by the sync, read-back and apply job routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/routes/api.h"

namespace veko::web::jobs_form {

inline constexpr std::size_t kMaxUsers = 5000;

std::optional<std::int64_t> whole_number(std::string_view text);
// 1 to kMaxUsers user numbers joined by ","; none when any piece is not a number.
std::optional<std::vector<std::uint32_t>> user_list(std::string_view text);
// The form field (POST body) or, when absent there, the query parameter.
std::string param(const ApiRequest& r, std::string_view name);
ApiResponse message(bool ok, std::string_view text);

}  // namespace veko::web::jobs_form
