/*
 * Answers what a session may do beyond its plain permissions: which paths it may open, whether it
 * may export punches, and which self-service features are switched on. The kSwitches table links
 * each feature key to its stored setting, default and label. self_service_feature_gate asks the
 * path rules for a key, then reads that key's setting.
 */
#include "auth/rights.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/path_rights.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

struct Switch {
  std::string_view key, setting;
  bool default_on;
  std::string_view label;
};

// Table order is also the order self_service_switch_keys returns.
constexpr Switch kSwitches[] = {
    {"log", "self_service_log", true, "我的進出紀錄"},
    {"leave", "self_service_leave", true, "請假"},
    {"view", "self_service_view", true, "查看打卡紀錄"},
    {"correction", "self_service_correction", false, "補登"},
    {"overtime", "self_service_overtime", false, "加班"},
    {"photos", "photos_enabled", false, ""},
    {"photo_upload", "self_service_photo_upload", false, ""},
    {"card_qr", "self_service_card_qr", false, "我的 QR Code"},
};

const Switch* find_switch(std::string_view key) {
  for (const auto& s : kSwitches)
    if (s.key == key) return &s;
  return nullptr;
}

}  // namespace

bool restricted_path_allowed(const Session& session, std::string_view method,
                             std::string_view target) {
  return path_allowed(rights_of(session), method, target);
}

bool read_self_service_setting(db::Connection& conn, std::string_view key) {
  const Switch* s = find_switch(key);
  // An unknown key counts as off.
  if (!s) return false;
  auto v = db::read_setting(conn, s->setting);
  // A failed read falls back to the default just like a missing setting. A stored value other than
  // "1", such as "true", means off.
  if (!v || !*v) return s->default_on;
  return **v == "1";
}

bool may_export_punches(const Session& s) {
  auto has = [&](std::string_view w) { return std::find(s.permissions.begin(), s.permissions.end(), w) != s.permissions.end(); };
  const bool area = has("roveva") || has("attendance") || has("system");
  // The denied item wins over all three permissions.
  return area && std::find(s.denied.begin(), s.denied.end(), "log.export") == s.denied.end();
}

std::vector<std::string_view> self_service_switch_keys() {
  std::vector<std::string_view> out;
  for (const auto& s : kSwitches) out.push_back(s.key);
  return out;
}

std::optional<std::string_view> self_service_setting_name(std::string_view key) {
  const Switch* s = find_switch(key);
  if (!s) return std::nullopt;
  return s->setting;
}

std::optional<std::string> self_service_feature_gate(db::Connection& conn, const Session& session,
                                                     std::string_view method,
                                                     std::string_view path) {
  auto key = self_service_gate_key(rights_of(session), method, path);
  // An empty result lets the request through; a text is the refusal to show.
  if (!key || read_self_service_setting(conn, *key)) return std::nullopt;
  if (*key == "log") return std::string("員工的「我的進出紀錄」目前未開放，請洽管理者");
  const Switch* s = find_switch(*key);
  // Switches without a label, such as photos, are named by their key.
  std::string_view label = s && !s->label.empty() ? s->label : *key;
  return fmt::format("員工自助的「{}」目前未開放，請洽管理者", label);
}

}  // namespace veko::auth
