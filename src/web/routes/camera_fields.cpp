/*
 * Reads camera settings from a body that is either JSON or a URL-encoded form. read_request_fields
 * brings both into one JSON value; form values arrive there as strings, which is why the number
 * and boolean readers also accept text. The field readers report no errors: a missing or unusable
 * value becomes empty or the caller's fallback, and read_camera_form chooses those fallbacks.
 */
#include "web/routes/camera_fields.h"

#include <charconv>
#include <limits>

#include "core/text_units.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

// A body may be a JSON array, so non-objects count as having no fields. The pointer refers into
// `f` and lives no longer than it.
const nlohmann::json* member(const nlohmann::json& f, std::string_view key) {
  if (!f.is_object()) return nullptr;
  auto it = f.find(key);
  return it == f.end() ? nullptr : &*it;
}

// Outer spaces are ignored but the rest must be one number: " 80 " gives 80, while "80a" and ""
// give nothing.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  text = trim_space(text);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// `limit` is exclusive. With 65536, 65535 passes and 65536 gives nothing, so field_u16 uses its
// fallback instead of wrapping to 0 in the cast.
std::optional<std::uint64_t> unsigned_field(const nlohmann::json& f, std::string_view key, std::uint64_t limit) {
  const auto* v = member(f, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto n = v->get<std::uint64_t>();
    return n < limit ? std::optional(n) : std::nullopt;
  }
  if (v->is_string()) {
    auto n = parse_number<std::uint64_t>(v->get<std::string>());
    if (n && *n < limit) return n;
  }
  return std::nullopt;
}

std::vector<std::string> door_list(const nlohmann::json& f) {
  std::vector<std::string> doors;
  const auto* v = member(f, "doors");
  // Blank pieces are dropped but repeats are kept: "1, 2,,2" gives 1, 2, 2.
  auto add = [&](std::string_view piece) {
    if (auto t = trim_space(piece); !t.empty()) doors.emplace_back(t);
  };
  if (v && v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) add(e.get<std::string>());
  } else if (v && v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    for (;;) {
      const auto comma = s.find(',');
      // Without a comma, substr takes all that is left, so the last piece is added before the loop
      // ends.
      add(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  return doors;
}

}  // namespace

nlohmann::json read_request_fields(std::string_view body) {
  const auto t = trim_space(body);
  if (t.starts_with('{') || t.starts_with('[')) {
    // The false argument turns off exceptions, so text that merely starts like JSON is discarded
    // and read as a form below.
    auto parsed = nlohmann::json::parse(t, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  nlohmann::json o = nlohmann::json::object();
  for (auto& [k, v] : parse_query(t)) o[k] = v;
  return o;
}

std::string field_text(const nlohmann::json& f, std::string_view key) {
  const auto* v = member(f, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::int64_t> field_id(const nlohmann::json& f, std::string_view key) {
  const auto* v = member(f, key);
  std::optional<std::int64_t> id;
  if (v && v->is_number_integer()) id = v->get<std::int64_t>();
  else if (v && v->is_string()) id = parse_number<std::int64_t>(v->get<std::string>());
  // Ids start at 1; zero and negative numbers are treated as missing.
  if (id && *id >= 1) return id;
  return std::nullopt;
}

std::uint16_t field_u16(const nlohmann::json& f, std::string_view key, std::uint16_t fallback) {
  auto v = unsigned_field(f, key, 65536);
  return v ? static_cast<std::uint16_t>(*v) : fallback;
}

std::uint32_t field_u32(const nlohmann::json& f, std::string_view key, std::uint32_t fallback) {
  auto v = unsigned_field(f, key, 4294967296ULL);
  return v ? static_cast<std::uint32_t>(*v) : fallback;
}

bool field_bool(const nlohmann::json& f, std::string_view key, bool fallback) {
  const auto* v = member(f, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  // A JSON number with a fraction part is false whatever the fallback, even 1.0.
  if (v->is_number_float()) return false;
  if (v->is_string()) {
    const auto t = trim_space(v->get_ref<const std::string&>());
    // Other text is false rather than the fallback, and case matters: "True" or "yes" for
    // `enabled` switches the camera off, though a missing field leaves it on.
    return t == "1" || t == "true" || t == "on";
  }
  return fallback;
}

cameras::CameraForm read_camera_form(const nlohmann::json& f) {
  cameras::CameraForm form;
  form.id = field_id(f, "id");
  form.name = field_text(f, "name");
  form.brand = field_text(f, "brand");
  // A blank brand gets the same default as a missing one, since field_text returns empty text for
  // both; `mode` below works alike.
  if (form.brand.empty()) form.brand = "custom";
  form.host = field_text(f, "host");
  form.port = field_u16(f, "port", 0);
  form.channel = field_u16(f, "channel", 1);
  form.snapshot_url = field_text(f, "snapshot_url");
  form.username = field_text(f, "username");
  form.password = field_text(f, "password");
  form.clear_password = field_bool(f, "clear_password", false);
  form.allow_insecure_tls = field_bool(f, "allow_insecure_tls", false);
  form.mode = field_text(f, "mode");
  if (form.mode.empty()) form.mode = "abnormal";
  form.delay_ms = field_u32(f, "delay_ms", 0);
  form.enabled = field_bool(f, "enabled", true);
  form.doors = door_list(f);
  return form;
}

}  // namespace veko::web
