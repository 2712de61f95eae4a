// What the mobile-key and share pages of the router use of the key and member
// modules: the per-client rate tables, the token shape, the door name, the key
// lookups of src/mobile_keys and the key holder's page.
// Thread-safety: each rate table sits behind its own mutex; the rest works on
// the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "mobile_keys.h"

namespace veko::web {

// Above 29 counted uses of the client in the current clock minute.
bool key_use_limited(const std::string& client);
void count_key_use(const std::string& client);
// Counts this share-page request; true while the client stays below 31 this minute.
bool share_link_minutes_left(const std::string& client);

// Exactly 32 hexadecimal digits.
bool is_mobile_key_token(std::string_view text);

// The controller's trimmed door name, else its name ("" when unknown).
std::string door_display_name(db::Connection& conn, std::string_view device_key);

// The key's page data at the local now; none when it is unknown, revoked or opens nothing.
std::optional<mobile_keys::MobileKeyPage> mobile_key_doors(db::Connection& conn, std::string_view key);
bool mobile_key_exists(db::Connection& conn, std::string_view key);

struct KeyOpenOutcome {
  bool ok = false;
  std::string status;  // "403 Forbidden"
  std::string msg;
  std::optional<std::string> code;
  std::optional<std::string> state;
};
KeyOpenOutcome mobile_key_open(db::Connection& conn, std::string_view key, std::string_view device_key,
                               const std::string& client);

std::string render_invalid_key_page();
std::string render_mobile_key_page(const mobile_keys::MobileKeyPage& page, std::string_view key);
std::string render_mobile_key_manifest(const mobile_keys::MobileKeyPage& page, std::string_view key);

}  // namespace veko::web
