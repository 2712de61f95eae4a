// What the mobile-key and share pages of the router use of the key and member
// modules: the per-client rate tables, the token shape, the door name, and the
// lookups. Until mobile keys are stored, their lookups find nothing, so every key
// is answered as not found (and bad keys count).
// Thread-safety: each rate table sits behind its own mutex; the rest works on
// the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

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

struct KeyDoor {
  std::string device_key;
  std::string name;
};
// The doors the key may open now; none when it is unknown, revoked or opens nothing.
std::optional<std::vector<KeyDoor>> mobile_key_doors(db::Connection& conn, std::string_view key);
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
std::string render_mobile_key_page(const std::vector<KeyDoor>& doors, std::string_view key);
std::string render_mobile_key_manifest(std::string_view key);

}  // namespace veko::web
