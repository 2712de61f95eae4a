/*
 * Reads and stores the card number convention as one app_settings row.
 */
#include "server/card_format_setting.h"

namespace veko::server {

bool read_card_display_format(db::Connection& conn) {
  auto v = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", "card_display_format");
  if (!v || !*v) return false;
  // Blanks around the stored text are ignored but case counts: " aba10 " gives true, "ABA10"
  // false.
  std::string_view s = **v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s == "aba10";
}

Result<void> save_card_display_format(db::Connection& conn, bool aba10) {
  // The upsert keeps one row per key, which relies on key being unique in app_settings.
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      "card_display_format", aba10 ? "aba10" : "wg34"));
  return {};
}

}  // namespace veko::server
