/*
 * Parses, loads and saves the wizard's progress record, and reads or writes the site basics.
 * Parsing checks the shape of the record; saving adds the rules on steps, data keys, size and
 * completion. A stored record goes through the same parser when it is loaded. The basics live
 * apart from that record: the cutoff belongs to the attendance policy and the company name to its
 * own setting.
 */
#include "web/routes/wizard_state.h"

#include <fmt/format.h>

#include <array>

#include "attendance_compliance/policy_basics.h"
#include "attendance_compliance/policy_document.h"
#include "auth/text.h"
#include "core/json_strict.h"
#include "db/settings.h"

namespace veko::web {
namespace {

constexpr std::string_view kStateKey = "setup_wizard_state_v1";
// Counted in bytes of the compact data member, not of the whole stored record.
constexpr std::size_t kDataLimit = 16384;
// Saving accepts only these keys in data, each with a string value, so a new wizard field has to
// be added here or the save is refused.
constexpr std::array<std::string_view, 14> kWizardDataKeys = {
    "host_role",        "installation_mode",  "usage_scenario",    "company_name", "attendance_day_cutoff",
    "card_machine_ip",  "industry_template_id", "people_import_method", "legacy_client_path",
    "legacy_server_path", "csv_filename",     "backup_location",   "wizard_version", "import_done"};

bool wizard_key(std::string_view key) {
  for (auto k : kWizardDataKeys)
    if (k == key) return true;
  return false;
}

// Characters below U+0020 and U+007F..U+009F.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // UTF-8 encodes U+0080 to U+009F as C2 followed by 80 to 9F, so the pair is tested. Such a
    // byte alone proves nothing, since it may end an ordinary character, as in E4 B8 80.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::int64_t integer_or(const nlohmann::json& doc, const char* key, std::int64_t fallback) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<db::WizardState> parse_wizard_state(std::string_view text) {
  VEKO_TRY_ASSIGN(auto doc, parse_json_strict(text));
  if (!doc.is_object() || doc.size() != 3 || !doc.contains("completed") || !doc.contains("step") ||
      !doc.contains("data"))
    return fail("設定進度必須只有 completed、step、data 三個欄位");
  const auto& completed = doc["completed"];
  const auto& step = doc["step"];
  if (!completed.is_boolean()) return fail("completed 必須是 true 或 false");
  // This range is only what the record format allows: 0 and 200 both parse, and save_wizard_state
  // then refuses them because it wants 1 to 3.
  if (!step.is_number_unsigned() || step.get<std::uint64_t>() > 255) return fail("step 必須是 0 到 255 的整數");
  // A plain json keeps object members sorted.
  const auto data = nlohmann::json::parse(dump_compact(doc["data"]));
  return db::WizardState{completed.get<bool>(), static_cast<int>(step.get<std::uint64_t>()), compact(data)};
}

Result<db::WizardState> load_wizard_state(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored, db::read_setting(conn, kStateKey));
  if (!stored) return db::WizardState{};
  return parse_wizard_state(*stored);
}

Result<void> save_wizard_state(db::Connection& conn, const db::WizardState& s) {
  if (s.step < 1 || s.step > kWizardLastStep) return fail(fmt::format("設定步驟必須介於 1 到 {}", kWizardLastStep));
  // Parses without exceptions: invalid text yields a discarded value, which is not an object and
  // so fails the next check.
  const auto data = nlohmann::json::parse(s.data, nullptr, false);
  if (!data.is_object()) return fail("設定內容格式無效");
  for (const auto& [key, value] : data.items())
    if (!wizard_key(key) || !value.is_string()) return fail("設定進度含有不支援或敏感欄位；只接受精靈設定項目");
  // Written out again before the size check, so whitespace between members in the caller's text
  // does not count.
  const db::WizardState stored{s.completed, s.step, compact(data)};
  if (stored.data.size() > kDataLimit) return fail("設定內容超過 16 KB");
  // Step 3 may be stored with completed false, but completed true is accepted at step 3 only.
  if (s.completed && s.step != kWizardLastStep) return fail("完成設定前請先到最後一步");
  return db::write_setting(conn, kStateKey, db::wizard_state_json(stored));
}

Result<std::string> wizard_defaults(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto policy, attendance_compliance::attendance_policy_json(conn, false));
  VEKO_TRY_ASSIGN(auto name, db::read_setting(conn, "company_name"));
  nlohmann::ordered_json out;
  auto cutoff = policy.find("cutoff");
  out["attendance_day_cutoff"] = cutoff != policy.end() && cutoff->is_string() ? cutoff->get<std::string>() : "03:59";
  out["company_name"] = name.value_or("");
  out["ok"] = true;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> save_company_basics(db::Connection& conn, std::string_view name, std::string_view cutoff) {
  const std::string trimmed(auth::trim_unicode(name));
  const auto chars = auth::utf8_length(trimmed);
  if (chars == 0 || chars > 100 || has_control(trimmed)) return fail("公司名稱需為 1 至 100 個字元，且不可含控制字元");
  VEKO_TRY_ASSIGN(auto policy, attendance_compliance::attendance_policy_json(conn, false));
  // The policy save takes all four basics at once, so the three not edited here are read first and
  // passed back. Where the policy has no integer for one of them, 480, 0 or 0 is written.
  VEKO_TRY(attendance_compliance::save_policy_basics(conn, cutoff, integer_or(policy, "leave_day_minutes", 480),
                                                     integer_or(policy, "warning_min_rest_minutes", 0),
                                                     integer_or(policy, "warning_max_consecutive_days", 0)));
  VEKO_TRY(db::write_setting(conn, "company_name", trimmed));
  return trimmed;
}

std::string detect_legacy_install() {
  return R"({"client_detected":false,"client_path":"","server_detected":false,"server_path":""})";
}

}  // namespace veko::web
