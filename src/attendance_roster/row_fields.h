// Reading a day-board row leniently: a missing key or a value of another type
// reads as 0 or empty text, as every reader of the rows expects.
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace veko::attendance_roster {

inline std::int64_t row_int(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}
inline double row_real(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}
inline std::string row_text(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace veko::attendance_roster
