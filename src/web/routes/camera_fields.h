// Request fields of the camera routes: a JSON object body or a form body, read
// through typed field readers with defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cameras/camera_save.h"

namespace veko::web {

// A body that begins with "{" or "[" and parses is JSON; anything else is a form.
nlohmann::json read_request_fields(std::string_view body);

std::string field_text(const nlohmann::json& f, std::string_view key);
std::optional<std::int64_t> field_id(const nlohmann::json& f, std::string_view key);
std::uint16_t field_u16(const nlohmann::json& f, std::string_view key, std::uint16_t fallback);
std::uint32_t field_u32(const nlohmann::json& f, std::string_view key, std::uint32_t fallback);
bool field_bool(const nlohmann::json& f, std::string_view key, bool fallback);

cameras::CameraForm read_camera_form(const nlohmann::json& fields);

}  // namespace veko::web
