#include "web/http/lan_https.h"

#include <charconv>
#include <cstdlib>

#include "db/settings.h"
#include "web/http/text.h"

namespace veko::web {

LanHttpsSettings lan_https_settings(db::Connection& conn) {
  LanHttpsSettings s;
  if (auto v = db::read_setting(conn, "lan_https_enabled"); v && *v) s.enabled = trim(**v) == "1";
  if (auto v = db::read_setting(conn, "lan_https_port"); v && *v) {
    const std::string_view text = trim(**v);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535)
      s.port = static_cast<std::uint16_t>(port);
  }
  return s;
}

void run_lan_https_server(std::string, std::vector<std::pair<std::string, unsigned>>) {}

}  // namespace veko::web
